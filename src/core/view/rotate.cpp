#include "core/view/rotate.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <utility>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <sys/mman.h>

#include <opencv2/core/utility.hpp>

#include "core/platform/errors.h"
#include "core/platform/numbers.h"
#include "core/platform/process_setup.h"
#include "core/platform/processor.h"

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
// surrounded by background pixels on every side. data is the top row; step may be negative.
struct SourceView {
    const std::uint8_t* data = nullptr;
    std::ptrdiff_t step = 0;
    int width = 0;
    int height = 0;
    bool flip = false;
    std::uint8_t background[3] = {255, 255, 255};
};

// A scan laid out in memory, as the sampler reads it (outside it: white).
SourceView SourceViewOf(const ScanPixels& scan, bool flip) {
    SourceView s;
    s.data = scan.top;
    s.step = scan.step;
    s.width = scan.width;
    s.height = scan.height;
    s.flip = flip;
    return s;
}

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
    return s.data + static_cast<std::ptrdiff_t>(y) * s.step +
           static_cast<std::ptrdiff_t>(column) * 3;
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
        const std::uint8_t* p00 = s.data + static_cast<std::ptrdiff_t>(y0) * s.step +
                                  static_cast<std::ptrdiff_t>(column) * 3;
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

template <bool kFlip>
inline void SampleInteriorPerPixel(const SourceView& s, i64 rx, i64 ry, const i64* col_x,
                                   const i64* col_y, int i0, int i1, std::uint8_t* out) {
    for (int i = i0; i < i1; ++i, out += 3)
        SamplePixel<true, kFlip>(s, rx + col_x[i], ry + col_y[i], out);
}

// The bilinear blend is separable with these weights: w00 = (256 - wx)(256 - wy), w01 =
// wx (256 - wy), w10 = (256 - wx) wy, w11 = wx wy. So Blend equals blending each row pair
// horizontally (exact in 16 bits: at most 255 * 256) and then the two rows vertically (exact in
// 32 bits: below 2^24). The vector paths below use that form; their bytes are those of Blend.

#if defined(__SSE2__)
// Four lanes (the channels) of one pixel at a time. The neighbours left and right are read as
// one 8-byte load per row, so the two bytes after them must still lie inside the row: the
// caller guarantees 0 <= x0 <= W - 3 (mirrored: 1 <= x0 <= W - 2) and 0 <= y0 <= H - 2. The
// vertical blend is done in single precision, where every product and sum is an integer below
// 2^24 and so exact.
template <bool kFlip>
inline void SampleInteriorSse2(const SourceView& s, i64 rx, i64 ry, const i64* col_x,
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
        const std::uint8_t* p = s.data + static_cast<std::ptrdiff_t>(y0) * s.step +
                                static_cast<std::ptrdiff_t>(first) * 3;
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
constexpr bool kHaveSse2 = true;
#else
template <bool kFlip>
inline void SampleInteriorSse2(const SourceView& s, i64 rx, i64 ry, const i64* col_x,
                               const i64* col_y, int i0, int i1, std::uint8_t* out) {
    SampleInteriorPerPixel<kFlip>(s, rx, ry, col_x, col_y, i0, i1, out);
}
constexpr bool kHaveSse2 = false;
#endif

#if defined(__x86_64__) && defined(__GNUC__)
constexpr bool kHaveAvx2 = true;
#define DENSOSCAN_AVX2 __attribute__((target("avx2"), always_inline)) inline

// x0 * 256 + wx (or y0 * 256 + wy) of eight positions row + cols[0..7], non-negative.
DENSOSCAN_AVX2 __m256i SplitPositions(const i64* cols, __m256i row) {
    const __m256i low_dwords = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    const __m256i a = _mm256_srli_epi64(
        _mm256_add_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(cols)), row),
        kWeightShift);
    const __m256i b = _mm256_srli_epi64(
        _mm256_add_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(cols + 4)), row),
        kWeightShift);
    const __m128i a4 = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(a, low_dwords));
    const __m128i b4 = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(b, low_dwords));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(a4), b4, 1);
}

// Channel c (0 blue, 1 green, 2 red) of eight blends from pairs loaded as 8 bytes each (first
// pixel of the pair in bytes 0-2, second in 3-5): low and high hold pixels 0-3 and 4-7 of the upper
// row, the _below ones those of the lower row. The result lanes come in the order 0, 1, 4, 5 | 2,
// 3, 6, 7, as wpair and wy must.
template <int c>
DENSOSCAN_AVX2 __m256i BlendPairs(__m256i low, __m256i high, __m256i low_below, __m256i high_below,
                                  __m256i wpair, __m256i wy) {
    constexpr char z = -128;  // pshufb: a zero byte
    // Per 16-byte half: the channel of both pixels of each of its two pairs as 16-bit values,
    // into 32-bit lanes 0-1 (from low) or 2-3 (from high).
    const __m256i to_front =
        _mm256_setr_epi8(c, z, 3 + c, z, 8 + c, z, 11 + c, z, z, z, z, z, z, z, z, z, c, z, 3 + c,
                         z, 8 + c, z, 11 + c, z, z, z, z, z, z, z, z, z);
    const __m256i to_back =
        _mm256_setr_epi8(z, z, z, z, z, z, z, z, c, z, 3 + c, z, 8 + c, z, 11 + c, z, z, z, z, z, z,
                         z, z, z, c, z, 3 + c, z, 8 + c, z, 11 + c, z);
    const __m256i top =
        _mm256_or_si256(_mm256_shuffle_epi8(low, to_front), _mm256_shuffle_epi8(high, to_back));
    const __m256i bottom = _mm256_or_si256(_mm256_shuffle_epi8(low_below, to_front),
                                           _mm256_shuffle_epi8(high_below, to_back));
    const __m256i h_top = _mm256_madd_epi16(top, wpair);
    const __m256i h_bottom = _mm256_madd_epi16(bottom, wpair);
    // h_top * (256 - wy) + h_bottom * wy, rounded: below 2^24, so exact in 32 bits.
    const __m256i v = _mm256_add_epi32(
        _mm256_add_epi32(_mm256_slli_epi32(h_top, 8),
                         _mm256_mullo_epi32(_mm256_sub_epi32(h_bottom, h_top), wy)),
        _mm256_set1_epi32(32768));
    return _mm256_srli_epi32(v, 16);
}

// Eight pixels at a time, one 32-bit lane each; the neighbour pairs are read as 8-byte loads, as
// in SampleInteriorSse2, and put four to a register. Same preconditions; in
// addition the positions are non-negative (so logical shifts split them), x0 * 256 + wx fits in
// 32 bits, and every byte offset from the top row fits in a signed 32-bit number, which
// Avx2Allowed checks for the picture.
inline long long Load64(const std::uint8_t* p) {
    long long v;
    std::memcpy(&v, p, 8);
    return v;
}
// The 8-byte groups at base + offset[0..3], one to a 64-bit lane.
DENSOSCAN_AVX2 __m256i LoadQuad(const std::uint8_t* base, const std::int32_t* offset) {
    const __m128i lo =
        _mm_insert_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(base + offset[0])),
                         Load64(base + offset[1]), 1);
    const __m128i hi =
        _mm_insert_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(base + offset[2])),
                         Load64(base + offset[3]), 1);
    return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}

template <bool kFlip>
__attribute__((target("avx2"))) void SampleInteriorAvx2(const SourceView& s, i64 rx, i64 ry,
                                                        const i64* col_x, const i64* col_y, int i0,
                                                        int i1, std::uint8_t* out) {
    const __m256i rx4 = _mm256_set1_epi64x(rx);
    const __m256i ry4 = _mm256_set1_epi64x(ry);
    const __m256i step = _mm256_set1_epi32(static_cast<int>(s.step));
    const __m256i last_column = _mm256_set1_epi32(s.width - 1);
    const __m256i byte = _mm256_set1_epi32(0xFF);
    const __m256i full = _mm256_set1_epi32(256);
    // The second pixel of a pair lies 3 bytes after the first, mirrored 3 bytes before.
    const __m256i three = _mm256_set1_epi32(3);
    const __m256i mixed_order = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
    const __m256i compact =
        _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4, 5, 6,
                         8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    int i = i0;
    for (; i + 8 <= i1; i += 8, out += 24) {
        const __m256i qx = SplitPositions(col_x + i, rx4);
        const __m256i qy = SplitPositions(col_y + i, ry4);
        const __m256i x0 = _mm256_srli_epi32(qx, 8);
        const __m256i y0 = _mm256_srli_epi32(qy, 8);
        const __m256i wx = _mm256_and_si256(qx, byte);
        const __m256i wy = _mm256_and_si256(qy, byte);
        const __m256i column = kFlip ? _mm256_sub_epi32(last_column, x0) : x0;
        const __m256i at =
            _mm256_add_epi32(_mm256_mullo_epi32(y0, step),
                             _mm256_add_epi32(column, _mm256_add_epi32(column, column)));
        // Both pixels of a pair in one 8-byte load, from the one that comes first in memory
        // (mirrored, that is x0 + 1).
        const __m256i first = kFlip ? _mm256_sub_epi32(at, three) : at;
        // The offsets go through memory to the address registers: eight plain loads and a few
        // inserts cost far less than the processor's gather instructions.
        alignas(32) std::int32_t offset[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(offset), first);
        const __m256i top_low = LoadQuad(s.data, offset);
        const __m256i top_high = LoadQuad(s.data, offset + 4);
        const __m256i bottom_low = LoadQuad(s.data + s.step, offset);
        const __m256i bottom_high = LoadQuad(s.data + s.step, offset + 4);
        // The lanes below hold the pixels in the order 0, 1, 4, 5 | 2, 3, 6, 7 (the loaded
        // halves interleaved); the weights follow that order, and the result is put back.
        const __m256i wpair_mixed = _mm256_permutevar8x32_epi32(
            kFlip ? _mm256_or_si256(wx, _mm256_slli_epi32(_mm256_sub_epi32(full, wx), 16))
                  : _mm256_or_si256(_mm256_sub_epi32(full, wx), _mm256_slli_epi32(wx, 16)),
            mixed_order);
        const __m256i wy_mixed = _mm256_permutevar8x32_epi32(wy, mixed_order);
        __m256i result =
            BlendPairs<0>(top_low, top_high, bottom_low, bottom_high, wpair_mixed, wy_mixed);
        result = _mm256_or_si256(
            result, _mm256_slli_epi32(BlendPairs<1>(top_low, top_high, bottom_low, bottom_high,
                                                    wpair_mixed, wy_mixed),
                                      8));
        result = _mm256_or_si256(
            result, _mm256_slli_epi32(BlendPairs<2>(top_low, top_high, bottom_low, bottom_high,
                                                    wpair_mixed, wy_mixed),
                                      16));
        result = _mm256_permutevar8x32_epi32(result, mixed_order);
        result = _mm256_shuffle_epi8(result, compact);
        // Twelve bytes from each half; the second store overwrites the four spare bytes of the
        // first and writes nothing past the 24 bytes.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(result));
        const __m128i high = _mm256_extracti128_si256(result, 1);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 12), high);
        const auto last = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(high, 8)));
        std::memcpy(out + 20, &last, 4);
    }
    SampleInteriorSse2<kFlip>(s, rx, ry, col_x, col_y, i, i1, out);
}
#undef DENSOSCAN_AVX2
#else
constexpr bool kHaveAvx2 = false;
template <bool kFlip>
inline void SampleInteriorAvx2(const SourceView& s, i64 rx, i64 ry, const i64* col_x,
                               const i64* col_y, int i0, int i1, std::uint8_t* out) {
    SampleInteriorSse2<kFlip>(s, rx, ry, col_x, col_y, i0, i1, out);
}
#endif

// The 32-bit lane arithmetic of the eight-pixel path holds for this picture.
bool Avx2Allowed(const SourceView& s) {
    constexpr i64 kLimit = i64{1} << 23;
    const i64 span = std::abs(static_cast<i64>(s.step)) * s.height + 3 * i64{s.width} + 8;
    return s.width < kLimit && s.height < kLimit && span < (i64{1} << 31) &&
           std::abs(static_cast<i64>(s.step)) < (i64{1} << 31);
}

// The path actually taken: Best is the eight-pixel path, the fastest at every angle; a path this
// build or processor lacks, or whose arithmetic the picture's size would overflow, falls back to
// the next simpler one.
SamplerPath EffectivePath(SamplerPath path, const SourceView& s) {
    if (path == SamplerPath::Best) path = SamplerPath::Avx2;
    if (path == SamplerPath::Avx2 && !(kHaveAvx2 && ProcessorHasAvx2() && Avx2Allowed(s)))
        path = SamplerPath::Sse2;
    if (path == SamplerPath::Sse2 && !kHaveSse2) path = SamplerPath::PerPixel;
    return path;
}

constexpr int kTile = 64;

// A tile's source pixels copied side by side: the rows a tile of the canvas reads, each only as
// wide as the tile needs. Near a quarter turn a tile reads some 65 source rows a few hundred
// bytes each, one scan row apart: how those lines fall into the processor's cache sets
// follows from the scan's row length, and some lengths make the sampler half again as slow as
// others. From the copy, every scan samples alike. The view addresses the copy with the scan's
// own coordinates (only the tile's rows and columns are there).
class TileCopy {
public:
    // Rows first_row .. last_row + 1 and the pair-first stored columns first_column .. last_column
    // (each read 8 bytes from), all inside the scan.
    // Out of line: inlined into the tile loop it costs the sampler its registers there.
    __attribute__((noinline)) SourceView Copy(const SourceView& s, i64 first_row, i64 last_row,
                                              i64 first_column, i64 last_column) {
        const auto rows = static_cast<std::size_t>(last_row - first_row + 2);
        const auto bytes = static_cast<std::size_t>((last_column - first_column) * 3 + 8);
        const std::size_t step = (bytes + 31) / 32 * 32;
        if (buffer_.size() < rows * step) buffer_.resize(rows * step);
        const std::uint8_t* from = s.data + first_row * s.step + first_column * 3;
        for (std::size_t r = 0; r < rows; ++r, from += s.step)
            std::memcpy(buffer_.data() + r * step, from, bytes);
        SourceView t = s;
        t.step = static_cast<std::ptrdiff_t>(step);
        // Where pixel (0, 0) would lie: the copy holds (first_column, first_row) at its start.
        t.data = reinterpret_cast<const std::uint8_t*>(
            reinterpret_cast<std::uintptr_t>(buffer_.data()) -
            static_cast<std::uintptr_t>(first_row * t.step + first_column * 3));
        return t;
    }

private:
    std::vector<std::uint8_t> buffer_;
};

// The positions of a band of canvas pixels: column i contributes (col_x[i], col_y[i]) and row j
// (row_x[j], row_y[j]); the sum is the position of pixel (i, j). Columns and rows are taken
// from non-decreasing canvas coordinates.
struct Band {
    const i64* col_x;
    const i64* col_y;
    int columns;
    const i64* row_x;
    const i64* row_y;
    int rows;
};

// Renders a band into dst (row j at dst + j * dst_step). The work is cut into tiles of kTile
// columns, so that the source pixels a tile needs stay in the cache whatever the angle, and each
// tile is classified once: all background, all interior, or near an edge.
template <bool kFlip, SamplerPath kPath>
void RenderBandOf(const SourceView& s, const Band& band, std::uint8_t* dst,
                  std::ptrdiff_t dst_step) {
    const int w = band.columns;
    const i64 left_limit = -(i64{1} << kShift);      // x0 < -1 below this
    const i64 right_limit = i64{s.width} << kShift;  // x0 >= W from here
    const i64 bottom_limit = i64{s.height} << kShift;
    const i64 inner_right = (i64{s.width} - 1) << kShift;  // x0 <= W - 2 below this
    const i64 inner_bottom = (i64{s.height} - 1) << kShift;
    // Where the loads of the vector paths stay inside the rows.
    const i64 vector_left = kFlip ? i64{1} << kShift : 0;
    const i64 vector_right = (i64{s.width} - (kFlip ? 1 : 2)) << kShift;
    for (int j0 = 0; j0 < band.rows; j0 += kTile) {
        const int j1 = std::min(band.rows, j0 + kTile);
        for (int i0 = 0; i0 < w; i0 += kTile) {
            const int i1 = std::min(w, i0 + kTile);
            // The map is affine and the coordinates monotone, so the tile's positions lie within
            // the hull of its four corners.
            const i64 fxs[4] = {
                band.row_x[j0] + band.col_x[i0], band.row_x[j0] + band.col_x[i1 - 1],
                band.row_x[j1 - 1] + band.col_x[i0], band.row_x[j1 - 1] + band.col_x[i1 - 1]};
            const i64 fys[4] = {
                band.row_y[j0] + band.col_y[i0], band.row_y[j0] + band.col_y[i1 - 1],
                band.row_y[j1 - 1] + band.col_y[i0], band.row_y[j1 - 1] + band.col_y[i1 - 1]};
            const auto [fx_min, fx_max] = std::minmax_element(fxs, fxs + 4);
            const auto [fy_min, fy_max] = std::minmax_element(fys, fys + 4);
            if (*fx_max < left_limit || *fx_min >= right_limit || *fy_max < left_limit ||
                *fy_min >= bottom_limit) {
                for (int j = j0; j < j1; ++j) {
                    std::uint8_t* out = dst + j * dst_step + i0 * 3;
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
            const bool vector = kPath != SamplerPath::PerPixel && inside_rows &&
                                *fx_min >= vector_left && *fx_max < vector_right;
            // A tile that reads many source rows, close together, samples from a copy of what it
            // reads. A tile of the scaled-down view samples a few pixels far apart: copying all
            // that lies between them would cost more than sampling them where they are.
            SourceView from = s;
            const i64 y0_min = *fy_min >> kShift, y0_max = *fy_max >> kShift;
            const i64 x0_min = *fx_min >> kShift, x0_max = *fx_max >> kShift;
            if (vector && y0_max - y0_min >= kTile / 2 && y0_max - y0_min <= 2 * kTile &&
                x0_max - x0_min <= 2 * kTile) {
                const i64 first_min = kFlip ? s.width - 2 - x0_max : x0_min;
                const i64 first_max = kFlip ? s.width - 2 - x0_min : x0_max;
                thread_local TileCopy copy;
                from = copy.Copy(s, y0_min, y0_max, first_min, first_max);
            }
            for (int j = j0; j < j1; ++j) {
                std::uint8_t* out = dst + j * dst_step + i0 * 3;
                const i64 rx = band.row_x[j];
                const i64 ry = band.row_y[j];
                if (vector) {
                    if constexpr (kPath == SamplerPath::Avx2)
                        SampleInteriorAvx2<kFlip>(from, rx, ry, band.col_x, band.col_y, i0, i1,
                                                  out);
                    else
                        SampleInteriorSse2<kFlip>(from, rx, ry, band.col_x, band.col_y, i0, i1,
                                                  out);
                } else if (interior) {
                    SampleInteriorPerPixel<kFlip>(s, rx, ry, band.col_x, band.col_y, i0, i1, out);
                } else {
                    for (int i = i0; i < i1; ++i, out += 3)
                        SamplePixel<false, kFlip>(s, rx + band.col_x[i], ry + band.col_y[i], out);
                }
            }
        }
    }
}

template <bool kFlip>
void RenderBandFlip(const SourceView& s, SamplerPath path, const Band& band, std::uint8_t* dst,
                    std::ptrdiff_t dst_step) {
    switch (path) {
        case SamplerPath::Avx2:
            RenderBandOf<kFlip, SamplerPath::Avx2>(s, band, dst, dst_step);
            break;
        case SamplerPath::Sse2:
            RenderBandOf<kFlip, SamplerPath::Sse2>(s, band, dst, dst_step);
            break;
        default:
            RenderBandOf<kFlip, SamplerPath::PerPixel>(s, band, dst, dst_step);
            break;
    }
}

// path must be an effective one (see EffectivePath).
void RenderBand(const SourceView& s, SamplerPath path, const Band& band, std::uint8_t* dst,
                std::ptrdiff_t dst_step) {
    if (s.flip)
        RenderBandFlip<true>(s, path, band, dst, dst_step);
    else
        RenderBandFlip<false>(s, path, band, dst, dst_step);
}

// Fills dst (ys.size() rows, xs.size() columns) with the canvas pixels (xs[i], ys[j]). xs and
// ys are non-decreasing. Bands of rows are shared among the cores.
void RenderCanvas(const SourceView& s, const InverseMap& m, const std::vector<int>& xs,
                  const std::vector<int>& ys, cv::Mat& dst, SamplerPath path = SamplerPath::Best) {
    dst.create(static_cast<int>(ys.size()), static_cast<int>(xs.size()), CV_8UC3);
    if (dst.empty()) return;
    AdviseHugePages(dst);
    path = EffectivePath(path, s);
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
    const int h = dst.rows;
    const int bands = (h + kTile - 1) / kTile;
    cv::parallel_for_(cv::Range(0, bands), [&](const cv::Range& range) {
        for (int b = range.start; b < range.end; ++b) {
            const int j0 = b * kTile;
            const Band band{col_x.data(),      col_y.data(),      dst.cols,
                            row_x.data() + j0, row_y.data() + j0, std::min(h, j0 + kTile) - j0};
            RenderBand(s, path, band, dst.ptr<std::uint8_t>(j0),
                       static_cast<std::ptrdiff_t>(dst.step[0]));
        }
    });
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

// The fixed-point positions hold pictures and canvases of up to 2^24 pixels a side.
void CheckRotatable(int width, int height, const RotatedCanvas& canvas) {
    constexpr int kLimit = 1 << 24;
    if (width > kLimit || height > kLimit || canvas.width > kLimit || canvas.height > kLimit)
        throw ComputationError("The picture is too large to rotate (more than " +
                               std::to_string(kLimit) + " pixels a side)");
}

SourceView ViewOf(const cv::Mat& bgr, bool flip, const cv::Vec3b& background) {
    SourceView s;
    s.data = bgr.ptr<std::uint8_t>(0);
    s.step = static_cast<std::ptrdiff_t>(bgr.step[0]);
    s.width = bgr.cols;
    s.height = bgr.rows;
    s.flip = flip;
    s.background[0] = background[0];
    s.background[1] = background[1];
    s.background[2] = background[2];
    return s;
}

cv::Mat RotateOnto(const cv::Mat& source, bool flip, float degs, bool adjust_size,
                   const cv::Vec3b& background, SamplerPath path = SamplerPath::Best) {
    CheckAngle(degs);
    const cv::Mat bgr = detail::AsBgr(source);
    RotatedCanvas canvas{bgr.cols, bgr.rows, 0, 0};
    if (adjust_size) canvas = RotatedCanvasFor(bgr.cols, bgr.rows, degs);
    CheckRotatable(bgr.cols, bgr.rows, canvas);
    cv::Mat out;
    RenderCanvas(ViewOf(bgr, flip, background), MakeInverseMap(canvas, degs),
                 Identity(canvas.width), Identity(canvas.height), out, path);
    return out;
}

const cv::Vec3b kWhite(255, 255, 255);

}  // namespace

void AdviseHugePages(const cv::Mat& picture) {
    const std::size_t bytes = picture.step[0] * static_cast<std::size_t>(picture.rows);
    if (bytes >= 2 * kHugePageBytes) AdviseHugePagesWithin(picture.data, bytes);
}

HugePageBlock::HugePageBlock(std::size_t bytes) {
    if (bytes == 0) return;
    const bool huge = bytes >= kHugePageBytes / 2;
    const std::size_t size =
        huge ? (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes : bytes;
    // Mapped one huge page larger than needed, then the unaligned head and the tail let go.
    const std::size_t reserve = huge ? size + kHugePageBytes : size;
    void* p = ::mmap(nullptr, reserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    auto* begin = static_cast<std::uint8_t*>(p);
    if (huge) {
        const auto at = reinterpret_cast<std::uintptr_t>(begin);
        auto* aligned =
            reinterpret_cast<std::uint8_t*>((at + kHugePageBytes - 1) & ~(kHugePageBytes - 1));
        const auto head = static_cast<std::size_t>(aligned - begin);
        if (head > 0) ::munmap(begin, head);
        if (kHugePageBytes - head > 0) ::munmap(aligned + size, kHugePageBytes - head);
        begin = aligned;
        AdviseHugePagesWithin(begin, size);
    }
    data_ = begin;
    mapped_ = size;
}

HugePageBlock::HugePageBlock(HugePageBlock&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), mapped_(std::exchange(other.mapped_, 0)) {}

HugePageBlock& HugePageBlock::operator=(HugePageBlock&& other) noexcept {
    if (this != &other) {
        if (data_ != nullptr) ::munmap(data_, mapped_);
        data_ = std::exchange(other.data_, nullptr);
        mapped_ = std::exchange(other.mapped_, 0);
    }
    return *this;
}

HugePageBlock::~HugePageBlock() {
    if (data_ != nullptr) ::munmap(data_, mapped_);
}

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
    constexpr int kAll = std::numeric_limits<int>::max();
    return RenderStraightenedViewPart(scan, flip, rotation_angle, view_scale,
                                      cv::Rect(0, 0, kAll, kAll));
}

cv::Mat RenderStraightenedViewPart(const cv::Mat& scan, bool flip, double rotation_angle,
                                   double view_scale, const cv::Rect& shown) {
    const float degs = StraightenDegrees(rotation_angle);
    CheckAngle(degs);
    if (scan.empty()) {
        ScaledLength(0, view_scale);  // still refuses a bad scale
        return {};
    }
    const cv::Mat bgr = detail::AsBgr(scan);
    const RotatedCanvas canvas = RotatedCanvasFor(bgr.cols, bgr.rows, degs);
    CheckRotatable(bgr.cols, bgr.rows, canvas);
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

bool SamplerPathAvailable(SamplerPath path) {
    switch (path) {
        case SamplerPath::Avx2:
            return kHaveAvx2 && ProcessorHasAvx2();
        case SamplerPath::Sse2:
            return kHaveSse2;
        default:
            return true;
    }
}

StraightenRenderer::StraightenRenderer(const ScanPixels& scan, bool flip, double rotation_angle,
                                       SamplerPath path)
    : scan_(scan), flip_(flip) {
    const float degs = StraightenDegrees(rotation_angle);
    CheckAngle(degs);
    if (scan.width <= 0 || scan.height <= 0)
        throw ComputationError("The picture to straighten has no pixels");
    canvas_ = RotatedCanvasFor(scan.width, scan.height, degs);
    CheckRotatable(scan.width, scan.height, canvas_);
    const InverseMap m = MakeInverseMap(canvas_, degs);
    map_[0] = m.ax;
    map_[1] = m.cx;
    map_[2] = m.ay;
    map_[3] = m.cy;
    col_x_.resize(static_cast<std::size_t>(canvas_.width));
    col_y_.resize(static_cast<std::size_t>(canvas_.width));
    for (int i = 0; i < canvas_.width; ++i) {
        col_x_[static_cast<std::size_t>(i)] = m.bx * i;
        col_y_[static_cast<std::size_t>(i)] = m.by * i;
    }
    path_ = EffectivePath(path, SourceViewOf(scan, flip));
    // 64 rows of the result span three whole cache lines (64 pixels) of each source row at a
    // quarter turn; the span shrinks with |sin|.
    coherent_rows_ =
        static_cast<int>(std::clamp(std::ceil(64 * std::fabs(std::sin(Radians(degs)))), 1.0, 64.0));
}

void StraightenRenderer::RenderRows(int first, int last, std::uint8_t* dst,
                                    std::ptrdiff_t dst_step) const {
    const SourceView s = SourceViewOf(scan_, flip_);
    i64 row_x[kTile];
    i64 row_y[kTile];
    for (int j0 = std::max(first, 0); j0 < std::min(last, canvas_.height); j0 += kTile) {
        const int rows = std::min({kTile, last - j0, canvas_.height - j0});
        for (int k = 0; k < rows; ++k) {
            row_x[k] = map_[0] + map_[1] * (j0 + k);
            row_y[k] = map_[2] + map_[3] * (j0 + k);
        }
        const Band band{col_x_.data(), col_y_.data(), canvas_.width, row_x, row_y, rows};
        RenderBand(s, path_, band, dst + (j0 - first) * dst_step, dst_step);
    }
}

ScanRegion StraightenRenderer::SourceRegion(int first, int last) const {
    first = std::max(first, 0);
    last = std::min(last, canvas_.height);
    if (first >= last) return {};
    // The map is affine and the canvas coordinates monotone: every position of the rows lies in
    // the hull of their four corners, and a position reads its pixel and the next right and down.
    const i64 right = col_x_.back(), right_y = col_y_.back();
    const i64 fxs[4] = {map_[0] + map_[1] * first, map_[0] + map_[1] * first + right,
                        map_[0] + map_[1] * (last - 1), map_[0] + map_[1] * (last - 1) + right};
    const i64 fys[4] = {map_[2] + map_[3] * first, map_[2] + map_[3] * first + right_y,
                        map_[2] + map_[3] * (last - 1), map_[2] + map_[3] * (last - 1) + right_y};
    const auto [fx_min, fx_max] = std::minmax_element(fxs, fxs + 4);
    const auto [fy_min, fy_max] = std::minmax_element(fys, fys + 4);
    const i64 x_first = std::max<i64>(*fx_min >> kShift, 0);
    const i64 x_last = std::min<i64>((*fx_max >> kShift) + 1, scan_.width - 1);
    const i64 y_first = std::max<i64>(*fy_min >> kShift, 0);
    const i64 y_last = std::min<i64>((*fy_max >> kShift) + 1, scan_.height - 1);
    if (x_last < x_first || y_last < y_first) return {};
    ScanRegion region;
    region.first_row = static_cast<int>(y_first);
    region.last_row = static_cast<int>(y_last);
    // Mirrored, column x of the sampled picture is stored column W - 1 - x.
    region.first_column = static_cast<int>(flip_ ? scan_.width - 1 - x_last : x_first);
    region.last_column = static_cast<int>(flip_ ? scan_.width - 1 - x_first : x_last);
    return region;
}

namespace detail {
cv::Mat AsBgr(const cv::Mat& picture) {
    if (picture.type() == CV_8UC3) return picture;
    if (picture.type() != CV_8UC1 && picture.type() != CV_8UC4)
        throw ComputationError("Only 8-bit pictures can be rotated");
    // Grey into all three channels, or the colour channels without alpha.
    cv::Mat bgr(picture.size(), CV_8UC3);
    const bool grey = picture.type() == CV_8UC1;
    const int from_to[] = {0, 0, grey ? 0 : 1, 1, grey ? 0 : 2, 2};
    cv::mixChannels(&picture, 1, &bgr, 1, from_to, 3);
    return bgr;
}

cv::Mat StraightenScanAlong(const cv::Mat& scan, bool flip, double rotation_angle,
                            SamplerPath path) {
    const float degs = StraightenDegrees(rotation_angle);
    CheckAngle(degs);
    if (scan.empty()) return {};
    return RotateOnto(scan, flip, degs, true, kWhite, path);
}

cv::Mat StraightenScanPerPixel(const cv::Mat& scan, bool flip, double rotation_angle) {
    return StraightenScanAlong(scan, flip, rotation_angle, SamplerPath::PerPixel);
}

}  // namespace detail
}  // namespace densoscan
