#pragma once
// Text <-> number conversions shared by every front end. The decimal separator is always ".",
// whatever the user's locale, and rounding to integers is to the nearest value with ties to even.
#include <cstdint>
#include <string>
#include <string_view>

namespace densoscan {

// A real in general format with at most 15 significant digits: -1.57, 4800, 7.9, 0.00001,
// 0.666666666666667. Scientific form is used below 1E-5 (0.000009 is written 9E-6) and from
// 1E15 up, with exponents as the program has always written them: "E" followed by the sign only
// when negative and no leading zeros (1E20, 1.5E-7).
std::string FormatReal(double value);

// A whole number in plain decimal.
std::string FormatInt(long long value);

// Reads a real; leading and trailing blanks are allowed, nothing else. "." is the only decimal
// separator. Throws ConversionError ("'abc' is not a valid floating point value") otherwise,
// also for values that overflow a double.
double ParseReal(std::string_view text);

// Reads a 32-bit signed integer in decimal. Throws ConversionError ("'x' is not a valid integer
// value") for anything else, including out-of-range values.
std::int32_t ParseInt(std::string_view text);

// Nearest integer, ties to even (2.5 -> 2, 3.5 -> 4, -0.5 -> 0).
long long RoundHalfEven(double value);

// Nearest multiple of 0.1: x * 10 rounded with ties to even, then divided by 10.
double RoundTenth(double value);

}  // namespace densoscan
