#include "core/view/rotate.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "core/platform/errors.h"
#include "core/platform/numbers.h"

namespace densoscan {
namespace {

using i64 = std::int64_t;

// The program has always converted between degrees and radians with this eight-decimal value.
constexpr double kRotationPi = 3.14159265;

// Source positions are fixed-point numbers, so that the full-size rotation and the display,
// which reach the same canvas pixel by different routes, compute bit-identical positions and
// weights. Canvas pixel centres are X + 0.5; working with doubled coordinates keeps every term
// an integer: a position is held in units of 2^-kShift source pixels.
constexpr int kFracBits = 32;
constexpr int kShift = kFracBits + 1;
constexpr i64 kOne = i64{1} << kFracBits;
// Interpolation weights have 8 bits. Positions are rounded to the nearest 1/256 pixel before
// they are split into a pixel index and a weight, so that a position a hair below a pixel
// centre (as the rounded sine and cosine of a quarter turn give) takes that pixel whole.
constexpr int kWeightBits = 8;
constexpr int kWeightShift = kShift - kWeightBits;
constexpr i64 kRoundHalf = i64{1} << (kWeightShift - 1);

// The unrotated picture as the sampler sees it: mirrored left-right when flip is set, and
// surrounded by background pixels on every side.
struct SourceView {
    const std::uint8_t* data = nullptr;
    std::size_t step = 0;
    int width = 0;
    int height = 0;
    bool flip = false;
    std::uint8_t background[3] = {255, 255, 255};
};

// Canvas pixel (X, Y) samples the source at
//   fx = ax + bx * X + cx * Y,  fy = ay + by * X + cy * Y
// (units 2^-kShift, pixel centres of the source at whole numbers, rounding already added).
struct InverseMap {
    i64 ax = 0, bx = 0, cx = 0;
    i64 ay = 0, by = 0, cy = 0;
};

void CheckAngle(float degs) {
    if (!std::isfinite(degs))
        throw ComputationError("The rotation angle is not a finite number of degrees");
}

double Radians(float degs) {
    return static_cast<double>(degs) / 180 * kRotationPi;
}

// A point (u, v) of the source, placed at (u + dx, v + dy), lands at C + R(degs)((u + dx, v + dy)
// - C) with C the canvas centre. Inverting that for the centre of canvas pixel (X, Y) and
// subtracting half a pixel (source pixel centres sit at half-integers) gives, doubled:
//   2 fx = W' - 2 dx - 1 + cos * (2X + 1 - W') + sin * (2Y + 1 - H')
//   2 fy = H' - 2 dy - 1 - sin * (2X + 1 - W') + cos * (2Y + 1 - H')
InverseMap MakeInverseMap(const RotatedCanvas& canvas, float degs) {
    const double theta = Radians(degs);
    const i64 c = std::llround(std::cos(theta) * static_cast<double>(kOne));
    const i64 s = std::llround(std::sin(theta) * static_cast<double>(kOne));
    const i64 w = canvas.width;
    const i64 h = canvas.height;
    InverseMap m;
    m.ax = (w - 2 * i64{canvas.dx} - 1) * kOne + c * (1 - w) + s * (1 - h) + kRoundHalf;
    m.bx = 2 * c;
    m.cx = 2 * s;
    m.ay = (h - 2 * i64{canvas.dy} - 1) * kOne - s * (1 - w) + c * (1 - h) + kRoundHalf;
    m.by = -2 * s;
    m.cy = 2 * c;
    return m;
}

// Bilinear blend with 8-bit weights: wx is the weight of the right column, wy of the lower
// row; the four products of weights sum to 65536. All integer, so every caller gets the same
// bytes.
inline void Blend(const std::uint8_t* p00, const std::uint8_t* p01, const std::uint8_t* p10,
                  const std::uint8_t* p11, int wx, int wy, std::uint8_t* out) {
    const int w11 = wx * wy;
    const int w01 = (wx << 8) - w11;  // wx * (256 - wy)
    const int w10 = (wy << 8) - w11;  // (256 - wx) * wy
    const int w00 = 65536 - w01 - w10 - w11;
    for (int ch = 0; ch < 3; ++ch)
        out[ch] = static_cast<std::uint8_t>(
            (p00[ch] * w00 + p01[ch] * w01 + p10[ch] * w10 + p11[ch] * w11 + 32768) >> 16);
}

template <bool kFlip>
inline const std::uint8_t* Tap(const SourceView& s, i64 x, i64 y) {
    if (x < 0 || x >= s.width || y < 0 || y >= s.height) return s.background;
    const i64 column = kFlip ? s.width - 1 - x : x;
    return s.data + static_cast<std::size_t>(y) * s.step + static_cast<std::size_t>(column) * 3;
}

// The one sampling rule of the straightened picture: the value of the canvas pixel whose
// source position is (fx, fy). kInterior may be set only when all four neighbours are known
// to lie inside the source; it skips the checks and gives the same bytes. kFlip is the
// source's mirror flag, made a compile-time constant for speed.
template <bool kInterior, bool kFlip>
inline void SamplePixel(const SourceView& s, i64 fx, i64 fy, std::uint8_t* out) {
    const i64 x0 = fx >> kShift;
    const i64 y0 = fy >> kShift;
    const int wx = static_cast<int>((fx >> kWeightShift) & 255);
    const int wy = static_cast<int>((fy >> kWeightShift) & 255);
    if (kInterior || (x0 >= 0 && x0 < s.width - 1 && y0 >= 0 && y0 < s.height - 1)) {
        const i64 column = kFlip ? s.width - 1 - x0 : x0;
        const std::uint8_t* p00 =
            s.data + static_cast<std::size_t>(y0) * s.step + static_cast<std::size_t>(column) * 3;
        const std::uint8_t* p10 = p00 + s.step;
        constexpr std::ptrdiff_t next = kFlip ? -3 : 3;
        Blend(p00, p00 + next, p10, p10 + next, wx, wy, out);
    } else if (x0 < -1 || x0 >= s.width || y0 < -1 || y0 >= s.height) {
        // All four neighbours are background, and blending four equal values gives that value.
        out[0] = s.background[0];
        out[1] = s.background[1];
        out[2] = s.background[2];
    } else {
        Blend(Tap<kFlip>(s, x0, y0), Tap<kFlip>(s, x0 + 1, y0), Tap<kFlip>(s, x0, y0 + 1),
              Tap<kFlip>(s, x0 + 1, y0 + 1), wx, wy, out);
    }
}

#if defined(__SSE2__)
// The interior rule of SamplePixel computed four lanes at a time. The neighbours left and right
// are read as one 8-byte load per row, so the two bytes after them must still lie inside the
// row: the caller guarantees 0 <= x0 <= W - 3 (mirrored: 1 <= x0 <= W - 2) and 0 <= y0 <= H - 2.
// The horizontal blend is exact in 32-bit integers; the vertical blend is done in single
// precision, where every product and sum is an integer below 2^24 and so exact too: the bytes
// are those of Blend.
template <bool kFlip>
inline void SampleInteriorRow(const SourceView& s, i64 rx, i64 ry, const i64* col_x,
                              const i64* col_y, int i0, int i1, std::uint8_t* out) {
    const __m128i zero = _mm_setzero_si128();
    const __m128 rounding = _mm_set1_ps(32768.0f);
    for (int i = i0; i < i1; ++i, out += 3) {
        const i64 fx = rx + col_x[i];
        const i64 fy = ry + col_y[i];
        const i64 x0 = fx >> kShift;
        const i64 y0 = fy >> kShift;
        const int wx = static_cast<int>((fx >> kWeightShift) & 255);
        const int wy = static_cast<int>((fy >> kWeightShift) & 255);
        // The neighbour pair as it lies in memory: mirrored, column x0 + 1 comes first.
        const i64 first = kFlip ? s.width - 2 - x0 : x0;
        const int w_first = kFlip ? wx : 256 - wx;
        const int w_second = 256 - w_first;
        const std::uint8_t* p =
            s.data + static_cast<std::size_t>(y0) * s.step + static_cast<std::size_t>(first) * 3;
        __m128i top = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
        __m128i bottom = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + s.step));
        // Each channel of the first pixel next to the same channel of the second, as 16 bits.
        top = _mm_unpacklo_epi8(_mm_unpacklo_epi8(top, _mm_srli_si128(top, 3)), zero);
        bottom = _mm_unpacklo_epi8(_mm_unpacklo_epi8(bottom, _mm_srli_si128(bottom, 3)), zero);
        const __m128i weights = _mm_set1_epi32(w_first | (w_second << 16));
        const __m128 t = _mm_cvtepi32_ps(_mm_madd_epi16(top, weights));
        const __m128 b = _mm_cvtepi32_ps(_mm_madd_epi16(bottom, weights));
        const __m128 sum =
            _mm_add_ps(_mm_add_ps(_mm_mul_ps(t, _mm_set1_ps(static_cast<float>(256 - wy))),
                                  _mm_mul_ps(b, _mm_set1_ps(static_cast<float>(wy)))),
                       rounding);
        __m128i v = _mm_srli_epi32(_mm_cvttps_epi32(sum), 16);
        v = _mm_packs_epi32(v, v);
        v = _mm_packus_epi16(v, v);
        const auto bgr = static_cast<std::uint32_t>(_mm_cvtsi128_si32(v));
        out[0] = static_cast<std::uint8_t>(bgr);
        out[1] = static_cast<std::uint8_t>(bgr >> 8);
        out[2] = static_cast<std::uint8_t>(bgr >> 16);
    }
}
constexpr bool kHaveVectorPath = true;
#else
template <bool kFlip>
inline void SampleInteriorRow(const SourceView&, i64, i64, const i64*, const i64*, int, int,
                              std::uint8_t*) {}
constexpr bool kHaveVectorPath = false;
#endif

constexpr int kTile = 64;

// Fills dst (ys.size() rows, xs.size() columns) with the canvas pixels (xs[i], ys[j]). xs and
// ys are non-decreasing. The work is cut into tiles, so that the source pixels a tile needs
// stay in the cache whatever the angle, and the rows of tiles are shared among the cores.
template <bool kFlip, bool kVector>
void RenderCanvasOf(const SourceView& s, const InverseMap& m, const std::vector<int>& xs,
                    const std::vector<int>& ys, cv::Mat& dst) {
    dst.create(static_cast<int>(ys.size()), static_cast<int>(xs.size()), CV_8UC3);
    if (dst.empty()) return;
    // fx = row_x[j] + col_x[i]: integer sums, equal to the direct expression.
    std::vector<i64> col_x(xs.size()), col_y(xs.size()), row_x(ys.size()), row_y(ys.size());
    for (std::size_t i = 0; i < xs.size(); ++i) {
        col_x[i] = m.bx * xs[i];
        col_y[i] = m.by * xs[i];
    }
    for (std::size_t j = 0; j < ys.size(); ++j) {
        row_x[j] = m.ax + m.cx * ys[j];
        row_y[j] = m.ay + m.cy * ys[j];
    }
    const int w = dst.cols;
    const int h = dst.rows;
    const int tile_rows = (h + kTile - 1) / kTile;
    const i64 left_limit = -(i64{1} << kShift);      // x0 < -1 below this
    const i64 right_limit = i64{s.width} << kShift;  // x0 >= W from here
    const i64 bottom_limit = i64{s.height} << kShift;
    const i64 inner_right = (i64{s.width} - 1) << kShift;  // x0 <= W - 2 below this
    const i64 inner_bottom = (i64{s.height} - 1) << kShift;
    // Where the 8-byte loads of the vector path stay inside the rows.
    const i64 vector_left = kFlip ? i64{1} << kShift : 0;
    const i64 vector_right = (i64{s.width} - (kFlip ? 1 : 2)) << kShift;

    cv::parallel_for_(cv::Range(0, tile_rows), [&](const cv::Range& range) {
        for (int tr = range.start; tr < range.end; ++tr) {
            const int j0 = tr * kTile;
            const int j1 = std::min(h, j0 + kTile);
            for (int i0 = 0; i0 < w; i0 += kTile) {
                const int i1 = std::min(w, i0 + kTile);
                // The map is affine and xs, ys are monotone, so the tile's positions lie within
                // the hull of its four corners.
                const i64 fxs[4] = {row_x[j0] + col_x[i0], row_x[j0] + col_x[i1 - 1],
                                    row_x[j1 - 1] + col_x[i0], row_x[j1 - 1] + col_x[i1 - 1]};
                const i64 fys[4] = {row_y[j0] + col_y[i0], row_y[j0] + col_y[i1 - 1],
                                    row_y[j1 - 1] + col_y[i0], row_y[j1 - 1] + col_y[i1 - 1]};
                const auto [fx_min, fx_max] = std::minmax_element(fxs, fxs + 4);
                const auto [fy_min, fy_max] = std::minmax_element(fys, fys + 4);
                if (*fx_max < left_limit || *fx_min >= right_limit || *fy_max < left_limit ||
                    *fy_min >= bottom_limit) {
                    for (int j = j0; j < j1; ++j) {
                        std::uint8_t* out = dst.ptr<std::uint8_t>(j) + i0 * 3;
                        for (int i = i0; i < i1; ++i, out += 3) {
                            out[0] = s.background[0];
                            out[1] = s.background[1];
                            out[2] = s.background[2];
                        }
                    }
                    continue;
                }
                const bool inside_rows = *fy_min >= 0 && *fy_max < inner_bottom;
                const bool interior = inside_rows && *fx_min >= 0 && *fx_max < inner_right;
                const bool vector =
                    kVector && inside_rows && *fx_min >= vector_left && *fx_max < vector_right;
                for (int j = j0; j < j1; ++j) {
                    std::uint8_t* out = dst.ptr<std::uint8_t>(j) + i0 * 3;
                    const i64 rx = row_x[j];
                    const i64 ry = row_y[j];
                    if (vector) {
                        SampleInteriorRow<kFlip>(s, rx, ry, col_x.data(), col_y.data(), i0, i1,
                                                 out);
                    } else if (interior) {
                        for (int i = i0; i < i1; ++i, out += 3)
                            SamplePixel<true, kFlip>(s, rx + col_x[i], ry + col_y[i], out);
                    } else {
                        for (int i = i0; i < i1; ++i, out += 3)
                            SamplePixel<false, kFlip>(s, rx + col_x[i], ry + col_y[i], out);
                    }
                }
            }
        }
    });
}

void RenderCanvas(const SourceView& s, const InverseMap& m, const std::vector<int>& xs,
                  const std::vector<int>& ys, cv::Mat& dst, bool vector = kHaveVectorPath) {
    if (s.flip) {
        vector ? RenderCanvasOf<true, kHaveVectorPath>(s, m, xs, ys, dst)
               : RenderCanvasOf<true, false>(s, m, xs, ys, dst);
    } else {
        vector ? RenderCanvasOf<false, kHaveVectorPath>(s, m, xs, ys, dst)
               : RenderCanvasOf<false, false>(s, m, xs, ys, dst);
    }
}

std::vector<int> Identity(int n) {
    std::vector<int> v(static_cast<std::size_t>(std::max(n, 0)));
    for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = i;
    return v;
}

// The picture pixel under each of the ScaledLength(n, scale) displayed pixels: the one that
// holds the displayed pixel's centre, (i + 0.5) / scale, kept inside the picture.
std::vector<int> NearestIndices(int n, double view_scale) {
    return DisplayedIndices(n, view_scale, 0, ScaledLength(n, view_scale));
}

// The picture as 8-bit BGR; grey and BGRA pictures are converted.
cv::Mat AsBgr(const cv::Mat& picture) {
    if (picture.type() == CV_8UC3) return picture;
    cv::Mat bgr;
    if (picture.type() == CV_8UC1) {
        cv::cvtColor(picture, bgr, cv::COLOR_GRAY2BGR);
    } else if (picture.type() == CV_8UC4) {
        cv::cvtColor(picture, bgr, cv::COLOR_BGRA2BGR);
    } else {
        throw ComputationError("Only 8-bit pictures can be rotated");
    }
    return bgr;
}

// The fixed-point positions hold pictures and canvases of up to 2^24 pixels a side.
void CheckRotatable(const cv::Mat& picture, const RotatedCanvas& canvas) {
    constexpr int kLimit = 1 << 24;
    if (picture.cols > kLimit || picture.rows > kLimit || canvas.width > kLimit ||
        canvas.height > kLimit)
        throw ComputationError("The picture is too large to rotate (more than " +
                               std::to_string(kLimit) + " pixels a side)");
}

SourceView ViewOf(const cv::Mat& bgr, bool flip, const cv::Vec3b& background) {
    SourceView s;
    s.data = bgr.ptr<std::uint8_t>(0);
    s.step = bgr.step[0];
    s.width = bgr.cols;
    s.height = bgr.rows;
    s.flip = flip;
    s.background[0] = background[0];
    s.background[1] = background[1];
    s.background[2] = background[2];
    return s;
}

cv::Mat RotateOnto(const cv::Mat& source, bool flip, float degs, bool adjust_size,
                   const cv::Vec3b& background, bool vector = kHaveVectorPath) {
    CheckAngle(degs);
    const cv::Mat bgr = AsBgr(source);
    RotatedCanvas canvas{bgr.cols, bgr.rows, 0, 0};
    if (adjust_size) canvas = RotatedCanvasFor(bgr.cols, bgr.rows, degs);
    CheckRotatable(bgr, canvas);
    cv::Mat out;
    RenderCanvas(ViewOf(bgr, flip, background), MakeInverseMap(canvas, degs),
                 Identity(canvas.width), Identity(canvas.height), out, vector);
    return out;
}

const cv::Vec3b kWhite(255, 255, 255);

}  // namespace

float StraightenDegrees(double rotation_angle) {
    return static_cast<float>(rotation_angle / kRotationPi * 180);
}

RotatedCanvas RotatedCanvasFor(int width, int height, float degs) {
    CheckAngle(degs);
    const double theta = Radians(degs);
    const double c = static_cast<float>(std::fabs(std::cos(theta)));
    const double s = static_cast<float>(std::fabs(std::sin(theta)));
    RotatedCanvas canvas;
    const long long w = RoundHalfEven(width * c + height * s);
    const long long h = RoundHalfEven(width * s + height * c);
    if (w > std::numeric_limits<int>::max() || h > std::numeric_limits<int>::max())
        throw ComputationError("The rotated picture would be too large");
    canvas.width = static_cast<int>(w);
    canvas.height = static_cast<int>(h);
    canvas.dx = (canvas.width - width) / 2;
    canvas.dy = (canvas.height - height) / 2;
    return canvas;
}

void RotateBitmap(cv::Mat& bmp, float degs, bool adjust_size, const cv::Vec3b& background) {
    if (bmp.empty()) {
        CheckAngle(degs);
        return;
    }
    bmp = RotateOnto(bmp, false, degs, adjust_size, background);
}

void MirrorHorizontally(cv::Mat& bmp) {
    if (bmp.empty()) return;
    const std::size_t pixel = bmp.elemSize();
    std::vector<std::uint8_t> held(pixel);
    for (int y = 0; y < bmp.rows; ++y) {
        std::uint8_t* row = bmp.ptr<std::uint8_t>(y);
        for (int l = 0, r = bmp.cols - 1; l < r; ++l, --r) {
            std::uint8_t* a = row + static_cast<std::size_t>(l) * pixel;
            std::uint8_t* b = row + static_cast<std::size_t>(r) * pixel;
            std::swap_ranges(a, a + pixel, b);
        }
    }
}

cv::Mat StraightenScan(const cv::Mat& scan, bool flip, double rotation_angle) {
    const float degs = StraightenDegrees(rotation_angle);
    if (scan.empty()) {
        CheckAngle(degs);
        return {};
    }
    // The mirror is folded into the sampling: the same pixels as mirroring a copy first.
    return RotateOnto(scan, flip, degs, true, kWhite);
}

int ScaledLength(int n, double view_scale) {
    if (!std::isfinite(view_scale) || view_scale <= 0)
        throw ComputationError("The display scale must be a positive number");
    if (n <= 0) return 0;
    const double scaled = static_cast<double>(n) * view_scale;
    if (scaled >= static_cast<double>(std::numeric_limits<int>::max()))
        throw ComputationError("The display scale is too large to show the picture");
    return static_cast<int>(std::max(1LL, RoundHalfEven(scaled)));
}

cv::Mat RenderStraightenedView(const cv::Mat& scan, bool flip, double rotation_angle,
                               double view_scale) {
    const float degs = StraightenDegrees(rotation_angle);
    CheckAngle(degs);
    if (scan.empty()) {
        ScaledLength(0, view_scale);  // still refuses a bad scale
        return {};
    }
    const cv::Mat bgr = AsBgr(scan);
    const RotatedCanvas canvas = RotatedCanvasFor(bgr.cols, bgr.rows, degs);
    CheckRotatable(bgr, canvas);
    cv::Mat out;
    RenderCanvas(ViewOf(bgr, flip, kWhite), MakeInverseMap(canvas, degs),
                 NearestIndices(canvas.width, view_scale),
                 NearestIndices(canvas.height, view_scale), out);
    return out;
}

cv::Mat RenderStraightenedViewPart(const cv::Mat& scan, bool flip, double rotation_angle,
                                   double view_scale, const cv::Rect& shown) {
    const float degs = StraightenDegrees(rotation_angle);
    CheckAngle(degs);
    if (scan.empty()) {
        ScaledLength(0, view_scale);
        return {};
    }
    const cv::Mat bgr = AsBgr(scan);
    const RotatedCanvas canvas = RotatedCanvasFor(bgr.cols, bgr.rows, degs);
    CheckRotatable(bgr, canvas);
    cv::Mat out;
    RenderCanvas(ViewOf(bgr, flip, kWhite), MakeInverseMap(canvas, degs),
                 DisplayedIndices(canvas.width, view_scale, shown.x, shown.width),
                 DisplayedIndices(canvas.height, view_scale, shown.y, shown.height), out);
    return out;
}

std::vector<int> DisplayedIndices(int n, double view_scale, int first, int count) {
    const int shown = ScaledLength(n, view_scale);
    const long long begin = std::max<long long>(first, 0);
    const long long end =
        std::min<long long>(static_cast<long long>(first) + std::max(count, 0), shown);
    std::vector<int> v;
    if (end <= begin) return v;
    v.resize(static_cast<std::size_t>(end - begin));
    for (long long i = begin; i < end; ++i) {
        const double at = std::floor((static_cast<double>(i) + 0.5) / view_scale);
        v[static_cast<std::size_t>(i - begin)] = at >= n - 1 ? n - 1 : static_cast<int>(at);
    }
    return v;
}

cv::Mat ScaleNearest(const cv::Mat& picture, double view_scale) {
    const std::vector<int> xs = NearestIndices(picture.cols, view_scale);
    const std::vector<int> ys = NearestIndices(picture.rows, view_scale);
    cv::Mat out(static_cast<int>(ys.size()), static_cast<int>(xs.size()), picture.type());
    const std::size_t pixel = picture.elemSize();
    for (int j = 0; j < out.rows; ++j) {
        const std::uint8_t* in = picture.ptr<std::uint8_t>(ys[static_cast<std::size_t>(j)]);
        std::uint8_t* dst = out.ptr<std::uint8_t>(j);
        if (pixel == 3) {
            for (std::size_t i = 0; i < xs.size(); ++i, dst += 3) {
                const std::uint8_t* p = in + static_cast<std::size_t>(xs[i]) * 3;
                dst[0] = p[0];
                dst[1] = p[1];
                dst[2] = p[2];
            }
        } else {
            for (std::size_t i = 0; i < xs.size(); ++i, dst += pixel)
                std::memcpy(dst, in + static_cast<std::size_t>(xs[i]) * pixel, pixel);
        }
    }
    return out;
}

namespace detail {

cv::Mat StraightenScanPerPixel(const cv::Mat& scan, bool flip, double rotation_angle) {
    const float degs = StraightenDegrees(rotation_angle);
    CheckAngle(degs);
    if (scan.empty()) return {};
    return RotateOnto(scan, flip, degs, true, kWhite, false);
}

}  // namespace detail
}  // namespace densoscan
