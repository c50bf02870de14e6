#include "core/photometry/profile.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "core/calibration/plate_calibration.h"
#include "core/photometry/curve_slopes.h"
#include "core/photometry/curves.h"
#include "core/platform/deep_rows.h"
#include "core/platform/errors.h"
#include "core/platform/numbers.h"
#include "core/platform/processor.h"
#include "core/view/section_rows.h"

namespace densoscan {
namespace {

// The quadratic correction for reflective scans.
double CharRt(double v) {
    return v * (0.00134 * v + 0.72288);
}

// Refuses a value that is not a finite number before it can reach the arrays, a file or the
// screen. `what` names the quantity in the message.
[[noreturn, gnu::noinline, gnu::cold]] void RefuseNotFinite(const char* what) {
    throw ComputationError(std::string("The profile cannot be computed: the ") + what +
                           " is not a finite number (check the resolution, the dispersion, "
                           "the noise cut and the coefficient)");
}

// Called for every value: the check inline, the message off the path.
inline void RequireFinite(double value, const char* what) {
    if (!std::isfinite(value)) [[unlikely]]
        RefuseNotFinite(what);
}

[[noreturn, gnu::cold]] void RefuseCoefficient(double coefficient) {
    throw ComputationError("The coefficient " + FormatReal(coefficient) +
                           " is too large: coefficient times brightness value is not a "
                           "finite number");
}

// Char2 of coefficient * v, refusing a product too large to represent.
inline double Char2OfScaled(double coefficient, double v) {
    const double scaled = coefficient * v;
    if (!std::isfinite(scaled)) [[unlikely]]
        RefuseCoefficient(coefficient);
    return Char2(scaled);
}

std::string FormatTenth(double value) {
    return FormatReal(RoundTenth(value));
}

std::string Verdict(double minimum, double maximum) {
    if (minimum >= 65 && maximum <= 248) return "RELIABLE";
    if (minimum >= 45 && maximum <= 255) return "ACCEPTABLE";
    return "WARNING: UNRELIABLE INTENSITY RANGE!!!";
}

// A value with its standard uncertainty, carried together through every stage so that the
// propagation cannot drift from the values. sigma is NaN where it is undefined; hidden marks a
// column whose spread the saturation or a clip hides.
struct Measured {
    double value = 0.0;
    double sigma = 0.0;
    bool hidden = false;
};

// The rejection of a section that starts above the first row and ends below the last one, and
// the refusal of one that lies wholly outside the picture.
void AcceptSection(const MeasuringSettings& settings, const SectionRows& rows, int height) {
    if (rows.first < 0 && rows.last >= height)
        throw InvalidSectionRange("Invalid range: from " + FormatInt(rows.first) + " to " +
                                  FormatInt(rows.last));
    if (rows.last < 0 || rows.first >= height)
        throw SectionError("Section " + FormatInt(settings.section_index) +
                               " has no row inside the picture: its rows " + FormatInt(rows.first) +
                               " to " + FormatInt(rows.last) + " lie outside rows 0 to " +
                               FormatInt(height - 1),
                           "no row inside the picture");
}

// Per column of the range: the sum and the sum of squares of the grey values of the section's
// rows inside the picture, how many rows that is, and whether a pixel had a channel at 0 or 255.
struct ColumnSums {
    int count = 0;
    std::vector<double> sum;
    std::vector<double> sum_of_squares;
    std::vector<std::int32_t> rows;
    std::vector<std::uint8_t> saturated;
    // The grey-level quantisation step on the 0..255 scale: one level of an 8-bit picture,
    // 1/257 of one for a deeper one.
    double level_step = 1.0;
};

// The buffers a measurement works in, kept by each thread from one section to the next: a batch
// measures many sections of the same width, so after the first one nothing is allocated or
// cleared but what the section itself needs.
struct Scratch {
    ColumnSums sums;
    std::vector<std::uint8_t> row;
    std::vector<double> grey;
    std::vector<std::uint8_t> clipped;
    std::vector<std::uint16_t> levels;
    std::vector<Measured> means;
    std::vector<double> value, sigma;  // the column means' arithmetic, before its special cases
};

Scratch& ThreadScratch() {
    thread_local Scratch scratch;
    return scratch;
}

// Adds one row's grey values (and, with squares, their squares) to the column accumulators; the
// first row of a section sets them instead, so they need no clearing before it. Adding to 0
// gives every value exactly, so the sums are the same either way.
template <bool kFirst>
void AddGreyRow(const double* g, const std::uint8_t* clip, std::size_t inside, bool squares,
                double* sum, double* square, std::uint8_t* saturated) {
    for (std::size_t c = 0; c < inside; ++c) {
        if constexpr (kFirst) {
            sum[c] = g[c];
            saturated[c] = clip[c];
            if (squares) square[c] = g[c] * g[c];
        } else {
            sum[c] += g[c];
            saturated[c] |= clip[c];
            if (squares) square[c] += g[c] * g[c];
        }
    }
}

// Each channel's part of GreyValue for every 8-bit level, and whether a level is an end of the
// range. The parts are the very products GreyValue rounds, added in its order, so a grey value
// from the tables is the same double; the lookups only save the conversions and products.
struct BgrTables {
    std::array<double, 256> red{}, green{}, blue{};
    std::array<std::uint8_t, 256> end{};
    BgrTables() {
        for (int v = 0; v < 256; ++v) {
            red[static_cast<std::size_t>(v)] = 0.3 * v;
            green[static_cast<std::size_t>(v)] = 0.59 * v;
            blue[static_cast<std::size_t>(v)] = 0.11 * v;
            end[static_cast<std::size_t>(v)] = v == 0 || v == 255 ? 1 : 0;
        }
    }
};
const BgrTables kBgr;

template <bool kFirst, bool kSquares>
void AddBgrRow(const std::uint8_t* px, std::size_t inside, double* sum, double* square,
               std::uint8_t* saturated) {
    const BgrTables& t = kBgr;
    for (std::size_t c = 0; c < inside; ++c, px += 3) {
        const double grey = t.red[px[2]] + t.green[px[1]] + t.blue[px[0]];
        const auto clip = static_cast<std::uint8_t>(t.end[px[0]] | t.end[px[1]] | t.end[px[2]]);
        if constexpr (kFirst) {
            sum[c] = grey;
            saturated[c] = clip;
            if constexpr (kSquares) square[c] = grey * grey;
        } else {
            sum[c] += grey;
            saturated[c] |= clip;
            if constexpr (kSquares) square[c] += grey * grey;
        }
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
// Bit i of the index set: byte i is 1.
constexpr std::array<std::uint64_t, 256> kBitBytes = [] {
    std::array<std::uint64_t, 256> bytes{};
    for (int m = 0; m < 256; ++m)
        for (int i = 0; i < 8; ++i)
            if ((m >> i) & 1) bytes[static_cast<std::size_t>(m)] |= std::uint64_t{1} << (8 * i);
    return bytes;
}();

// AddBgrRow eight pixels at a time, for the columns it returns the count of (a multiple of 8;
// the rest are left to AddBgrRow). Each grey value is computed as the tables give it: the
// channel converted exactly, the same three products rounded to doubles and added red, green,
// blue; only AVX2 is asked of the compiler, so no product is fused into an addition.
template <bool kFirst, bool kSquares>
__attribute__((target("avx2"))) std::size_t AddBgrRowAvx2(const std::uint8_t* px,
                                                          std::size_t inside, double* sum,
                                                          double* square, std::uint8_t* saturated) {
    // Per 16-byte half (four pixels, twelve bytes), each channel's bytes to 32-bit lanes.
    constexpr char z = -128;
    const __m256i blue_at = _mm256_setr_epi8(0, z, z, z, 3, z, z, z, 6, z, z, z, 9, z, z, z, 0, z,
                                             z, z, 3, z, z, z, 6, z, z, z, 9, z, z, z);
    const __m256i green_at = _mm256_setr_epi8(1, z, z, z, 4, z, z, z, 7, z, z, z, 10, z, z, z, 1, z,
                                              z, z, 4, z, z, z, 7, z, z, z, 10, z, z, z);
    const __m256i red_at = _mm256_setr_epi8(2, z, z, z, 5, z, z, z, 8, z, z, z, 11, z, z, z, 2, z,
                                            z, z, 5, z, z, z, 8, z, z, z, 11, z, z, z);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i full = _mm256_set1_epi32(255);
    const __m256d red_weight = _mm256_set1_pd(0.3);
    const __m256d green_weight = _mm256_set1_pd(0.59);
    const __m256d blue_weight = _mm256_set1_pd(0.11);
    std::size_t c = 0;
    // A step reads 28 bytes from its first pixel: ten pixels' worth must lie inside.
    for (; c + 10 <= inside; c += 8, px += 24) {
        const __m256i bytes = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(px))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(px + 12)), 1);
        const __m256i blue = _mm256_shuffle_epi8(bytes, blue_at);
        const __m256i green = _mm256_shuffle_epi8(bytes, green_at);
        const __m256i red = _mm256_shuffle_epi8(bytes, red_at);
        const __m256i ends = _mm256_or_si256(
            _mm256_or_si256(
                _mm256_or_si256(_mm256_cmpeq_epi32(blue, zero), _mm256_cmpeq_epi32(blue, full)),
                _mm256_or_si256(_mm256_cmpeq_epi32(green, zero), _mm256_cmpeq_epi32(green, full))),
            _mm256_or_si256(_mm256_cmpeq_epi32(red, zero), _mm256_cmpeq_epi32(red, full)));
        const std::uint64_t clip =
            kBitBytes[static_cast<std::size_t>(_mm256_movemask_ps(_mm256_castsi256_ps(ends)))];
        for (int half = 0; half < 2; ++half) {
            const __m128i r4 =
                half == 0 ? _mm256_castsi256_si128(red) : _mm256_extracti128_si256(red, 1);
            const __m128i g4 =
                half == 0 ? _mm256_castsi256_si128(green) : _mm256_extracti128_si256(green, 1);
            const __m128i b4 =
                half == 0 ? _mm256_castsi256_si128(blue) : _mm256_extracti128_si256(blue, 1);
            const __m256d grey =
                _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(r4), red_weight),
                                            _mm256_mul_pd(_mm256_cvtepi32_pd(g4), green_weight)),
                              _mm256_mul_pd(_mm256_cvtepi32_pd(b4), blue_weight));
            double* s = sum + c + 4 * half;
            _mm256_storeu_pd(s, kFirst ? grey : _mm256_add_pd(_mm256_loadu_pd(s), grey));
            if constexpr (kSquares) {
                double* q = square + c + 4 * half;
                const __m256d grey2 = _mm256_mul_pd(grey, grey);
                _mm256_storeu_pd(q, kFirst ? grey2 : _mm256_add_pd(_mm256_loadu_pd(q), grey2));
            }
        }
        std::uint64_t flags = clip;
        if constexpr (!kFirst) {
            std::uint64_t before;
            std::memcpy(&before, saturated + c, 8);
            flags |= before;
        }
        std::memcpy(saturated + c, &flags, 8);
    }
    return c;
}
#endif

#if defined(__x86_64__) && defined(__GNUC__)
// A row of 16-bit grey levels into the column accumulators, four columns at a time, for the
// columns it returns the count of (a multiple of 4): the same doubles as GreyValue16 of the
// level in its three channels added by AddGreyRow. The quotient v / 257 comes from the
// reciprocal and one correction, exact for every level (the rest v - 257 q0 is exact in a fused
// multiply-add, and the corrected quotient is the correctly rounded one for all 65536 levels,
// which a test checks), in place of a division. Contraction is off for this function: no other
// product may be fused into an addition, as the compiler would otherwise do with these
// instructions at hand.
template <bool kFirst, bool kSquares>
__attribute__((target("avx2,fma"), optimize("fp-contract=off"))) std::size_t AddGreyLevelsAvx2(
    const std::uint16_t* levels, std::size_t inside, double* sum, double* square,
    std::uint8_t* saturated) {
    const __m256d step = _mm256_set1_pd(257.0);
    const __m256d reciprocal = _mm256_set1_pd(1.0 / 257.0);
    const __m256d red_weight = _mm256_set1_pd(0.3);
    const __m256d green_weight = _mm256_set1_pd(0.59);
    const __m256d blue_weight = _mm256_set1_pd(0.11);
    const __m128i zero = _mm_setzero_si128();
    const __m128i full = _mm_set1_epi32(65535);
    std::size_t c = 0;
    for (; c + 4 <= inside; c += 4) {
        const __m128i v4 =
            _mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(levels + c)));
        const __m256d v = _mm256_cvtepi32_pd(v4);
        const __m256d q0 = _mm256_mul_pd(v, reciprocal);
        const __m256d rest = _mm256_fnmadd_pd(q0, step, v);
        const __m256d q = _mm256_fmadd_pd(rest, reciprocal, q0);
        const __m256d grey = _mm256_add_pd(
            _mm256_add_pd(_mm256_mul_pd(q, red_weight), _mm256_mul_pd(q, green_weight)),
            _mm256_mul_pd(q, blue_weight));
        _mm256_storeu_pd(sum + c, kFirst ? grey : _mm256_add_pd(_mm256_loadu_pd(sum + c), grey));
        if constexpr (kSquares) {
            const __m256d grey2 = _mm256_mul_pd(grey, grey);
            _mm256_storeu_pd(square + c,
                             kFirst ? grey2 : _mm256_add_pd(_mm256_loadu_pd(square + c), grey2));
        }
        const __m128i ends = _mm_or_si128(_mm_cmpeq_epi32(v4, zero), _mm_cmpeq_epi32(v4, full));
        // 0 or -1 per lane to 0 or 1 per byte.
        const __m128i flags =
            _mm_and_si128(_mm_packs_epi16(_mm_packs_epi32(ends, ends), zero), _mm_set1_epi8(1));
        auto four = static_cast<std::uint32_t>(_mm_cvtsi128_si32(flags));
        if constexpr (!kFirst) {
            std::uint32_t before;
            std::memcpy(&before, saturated + c, 4);
            four |= before;
        }
        std::memcpy(saturated + c, &four, 4);
    }
    return c;
}
#endif

// A row of 16-bit grey levels into the column accumulators, as ReadRowGrey and AddGreyRow would
// add it, without the row of grey values between them.
template <bool kFirst, bool kSquares>
void AddGreyLevels(const std::uint16_t* levels, std::size_t inside, double* sum, double* square,
                   std::uint8_t* saturated) {
    std::size_t c = 0;
#if defined(__x86_64__) && defined(__GNUC__)
    if (ProcessorHasAvx2Fma())
        c = AddGreyLevelsAvx2<kFirst, kSquares>(levels, inside, sum, square, saturated);
#endif
    for (; c < inside; ++c) {
        const double grey = GreyValue16(levels[c], levels[c], levels[c]);
        const auto clip = static_cast<std::uint8_t>(levels[c] == 0 || levels[c] == 65535);
        if constexpr (kFirst) {
            sum[c] = grey;
            saturated[c] = clip;
            if constexpr (kSquares) square[c] = grey * grey;
        } else {
            sum[c] += grey;
            saturated[c] |= clip;
            if constexpr (kSquares) square[c] += grey * grey;
        }
    }
}

// One row into the column accumulators: eight pixels at a time where the processor can, the
// rest one by one; both give the same doubles.
template <bool kFirst, bool kSquares>
void AddBgrRowFast(const std::uint8_t* px, std::size_t inside, double* sum, double* square,
                   std::uint8_t* saturated) {
    std::size_t done = 0;
#if defined(__x86_64__) && defined(__GNUC__)
    if (ProcessorHasAvx2())
        done = AddBgrRowAvx2<kFirst, kSquares>(px, inside, sum, square, saturated);
#endif
    AddBgrRow<kFirst, kSquares>(px + 3 * done, inside - done, sum + done,
                                kSquares ? square + done : nullptr, saturated + done);
}

// Rows outside the picture and columns outside it read as black (grey 0), which adds nothing to
// a sum, so only the section's rows inside the picture are read, each once, and added row by
// row, top to bottom, into one accumulator per column. The sums of squares, which only the
// uncertainty needs, are left out (and left empty) without squares.
const ColumnSums& ReadColumnSums(RowSource& picture, const SectionRows& rows,
                                 const ColumnRange& columns, bool squares, Scratch& scratch) {
    const int width = picture.Width();
    const int height = picture.Height();
    ColumnSums& sums = scratch.sums;
    sums.count = static_cast<int>(columns.Count());
    const auto size = static_cast<std::size_t>(sums.count);
    sums.sum.resize(size);
    sums.sum_of_squares.resize(squares ? size : 0);
    sums.rows.resize(size);
    sums.saturated.resize(size);
    sums.level_step = picture.BitsPerChannel() > 8 ? 1.0 / 257.0 : 1.0;
    const std::int64_t first_column = std::max<std::int64_t>(columns.left, 0);
    const std::int64_t last_column = std::min<std::int64_t>(columns.right, width - 1);
    const std::int64_t first_row = std::max<std::int64_t>(rows.first, 0);
    const std::int64_t last_row = std::min<std::int64_t>(rows.last, std::int64_t{height} - 1);
    // The columns no row of the picture reaches keep 0 in every accumulator: all of them when
    // no row or column is inside, else those left and right of the picture.
    const bool none = size == 0 || first_column > last_column || first_row > last_row;
    const std::size_t offset = none ? size : static_cast<std::size_t>(first_column - columns.left);
    const std::size_t inside = none ? 0 : static_cast<std::size_t>(last_column - first_column + 1);
    const auto clear_outside = [&](auto& v) {
        using Value = typename std::decay_t<decltype(v)>::value_type;
        if (v.empty()) return;  // the sums of squares, left out
        std::fill(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(offset), Value{});
        std::fill(v.begin() + static_cast<std::ptrdiff_t>(offset + inside), v.end(), Value{});
    };
    clear_outside(sums.sum);
    clear_outside(sums.sum_of_squares);
    clear_outside(sums.rows);
    clear_outside(sums.saturated);
    if (none) return sums;
    std::fill_n(sums.rows.begin() + static_cast<std::ptrdiff_t>(offset), inside,
                static_cast<std::int32_t>(last_row - first_row + 1));
    double* sum = sums.sum.data() + offset;
    double* square = squares ? sums.sum_of_squares.data() + offset : nullptr;
    std::uint8_t* saturated = sums.saturated.data() + offset;
    if (picture.BitsPerChannel() > 8) {
        // A deeper picture keeps every bit: its grey values are reals on the 0..255 scale. A
        // picture that serves its rows as grey levels has them added straight from the levels.
        scratch.grey.resize(static_cast<std::size_t>(width));
        scratch.clipped.resize(static_cast<std::size_t>(width));
        scratch.levels.resize(static_cast<std::size_t>(width));
        for (std::int64_t r = first_row; r <= last_row; ++r) {
            if (picture.ReadGreyRow16(static_cast<int>(r), scratch.levels.data())) {
                const std::uint16_t* v = scratch.levels.data() + first_column;
                if (r == first_row)
                    (squares ? AddGreyLevels<true, true>
                             : AddGreyLevels<true, false>)(v, inside, sum, square, saturated);
                else
                    (squares ? AddGreyLevels<false, true>
                             : AddGreyLevels<false, false>)(v, inside, sum, square, saturated);
                continue;
            }
            ReadRowGrey(picture, static_cast<int>(r), scratch.grey.data(), scratch.clipped.data());
            const double* g = scratch.grey.data() + first_column;
            const std::uint8_t* clip = scratch.clipped.data() + first_column;
            if (r == first_row)
                AddGreyRow<true>(g, clip, inside, squares, sum, square, saturated);
            else
                AddGreyRow<false>(g, clip, inside, squares, sum, square, saturated);
        }
        return sums;
    }
    scratch.row.resize(static_cast<std::size_t>(width) * 3);
    for (std::int64_t r = first_row; r <= last_row; ++r) {
        picture.ReadRow(static_cast<int>(r), scratch.row.data());
        const std::uint8_t* px = scratch.row.data() + first_column * 3;
        if (r == first_row)
            (squares ? AddBgrRowFast<true, true> : AddBgrRowFast<true, false>)(px, inside, sum,
                                                                               square, saturated);
        else
            (squares ? AddBgrRowFast<false, true> : AddBgrRowFast<false, false>)(px, inside, sum,
                                                                                 square, saturated);
    }
    return sums;
}

// The squared deviations of column j's rows from their mean, summed; never below 0 (rounding can
// take it a hair below), NaN where the row count is 0.
inline double ColumnSpread(const ColumnSums& sums, std::size_t j) {
    const double n = sums.rows[j];
    const double d = sums.sum_of_squares[j] - sums.sum[j] * sums.sum[j] / n;
    return d < 0.0 ? 0.0 : d;
}

// The arithmetic of ColumnMeans for columns from .. count - 1 into value and sigma, every column
// alike (no test of its row count or clipping).
void ColumnMeanArithmetic(const ColumnSums& sums, double section_width, std::size_t from,
                          std::size_t count, double* value, double* sigma) {
    const double floor = sums.level_step * sums.level_step / 12.0;
    for (std::size_t j = from; j < count; ++j) {
        const double n = sums.rows[j];
        value[j] = sums.sum[j] / section_width;
        const double variance = ColumnSpread(sums, j) / (n - 1) + floor;
        sigma[j] = std::sqrt(variance / n) * n / section_width;
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same four columns at a time, as far as whole fours go; returns how far that is. Divisions
// and square roots of vectors round exactly as those of single numbers, and there is no fused
// multiply-add: every result is the one above.
__attribute__((target("avx2"))) std::size_t ColumnMeanArithmeticAvx2(const ColumnSums& sums,
                                                                     double section_width,
                                                                     std::size_t count,
                                                                     double* value, double* sigma) {
    const __m256d width = _mm256_set1_pd(section_width);
    const __m256d floor = _mm256_set1_pd(sums.level_step * sums.level_step / 12.0);
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d zero = _mm256_setzero_pd();
    std::size_t j = 0;
    for (; j + 4 <= count; j += 4) {
        const __m256d n = _mm256_cvtepi32_pd(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(sums.rows.data() + j)));
        const __m256d sum = _mm256_loadu_pd(sums.sum.data() + j);
        _mm256_storeu_pd(value + j, _mm256_div_pd(sum, width));
        const __m256d d = _mm256_sub_pd(_mm256_loadu_pd(sums.sum_of_squares.data() + j),
                                        _mm256_div_pd(_mm256_mul_pd(sum, sum), n));
        const __m256d spread = _mm256_blendv_pd(d, zero, _mm256_cmp_pd(d, zero, _CMP_LT_OQ));
        const __m256d variance = _mm256_add_pd(_mm256_div_pd(spread, _mm256_sub_pd(n, one)), floor);
        _mm256_storeu_pd(
            sigma + j,
            _mm256_div_pd(_mm256_mul_pd(_mm256_sqrt_pd(_mm256_div_pd(variance, n)), n), width));
    }
    return j;
}
#endif

// Column means over the section width (rows outside the picture count as black) and their
// standard errors: the per-pixel variance (the sample variance of the rows inside plus the
// quantisation floor, a twelfth of the squared grey-level step) over their number, its square
// root scaled like the mean by rows inside / section width. A saturated column whose rows show
// no spread at all hides its noise behind the clip: its error is undefined. Without the sums of
// squares the standard errors are left at 0.
const std::vector<Measured>& ColumnMeans(const ColumnSums& sums, std::int32_t section_width,
                                         Scratch& scratch) {
    std::vector<Measured>& means = scratch.means;
    const auto count = static_cast<std::size_t>(sums.count);
    means.resize(count);
    const bool squares = sums.sum_of_squares.size() == count;
    if (!squares) {
        for (std::size_t j = 0; j < count; ++j)
            means[j] = {sums.sum[j] / section_width, 0.0, false};
        return means;
    }
    scratch.value.resize(count);
    scratch.sigma.resize(count);
    double* value = scratch.value.data();
    double* sigma = scratch.sigma.data();
    std::size_t done = 0;
#if defined(__x86_64__) && defined(__GNUC__)
    if (ProcessorHasAvx2())
        done = ColumnMeanArithmeticAvx2(sums, section_width, count, value, sigma);
#endif
    ColumnMeanArithmetic(sums, section_width, done, count, value, sigma);
    for (std::size_t j = 0; j < count; ++j) {
        means[j] = {value[j], sigma[j], false};
        if (sums.rows[j] < 2) {
            means[j].sigma = std::numeric_limits<double>::quiet_NaN();
        } else if (sums.saturated[j] && ColumnSpread(sums, j) == 0.0) {
            means[j].sigma = std::numeric_limits<double>::quiet_NaN();
            means[j].hidden = true;
        }
    }
    return means;
}

// The noise level passes through both curves whatever the flags of the column values say, so
// that it is on the same scale as a fully converted column. It is a constant of the
// measurement: subtracting it leaves every uncertainty as it is.
double ConvertedNoise(const MeasuringSettings& settings, const ProfileFlags& flags) {
    if (!flags.retract_noise) return 0.0;
    double n = settings.noise_level;
    if (flags.use_char_rt) n = std::min(CharRt(n), 255.0);
    return Char2OfScaled(settings.custom_koef, Char1(n));
}

// The profile values and the measured brightness range of the intensity report.
struct Conversion {
    std::vector<Measured> values;
    double minimum = 0.0;
    double maximum = 0.0;
};

// Every conversion the switches ask for, each with its first-order effect on the uncertainty:
// the uncertainty is multiplied by the magnitude of the slope at the value converted.
Conversion ConvertColumns(const std::vector<Measured>& means, const MeasuringSettings& settings,
                          const ProfileFlags& flags, double converted_noise, bool propagate) {
    Conversion out;
    out.values.reserve(means.size());
    for (std::size_t j = 0; j < means.size(); ++j) {
        double v = means[j].value;
        double sigma = means[j].sigma;
        bool hidden = means[j].hidden;
        if (flags.use_char_rt) {
            if (propagate) sigma *= std::fabs(0.00268 * v + 0.72288);
            v = CharRt(v);
        }
        if (v > 255) {
            // The clip hides how far above 255 the value lay: its error is undefined.
            v = 255;
            sigma = std::numeric_limits<double>::quiet_NaN();
            hidden = true;
        }
        if (j == 0) {
            out.minimum = v;
            out.maximum = v;
        } else {
            if (v < out.minimum) out.minimum = v;
            if (v > out.maximum) out.maximum = v;
        }
        if (flags.use_char_1) {
            if (propagate) sigma *= Char1Slope(v);
            v = Char1(v);
        }
        if (flags.use_char_2) {
            if (propagate)
                sigma *= std::fabs(settings.custom_koef * Char2Slope(settings.custom_koef * v));
            v = Char2OfScaled(settings.custom_koef, v);
        }
        if (flags.retract_noise) v -= converted_noise;
        out.values.push_back({v, sigma, hidden});
    }
    return out;
}

// The columns through the plate's own curve and background (plate_calibration.h).
Conversion ConvertOnPlate(const std::vector<Measured>& means, RowSource& picture,
                          const SectionRows& rows, const ColumnRange& columns,
                          const MeasuringSettings& settings, const ProfileFlags& flags,
                          PlateColumns& plate) {
    std::vector<double> brightness(means.size()), sigma(means.size());
    for (std::size_t j = 0; j < means.size(); ++j) {
        brightness[j] = means[j].value;
        sigma[j] = means[j].sigma;
    }
    plate = ConvertThroughPlate(brightness, sigma, picture, rows, columns.left, columns.right,
                                settings, flags);
    Conversion out{{}, plate.minimum, plate.maximum};
    for (std::size_t j = 0; j < means.size(); ++j)
        out.values.push_back({plate.value[j], plate.sigma[j]});
    return out;
}

std::string IntensityReport(const Conversion& converted) {
    return "Intensities:[" + FormatTenth(converted.minimum) + ".." +
           FormatTenth(converted.maximum) + "]=>" + Verdict(converted.minimum, converted.maximum);
}

struct Abscissae {
    std::vector<double> x;
    bool cog_used = false;
    double cog = 0.0;  // centre of gravity in samples
};

// Centre of gravity of the values at or above the noise cut (a percentage of the maximum, which
// starts at 0, so a profile without a positive value has 0), in samples.
double CentreOfGravity(const std::vector<Measured>& values, double noise_cut_percent) {
    double m = 0.0;
    for (const Measured& y : values)
        if (y.value > m) m = y.value;
    const double threshold = noise_cut_percent * m * 0.01;
    double s1 = 0.0;
    double s0 = 0.0;
    for (std::size_t j = 0; j < values.size(); ++j) {
        const double y = values[j].value;
        if (y >= threshold) {
            s1 += static_cast<int>(j) * y;
            s0 += y;
        }
    }
    if (s0 == 0.0) {
        if (m > 0.0)
            throw SectionError(
                "The centre of gravity cannot be found: the values at or "
                "above the noise cut of " +
                    FormatReal(noise_cut_percent) + " % add up to 0",
                "the values above the noise cut add up to 0");
        throw SectionError(
            "The centre of gravity cannot be found: the profile has no value above 0",
            "no value above 0");
    }
    const double g = s1 / s0;
    RequireFinite(g, "centre of gravity");
    return g;
}

// The sample index, or the distance on the plate in millimetres times the dispersion,
// optionally counted from the centre of gravity of the profile.
Abscissae ComputeAbscissae(const std::vector<Measured>& values, const MeasuringSettings& settings,
                           const ProfileFlags& flags) {
    const int count = static_cast<int>(values.size());
    Abscissae out;
    out.x.resize(values.size());
    if (!flags.use_dispersion) {
        for (int j = 0; j < count; ++j) out.x[static_cast<std::size_t>(j)] = j;
        return out;
    }
    out.cog_used = flags.use_cog && count > 0;
    if (out.cog_used) out.cog = CentreOfGravity(values, settings.noise_cut_percent);
    for (int j = 0; j < count; ++j) {
        const double from = flags.use_cog ? j - out.cog : j;
        const double x = (from / settings.resolution_dpi * 25.4) * settings.dispersion;
        RequireFinite(x, "abscissa");
        out.x[static_cast<std::size_t>(j)] = x;
    }
    return out;
}

struct Smoothed {
    std::vector<double> x;
    std::vector<Measured> y;
    std::vector<std::int32_t> rows;
    std::vector<std::uint32_t> flags;
    double maximum = 0.0;             // starts at 0, like the profile's maximum
    std::int64_t maximum_index = -1;  // where it was first reached; -1 while it is 0
    double maximum_sigma = 0.0;       // the maximum's uncertainty
    double spread = 0.0;              // the Gaussian weights' spread; 0 for plain means
    // A fitted curve's error, shared by every point: per independent direction of its
    // coefficients, each point's error along it. Normalise or AddSharedErrors takes it into the
    // points' sigma.
    std::vector<std::vector<double>> shared;
};

// exp(-d^2 / spread), the Gaussian weight of a point d from its window's centre, remembered by
// the exact bits of d. Evenly spaced abscissae give every window nearly the same few distances,
// so most weights are found instead of computed; a found weight is the very value exp would
// return, so the results do not change.
class GaussianWeights {
public:
    explicit GaussianWeights(double spread) : spread_(spread) {
        key_.fill(0);                // the bits of +0.0 ...
        weight_.fill(Compute(0.0));  // ... and its weight
    }
    static double Of(double d, double spread) { return std::exp(-(d * d) / spread); }

    double operator()(double d) {
        std::uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        const std::size_t slot = (bits * 0x9E3779B97F4A7C15ULL) >> (64 - kSlotBits);
        if (key_[slot] != bits) {
            key_[slot] = bits;
            weight_[slot] = Compute(d);
        }
        return weight_[slot];
    }

private:
    static constexpr int kSlotBits = 8;
    double Compute(double d) const { return Of(d, spread_); }
    double spread_;
    std::array<std::uint64_t, std::size_t{1} << kSlotBits> key_;
    std::array<double, std::size_t{1} << kSlotBits> weight_;
};

// The normalised weights of the window of n columns starting at xs, as Smooth weighs them.
std::vector<double> WindowWeights(const double* xs, std::int32_t n, double spread) {
    std::vector<double> w(static_cast<std::size_t>(n), 1.0 / n);
    if (!(spread > 0.0)) return w;
    const double c = (xs[0] + xs[n - 1]) / 2;
    double sum = 0.0;
    for (std::size_t k = 0; k < w.size(); ++k) {
        const double d = xs[k] - c;
        w[k] = GaussianWeights::Of(d, spread);
        sum += w[k];
    }
    for (double& v : w) v /= sum;
    return w;
}

// out[i] = v[i] o v[i + 1] o ... o v[i + n - 1] for every window of n of the count values, for an
// operation o that is associative and gives a value again when repeated (minimum, bitwise or), in
// a constant number of steps a window however wide it is: within blocks of n values, the running
// result from each block's start and the one from its end; a window spans at most two blocks
// and is the end part of the first joined to the start part of the second.
template <typename T, typename Op>
void SlidingWindows(const T* v, std::size_t count, std::size_t n, T* out, Op op) {
    if (n == 0 || count < n) return;
    if (n == 1) {
        std::copy(v, v + count, out);
        return;
    }
    thread_local std::vector<T> from_start, to_end;
    from_start.resize(count);
    to_end.resize(count);
    for (std::size_t block = 0; block < count; block += n) {
        const std::size_t end = std::min(block + n, count);
        from_start[block] = v[block];
        for (std::size_t j = block + 1; j < end; ++j) from_start[j] = op(from_start[j - 1], v[j]);
        to_end[end - 1] = v[end - 1];
        for (std::size_t j = end - 1; j-- > block;) to_end[j] = op(v[j], to_end[j + 1]);
    }
    for (std::size_t i = 0; i + n <= count; ++i) out[i] = op(to_end[i], from_start[i + n - 1]);
}

// The sums of kLanes windows of n points, starting at xs and ys and one point apart: the mean
// abscissa and value and the value's variance, or with Gaussian weights the centre, the
// weighted mean and its variance.
template <std::size_t kLanes>
void SumWindows(const double* xs, const Measured* ys, std::int32_t n, bool weighted, bool propagate,
                GaussianWeights& gaussian, std::vector<double>& weights, double* sums_x,
                double* sums_y, double* variances) {
    // The sums are local, so that they stay in registers while the points are added.
    double sx[kLanes], sy[kLanes], variance[kLanes];
    for (std::size_t l = 0; l < kLanes; ++l) {
        sx[l] = 0.0;
        sy[l] = 0.0;
        variance[l] = 0.0;
    }
    if (weighted) {
        double weight_sum[kLanes];
        for (std::size_t l = 0; l < kLanes; ++l) {
            sx[l] = (xs[l] + xs[l + static_cast<std::size_t>(n) - 1]) / 2;  // the centre
            weight_sum[l] = 0.0;
        }
        // The weights first: finding one may call exp, and no call may come between the
        // additions, which would make the compiler keep the sums in memory.
        weights.resize(kLanes * static_cast<std::size_t>(n));
        for (std::size_t k = 0; k < static_cast<std::size_t>(n); ++k)
            for (std::size_t l = 0; l < kLanes; ++l)
                weights[k * kLanes + l] = gaussian(xs[l + k] - sx[l]);
        for (std::size_t k = 0; k < static_cast<std::size_t>(n); ++k)
            for (std::size_t l = 0; l < kLanes; ++l) {
                const double w = weights[k * kLanes + l];
                sy[l] += w * ys[l + k].value;
                weight_sum[l] += w;
                if (propagate) variance[l] += w * w * ys[l + k].sigma * ys[l + k].sigma;
            }
        for (std::size_t l = 0; l < kLanes; ++l) {
            sy[l] /= weight_sum[l];
            variance[l] /= weight_sum[l] * weight_sum[l];
        }
    } else if (n == 1) {
        // A window of one point is the point: dividing by 1 and adding to 0 change no value.
        for (std::size_t l = 0; l < kLanes; ++l) {
            sx[l] = xs[l];
            sy[l] = ys[l].value;
            if (propagate) variance[l] = ys[l].sigma * ys[l].sigma;
        }
    } else {
        for (std::size_t k = 0; k < static_cast<std::size_t>(n); ++k)
            for (std::size_t l = 0; l < kLanes; ++l) {
                sx[l] += xs[l + k];
                sy[l] += ys[l + k].value;
                if (propagate) variance[l] += ys[l + k].sigma * ys[l + k].sigma;
            }
        for (std::size_t l = 0; l < kLanes; ++l) {
            sx[l] /= n;
            sy[l] /= n;
            variance[l] /= static_cast<double>(n) * n;
        }
    }
    for (std::size_t l = 0; l < kLanes; ++l) {
        sums_x[l] = sx[l];
        sums_y[l] = sy[l];
        variances[l] = variance[l];
    }
}

// Moving windows of n points: plain means, or Gaussian weights over the window's abscissae. The
// columns are independent, so a smoothed value's variance is the sum of the columns' variances
// times their squared normalised weights.
Smoothed Smooth(const std::vector<double>& profile_x, const std::vector<Measured>& profile_y,
                const ColumnSums& sums, std::int32_t n, bool gauss, bool propagate) {
    const std::int64_t count = static_cast<std::int64_t>(profile_y.size()) - n + 1;
    const auto windows = static_cast<std::size_t>(std::max<std::int64_t>(count, 0));
    Smoothed out;
    out.x.reserve(windows);  // filled in order below
    out.y.reserve(windows);
    out.rows.resize(windows);
    out.flags.resize(windows);
    // Gaussian weights need a spread: with one point, or with all abscissae equal (a dispersion
    // of 0), the weight formula would divide 0 by 0, and the plain mean is what it tends to.
    double spread = 0.0;
    if (gauss && windows > 0 && n > 1) {
        const double dx = profile_x[1] - profile_x[0];
        const double half = (n - 1) * dx / 2;
        spread = half * half;
        RequireFinite(spread, "Gaussian window width");
    }
    const bool weighted = spread > 0.0;
    out.spread = spread;
    // The fewest rows of a window's columns, and the flags any of its columns raises.
    const std::size_t width = static_cast<std::size_t>(n);
    SlidingWindows(sums.rows.data(), profile_y.size(), width, out.rows.data(),
                   [](std::int32_t a, std::int32_t b) { return std::min(a, b); });
    thread_local std::vector<std::uint32_t> column_flags;
    column_flags.resize(profile_y.size());
    for (std::size_t j = 0; j < column_flags.size(); ++j)
        column_flags[j] = (sums.saturated[j] ? kPointSaturated : 0u) |
                          (profile_y[j].hidden ? kPointUnmeasured : 0u);
    SlidingWindows(column_flags.data(), column_flags.size(), width, out.flags.data(),
                   [](std::uint32_t a, std::uint32_t b) { return a | b; });
    GaussianWeights gaussian(weighted ? spread : 1.0);
    std::vector<double> weights;
    // A window's sums run over its points in order, one chain of additions each. kLanes windows
    // are summed side by side, so that their chains overlap instead of waiting on each other;
    // every sum is the one the window would have summed alone.
    constexpr std::size_t kLanes = 4;
    for (std::size_t first = 0; first < windows; first += kLanes) {
        double sums_x[kLanes], sums_y[kLanes], variances[kLanes];
        const std::size_t lanes = std::min(kLanes, windows - first);
        const double* window_x = profile_x.data() + first;
        const Measured* window_y = profile_y.data() + first;
        if (lanes == kLanes)
            SumWindows<kLanes>(window_x, window_y, n, weighted, propagate, gaussian, weights,
                               sums_x, sums_y, variances);
        else
            for (std::size_t l = 0; l < lanes; ++l)
                SumWindows<1>(window_x + l, window_y + l, n, weighted, propagate, gaussian, weights,
                              sums_x + l, sums_y + l, variances + l);
        for (std::size_t l = 0; l < lanes; ++l) {
            const std::size_t i = first + l;
            const double sx = sums_x[l];
            const double sy = sums_y[l];
            const double variance = variances[l];
            RequireFinite(sx, "smoothed abscissa");
            RequireFinite(sy, "smoothed value");
            out.x.push_back(sx);
            // Without propagation every variance is 0, and so is its root.
            out.y.push_back({sy, propagate ? std::sqrt(variance) : 0.0});
            if (sy < 0.0) out.flags[i] |= kPointBelowNoise;
            if (sy > out.maximum) {
                out.maximum = sy;
                out.maximum_index = static_cast<std::int64_t>(i);
                out.maximum_sigma = out.y.back().sigma;
            }
        }
    }
    return out;
}

// The curve's fit error, shared by every column, smoothed along each of its directions with the
// windows' own weights into smoothed.shared; the curve's flags of a window's columns.
void SmoothPlateErrors(Smoothed& smoothed, const PlateColumns& plate, const std::vector<double>& x,
                       const ColumnSums& sums, std::int32_t n, bool gauss) {
    for (const std::vector<double>& direction : plate.shared) {
        std::vector<Measured> along(direction.size());
        for (std::size_t j = 0; j < direction.size(); ++j) along[j].value = direction[j];
        const Smoothed part = Smooth(x, along, sums, n, gauss, false);
        std::vector<double>& smoothed_direction = smoothed.shared.emplace_back(smoothed.y.size());
        for (std::size_t i = 0; i < smoothed.y.size(); ++i) smoothed_direction[i] = part.y[i].value;
    }
    if (plate.flags.empty()) return;
    std::vector<std::uint32_t> window_flags(plate.flags.size());  // one a column, room enough
    SlidingWindows(plate.flags.data(), plate.flags.size(), static_cast<std::size_t>(n),
                   window_flags.data(), [](std::uint32_t a, std::uint32_t b) { return a | b; });
    for (std::size_t i = 0; i < smoothed.flags.size(); ++i) smoothed.flags[i] |= window_flags[i];
}

// Without normalisation the shared error is added in full to every point's own.
void AddSharedErrors(Smoothed& smoothed) {
    for (const std::vector<double>& direction : smoothed.shared)
        for (std::size_t i = 0; i < smoothed.y.size(); ++i)
            smoothed.y[i].sigma = std::hypot(smoothed.y[i].sigma, direction[i]);
    smoothed.shared.clear();
}

// Divides by the largest smoothed value M, found at point m. The divisor is as noisy as any
// point and shares columns with the points whose windows overlap its own, so to first order
// Var(y_i / M) = (σ_i² + r_i² σ_M² − 2 r_i Cov(y_i, y_M)) / M² with r_i = y_i / M, and
// Cov(y_i, y_M) = Σ_k w_ik w_mk σ_k² over the columns k both windows weigh. The point that is the
// divisor is exactly 1: its variance is 0. A fitted curve's shared error moves y_i and y_M
// together: along each of its directions the ratio moves by (s_i − r_i s_M) / M, which adds
// Σ_d (s_id − r_i s_Md)² / M² (so that an error of the curve's scale cancels).
// Without propagation only the values are divided.
void Normalise(Smoothed& smoothed, const std::vector<double>& profile_x,
               const std::vector<Measured>& profile_y, std::int32_t n, bool propagate) {
    if (smoothed.y.empty()) return;
    if (!(smoothed.maximum > 0.0))
        throw SectionError(
            "The profile cannot be normalised: it has no value above 0 to normalise to",
            "no value above 0");
    const double big = smoothed.maximum;
    if (!propagate) {
        for (Measured& y : smoothed.y) {
            y.value /= big;
            RequireFinite(y.value, "normalised value");
        }
        smoothed.shared.clear();
        return;
    }
    const auto m = static_cast<std::size_t>(smoothed.maximum_index);
    const double sigma_m = smoothed.maximum_sigma;
    const std::vector<double> wm = WindowWeights(profile_x.data() + m, n, smoothed.spread);
    for (std::size_t i = 0; i < smoothed.y.size(); ++i) {
        Measured& y = smoothed.y[i];
        const double r = y.value / big;
        double covariance = 0.0;
        const std::size_t lag = i > m ? i - m : m - i;
        if (lag < static_cast<std::size_t>(n)) {
            const std::vector<double> wi = WindowWeights(profile_x.data() + i, n, smoothed.spread);
            for (std::size_t k = std::max(i, m); k < std::min(i, m) + static_cast<std::size_t>(n);
                 ++k) {
                const double s = profile_y[k].sigma;
                covariance += wi[k - i] * wm[k - m] * s * s;
            }
        }
        double shared = 0.0;
        for (const std::vector<double>& direction : smoothed.shared) {
            const double moved = direction[i] - r * direction[m];
            shared += moved * moved;
        }
        // The divisor's own point is exactly 1 unless the divisor's error is itself undefined,
        // which leaves every normalised point undefined.
        const double variance =
            i == m
                ? (std::isnan(sigma_m) ? sigma_m : 0.0)
                : (y.sigma * y.sigma + r * r * sigma_m * sigma_m - 2.0 * r * covariance + shared) /
                      (big * big);
        y.value = r;
        // The variance of y_i − r y_M cannot be negative; rounding can make it a hair below 0.
        y.sigma = std::isnan(variance) ? variance : std::sqrt(std::max(variance, 0.0));
        RequireFinite(y.value, "normalised value");
    }
    // The points hold the shared error now; the divisor's recorded uncertainty gets it in full.
    for (const std::vector<double>& direction : smoothed.shared)
        smoothed.maximum_sigma = std::hypot(smoothed.maximum_sigma, direction[m]);
    smoothed.shared.clear();
}

// Everything is computed: the measurement as a value, taking over the abscissae and the
// smoothed points' buffers.
Measurement Assemble(const MeasuringSettings& asked, const ProfileFlags& flags, int width,
                     int height, const ColumnRange& columns, std::int32_t n,
                     const SectionRows& rows, double converted_noise, const Conversion& converted,
                     Abscissae& abscissae, Smoothed& smoothed, bool propagate) {
    Measurement m;
    m.valid = true;
    m.settings = asked;
    m.settings.left_border = columns.left;
    m.settings.right_border = columns.right;
    m.settings.smoothing = n;
    m.flags = flags;
    m.picture_width = width;
    m.picture_height = height;
    m.first_row = rows.first;
    m.last_row = rows.last;
    m.rows_inside = static_cast<std::int32_t>(std::max<std::int64_t>(
        0,
        std::min<std::int64_t>(rows.last, height - 1) - std::max<std::int64_t>(rows.first, 0) + 1));
    m.converted_noise = converted_noise;
    m.brightness_min = converted.minimum;
    m.brightness_max = converted.maximum;
    m.report = IntensityReport(converted);
    m.cog_used = abscissae.cog_used;
    m.cog_samples = abscissae.cog;
    if (abscissae.cog_used && abscissae.x.size() > 0)
        m.cog_shift = -abscissae.x[0];  // x_0 = (0 - g) / dpi * 25.4 * dispersion

    m.profile_y.resize(converted.values.size());
    for (std::size_t j = 0; j < converted.values.size(); ++j)
        m.profile_y[j] = converted.values[j].value;

    const std::size_t points = smoothed.y.size();
    m.smoothed_count = static_cast<std::int32_t>(columns.Count() - n + 1);
    m.smoothed_y.resize(points);
    if (propagate) m.uncertainty.resize(points);
    m.rows = std::move(smoothed.rows);
    m.point_flags = std::move(smoothed.flags);
    const std::int32_t width_rows = static_cast<std::int32_t>(rows.last - rows.first + 1);
    for (std::size_t i = 0; i < points; ++i) {
        m.smoothed_y[i] = smoothed.y[i].value;
        if (propagate) m.uncertainty[i] = smoothed.y[i].sigma;
        if (m.rows[i] < width_rows) m.point_flags[i] |= kPointPartial;
    }
    if (flags.normalize && points > 0) {
        const auto d = static_cast<std::size_t>(smoothed.maximum_index);
        m.divisor = smoothed.maximum;
        m.divisor_index = smoothed.maximum_index;
        m.divisor_abscissa = smoothed.x[d];
        m.divisor_uncertainty = smoothed.maximum_sigma;
        m.divisor_flags = m.point_flags[d];
        if (m.divisor_flags & (kPointSaturated | kPointPartial | kPointUnmeasured))
            for (std::uint32_t& f : m.point_flags) f |= kPointDivisorSuspect;
    }
    if (points > 0 && propagate) {
        m.smoothing_weights = WindowWeights(abscissae.x.data(), n, smoothed.spread);
        double squares = 0.0;
        for (double w : m.smoothing_weights) squares += w * w;
        for (std::size_t lag = 1; lag < m.smoothing_weights.size(); ++lag) {
            double product = 0.0;
            for (std::size_t k = 0; k + lag < m.smoothing_weights.size(); ++k)
                product += m.smoothing_weights[k] * m.smoothing_weights[k + lag];
            m.correlation_lags.push_back(product / squares);
        }
    }
    m.profile_x = std::move(abscissae.x);
    m.smoothed_x = std::move(smoothed.x);
    return m;
}

}  // namespace

Measurement MeasureSection(const MeasuringSettings& settings, RowSource& picture,
                           const ProfileFlags& asked, Uncertainty uncertainty) {
    const bool propagate = uncertainty == Uncertainty::Propagated;
    // A plate's own curve replaces the fixed tables, its background bands the noise level.
    const ProfileFlags flags = FlagsUnderPlateCalibration(settings, asked);
    const int width = picture.Width();
    const int height = picture.Height();
    ValidateMeasuringSettings(settings, flags, width);
    const SectionRows rows =
        SectionRowRange(settings.level, settings.section_width, settings.section_gap,
                        settings.initial_gap, settings.section_index);
    AcceptSection(settings, rows, height);

    double converted_noise = ConvertedNoise(settings, flags);
    const ColumnRange columns = EffectiveColumns(settings, width);
    Scratch& scratch = ThreadScratch();
    const ColumnSums& sums = ReadColumnSums(picture, rows, columns, propagate, scratch);
    const std::vector<Measured>& means = ColumnMeans(sums, settings.section_width, scratch);
    PlateColumns plate;
    const bool on_plate = UsesPlateCalibration(settings);
    const Conversion converted =
        on_plate ? ConvertOnPlate(means, picture, rows, columns, settings, flags, plate)
                 : ConvertColumns(means, settings, flags, converted_noise, propagate);
    if (on_plate) converted_noise = plate.subtracted;
    Abscissae abscissae = ComputeAbscissae(converted.values, settings, flags);
    const std::int32_t n = std::max<std::int32_t>(settings.smoothing, 1);
    Smoothed smoothed = Smooth(abscissae.x, converted.values, sums, n, flags.gauss, propagate);
    if (on_plate) SmoothPlateErrors(smoothed, plate, abscissae.x, sums, n, flags.gauss);
    if (flags.normalize)
        Normalise(smoothed, abscissae.x, converted.values, n, propagate);
    else
        AddSharedErrors(smoothed);
    return Assemble(settings, flags, width, height, columns, n, rows, converted_noise, converted,
                    abscissae, smoothed, propagate);
}

void ReportInvalidSection(const InvalidSectionRange& rejection, Dialogs& dialogs) {
    dialogs.Message(rejection.what(), "Invalid section", MessageIcon::Error);
}

bool ComputeProfile(ProgramState& state, RowSource& picture, const ProfileFlags& flags,
                    Dialogs& dialogs) {
    // The measurement is complete before anything in the state is written, so a refused
    // measurement leaves the arrays, the counts, the report and the settings as they were.
    Measurement m;
    try {
        m = MeasureSection(MeasuringSettingsOf(state), picture, flags);
    } catch (const InvalidSectionRange& e) {
        ReportInvalidSection(e, dialogs);
        return false;
    }
    StoreMeasurement(state, std::move(m));
    return true;
}

bool ComputeProfile(ProgramState& state, const std::string& picture_path, const ProfileFlags& flags,
                    Dialogs& dialogs) {
    const std::unique_ptr<RowSource> picture = OpenRowSource(picture_path);
    return ComputeProfile(state, *picture, flags, dialogs);
}

}  // namespace densoscan
