#pragma once
// Decimal digits for the number writers of the output files: the digits of a double's exact value
// from one 64-bit factor per binary exponent, and their characters eight at a time.
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace densoscan {

// The eight digits of two numbers below 10^4 held in the 32-bit lanes of x (the first number in
// the low lane), leading zeros included, as the characters of a little-endian 64-bit word (the
// first digit in the lowest byte), computed in the word's lanes without a table: each lane split
// by 100 into 16-bit lanes, each of those by 10 into bytes. Every quotient is a product and a
// shift that is exact for the lane's range, and no lane's product reaches the next lane (checked
// for every pair of numbers through EightDigitsWord).
inline std::uint64_t DigitsOfLanes(std::uint64_t x) {
    static_assert(std::endian::native == std::endian::little,
                  "the digits are placed in the bytes of a little-endian word");
    // Each split q | (x - 100 q) << 16 is written x << 16 - q (100 * 2^16 - 1) (and likewise
    // for 10 and 8 bits): one product on the quotient's path instead of several steps.
    const std::uint64_t hundreds = ((x * 10486) >> 20) & 0x0000007F0000007FULL;
    x = (x << 16) - hundreds * (100 * 65536 - 1);
    const std::uint64_t tens = ((x * 103) >> 10) & 0x000F000F000F000FULL;
    return ((x << 8) + 0x3030303030303030ULL) - tens * (10 * 256 - 1);
}

// The eight digits of v < 10^8, leading zeros included, as the characters of a little-endian
// 64-bit word: v / 10^4 and its rest side by side in 32-bit lanes (the quotient by a product and
// a shift that is exact below 10^8), then DigitsOfLanes.
inline std::uint64_t EightDigitsWord(std::uint32_t v) {
    const std::uint64_t high = (std::uint64_t{v} * 109951163ULL) >> 40;  // v / 10^4
    return DigitsOfLanes(high | ((std::uint64_t{v} - high * 10000) << 32));
}

// The sixteen digits of v below its leading part lead = v / 10^16 (0 for v < 10^16), leading
// zeros included, as two words of characters (the first eight in `first`). The quotients of v by
// 10^4, 10^8 and 10^12 are each formed from v, side by side, rather than one from another: the
// words wait for one product, not a chain of them.
inline void SixteenDigitsBelow(std::uint64_t v, std::uint64_t lead, std::uint64_t& first,
                               std::uint64_t& second) {
    const std::uint64_t q4 = v / 10000;
    const std::uint64_t q8 = v / 100000000;
    const std::uint64_t q12 = v / 1000000000000;
    first = DigitsOfLanes((q12 - lead * 10000) | ((q8 - q12 * 10000) << 32));
    second = DigitsOfLanes((q4 - q8 * 10000) | ((v - q4 * 10000) << 32));
}

// Writes the eight digits of v < 10^8 at out, leading zeros included.
inline void WriteEightDigits(std::uint32_t v, char* out) {
    const std::uint64_t word = EightDigitsWord(v);
    std::memcpy(out, &word, 8);
}

// A 128-bit unsigned integer (a GCC and Clang extension on 64-bit targets).
__extension__ typedef unsigned __int128 UInt128;

constexpr UInt128 ExactPowerOfTen(int k) {
    UInt128 p = 1;
    for (int i = 0; i < k; ++i) p *= 10;
    return p;
}

// Whether 10^e <= 2^b, exactly.
constexpr bool PowerOfTenAtMost(int e, int b) {
    if (e >= 0 && b >= 0) return ExactPowerOfTen(e) <= (UInt128{1} << b);
    if (e >= 0) return false;
    if (b >= 0) return true;
    return (UInt128{1} << -b) <= ExactPowerOfTen(-e);  // 10^e <= 2^b  <=>  2^-b <= 10^-e
}

// The first kDigits significant digits of a positive double x = m 2^(b - 52) (m below 2^53,
// b its binary exponent) for the binary exponents kLowest to kHighest. With e the decimal
// exponent of x, r = x 10^(kDigits - 1 - e), the digits as a whole number and the rest, is
// m F / 2^kFraction with F = 10^(kDigits - 1 - e) 2^(b - 52 + kFraction). Where F is an integer
// below 2^64, the 128-bit product m F holds r exactly: the whole number above bit kFraction, the
// rest below it.
//
// e is floor(b log10 2) or one more, and which one a threshold on m tells. So each b has a row:
// the smaller exponent, the threshold, and F for both exponents (0 where F is no integer below
// 2^64, or the exponent impossible for that b: such values need another way).
struct DecimalRow {
    int decimal = 0;
    std::uint64_t threshold = 0;  // m >= threshold: the exponent is decimal + 1
    std::array<std::uint64_t, 2> factor{};
};

template <int kLowest, int kHighest, int kDigits, int kFraction>
struct DecimalRows {
    // The rows' 128-bit arithmetic holds every power and shift for these exponents.
    static_assert(kLowest >= -60 && kHighest <= 60 && kDigits <= 18);
    std::array<DecimalRow, kHighest - kLowest + 1> row{};

    constexpr DecimalRows() {
        for (int b = kLowest; b <= kHighest; ++b) {
            DecimalRow& r = row[static_cast<std::size_t>(b - kLowest)];
            int e = ((b * 19728) >> 16) - 2;         // below floor(b log10 2) ...
            while (PowerOfTenAtMost(e + 1, b)) ++e;  // ... up to the largest e with 10^e <= 2^b
            r.decimal = e;
            // The smallest m with m 2^(b - 52) >= 10^(e + 1); 2^53 when no m below 2^53 does.
            const int s = 52 - b;
            const int p = e + 1;
            UInt128 threshold = 0;
            if (p >= 0) {
                threshold = s >= 0 ? ExactPowerOfTen(p) << s
                                   : (ExactPowerOfTen(p) + (UInt128{1} << -s) - 1) >> -s;
            } else {
                const UInt128 divisor = ExactPowerOfTen(-p);
                threshold = ((UInt128{1} << s) + divisor - 1) / divisor;
            }
            const UInt128 limit = UInt128{1} << 53;
            r.threshold = static_cast<std::uint64_t>(threshold < limit ? threshold : limit);
            r.factor[0] = Factor(e, b);
            r.factor[1] = threshold < limit ? Factor(e + 1, b) : 0;
        }
    }

    // The row of a positive, finite x's binary exponent; nullptr outside kLowest..kHighest.
    constexpr const DecimalRow* Find(int b) const {
        return b < kLowest || b > kHighest ? nullptr : &row[static_cast<std::size_t>(b - kLowest)];
    }

private:
    static constexpr std::uint64_t Factor(int e, int b) {
        const int k = kDigits - 1 - e;
        if (k < 0 || k > 38) return 0;
        const UInt128 power = ExactPowerOfTen(k);
        const int shift = b - 52 + kFraction;
        if (shift >= 64) return 0;
        UInt128 f = 0;
        if (shift >= 0) {
            if (shift > 0 && power >> (128 - shift) != 0) return 0;
            f = power << shift;
        } else {
            if (shift <= -128 || power % (UInt128{1} << -shift) != 0) return 0;
            f = power >> -shift;
        }
        return f >> 64 != 0 ? 0 : static_cast<std::uint64_t>(f);
    }
};

}  // namespace densoscan
