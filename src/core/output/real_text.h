#pragma once
// Reals with 17 significant digits, the way printf's "%.17g" writes them in the C locale, so that
// every double reads back as itself. Faster than the general conversion for the magnitudes a
// profile holds (1e-3 to 1e17), which matters when a batch writes millions of them.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/output/decimal_digits.h"

namespace densoscan {

// Writes the text to out and returns its length. out must have room for kRealTextRoom
// characters: the text is at most 24, but the writer copies in blocks of fixed length. Defined
// below: the common case is inline, so that a loop writing several reals overlaps one real's
// arithmetic with the next one's.
inline constexpr std::size_t kRealTextRoom = 40;
inline std::size_t FormatReal17(double value, char* out);

namespace real_text_detail {

inline constexpr std::uint64_t kLow = 10000000000000000ULL, kHigh = 10 * kLow;  // 10^16, 10^17

// 17 digits of the magnitudes 1e-3 to 1e16 (binary exponents -10 to 53), the binary point of
// each product 59 bits up: every factor there is an integer below 2^64.
inline constexpr int kFraction = 59;
inline constexpr DecimalRows<-10, 53, 17, kFraction> kRows;

// The general conversion, for every other value (zero, the smallest and largest magnitudes,
// those no factor serves, and values that are not finite).
std::size_t General(double value, char* out);

}  // namespace real_text_detail

inline std::size_t FormatReal17(double value, char* out) {
    using namespace real_text_detail;
    const double magnitude = std::fabs(value);
    if (!(magnitude >= 1e-3 && magnitude < 1e16)) return General(value, out);
    // magnitude = m 2^(b - 52) exactly, m with 53 bits (every magnitude here is a normal
    // number); the 17 digits are r = magnitude 10^(16 - e) rounded to a whole number, ties to
    // even, as the general conversion rounds the exact value.
    std::uint64_t bits = 0;
    std::memcpy(&bits, &magnitude, sizeof bits);
    const int b = static_cast<int>(bits >> 52) - 1023;
    const DecimalRow* row = kRows.Find(b);
    if (row == nullptr) return General(value, out);
    const std::uint64_t m = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
    // The factor is chosen by a mask between the two loaded factors rather than by an index
    // computed from the comparison, so that the product need not wait for a second load.
    const bool up = m >= row->threshold;
    const std::uint64_t take_above = std::uint64_t{0} - static_cast<std::uint64_t>(up);
    const std::uint64_t factor = row->factor[0] ^ ((row->factor[0] ^ row->factor[1]) & take_above);
    if (factor == 0) return General(value, out);
    int e = row->decimal + up;
    const UInt128 r = UInt128{m} * factor;
    std::uint64_t digits = static_cast<std::uint64_t>(r >> kFraction);
    const std::uint64_t below =
        static_cast<std::uint64_t>(r) & ((std::uint64_t{1} << kFraction) - 1);
    // Rounding half to even without a branch (the rest is as random as the values): 1 is carried
    // out of the fraction's bits exactly when below > half, or below == half and digits is odd.
    const std::uint64_t half = std::uint64_t{1} << (kFraction - 1);
    digits += (below + half - 1 + (digits & 1)) >> kFraction;
    if (digits == kHigh) {  // seventeen nines rounded up into a new leading digit
        digits = kLow;
        ++e;
    }
    // 17 digits d0..d16 standing for d0.d1...d16 * 10^e, with -3 <= e <= 16: fixed notation,
    // trailing zeros after the point dropped, as %g does. d1..d16 are two words of characters
    // held in registers; they are stored where they belong, the digits after a point stored
    // once more one place further on (out has room for every store below), and nothing stored
    // is read back.
    const std::uint64_t leading = digits / kLow;
    const char lead = static_cast<char>('0' + leading);
    std::uint64_t first = 0, second = 0;
    SixteenDigitsBelow(digits, leading, first, second);
    // The trailing zeros of d1..d16: the zero bytes at the high end of the words less '0'.
    constexpr std::uint64_t kZeros = 0x3030303030303030ULL;
    const std::uint64_t first_values = first ^ kZeros, second_values = second ^ kZeros;
    const int zeros = second_values != 0  ? __builtin_clzll(second_values) / 8
                      : first_values != 0 ? 8 + __builtin_clzll(first_values) / 8
                                          : 16;
    const int point = std::max(e, 0);
    const int last = std::max(16 - zeros, point);  // the last digit kept
    const int sign = value < 0 ? 1 : 0;
    out[0] = '-';
    char* p = out + sign;
    const auto put_digits = [&](char* at) {
        at[0] = lead;
        std::memcpy(at + 1, &first, 8);
        std::memcpy(at + 9, &second, 8);
    };
    if (e < 0) {
        std::memcpy(p, "0.000", 5);  // "0." and -e - 1 zeros (at most two)
        put_digits(p + 1 - e);
        return static_cast<std::size_t>(sign + 1 - e + last + 1);
    }
    put_digits(p);
    if (last <= e) return static_cast<std::size_t>(sign + e + 1);
    // d(e+1)..d16 after the point: byte e on of d1..d16.
    const UInt128 after = (UInt128{first} | (UInt128{second} << 64)) >> (8 * e);
    p[e + 1] = '.';
    std::memcpy(p + e + 2, &after, 16);  // ends at most at out + 34
    return static_cast<std::size_t>(sign + last + 2);
}

}  // namespace densoscan
