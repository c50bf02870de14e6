#include "core/output/real_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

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

constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes v < 10^count as exactly `count` digits (leading zeros included), count <= 8.
void WriteSmall(char* out, std::uint32_t v, int count) {
    char* p = out + count;
    while (p - out >= 2) {
        const std::uint32_t pair = v % 100;
        v /= 100;
        *--p = kPairs[2 * pair + 1];
        *--p = kPairs[2 * pair];
    }
    if (p > out) *--p = static_cast<char>('0' + v);
}

// Writes v < 10^count as exactly `count` digits (leading zeros included), count <= 17, and
// returns the end. Up to three blocks of eight digits, converted independently of each other.
char* WriteDigits(char* out, std::uint64_t v, int count) {
    constexpr std::uint64_t kBlock = 100000000;
    if (count > 16) {
        WriteSmall(out, static_cast<std::uint32_t>(v / (kBlock * kBlock)), count - 16);
        v %= kBlock * kBlock;
        out += count - 16;
        count = 16;
    }
    if (count > 8) {
        WriteSmall(out, static_cast<std::uint32_t>(v / kBlock), count - 8);
        WriteSmall(out + count - 8, static_cast<std::uint32_t>(v % kBlock), 8);
    } else {
        WriteSmall(out, static_cast<std::uint32_t>(v), count);
    }
    return out + count;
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
    // trailing zeros after the point dropped, as %g does. The digits are written straight into
    // the output, two at a time.
    char* p = out;
    if (value < 0) *p++ = '-';
    if (e >= 0) {
        const std::uint64_t scale = kPow10.value[16 - e];
        std::uint64_t fraction = digits % scale;
        p = WriteDigits(p, digits / scale, e + 1);
        if (fraction != 0) {
            int places = 16 - e;
            while (fraction % 10 == 0) fraction /= 10, --places;
            *p++ = '.';
            p = WriteDigits(p, fraction, places);
        }
    } else {
        *p++ = '0';
        *p++ = '.';
        for (int i = 0; i < -e - 1; ++i) *p++ = '0';
        int places = 17;
        while (digits % 10 == 0) digits /= 10, --places;
        p = WriteDigits(p, digits, places);
    }
    return static_cast<std::size_t>(p - out);
}

}  // namespace densoscan
