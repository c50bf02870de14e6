/*
 * Converts numbers to text and back with std::to_chars and std::from_chars, and rounds with ties
 * to even. Nothing is kept between calls. The parsers report bad text with ConversionError, while
 * formatting and rounding report values they cannot handle with ComputationError.
 */
#include "core/platform/numbers.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <system_error>

#include "core/platform/errors.h"

namespace densoscan {
namespace {

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

std::string FormatReal(double value) {
    if (!std::isfinite(value))
        throw ComputationError("Cannot show a value that is not a finite number");
    // Also catches -0.0, which compares equal to 0 and would otherwise be written "-0".
    if (value == 0) return "0";
    // Scientific notation with 14 decimals is the value correctly rounded to 15 significant
    // digits, with its exponent; to_chars ignores the locale, unlike printf.
    char buf[64];
    const auto result =
        std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, 14);
    std::string s(buf, result.ptr);
    const auto e_pos = s.find('e');
    const int exponent = std::atoi(s.c_str() + e_pos + 1);
    const bool negative = s[0] == '-';
    std::string digits;
    for (std::size_t i = negative ? 1 : 0; i < e_pos; ++i)
        if (s[i] != '.') digits += s[i];
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

    std::string out = negative ? "-" : "";
    // The exponent is taken after rounding to 15 digits, so 999999999999999.9 has become
    // 1.00000000000000e+15 by now and is written 1E15.
    if (exponent < -5 || exponent >= 15) {
        out += digits[0];
        if (digits.size() > 1) out.append(".").append(digits, 1);
        out.append("E").append(std::to_string(exponent));
    } else if (exponent < 0) {
        // 0.00015 has digits "15" and exponent -4, so three zeros follow "0.".
        out.append("0.").append(static_cast<std::size_t>(-exponent - 1), '0').append(digits);
    } else {
        // 1234.5 has digits "12345" and exponent 3, so four digits go before the point; 4800 has
        // only "48" and is padded with two zeros.
        const auto int_len = static_cast<std::size_t>(exponent + 1);
        if (digits.size() <= int_len) {
            out.append(digits).append(int_len - digits.size(), '0');
        } else {
            out.append(digits, 0, int_len).append(".").append(digits, int_len);
        }
    }
    return out;
}

std::string FormatInt(long long value) {
    return std::to_string(value);
}

double ParseReal(std::string_view text) {
    const std::string_view t = Trim(text);
    std::string_view body = t;
    if (!body.empty() && body.front() == '+') body.remove_prefix(1);
    double value = 0;
    // from_chars would also read "inf" and "nan", so the first character is checked here.
    const bool looks_numeric =
        !body.empty() && (std::isdigit(static_cast<unsigned char>(body.front())) ||
                          body.front() == '-' || body.front() == '.');
    if (looks_numeric && body.size() > 1 && body.front() == '-' &&
        !(std::isdigit(static_cast<unsigned char>(body[1])) || body[1] == '.'))
        body = {};  // "-inf", "-nan"
    auto [ptr, ec] = looks_numeric
                         ? std::from_chars(body.data(), body.data() + body.size(), value)
                         : std::from_chars_result{body.data(), std::errc::invalid_argument};
    // The end pointer catches trailing text: "1.5x" parses as 1.5 but stops at the x.
    if (ec != std::errc() || ptr != body.data() + body.size() || !std::isfinite(value))
        throw ConversionError("'" + std::string(text) + "' is not a valid floating point value");
    return value;
}

std::int32_t ParseInt(std::string_view text) {
    std::string_view body = Trim(text);
    if (!body.empty() && body.front() == '+') body.remove_prefix(1);
    std::int32_t value = 0;
    auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
    if (body.empty() || ec != std::errc() || ptr != body.data() + body.size())
        throw ConversionError("'" + std::string(text) + "' is not a valid integer value");
    return value;
}

long long RoundHalfEven(double value) {
    // The limit lies below 2^63, about 9.22e18, so the cast to long long cannot overflow. NaN and
    // infinities are refused too.
    if (!std::isfinite(value) || std::fabs(value) > 9.0e18)
        throw ComputationError("A value is too large to round to a whole number");
    return static_cast<long long>(std::nearbyint(value));  // default rounding mode: ties to even
}

double RoundTenth(double value) {
    // 0.25 becomes 2.5, then 2, then 0.2.
    return static_cast<double>(RoundHalfEven(value * 10.0)) / 10.0;
}

}  // namespace densoscan
