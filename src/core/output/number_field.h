#pragma once
// The 23-character number field of profile files: sign or blank, d.dddddddddddddd, "E", sign and
// four exponent digits; 15 significant digits from the two-step rounding the format has always
// used (scale into [1, 16) in 80-bit extended precision, round to 18 digits ties to even, then
// keep 15 rounding half up).
#include <cstdint>
#include <string>

namespace densoscan {

inline constexpr int kNumberFieldWidth = 23;

// Writes exactly 23 characters to out (no terminating zero). Throws ComputationError for NaN or
// infinity, which never belong in a profile file.
void FormatNumberField(double value, char* out);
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

}  // namespace densoscan
