#include "core/platform/deep_rows.h"

#include <cstddef>
#include <cstring>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "core/platform/processor.h"

namespace densoscan {
namespace {

#if defined(__x86_64__) && defined(__GNUC__)
// The 16-bit part of ReadRowGrey four pixels at a time, for the pixels it returns the count of
// (a multiple of 4; the rest are left to the loop one by one): each channel converted exactly,
// divided by 257 and weighted as GreyValue16 does, in its order; only AVX2 is asked of the
// compiler, so no product is fused into an addition. Four grey pixels (equal channels) need
// one division, as the loop's grey pixels do; the quotients are the same.
__attribute__((target("avx2"))) std::size_t GreyRow16Avx2(const std::uint16_t* px,
                                                          std::size_t width, double* grey,
                                                          std::uint8_t* saturated) {
    // Channel c of the four pixels as 32-bit lanes: from the first eight values (pixels 0-1
    // and two channels of pixel 2) and from the last four (the rest of pixel 2 and pixel 3).
    constexpr char z = -128;
    const __m128i blue_first = _mm_setr_epi8(0, 1, z, z, 6, 7, z, z, 12, 13, z, z, z, z, z, z);
    const __m128i blue_last = _mm_setr_epi8(z, z, z, z, z, z, z, z, z, z, z, z, 2, 3, z, z);
    const __m128i green_first = _mm_setr_epi8(2, 3, z, z, 8, 9, z, z, 14, 15, z, z, z, z, z, z);
    const __m128i green_last = _mm_setr_epi8(z, z, z, z, z, z, z, z, z, z, z, z, 4, 5, z, z);
    const __m128i red_first = _mm_setr_epi8(4, 5, z, z, 10, 11, z, z, z, z, z, z, z, z, z, z);
    const __m128i red_last = _mm_setr_epi8(z, z, z, z, z, z, z, z, 0, 1, z, z, 6, 7, z, z);
    const __m128i zero = _mm_setzero_si128();
    const __m128i full = _mm_set1_epi32(65535);
    const __m256d step = _mm256_set1_pd(257.0);
    const __m256d red_weight = _mm256_set1_pd(0.3);
    const __m256d green_weight = _mm256_set1_pd(0.59);
    const __m256d blue_weight = _mm256_set1_pd(0.11);
    std::size_t x = 0;
    for (; x + 4 <= width; x += 4, px += 12) {
        const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px));
        const __m128i last = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(px + 8));
        const __m128i blue =
            _mm_or_si128(_mm_shuffle_epi8(first, blue_first), _mm_shuffle_epi8(last, blue_last));
        const __m128i green =
            _mm_or_si128(_mm_shuffle_epi8(first, green_first), _mm_shuffle_epi8(last, green_last));
        const __m128i red =
            _mm_or_si128(_mm_shuffle_epi8(first, red_first), _mm_shuffle_epi8(last, red_last));
        const __m256d r = _mm256_div_pd(_mm256_cvtepi32_pd(red), step);
        const bool all_grey =
            _mm_movemask_epi8(
                _mm_and_si128(_mm_cmpeq_epi32(blue, green), _mm_cmpeq_epi32(green, red))) == 0xFFFF;
        const __m256d g = all_grey ? r : _mm256_div_pd(_mm256_cvtepi32_pd(green), step);
        const __m256d b = all_grey ? r : _mm256_div_pd(_mm256_cvtepi32_pd(blue), step);
        _mm256_storeu_pd(grey + x, _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(r, red_weight),
                                                               _mm256_mul_pd(g, green_weight)),
                                                 _mm256_mul_pd(b, blue_weight)));
        const __m128i ends = _mm_or_si128(
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi32(blue, zero), _mm_cmpeq_epi32(blue, full)),
                         _mm_or_si128(_mm_cmpeq_epi32(green, zero), _mm_cmpeq_epi32(green, full))),
            _mm_or_si128(_mm_cmpeq_epi32(red, zero), _mm_cmpeq_epi32(red, full)));
        // 0 or -1 per lane to 0 or 1 per byte.
        const __m128i flags =
            _mm_and_si128(_mm_packs_epi16(_mm_packs_epi32(ends, ends), zero), _mm_set1_epi8(1));
        const auto four = static_cast<std::uint32_t>(_mm_cvtsi128_si32(flags));
        std::memcpy(saturated + x, &four, 4);
    }
    return x;
}

// The levels of a grey row four at a time, for the pixels it returns the count of (a multiple of
// 4): what GreyRow16Avx2 gives for pixels whose three channels are the level.
__attribute__((target("avx2"))) std::size_t GreyLevels16Avx2(const std::uint16_t* levels,
                                                             std::size_t width, double* grey,
                                                             std::uint8_t* saturated) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i full = _mm_set1_epi32(65535);
    const __m256d step = _mm256_set1_pd(257.0);
    const __m256d red_weight = _mm256_set1_pd(0.3);
    const __m256d green_weight = _mm256_set1_pd(0.59);
    const __m256d blue_weight = _mm256_set1_pd(0.11);
    std::size_t x = 0;
    for (; x + 4 <= width; x += 4) {
        const __m128i v =
            _mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(levels + x)));
        const __m256d r = _mm256_div_pd(_mm256_cvtepi32_pd(v), step);
        _mm256_storeu_pd(grey + x, _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(r, red_weight),
                                                               _mm256_mul_pd(r, green_weight)),
                                                 _mm256_mul_pd(r, blue_weight)));
        const __m128i ends = _mm_or_si128(_mm_cmpeq_epi32(v, zero), _mm_cmpeq_epi32(v, full));
        const __m128i flags =
            _mm_and_si128(_mm_packs_epi16(_mm_packs_epi32(ends, ends), zero), _mm_set1_epi8(1));
        const auto four = static_cast<std::uint32_t>(_mm_cvtsi128_si32(flags));
        std::memcpy(saturated + x, &four, 4);
    }
    return x;
}
#endif

// A grey pixel of level v: GreyValue16(v, v, v) with its three equal quotients divided out once.
inline double GreyOfLevel(std::uint16_t v) {
    const double q = v / 257.0;
    return 0.3 * q + 0.59 * q + 0.11 * q;
}

}  // namespace

void RowSource::ReadRow16(int y, std::uint16_t* bgr) {
    const std::size_t count = static_cast<std::size_t>(Width()) * 3;
    thread_local std::vector<std::uint8_t> row;
    row.resize(count);
    ReadRow(y, row.data());
    for (std::size_t i = 0; i < count; ++i) bgr[i] = static_cast<std::uint16_t>(row[i] * 257);
}

void ReadRowGrey(RowSource& picture, int y, double* grey, std::uint8_t* saturated) {
    const std::size_t width = static_cast<std::size_t>(picture.Width());
    if (picture.BitsPerChannel() <= 8) {
        thread_local std::vector<std::uint8_t> row;
        row.resize(width * 3);
        picture.ReadRow(y, row.data());
        const std::uint8_t* px = row.data();
        for (std::size_t x = 0; x < width; ++x, px += 3) {
            grey[x] = GreyValue(px[2], px[1], px[0]);
            saturated[x] = Saturated8(px) ? 1 : 0;
        }
        return;
    }
    thread_local std::vector<std::uint16_t> row16;
    row16.resize(width * 3);
    if (picture.ReadGreyRow16(y, row16.data())) {
        // One level a pixel: no channels to gather or compare.
        std::size_t done = 0;
#if defined(__x86_64__) && defined(__GNUC__)
        if (ProcessorHasAvx2()) done = GreyLevels16Avx2(row16.data(), width, grey, saturated);
#endif
        for (std::size_t x = done; x < width; ++x) {
            const std::uint16_t v = row16[x];
            grey[x] = GreyOfLevel(v);
            saturated[x] = static_cast<std::uint16_t>(v + 1) <= 1 ? 1 : 0;
        }
        return;
    }
    picture.ReadRow16(y, row16.data());
    std::size_t done = 0;
#if defined(__x86_64__) && defined(__GNUC__)
    if (ProcessorHasAvx2()) done = GreyRow16Avx2(row16.data(), width, grey, saturated);
#endif
    const std::uint16_t* px = row16.data() + 3 * done;
    for (std::size_t x = done; x < width; ++x, px += 3) {
        if (px[0] == px[1] && px[1] == px[2]) {
            grey[x] = GreyOfLevel(px[0]);
        } else {
            grey[x] = GreyValue16(px[2], px[1], px[0]);
        }
        saturated[x] = Saturated16(px) ? 1 : 0;
    }
}

}  // namespace densoscan
