#pragma once
// The 23-character number field of profile files: sign or blank, d.dddddddddddddd, "E", sign and
// four exponent digits; 15 significant digits from the two-step rounding the format has always
// used (scale into [1, 16) in 80-bit extended precision, round to 18 digits ties to even, then
// keep 15 rounding half up).
#include <string>

namespace densoscan {

inline constexpr int kNumberFieldWidth = 23;

// Writes exactly 23 characters to out (no terminating zero). Throws ComputationError for NaN or
// infinity, which never belong in a profile file.
void FormatNumberField(double value, char* out);
std::string NumberField(double value);

}  // namespace densoscan
