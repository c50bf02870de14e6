#include "core/view/display_geometry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/platform/errors.h"
#include "core/view/rotate.h"

namespace densoscan {
namespace {

TEST(FitScale, FitsTheScanBesideTheColumn) {
    // min(|1280 - 210| / 5002, |1000 - 200| / 3004): the width decides.
    EXPECT_DOUBLE_EQ(FitScale(1280, 1000, 5002, 3004), 1070.0 / 5002);
    // A tall scan: the height decides.
    EXPECT_DOUBLE_EQ(FitScale(1600, 1000, 1000, 4000), 800.0 / 4000);
    // The fitted scan's displayed size never exceeds the room it was fitted into, unless the
    // scan is so thin that its shorter side would vanish: then that side shows one pixel. The
    // room is right of the picture's left edge at 205, less 5 pixels to the window's edge.
    for (const int w : {1, 7, 640, 5002, 40000}) {
        for (const int h : {1, 13, 480, 3004}) {
            const double s = FitScale(1600, 1000, w, h);
            if (s == 1.0 / std::min(w, h)) {
                EXPECT_EQ(ScaledLength(std::min(w, h), s), 1) << w << " x " << h;
                continue;
            }
            EXPECT_LE(ScaledLength(w, s), 1390 + 1) << w << " x " << h;
            EXPECT_LE(ScaledLength(h, s), 800 + 1) << w << " x " << h;
        }
    }
}

TEST(FitScale, NeverGivesAVanishingScale) {
    // A client width of exactly 210 pixels, or a height of 200: the shorter side shows one pixel.
    EXPECT_DOUBLE_EQ(FitScale(210, 1000, 200, 120), 1.0 / 120);
    EXPECT_DOUBLE_EQ(FitScale(1000, 200, 200, 120), 1.0 / 120);
    EXPECT_DOUBLE_EQ(FitScale(150, 1000, 200, 100), 0.3);  // |150 - 210| / 200
    EXPECT_THROW(FitScale(1000, 1000, 0, 10), ComputationError);
    EXPECT_THROW(FitScale(1000, 1000, 10, -1), ComputationError);
}

TEST(CheckDisplayScale, RefusesWhatTheViewCannotShow) {
    EXPECT_NO_THROW(CheckDisplayScale(1.0, 1000, 1000));
    EXPECT_NO_THROW(CheckDisplayScale(0.001, 1000, 1000));                  // one pixel each way
    EXPECT_THROW(CheckDisplayScale(0.0004, 1000, 1000), ComputationError);  // vanishes
    EXPECT_THROW(CheckDisplayScale(0.0, 10, 10), ComputationError);
    EXPECT_THROW(CheckDisplayScale(-1.0, 10, 10), ComputationError);
    EXPECT_THROW(CheckDisplayScale(NAN, 10, 10), ComputationError);
    EXPECT_THROW(CheckDisplayScale(INFINITY, 10, 10), ComputationError);
    // 400 megapixels are the most; a side of 16777215 pixels too.
    EXPECT_NO_THROW(CheckDisplayScale(1.0, 20000, 20000));
    EXPECT_THROW(CheckDisplayScale(1.0, 20000, 20001), ComputationError);
    EXPECT_THROW(CheckDisplayScale(2.0, 8388608, 1), ComputationError);
    try {
        CheckDisplayScale(2.0, 20000, 20000);
        FAIL() << "40000 x 40000 pixels were accepted";
    } catch (const ComputationError& e) {
        EXPECT_STREQ(e.what(),
                     "At scale 2 the scan of 20000 x 20000 pixels would be shown as about 40000 x "
                     "40000 pixels, more than the view can hold (400 megapixels, 16777215 pixels "
                     "a side). Choose a smaller scale.");
    }
}

TEST(DisplayedPositionOf, LandsOnADisplayedPixelThatShowsThePicturePixel) {
    // The display shows, at displayed index i, picture index floor((i + 0.5) / scale).
    for (const double scale : {0.1, 0.37, 0.5, 1.0, 1.5, 2.25, 3.375, 7.0}) {
        const std::vector<int> shown = DisplayedIndices(400, scale, 0, 3000);
        for (double at = 0.25; at < 390; at += 1.7) {
            const long long i = DisplayedPositionOf(at, scale);
            ASSERT_GE(i, 0);
            const auto picture = static_cast<int>(std::floor(at));
            if (scale >= 1.0) {
                // Zoomed in every picture pixel has displayed pixels of its own.
                ASSERT_LT(i, static_cast<long long>(shown.size()));
                EXPECT_EQ(shown[static_cast<std::size_t>(i)], picture)
                    << "scale " << scale << " at " << at;
            }
            // Never further from at * scale than one displayed pixel and the rounding.
            EXPECT_LE(std::abs(static_cast<double>(i) - at * scale), 1.0 + scale)
                << "scale " << scale << " at " << at;
        }
    }
}

TEST(DistanceToSegment, MeasuresToTheNearestPointOfTheSegment) {
    // Beside the segment: the perpendicular distance.
    EXPECT_DOUBLE_EQ(DistanceToSegment(5, 3, 0, 0, 10, 0), 3.0);
    // Beyond an end: the distance to that end.
    EXPECT_DOUBLE_EQ(DistanceToSegment(13, 4, 0, 0, 10, 0), 5.0);
    EXPECT_DOUBLE_EQ(DistanceToSegment(-3, -4, 0, 0, 10, 0), 5.0);
    // On a slanted segment and on its line.
    EXPECT_NEAR(DistanceToSegment(2, 2, 0, 0, 4, 4), 0.0, 1e-12);
    EXPECT_NEAR(DistanceToSegment(0, 2, 0, 0, 2, 2), std::sqrt(2.0), 1e-12);
    // A segment of no length is its point.
    EXPECT_DOUBLE_EQ(DistanceToSegment(3, 4, 0, 0, 0, 0), 5.0);
    // The order of the ends does not matter.
    EXPECT_DOUBLE_EQ(DistanceToSegment(7, -2, 1, 1, 9, 5), DistanceToSegment(7, -2, 9, 5, 1, 1));
}

}  // namespace
}  // namespace densoscan
