/*
 * Checks how a picture is reduced to counts per grey level and how those counts become horizontal
 * bars. CountHistogram fills a caller-owned array of 257 counters from a sparse grid of pixels,
 * and HistogramBars turns that array into 61 bars for levels 195 to 255. Most tests cover one of
 * the two steps on hand-made input, and the last one chains them on a single pixel.
 */
#include "core/photometry/histogram.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <numeric>
#include <utility>

#include "core/platform/errors.h"

namespace densoscan {
namespace {

using Counts = std::array<std::int32_t, 257>;

// OpenCV keeps 8-bit colour pixels in blue, green, red order, so the arguments follow that order
// too.
cv::Mat Uniform(int rows, int cols, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    return cv::Mat(rows, cols, CV_8UC3, cv::Scalar(b, g, r));
}

// Sums all 257 slots, so a pixel counted under a wrong level still shows up.
int Total(const Counts& h) {
    return std::accumulate(h.begin(), h.end(), 0);
}

TEST(CountHistogram, SamplesEveryTwentiethColumnAndRowFromTheTopLeft) {
    const struct {
        // The expected number is ceil(rows / 20) * ceil(cols / 20): 40 rows give rows 0 and 20, 41
        // columns give 0, 20 and 40, so 6 samples.
        int rows, cols, samples;
    } cases[] = {
        {1, 1, 1}, {20, 20, 1}, {21, 21, 4}, {21, 20, 2}, {40, 41, 6}, {100, 1, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.cols << " x " << c.rows);
        Counts h;
        h.fill(99);  // every counter is reset first
        CountHistogram(Uniform(c.rows, c.cols, 255, 255, 255), h);
        EXPECT_EQ(h[255], c.samples);
        EXPECT_EQ(Total(h), c.samples);
    }
}

TEST(CountHistogram, OnlyGridPixelsAreRead) {
    // A black picture with white pixels at (0,0), (20,0), (0,20), (20,20) and grey ones off the
    // grid: only the four white pixels are counted.
    cv::Mat m = Uniform(21, 21, 0, 0, 0);
    for (auto [x, y] : {std::pair{0, 0}, {20, 0}, {0, 20}, {20, 20}})
        m.at<cv::Vec3b>(y, x) = cv::Vec3b(255, 255, 255);
    // These grey pixels sit one step off the grid in one or both directions, so an index off by
    // one would count level 100.
    m.at<cv::Vec3b>(1, 1) = cv::Vec3b(100, 100, 100);
    m.at<cv::Vec3b>(19, 20) = cv::Vec3b(100, 100, 100);
    m.at<cv::Vec3b>(20, 19) = cv::Vec3b(100, 100, 100);
    Counts h;
    CountHistogram(m, h);
    EXPECT_EQ(h[255], 4);
    EXPECT_EQ(h[100], 0);
    EXPECT_EQ(Total(h), 4);
}

// The expected levels fit weights of 0.30 red, 0.59 green and 0.11 blue.
TEST(CountHistogram, GreyValueRoundedWithTiesToEven) {
    const struct {
        std::uint8_t b, g, r;
        int level;
    } cases[] = {
        {0, 0, 0, 0},         {255, 255, 255, 255},
        {200, 200, 200, 200}, {64, 64, 64, 64},  // 63.999999999999993
        {248, 248, 248, 248}, {0, 0, 5, 2},      // red 5: 1.5 -> 2
        {0, 0, 25, 8},                           // red 25: 7.5 -> 8
        {0, 0, 15, 4},                           // red 15: 4.5 -> 4
        {0, 0, 255, 76},                         // red 255: 76.5 -> 76
        {0, 255, 0, 150},                        // green 255: 150.45
        {255, 0, 0, 28},                         // blue 255: 28.05
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "BGR " << int(c.b) << "," << int(c.g) << "," << int(c.r));
        Counts h;
        CountHistogram(Uniform(1, 1, c.b, c.g, c.r), h);
        EXPECT_EQ(h[static_cast<std::size_t>(c.level)], 1);
        EXPECT_EQ(h[256], 0);
    }
}

TEST(CountHistogram, EveryPureGreyFallsIntoItsOwnLevel) {
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
    for (int v = 0; v <= 255; ++v) {
        Counts h;
        const auto b = static_cast<std::uint8_t>(v);
        CountHistogram(Uniform(1, 1, b, b, b), h);
        EXPECT_EQ(h[static_cast<std::size_t>(v)], 1) << v;
    }
}

TEST(CountHistogram, OtherPixelFormatsAreRefused) {
    Counts h;
    EXPECT_THROW(CountHistogram(cv::Mat(2, 2, CV_8UC1, cv::Scalar(0)), h), ComputationError);
}

// A bar ends at 100 + 500 * count / peak, rounded, with the peak taken over undrawn levels too:
// level 200 gives 100 + 500 * 500 / 1000 = 350, and level 195 gives 0.5, which rounds to 0.
TEST(HistogramBars, GeometryAndScaling) {
    Counts h{};
    h[100] = 1000;  // the tallest peak lies below the drawn levels
    h[195] = 1;
    h[200] = 500;
    h[254] = 3;  // 1.5 -> 2 (ties to even)
    h[255] = 5;  // 2.5 -> 2
    const auto bars = HistogramBars(h);
    ASSERT_EQ(bars.size(), 61u);
    for (std::size_t k = 0; k < bars.size(); ++k) {
        EXPECT_EQ(bars[k].level, 195 + static_cast<int>(k));
        EXPECT_EQ(bars[k].top, static_cast<int>(k) * 10);
        EXPECT_EQ(bars[k].count, h[195 + k]);
    }
    const struct {
        int level, end_x;
    } cases[] = {{195, 100}, {196, 100}, {200, 350}, {254, 102}, {255, 102}};
    for (const auto& c : cases)
        EXPECT_EQ(bars[static_cast<std::size_t>(c.level - 195)].end_x, c.end_x) << c.level;
    EXPECT_EQ(bars.back().top, 600);
}

TEST(HistogramBars, TallestDrawnPeakReaches600) {
    Counts h{};
    h[255] = 7;
    h[230] = 1;
    const auto bars = HistogramBars(h);
    EXPECT_EQ(bars[60].end_x, 600);
    EXPECT_EQ(bars[35].end_x, 100 + 71);  // 500 / 7 = 71.43
    EXPECT_EQ(bars[0].end_x, 100);
}

// With no counts the peak is 0, so the scaling must not divide by it; the bars keep their base at
// 100.
TEST(HistogramBars, EmptyHistogramGivesStubs) {
    Counts h{};
    for (const auto& bar : HistogramBars(h)) EXPECT_EQ(bar.end_x, 100) << bar.level;
}

TEST(Histogram, SinglePixelPicture) {
    Counts h;
    CountHistogram(Uniform(1, 1, 255, 255, 255), h);
    const auto bars = HistogramBars(h);
    EXPECT_EQ(bars.back().count, 1);
    EXPECT_EQ(bars.back().end_x, 600);
}

}  // namespace
}  // namespace densoscan
