#include "core/output/real_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace densoscan {
namespace {

__extension__ typedef unsigned __int128 U128;

constexpr std::uint64_t Pow10(int k) {
    std::uint64_t p = 1;
    for (int i = 0; i < k; ++i) p *= 10;
    return p;
}

constexpr std::uint64_t kLow = Pow10(16), kHigh = Pow10(17);

// round(m * 2^q * 10^k), ties to even, exactly; k in 0..19, q <= 0 or small.
std::uint64_t ScaledRounded(std::uint64_t m, int q, int k) {
    const U128 product = U128{m} * Pow10(k);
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
    // trailing zeros after the point dropped, as %g does.
    char text[17];
    // Two digits at a time from a table; the first digit alone.
    static constexpr char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    for (int i = 15; i >= 1; i -= 2) {
        const std::uint64_t pair = digits % 100;
        digits /= 100;
        text[i] = kPairs[2 * pair];
        text[i + 1] = kPairs[2 * pair + 1];
    }
    text[0] = static_cast<char>('0' + digits);
    int last = 16;
    while (last > 0 && text[last] == '0' && last > e) --last;
    char* p = out;
    if (value < 0) *p++ = '-';
    if (e >= 0) {
        for (int i = 0; i <= e; ++i) *p++ = text[i];
        if (last > e) {
            *p++ = '.';
            for (int i = e + 1; i <= last; ++i) *p++ = text[i];
        }
    } else {
        *p++ = '0';
        *p++ = '.';
        for (int i = 0; i < -e - 1; ++i) *p++ = '0';
        for (int i = 0; i <= last; ++i) *p++ = text[i];
    }
    return static_cast<std::size_t>(p - out);
}

}  // namespace densoscan
