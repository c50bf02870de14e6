/*
 * Checks the path from a raw scan to the straightened picture on screen: canvas size, rotation,
 * mirroring, banded rendering and nearest-pixel scaling. Simple cases are held to exact
 * permutations or to geometry worked out in the test. The faster routes are then held byte for
 * byte to slower ones: StraightenScan to mirroring followed by RotateBitmap, each sampler path to
 * the per-pixel version, and RenderStraightenedView to a full straightening scaled down. Noise
 * pictures make a shift of even one pixel visible.
 */
#include "core/view/rotate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <opencv2/core.hpp>
#include <ostream>
#include <random>
#include <string>
#include <utility>

#include "core/platform/errors.h"
#include "test_pictures.h"

namespace densoscan {
namespace {

// Background colour for the canvas parts that the turned picture does not cover. The comparisons
// with StraightenScan depend on it being white.
const cv::Vec3b kWhite(255, 255, 255);

// A reference to the function itself. Equal arguments must give equal pictures, because one check
// below builds the same noise twice and compares the results.
const auto& NoisePicture = test_support::RandomPicture;

// Slowly varying content, which bilinear resampling reproduces closely.
cv::Mat SmoothPicture(int width, int height) {
    // Each channel stays between 28 and 228, so the casts to a byte cannot overflow, and
    // neighbouring pixels differ by at most about 7 levels.
    cv::Mat m(height, width, CV_8UC3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            m.at<cv::Vec3b>(y, x) =
                cv::Vec3b(static_cast<std::uint8_t>(128 + 100 * std::sin(x * 0.05)),
                          static_cast<std::uint8_t>(128 + 100 * std::cos(y * 0.07)),
                          static_cast<std::uint8_t>(128 + 100 * std::sin((x + y) * 0.03)));
    return m;
}

// Size and type are compared first because cv::norm raises an error on pictures that do not match;
// the short circuit turns a mismatch into a plain false.
bool SamePixels(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// Working buffers: zero-filled (the raw-scan rows rely on their spare bytes reading as zeros),
// on a 2 MiB boundary from 1 MiB on, and owned by exactly one object after a move.
TEST(HugePageBlockTest, IsZeroFilledAlignedAndMovable) {
    // The sizes cover a single byte, a length that is no multiple of 4096, the exact 1 MiB
    // threshold, and a large odd length.
    for (const std::size_t bytes : {std::size_t{1}, std::size_t{4096} + 3, std::size_t{1} << 20,
                                    (std::size_t{5} << 20) + 17}) {
        SCOPED_TRACE(bytes);
        HugePageBlock block(bytes);
        ASSERT_FALSE(block.Empty());
        // Kept to show that a move hands over the same memory rather than a copy.
        const std::uint8_t* data = block.Data();
        EXPECT_TRUE(std::all_of(data, data + bytes, [](std::uint8_t b) { return b == 0; }));
        if (bytes >= (std::size_t{1} << 20)) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(data) % (std::uintptr_t{2} << 20), 0u);
        }
        block.Data()[bytes - 1] = 7;  // the whole size is writable
        HugePageBlock moved(std::move(block));
        EXPECT_TRUE(block.Empty());
        EXPECT_EQ(moved.Data(), data);
        HugePageBlock assigned(16);
        // The target already owns 16 bytes, so this covers assignment over a block in use. The 7
        // written at the end must arrive with the memory.
        assigned = std::move(moved);
        EXPECT_TRUE(moved.Empty());
        EXPECT_EQ(assigned.Data()[bytes - 1], 7);
    }
    EXPECT_TRUE(HugePageBlock(0).Empty());
}

TEST(StraightenDegreesTest, UsesTheProgramsEightDecimalPi) {
    // Compared exactly as a float: the division and multiplication are done in double and narrowed
    // once at the end. Another value of pi or an earlier narrowing could change the last bit.
    EXPECT_EQ(StraightenDegrees(-1.57), static_cast<float>(-1.57 / 3.14159265 * 180));
    EXPECT_NEAR(StraightenDegrees(-1.57), -89.954376, 1e-5);
    EXPECT_EQ(StraightenDegrees(0), 0.0f);
}

struct CanvasCase {
    int width, height;
    float degs;
    // Holds the canvas size, then dx and dy, the offset that places the unrotated source centrally
    // on the canvas. They are negative where the canvas is smaller than the source.
    RotatedCanvas expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CanvasCase; without it a failing case would be printed as raw bytes.
void PrintTo(const CanvasCase& c, std::ostream* os) {
    *os << c.width << " x " << c.height << " at " << c.degs << " degrees";
}

class CanvasSize : public ::testing::TestWithParam<CanvasCase> {};

TEST_P(CanvasSize, MatchesTheBoundingBoxRule) {
    const CanvasCase& c = GetParam();
    const RotatedCanvas got = RotatedCanvasFor(c.width, c.height, c.degs);
    EXPECT_EQ(got.width, c.expected.width);
    EXPECT_EQ(got.height, c.expected.height);
    EXPECT_EQ(got.dx, c.expected.dx);
    EXPECT_EQ(got.dy, c.expected.dy);
}

// For 3000 x 5000 at -1.57 radians the cosine is about 0.0008, so the width is 2.4 + 5000, rounded
// to 5002, and the height 3000 + 4, or 3004. Then dx = (5002 - 3000) / 2 = 1001 and dy = (3004 -
// 5000) / 2 = -998.
INSTANTIATE_TEST_SUITE_P(
    Table, CanvasSize,
    ::testing::Values(CanvasCase{1000, 1000, 0.0f, {1000, 1000, 0, 0}},
                      CanvasCase{3000, 5000, 0.0f, {3000, 5000, 0, 0}},
                      CanvasCase{1000, 1000, 90.0f, {1000, 1000, 0, 0}},
                      CanvasCase{3000, 5000, 90.0f, {5000, 3000, 1000, -1000}},
                      CanvasCase{3000, 5000, 180.0f, {3000, 5000, 0, 0}},
                      CanvasCase{1000, 1000, 45.0f, {1414, 1414, 207, 207}},
                      CanvasCase{1000, 1000, -45.0f, {1414, 1414, 207, 207}},
                      CanvasCase{3000, 5000, StraightenDegrees(-1.57), {5002, 3004, 1001, -998}},
                      // An odd negative difference rounds toward zero: -1997 / 2 = -998.
                      CanvasCase{5000, 3003, 90.0f, {3003, 5000, -998, 998}}));

TEST(CanvasSizeTest, NonFiniteAngleIsRefused) {
    // No width or height can be derived from such an angle, so an exception is expected rather
    // than a canvas.
    EXPECT_THROW(RotatedCanvasFor(10, 10, std::numeric_limits<float>::infinity()),
                 ComputationError);
    EXPECT_THROW(RotatedCanvasFor(10, 10, std::numeric_limits<float>::quiet_NaN()),
                 ComputationError);
}

TEST(RotateBitmapTest, ZeroDegreesLeavesThePictureUnchanged) {
    const cv::Mat picture = NoisePicture(37, 23, 1);
    for (bool adjust : {true, false}) {
        // RotateBitmap works in place and copying a cv::Mat shares its pixels, so a clone is
        // needed to keep the original for comparison.
        cv::Mat bmp = picture.clone();
        RotateBitmap(bmp, 0.0f, adjust, kWhite);
        EXPECT_TRUE(SamePixels(bmp, picture)) << "adjust " << adjust;
    }
}

// With width and height of the same parity the quarter and half turns move whole pixels: the
// result is a permutation of the source, which the image library's exact rotations give too.
TEST(RotateBitmapTest, QuarterAndHalfTurnsPermutePixelsExactly) {
    struct Turn {
        float degs;
        cv::RotateFlags flags;
    };
    const Turn turns[] = {{90.0f, cv::ROTATE_90_CLOCKWISE},
                          {-90.0f, cv::ROTATE_90_COUNTERCLOCKWISE},
                          {180.0f, cv::ROTATE_180}};
    // Equal parity makes the offset whole: 4 x 6 turned to 6 x 4 gives dx = (6 - 4) / 2 = 1. With
    // mixed parity the centres would differ by half a pixel and the turn would blend neighbours.
    const cv::Size sizes[] = {{5, 5}, {4, 6}, {7, 3}, {64, 130}};
    for (const cv::Size& size : sizes) {
        const cv::Mat picture = NoisePicture(size.width, size.height, 2);
        for (const Turn& t : turns) {
            cv::Mat bmp = picture.clone();
            // The adjust flag lets the canvas take the turned size, which is also the size
            // cv::rotate returns; without it 4 x 6 would stay 4 x 6.
            RotateBitmap(bmp, t.degs, true, kWhite);
            cv::Mat expected;
            cv::rotate(picture, expected, t.flags);
            EXPECT_TRUE(SamePixels(bmp, expected)) << size << " by " << t.degs;
        }
    }
}

TEST(RotateBitmapTest, KnownPixelLandsAtItsPlaceAfterQuarterTurnClockwise) {
    // Positive angles turn clockwise on screen: the top-left corner goes to the top right.
    cv::Mat bmp(4, 6, CV_8UC3, cv::Scalar(0, 0, 0));
    // The accessor takes the row first, then the column.
    bmp.at<cv::Vec3b>(0, 0) = cv::Vec3b(10, 20, 30);
    bmp.at<cv::Vec3b>(1, 4) = cv::Vec3b(40, 50, 60);  // row 1, column 4
    RotateBitmap(bmp, 90.0f, true, kWhite);
    ASSERT_EQ(bmp.cols, 4);
    ASSERT_EQ(bmp.rows, 6);
    EXPECT_EQ(bmp.at<cv::Vec3b>(0, 3), cv::Vec3b(10, 20, 30));
    // (column 4, row 1) -> (column H - 1 - 1 = 2, row 4)
    EXPECT_EQ(bmp.at<cv::Vec3b>(4, 2), cv::Vec3b(40, 50, 60));
}

// A point (u, v) of the source lands at C + R(degs)((u + dx, v + dy) - C), C the canvas centre.
TEST(RotateBitmapTest, SpotLandsWhereTheRotationAboutTheCanvasCentreSends) {
    // Pixel centres lie at half-integers, so the sums below add 0.5 to each index as well.
    const double u = 30.5, v = 20.5;  // centre of pixel (30, 20)
    cv::Mat spot(80, 120, CV_8UC3, cv::Scalar(0, 0, 0));
    for (int y = 0; y < spot.rows; ++y)
        for (int x = 0; x < spot.cols; ++x) {
            const double r2 = (x + 0.5 - u) * (x + 0.5 - u) + (y + 0.5 - v) * (y + 0.5 - v);
            // The level rounds to zero about 7 pixels from the centre, well before any border, so
            // the spot is whole and symmetric and its weighted mean is its centre.
            const auto level = static_cast<std::uint8_t>(std::lround(250 * std::exp(-r2 / 8)));
            spot.at<cv::Vec3b>(y, x) = cv::Vec3b(level, level, level);
        }
    for (float degs : {30.0f, -70.0f, 135.0f}) {
        cv::Mat bmp = spot.clone();
        // The background must be black here, since any other fill would carry weight and pull the
        // measured centre towards the corners.
        RotateBitmap(bmp, degs, true, cv::Vec3b(0, 0, 0));
        const RotatedCanvas canvas = RotatedCanvasFor(120, 80, degs);
        ASSERT_EQ(bmp.size(), cv::Size(canvas.width, canvas.height));
        const double phi = degs / 180.0 * 3.14159265;
        const double cx = canvas.width / 2.0, cy = canvas.height / 2.0;
        // Shifts the source point onto the canvas and measures it from the canvas centre. As y
        // grows downwards, the rotation below turns clockwise for positive angles.
        const double px = u + canvas.dx - cx, py = v + canvas.dy - cy;
        const double want_x = cx + px * std::cos(phi) - py * std::sin(phi);
        const double want_y = cy + px * std::sin(phi) + py * std::cos(phi);
        double sum = 0, sx = 0, sy = 0;
        for (int y = 0; y < bmp.rows; ++y)
            for (int x = 0; x < bmp.cols; ++x) {
                const double w = bmp.at<cv::Vec3b>(y, x)[0];
                sum += w;
                sx += w * (x + 0.5);
                sy += w * (y + 0.5);
            }
        // Guards the divisions below in case the spot has vanished from the picture.
        ASSERT_GT(sum, 0);
        EXPECT_NEAR(sx / sum, want_x, 0.05) << degs;
        EXPECT_NEAR(sy / sum, want_y, 0.05) << degs;
    }
}

TEST(RotateBitmapTest, RotatingBackRestoresTheInterior) {
    const cv::Mat picture = SmoothPicture(160, 120);
    for (float degs : {7.3f, 30.0f, -45.0f, 123.4f}) {
        cv::Mat bmp = picture.clone();
        // With adjust off the canvas keeps its size, so both turns share one centre and the result
        // can be compared in place.
        RotateBitmap(bmp, degs, false, kWhite);
        ASSERT_EQ(bmp.size(), picture.size());
        // Without this a RotateBitmap that did nothing would pass the comparison below.
        EXPECT_GT(cv::norm(bmp, picture, cv::NORM_INF), 20)
            << "the turn changed nothing at " << degs;
        RotateBitmap(bmp, -degs, false, kWhite);
        // Away from the corners, which the first turn cut off, the picture comes back.
        const cv::Rect inner(50, 35, 60, 50);
        // The rectangle's corners lie about 39 pixels from the centre (80, 60) and the nearest
        // border is 60 away, so no angle cuts into it. Two resamplings may still cost a level or
        // two.
        EXPECT_LE(cv::norm(bmp(inner), picture(inner), cv::NORM_INF), 2) << degs;
    }
}

TEST(RotateBitmapTest, EighthTurnHasBackgroundCornersAndSoftEdges) {
    const cv::Vec3b background(10, 200, 30);
    cv::Mat bmp(100, 100, CV_8UC3, cv::Scalar(0, 0, 0));
    RotateBitmap(bmp, 45.0f, true, background);
    // The diagonal of 100 x 100 is 141.42, rounded to 141.
    ASSERT_EQ(bmp.size(), cv::Size(141, 141));
    for (const cv::Point corner :
         {cv::Point(0, 0), cv::Point(140, 0), cv::Point(0, 140), cv::Point(140, 140)})
        EXPECT_EQ(bmp.at<cv::Vec3b>(corner), background) << corner;
    EXPECT_EQ(bmp.at<cv::Vec3b>(70, 70), cv::Vec3b(0, 0, 0));
    // Along the middle row, the picture's edge blends from background into black.
    bool blended = false;
    for (int x = 0; x < 70; ++x) {
        const cv::Vec3b p = bmp.at<cv::Vec3b>(70, x);
        // Green has the widest range between the two colours, so it shows a mixture best. Where it
        // is partial, blue and red must lie below the background too.
        if (p[1] > 0 && p[1] < 200) {
            blended = true;
            EXPECT_LT(p[0], 10);
            EXPECT_LT(p[2], 30);
        }
    }
    // Fails on a hard edge, which would never enter the branch above.
    EXPECT_TRUE(blended);
}

TEST(RotateBitmapTest, PictureWiderThan32767PixelsRotates) {
    // All rows alike; columns vary slowly so that resampling keeps their values.
    cv::Mat scan(3, 33001, CV_8UC3);
    for (int x = 0; x < scan.cols; ++x) {
        // At most 33000 / 200 = 165, so neither v nor 255 - v leaves the byte range.
        const auto v = static_cast<std::uint8_t>(x / 200);
        for (int y = 0; y < 3; ++y) scan.at<cv::Vec3b>(y, x) = cv::Vec3b(v, v, 255 - v);
    }
    // A tiny tilt that still keeps the canvas 3 rows high.
    const cv::Mat tilted = StraightenScan(scan, false, 2e-6);
    // Across 33001 columns the tilt adds only 0.066 of a row, so the height still rounds to 3.
    ASSERT_EQ(tilted.size(), scan.size());
    // Both ends are skipped because the background can blend in there, and the middle row is read
    // for the same reason.
    for (int x = 100; x < scan.cols - 100; x += 97) {
        const cv::Vec3b got = tilted.at<cv::Vec3b>(1, x);
        const cv::Vec3b want = scan.at<cv::Vec3b>(1, x);
        for (int ch = 0; ch < 3; ++ch) ASSERT_NEAR(got[ch], want[ch], 2) << "column " << x;
    }
    // A quarter turn of such a scan is exact (both sides odd).
    cv::Mat turned = scan.clone();
    RotateBitmap(turned, 90.0f, true, kWhite);
    cv::Mat expected;
    cv::rotate(scan, expected, cv::ROTATE_90_CLOCKWISE);
    EXPECT_TRUE(SamePixels(turned, expected));
}

TEST(MirrorTest, ColumnTakesTheOppositeColumn) {
    const cv::Mat picture = NoisePicture(5, 3, 4);
    cv::Mat bmp = picture.clone();
    // With five columns, 0 and 4 swap, 1 and 3 swap, and column 2 stays where it is.
    MirrorHorizontally(bmp);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x)
            EXPECT_EQ(bmp.at<cv::Vec3b>(y, x), picture.at<cv::Vec3b>(y, 4 - x));
}

TEST(StraightenScanTest, EqualsMirrorThenRotate) {
    const cv::Mat scan = NoisePicture(241, 149, 5);
    for (double angle : {0.0, -1.57, 0.2, 2.0}) {
        for (bool flip : {false, true}) {
            cv::Mat expected = scan.clone();
            // The order matters: mirroring after the turn would reverse its direction.
            if (flip) MirrorHorizontally(expected);
            RotateBitmap(expected, StraightenDegrees(angle), true, kWhite);
            EXPECT_TRUE(SamePixels(StraightenScan(scan, flip, angle), expected))
                << "angle " << angle << " flip " << flip;
        }
    }
    // With no flip and no angle the scan must come back byte for byte.
    EXPECT_TRUE(SamePixels(StraightenScan(scan, false, 0.0), scan));
}

// Every sampler path gives the per-pixel bytes: odd widths (the eight-pixel steps end in a
// remainder), angles of every quadrant, both mirror settings, and rows stored top-down or
// bottom-up (a negative row step, as when a bitmap file is sampled where it lies).
TEST(StraightenScanTest, EverySamplerPathGivesThePerPixelBytes) {
    // Widths 1, 2 and 3 never fill an eight-pixel step, so they exercise the remainder handling
    // alone.
    const cv::Size sizes[] = {{333, 271}, {17, 9}, {1, 1}, {2, 2}, {3, 40}, {250, 13}};
    const SamplerPath paths[] = {SamplerPath::Sse2, SamplerPath::Avx2, SamplerPath::Best};
    for (const cv::Size& size : sizes) {
        const cv::Mat scan = NoisePicture(size.width, size.height, 8);
        // The same picture with its rows the other way up in memory.
        cv::Mat upside_down;
        cv::flip(scan, upside_down, 0);
        ScanPixels bottom_up;
        // The picture's first row is stored last here, so the pointer starts there and the
        // negative step walks back through memory. The struct holds a bare pointer, so upside_down
        // must outlive its use.
        bottom_up.top = upside_down.ptr<std::uint8_t>(upside_down.rows - 1);
        // The step is unsigned, so it is cast before negating; otherwise the minus would wrap
        // around.
        bottom_up.step = -static_cast<std::ptrdiff_t>(upside_down.step[0]);
        bottom_up.width = scan.cols;
        bottom_up.height = scan.rows;
        for (double angle : {-1.57, 0.0, 0.013, 0.6, 1.5707963, 2.5, -2.9, 3.14159265}) {
            for (bool flip : {false, true}) {
                const cv::Mat expected = detail::StraightenScanPerPixel(scan, flip, angle);
                for (SamplerPath path : paths) {
                    // A path this machine does not offer is skipped, so a pass covers just the
                    // paths available where it ran.
                    if (!SamplerPathAvailable(path)) continue;
                    EXPECT_TRUE(
                        SamePixels(detail::StraightenScanAlong(scan, flip, angle, path), expected))
                        << size << " angle " << angle << " flip " << flip << " path "
                        << static_cast<int>(path);
                    const StraightenRenderer renderer(bottom_up, flip, angle, path);
                    // The caller supplies the buffer, sized from the renderer's own canvas with
                    // three bytes per pixel.
                    cv::Mat got(renderer.Height(), renderer.Width(), CV_8UC3);
                    renderer.RenderRows(0, got.rows, got.ptr<std::uint8_t>(0),
                                        static_cast<std::ptrdiff_t>(got.step[0]));
                    EXPECT_TRUE(SamePixels(got, expected))
                        << "bottom-up " << size << " angle " << angle << " flip " << flip
                        << " path " << static_cast<int>(path);
                }
            }
        }
    }
    // Covers the public entry point, which picks its path itself.
    EXPECT_TRUE(SamePixels(StraightenScan(NoisePicture(99, 47, 2), true, 0.3),
                           detail::StraightenScanPerPixel(NoisePicture(99, 47, 2), true, 0.3)));
}

// Rendering in bands of any height, upwards into the buffer (as the file writer does), gives
// the rows of the whole picture.
TEST(StraightenRendererTest, BandsInAnyOrderAndDirectionGiveTheWholePicture) {
    const cv::Mat scan = NoisePicture(150, 97, 12);
    // Borrows the scan's memory, so scan must stay alive while the renderer is in use.
    ScanPixels pixels{scan.ptr<std::uint8_t>(0), static_cast<std::ptrdiff_t>(scan.step[0]),
                      scan.cols, scan.rows};
    const StraightenRenderer renderer(pixels, true, 0.45);
    const cv::Mat expected = detail::StraightenScanPerPixel(scan, true, 0.45);
    ASSERT_EQ(renderer.Width(), expected.cols);
    ASSERT_EQ(renderer.Height(), expected.rows);
    // The canvas is about 153 rows high, so 1000 puts it all in one band, while 7 leaves a shorter
    // band of 6 rows at the end.
    for (int band : {1, 7, 64, 65, 1000}) {
        cv::Mat got(expected.rows, expected.cols, CV_8UC3, cv::Scalar(1, 2, 3));
        // Goes from the bottom band to the top one; last is exclusive, and first is held at 0 for
        // the final, shorter band.
        for (int last = got.rows; last > 0; last -= band) {
            const int first = std::max(0, last - band);
            // Row j at the pointer of row first, stepping upwards from there: rows flipped
            // within the band, which is then flipped back below.
            cv::Mat flipped(last - first, got.cols, CV_8UC3);
            renderer.RenderRows(first, last, flipped.ptr<std::uint8_t>(flipped.rows - 1),
                                -static_cast<std::ptrdiff_t>(flipped.step[0]));
            // rowRange shares memory with got and already has the right size and type, so the flip
            // writes straight into the whole picture.
            cv::flip(flipped, got.rowRange(first, last), 0);
        }
        EXPECT_TRUE(SamePixels(got, expected)) << "band " << band;
    }
}

TEST(StraightenRendererTest, RefusesWhatStraightenScanRefuses) {
    const cv::Mat scan = NoisePicture(4, 4, 6);
    const ScanPixels pixels{scan.ptr<std::uint8_t>(0), static_cast<std::ptrdiff_t>(scan.step[0]), 4,
                            4};
    EXPECT_THROW(StraightenRenderer(pixels, false, 1e300), ComputationError);
    // A default ScanPixels describes no picture, and the constructor itself must throw.
    EXPECT_THROW(StraightenRenderer(ScanPixels{}, false, 0.1), ComputationError);
}

TEST(StraightenScanTest, AngleBeyondSinglePrecisionIsRefused) {
    EXPECT_THROW(StraightenScan(NoisePicture(4, 4, 6), false, 1e300), ComputationError);
    EXPECT_THROW(RenderStraightenedView(NoisePicture(4, 4, 6), false, 1e300, 1.0),
                 ComputationError);
}

TEST(ScaledLengthTest, RoundsTiesToEvenAndNeverVanishes) {
    // 3004 * 1080 / 5002 is 648.6, which gives 649 on the next line. A positive length that rounds
    // to 0 is raised to 1, while a length of 0 stays 0.
    EXPECT_EQ(ScaledLength(5002, 1080.0 / 5002), 1080);
    EXPECT_EQ(ScaledLength(3004, 1080.0 / 5002), 649);
    EXPECT_EQ(ScaledLength(5, 0.5), 2);  // 2.5 -> 2
    EXPECT_EQ(ScaledLength(7, 0.5), 4);  // 3.5 -> 4
    EXPECT_EQ(ScaledLength(1, 0.001), 1);
    EXPECT_EQ(ScaledLength(0, 0.5), 0);
    for (double bad : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()})
        EXPECT_THROW(ScaledLength(10, bad), ComputationError) << bad;
}

TEST(ScaleNearestTest, TakesThePixelUnderEachDisplayedPixel) {
    cv::Mat picture(1, 6, CV_8UC3);
    for (int x = 0; x < 6; ++x) picture.at<cv::Vec3b>(0, x) = cv::Vec3b(x, x, x);
    EXPECT_TRUE(SamePixels(ScaleNearest(picture, 1.0), picture));

    const cv::Mat half = ScaleNearest(picture, 0.5);
    ASSERT_EQ(half.cols, 3);
    // The expected columns follow floor((i + 0.5) / scale), the source pixel under the centre of
    // the displayed one: at 0.5, i = 1 gives 3; at 2.0 below, i = 3 gives 1.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(half.at<cv::Vec3b>(0, i)[0], 2 * i + 1);

    const cv::Mat doubled = ScaleNearest(picture, 2.0);
    ASSERT_EQ(doubled.size(), cv::Size(12, 2));
    for (int i = 0; i < 12; ++i) EXPECT_EQ(doubled.at<cv::Vec3b>(1, i)[0], i / 2);

    // Rounding up the displayed size never reaches past the last picture pixel.
    const cv::Mat up = ScaleNearest(picture, 1.0 / 1.1);  // 5.45 -> 5 columns
    ASSERT_EQ(up.cols, 5);
    // 4.5 * 1.1 = 4.95, so the last column shows pixel 4, not 5.
    EXPECT_EQ(up.at<cv::Vec3b>(0, 4)[0], 4);
    const cv::Mat tiny = ScaleNearest(picture, 0.01);
    ASSERT_EQ(tiny.size(), cv::Size(1, 1));
    // The centre maps to 0.5 / 0.01 = 50, far past the end, so it is held at the last pixel, 5.
    EXPECT_EQ(tiny.at<cv::Vec3b>(0, 0)[0], 5);
}

struct ViewCase {
    int width, height;
    // In radians, as StraightenScan takes it, unlike the degrees in CanvasCase.
    double angle;
    bool flip;
    double scale;
};

void PrintTo(const ViewCase& c, std::ostream* os) {
    *os << c.width << " x " << c.height << " angle " << c.angle << (c.flip ? " flipped" : "")
        << " scale " << c.scale;
}

class StraightenedView : public ::testing::TestWithParam<ViewCase> {};

TEST_P(StraightenedView, EqualsTheFullStraighteningScaledDown) {
    const ViewCase& c = GetParam();
    const cv::Mat scan =
        NoisePicture(c.width, c.height, static_cast<unsigned>(c.width * 31 + c.height));
    // This slow route is the definition: straighten at full size, then pick pixels. The direct
    // view must choose the same pixels and give the same bytes, or the display would differ from
    // the straightened picture.
    const cv::Mat full = StraightenScan(scan, c.flip, c.angle);
    const cv::Mat expected = ScaleNearest(full, c.scale);
    const cv::Mat shown = RenderStraightenedView(scan, c.flip, c.angle, c.scale);
    ASSERT_EQ(shown.size(), expected.size());
    EXPECT_TRUE(SamePixels(shown, expected));
}

// The first case straightens to 500 x 300 and shows it at 45 x 27. The others mix both mirror
// settings with reduced, full and enlarged scales, and the last has no turn at all.
INSTANTIATE_TEST_SUITE_P(
    Table, StraightenedView,
    ::testing::Values(ViewCase{300, 500, -1.57, false, 0.09},
                      ViewCase{300, 500, -1.57, true, 0.2159}, ViewCase{301, 199, 0.3, true, 0.5},
                      ViewCase{257, 130, -0.05, true, 1.0}, ViewCase{120, 80, 0.7, false, 2.5},
                      ViewCase{64, 64, 3.0, true, 0.333}, ViewCase{1000, 37, 0.01, false, 0.21},
                      ViewCase{90, 70, 0.0, true, 0.77}));

}  // namespace
}  // namespace densoscan
