#include "core/output/real_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/output/decimal_digits.h"

namespace densoscan {
namespace {

__extension__ typedef unsigned __int128 U128;

// 10^0 to 10^19, every power of ten a 64-bit word holds.
struct PowersOfTen {
    std::uint64_t value[20];
    constexpr PowersOfTen() : value() {
        value[0] = 1;
        for (int k = 1; k < 20; ++k) value[k] = value[k - 1] * 10;
    }
};
constexpr PowersOfTen kPow10;

constexpr std::uint64_t kLow = kPow10.value[16], kHigh = kPow10.value[17];

// round(m * 2^q * 10^k), ties to even, exactly; k in 0..19, q <= 0 or small.
std::uint64_t ScaledRounded(std::uint64_t m, int q, int k) {
    const U128 product = U128{m} * kPow10.value[k];
    if (q >= 0) return static_cast<std::uint64_t>(product << q);
    const int shift = -q;
    if (shift >= 127) return 0;
    const U128 kept = product >> shift;
    const U128 rest = product - (kept << shift);
    const U128 half = U128{1} << (shift - 1);
    const bool up = rest > half || (rest == half && (kept & 1) != 0);
    return static_cast<std::uint64_t>(kept + (up ? 1 : 0));
}

std::size_t General(double value, char* out) {
    const auto end = std::to_chars(out, out + 32, value, std::chars_format::general, 17);
    return static_cast<std::size_t>(end.ptr - out);
}

}  // namespace

std::size_t FormatReal17(double value, char* out) {
    const double magnitude = std::fabs(value);
    if (!(magnitude >= 1e-3 && magnitude < 1e16)) return General(value, out);
    // magnitude = m * 2^q exactly, m with 53 bits (every magnitude here is a normal number).
    std::uint64_t bits = 0;
    std::memcpy(&bits, &magnitude, sizeof bits);
    const int biased = static_cast<int>(bits >> 52);
    const std::uint64_t m = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
    const int q = biased - 1075;
    // The decimal exponent from the binary one: floor(p * log10(2)) for 2^p <= magnitude, which
    // is the decimal exponent or one below it; the loop corrects it.
    int e = std::max(((biased - 1023) * 78913) >> 18, -3);  // magnitude >= 1e-3
    std::uint64_t digits = 0;
    for (int attempt = 0;; ++attempt) {
        const int k = 16 - e;
        if (k < 0 || k > 19 || attempt > 2) return General(value, out);
        digits = ScaledRounded(m, q, k);
        if (digits >= kHigh)
            ++e;
        else if (digits < kLow)
            --e;
        else
            break;
    }
    // 17 digits d0..d16 standing for d0.d1...d16 * 10^e, with -3 <= e <= 15: fixed notation,
    // trailing zeros after the point dropped, as %g does. The digits are written once, then
    // placed with copies of fixed length into a line that goes out whole; out has room for it.
    char text[40];  // 17 digits; the copies below may read past them
    text[0] = static_cast<char>('0' + digits / kLow);
    const std::uint64_t rest = digits % kLow;
    WriteEightDigits(static_cast<std::uint32_t>(rest / 100000000), text + 1);
    WriteEightDigits(static_cast<std::uint32_t>(rest % 100000000), text + 9);
    int last = 16;  // the last digit kept: trailing zeros after the point go
    const int point = std::max(e, 0);
    while (last > point && text[last] == '0') --last;
    char line[64];
    const int sign = value < 0 ? 1 : 0;
    line[0] = '-';
    std::size_t length = 0;
    if (e >= 0) {
        std::memcpy(line + sign, text, 17);
        if (last > e) {
            line[sign + e + 1] = '.';
            std::memcpy(line + sign + e + 2, text + e + 1, 16);
            length = static_cast<std::size_t>(sign + last + 2);
        } else {
            length = static_cast<std::size_t>(sign + e + 1);
        }
    } else {
        std::memcpy(line + sign, "0.000", 5);  // "0." and -e - 1 zeros (at most two)
        std::memcpy(line + sign + 1 - e, text, 17);
        length = static_cast<std::size_t>(sign + 1 - e + last + 1);
    }
    std::memcpy(out, line, 32);
    return length;
}

}  // namespace densoscan
