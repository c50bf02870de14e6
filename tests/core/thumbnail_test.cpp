// Pictures made from a sample of rows: the parts of the display the window paints, and the
// open dialog's preview. Each must equal the corresponding part of the whole computation, and
// read only the rows it shows.
#include "core/view/thumbnail.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/platform/bitmap.h"
#include "core/platform/errors.h"
#include "core/view/rotate.h"
#include "test_pictures.h"

namespace densoscan {
namespace {

using test_support::RandomPicture;

// Size and type are compared first because cv::norm throws on arrays that differ in them. A
// largest difference of 0 means that all channels of all pixels agree.
bool SamePixels(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// Rows of a picture in memory, counting which rows are read.
class CountingRows final : public RowSource {
public:
    explicit CountingRows(const cv::Mat& picture) : inner_(MatRowSource(picture)) {}
    int Width() const override { return inner_->Width(); }
    int Height() const override { return inner_->Height(); }
    void ReadRow(int y, std::uint8_t* bgr) override {
        ++reads;
        rows.insert(y);
        inner_->ReadRow(y, bgr);
    }
    // Counts repeated reads too, while the set below keeps each row once; the two agree only if no
    // row was read twice.
    int reads = 0;
    std::set<int> rows;

private:
    std::unique_ptr<RowSource> inner_;
};

// The rectangle is in pixels of the scaled display, not of the picture, and may reach beyond the
// display.
struct PartCase {
    double scale;
    cv::Rect shown;
};

// Besides parts well inside, the table has rectangles that run past the right and bottom edges,
// start at negative positions, cover a whole tiny display or hold a single pixel. The results must
// be clipped, not padded.
const PartCase kParts[] = {
    {1.0, {0, 0, 50, 40}},      {0.37, {3, 5, 20, 11}},    {2.5, {17, 33, 60, 45}},
    {1.5, {100, 60, 500, 500}}, {0.05, {0, 0, 100, 100}},  {3.0, {-10, -4, 30, 20}},
    {0.75, {40, 20, 1, 1}},     {7.0, {600, 500, 90, 80}},
};

TEST(ScaleNearestPartTest, EqualsTheCorrespondingPartOfTheWholeAndReadsOnlyItsRows) {
    const cv::Mat picture = RandomPicture(131, 97, 7);
    for (const PartCase& c : kParts) {
        const cv::Mat whole = ScaleNearest(picture, c.scale);
        // The intersection is the clipped part to expect: {-10, -4, 30, 20} leaves 20 by 16 pixels
        // from the origin. It is empty if the two do not overlap, and then an empty picture is
        // expected.
        const cv::Rect inside = c.shown & cv::Rect(0, 0, whole.cols, whole.rows);
        CountingRows rows(picture);
        const cv::Mat part = ScaleNearestPart(rows, c.scale, c.shown);
        if (inside.empty()) {
            EXPECT_TRUE(part.empty()) << c.scale;
            continue;
        }
        EXPECT_TRUE(SamePixels(part, whole(inside))) << c.scale << " " << c.shown;
        // One read per distinct picture row shown, no more.
        const std::vector<int> ys =
            DisplayedIndices(picture.rows, c.scale, c.shown.y, c.shown.height);
        // The set drops repeats: when the display is enlarged, neighbouring display rows show the
        // same picture row, which should still be read just once.
        const std::set<int> needed(ys.begin(), ys.end());
        EXPECT_EQ(rows.rows, needed) << c.scale;
        EXPECT_EQ(rows.reads, static_cast<int>(needed.size())) << c.scale;
    }
}

TEST(RenderStraightenedViewPartTest, EqualsTheCorrespondingPartOfTheWholeView) {
    const cv::Mat scan = RandomPicture(70, 110, 11);
    for (const bool flip : {false, true}) {
        for (const double angle : {-1.57, 0.3, 0.0}) {
            for (const PartCase& c : kParts) {
                // The whole is rendered anew for each part because the scale changes with it. Near
                // a quarter turn the sides of the 70 by 110 scan are roughly swapped, so the same
                // rectangles are clipped differently from angle to angle.
                const cv::Mat whole = RenderStraightenedView(scan, flip, angle, c.scale);
                const cv::Rect inside = c.shown & cv::Rect(0, 0, whole.cols, whole.rows);
                const cv::Mat part =
                    RenderStraightenedViewPart(scan, flip, angle, c.scale, c.shown);
                if (inside.empty()) {
                    EXPECT_TRUE(part.empty());
                    continue;
                }
                EXPECT_TRUE(SamePixels(part, whole(inside)))
                    << flip << " " << angle << " " << c.scale << " " << c.shown;
            }
        }
    }
}

TEST(DisplayedIndicesTest, APartOfTheDisplayIsTheSliceOfTheWhole) {
    for (const double scale : {0.3, 1.0, 1.5, 2.25, 11.0}) {
        // A count far beyond the display's length asks for all of it; the next check shows that
        // the list ends at ScaledLength.
        const std::vector<int> all = DisplayedIndices(77, scale, 0, 1 << 30);
        ASSERT_EQ(static_cast<int>(all.size()), ScaledLength(77, scale));
        // Even at scale 0.3 the display has about 23 positions (77 * 0.3 = 23.1), so positions 5
        // to 13 exist at each scale here and nothing is clipped.
        const std::vector<int> part = DisplayedIndices(77, scale, 5, 9);
        ASSERT_EQ(part.size(), 9u);
        EXPECT_TRUE(std::equal(part.begin(), part.end(), all.begin() + 5)) << scale;
        EXPECT_TRUE(DisplayedIndices(77, scale, static_cast<int>(all.size()), 4).empty());
        // Positions -3 to 1 are asked for and only 0 and 1 exist, hence two entries.
        EXPECT_EQ(DisplayedIndices(77, scale, -3, 5).size(), 2u);
    }
}

// Noise from OpenCV's generator: quick enough for a scan of 45 MB.
cv::Mat QuickNoise(int width, int height, std::uint64_t seed) {
    cv::Mat m(height, width, CV_8UC3);
    cv::RNG rng(seed);
    // The upper bound is exclusive for integers, so 256 gives the full byte range 0 to 255.
    rng.fill(m, cv::RNG::UNIFORM, 0, 256);
    return m;
}

class ThumbnailTest : public ::testing::Test {
protected:
    // One file per test and process: the tests may run at the same time.
    void SetUp() override {
        path_ = ::testing::TempDir() + "thumbnail_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
                std::to_string(::getpid()) + ".bmp";
    }
    void TearDown() override { std::remove(path_.c_str()); }
    std::string path_;
};

struct ThumbnailCase {
    int width, height, box_w, box_h, thumb_w, thumb_h;
};

TEST_F(ThumbnailTest, FitsTheBoxNeverEnlargesAndReportsThePicturesSize) {
    // The tighter side sets the scale: 200 / 5000 turns 3000 by 5000 into 120 by 200. For the wide
    // plate 300 * 200 / 5002 is 11.995, which must round to 12 and not be cut to 11. For the
    // narrow one 1 * 200 / 9000 would vanish and is held at 1.
    const ThumbnailCase cases[] = {
        {3000, 5000, 200, 200, 120, 200},  // a portrait scan, 45 MB
        {5002, 300, 200, 200, 200, 12},    // a wide plate
        {40, 30, 200, 200, 40, 30},        // small: shown as it is
        {1, 9000, 200, 200, 1, 200},       // never below one pixel
    };
    for (const ThumbnailCase& c : cases) {
        const cv::Mat picture = QuickNoise(c.width, c.height, 3);
        SaveBitmap24(path_, picture);
        const Thumbnail t = MakeThumbnail(path_, c.box_w, c.box_h);
        EXPECT_EQ(t.width, c.width);
        EXPECT_EQ(t.height, c.height);
        // These stop the test on a wrong size, because the pixel checks below index the thumbnail
        // by the expected size and could otherwise read outside it.
        ASSERT_EQ(t.picture.cols, c.thumb_w) << c.width << "x" << c.height;
        ASSERT_EQ(t.picture.rows, c.thumb_h) << c.width << "x" << c.height;
        // Each thumbnail pixel is the picture pixel under its centre.
        for (const auto& [i, j] : {std::pair{0, 0}, std::pair{c.thumb_w - 1, c.thumb_h - 1},
                                   std::pair{c.thumb_w / 2, c.thumb_h / 3}}) {
            // For the first case's last column, 119.5 * 3000 / 120 = 2987.5 gives column 2987, not
            // the edge column 2999. The half also keeps the index below the picture's width.
            const int x = static_cast<int>((i + 0.5) * c.width / c.thumb_w);
            const int y = static_cast<int>((j + 0.5) * c.height / c.thumb_h);
            // at takes the row first, hence (j, i) and (y, x).
            EXPECT_EQ(t.picture.at<cv::Vec3b>(j, i), picture.at<cv::Vec3b>(y, x))
                << c.width << "x" << c.height << " at " << i << "," << j;
        }
    }
}

TEST_F(ThumbnailTest, AFileThatIsNoPictureIsRefusedUnderItsName) {
    std::FILE* f = std::fopen(path_.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("not a picture at all", f);
    std::fclose(f);
    // Only a FileError counts as the refusal; another exception type leaves the test body and
    // fails it.
    try {
        MakeThumbnail(path_, 100, 100);
        FAIL() << "accepted";
    } catch (const FileError& e) {
        EXPECT_NE(std::string(e.what()).find(path_), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace densoscan
