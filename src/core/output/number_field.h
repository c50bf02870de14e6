#pragma once
// The 23-character number field of profile files: sign or blank, d.dddddddddddddd, "E", sign and
// four exponent digits; 15 significant digits from the two-step rounding the format has always
// used (scale into [1, 16) in 80-bit extended precision, round to 18 digits ties to even, then
// keep 15 rounding half up).
#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/output/decimal_digits.h"

namespace densoscan {

inline constexpr int kNumberFieldWidth = 23;

// Writes exactly 23 characters to out (no terminating zero). Throws ComputationError for NaN or
// infinity, which never belong in a profile file. Defined below: the common case is inline, so
// that a loop writing fields overlaps one field's arithmetic with the next one's.
inline void FormatNumberField(double value, char* out);
std::string NumberField(double value);

// The first rounding of the field for a value other than zero: |value| scaled into [1, 16) as
// s * 10^t, and n = s * 10^17 rounded to a whole number, ties to even (18 digits, or 19 when
// s >= 10). The field keeps the first 15 digits of n, rounding half up on the 16th. Exposed so
// that the two roundings can be checked separately. Throws ComputationError for NaN or infinity.
struct ScaledDigits {
    std::uint64_t n = 0;
    int t = 0;
};
ScaledDigits ScaleToDigits(double value);

namespace number_field_detail {

// The 15 kept digits and the exponent straight from the exact value (see DecimalRows), for the
// binary exponents -30 to 49 (about 10^-9 to 10^15) that profile files mostly hold: r, the 15
// digits as a whole number and the rest, has the whole number in the product's high word and
// the rest in its low word.
inline constexpr DecimalRows<-30, 49, 15, 64> kExactRows;

// A two-hundredth of a unit of the 15th digit, in units of 2^-64.
inline constexpr std::uint64_t kNearHalf = ~std::uint64_t{0} / 200;

inline constexpr std::uint64_t kTenTo15 = 1000000000000000ULL;

// "0000" to "0324", the four exponent digits of every magnitude a double can have.
constexpr std::array<std::array<char, 4>, 325> MakeExponentDigits() {
    std::array<std::array<char, 4>, 325> digits{};
    for (int i = 0; i < 325; ++i)
        digits[static_cast<std::size_t>(i)] = {'0', static_cast<char>('0' + i / 100),
                                               static_cast<char>('0' + i / 10 % 10),
                                               static_cast<char>('0' + i % 10)};
    return digits;
}
inline constexpr auto kExponentDigits = MakeExponentDigits();

// The field of kept (15 digits, or 0) times 10^(e - 14), with the sign character given.
inline void WriteField(char sign, std::uint64_t kept, int e, char* out) {
    out[0] = sign;
    // Digits d.dddddddddddddd at positions 2 to 17 (index 1 to 16): the high word has seven
    // digits (the leading one and six more), made as eight with a leading zero whose byte then
    // takes the leading digit, and the leading digit's byte the point; the low word has eight.
    std::uint64_t high = 0, low = 0;
    SixteenDigitsBelow(kept, 0, high, low);
    high = (high & ~std::uint64_t{0xFFFF}) | ((high >> 8) & 0xFF) | (std::uint64_t{'.'} << 8);
    std::memcpy(out + 1, &high, 8);
    std::memcpy(out + 9, &low, 8);
    out[17] = 'E';
    out[18] = e < 0 ? '-' : '+';
    const unsigned magnitude = static_cast<unsigned>(e < 0 ? -e : e);  // at most 324
    std::memcpy(out + 19, kExponentDigits[magnitude].data(), 4);
}

// The extended path of the field: zero, values outside the rows, values whose rest lies near a
// half, and values that are not finite (it throws).
void FormatNumberFieldSlow(double value, char* out);

// The extended path scales with at most four roundings of 2^-64 each and rounds its 18 (or 19)
// digits once more, so its intermediate lies within 0.85 units of its last digit of the exact
// value: a thousandth of a unit of the 15th digit. Its half-up second rounding therefore gives
// floor(r + 1/2), the exact value rounded once, unless r lies within that distance of a half.
// Values within kNearHalf of a half (a margin of five), and those outside the rows (zero, NaN
// and infinity among them), take the extended path: for them ExactKept returns false.
inline bool ExactKept(std::uint64_t bits, std::uint64_t& kept, int& e) {
    const int b = static_cast<int>((bits >> 52) & 0x7FF) - 1023;
    const DecimalRow* row = kExactRows.Find(b);
    if (row == nullptr) return false;
    const std::uint64_t m = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
    // The factor is chosen by a mask between the two loaded factors, not by an index computed
    // from the comparison (a later load) nor by a branch (which one applies is as random as the
    // values): the product starts sooner. A factor of 0 gives a product of 0, refused below.
    const bool up = m >= row->threshold;
    const std::uint64_t take_above = std::uint64_t{0} - static_cast<std::uint64_t>(up);
    const std::uint64_t factor = row->factor[0] ^ ((row->factor[0] ^ row->factor[1]) & take_above);
    const UInt128 r = UInt128{m} * factor;
    const auto whole = static_cast<std::uint64_t>(r >> 64);
    const auto rest = static_cast<std::uint64_t>(r);
    if (rest - (std::uint64_t{1} << 63) + kNearHalf <= 2 * kNearHalf || whole == 0) return false;
    kept = whole + (rest >> 63);
    e = row->decimal + up;
    if (kept == kTenTo15) {  // fifteen nines carried into a new leading digit
        kept /= 10;
        ++e;
    }
    return true;
}

inline char SignOf(std::uint64_t bits) {
    return static_cast<std::int64_t>(bits) < 0 ? '-' : ' ';
}

}  // namespace number_field_detail

inline void FormatNumberField(double value, char* out) {
    using namespace number_field_detail;
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    std::uint64_t kept = 0;
    int e = 0;
    if (ExactKept(bits, kept, e)) {
        WriteField(SignOf(bits), kept, e, out);
        return;
    }
    FormatNumberFieldSlow(value, out);
}

// The fields of two values, as FormatNumberField writes each: the steps of both are taken side
// by side, so that the processor works on the second while the first waits for its products.
inline void FormatNumberFields(double a, double b, char* out_a, char* out_b) {
    using namespace number_field_detail;
    std::uint64_t bits_a, bits_b;
    std::memcpy(&bits_a, &a, sizeof bits_a);
    std::memcpy(&bits_b, &b, sizeof bits_b);
    std::uint64_t kept_a = 0, kept_b = 0;
    int e_a = 0, e_b = 0;
    const bool fast_a = ExactKept(bits_a, kept_a, e_a);
    const bool fast_b = ExactKept(bits_b, kept_b, e_b);
    if (!(fast_a && fast_b)) [[unlikely]] {
        FormatNumberField(a, out_a);
        FormatNumberField(b, out_b);
        return;
    }
    WriteField(SignOf(bits_a), kept_a, e_a, out_a);
    WriteField(SignOf(bits_b), kept_b, e_b, out_b);
}

}  // namespace densoscan
