#include "core/output/number_field.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "core/platform/errors.h"

namespace densoscan {
namespace {

using number_field_detail::kTenTo15;

// The field's digits come from 80-bit extended arithmetic (64-bit significand); a platform whose
// long double is plain double would round differently in rare cases.
static_assert(std::numeric_limits<long double>::digits == 64,
              "the number field needs the 80-bit extended long double of x86-64");
static_assert(std::numeric_limits<long double>::max_exponent == 16384);

// Scaling never needs more than 10^324 (the smallest denormal) or 10^307 (the largest double).
constexpr int kLargestPower = 340;

// Powers of ten in extended precision. Up to 10^27 they are exact (5^27 fits in 64 bits). Above
// that no exact value exists; each entry is then the correctly rounded extended value of 10^k,
// read from its decimal text, which is as close as the type allows (a product of exact powers
// would round once per factor).
struct PowersOfTen {
    std::array<long double, kLargestPower + 1> value{};
    PowersOfTen() {
        long double p = 1.0L;
        for (int k = 0; k <= 27; ++k) {
            value[k] = p;
            p *= 10.0L;
        }
        char text[16];
        for (int k = 28; k <= kLargestPower; ++k) {
            text[0] = '1';
            text[1] = 'e';
            int pos = 2;
            if (k >= 100) text[pos++] = static_cast<char>('0' + k / 100);
            text[pos++] = static_cast<char>('0' + k / 10 % 10);
            text[pos++] = static_cast<char>('0' + k % 10);
            text[pos] = '\0';
            value[k] = std::strtold(text, nullptr);  // no decimal point, so no locale involved
        }
    }
};

// Built when the program starts, so that formatting a field needs no first-use check.
const PowersOfTen kPowers;

// The base-2 exponent b of a positive, finite extended value (2^b <= s < 2^(b+1)). Every double,
// denormals included, is a normalised extended value, so the biased exponent field gives b
// directly.
inline int BinaryExponent(long double s) {
    unsigned char bytes[sizeof(long double)];
    std::memcpy(bytes, &s, sizeof bytes);
    const unsigned biased = (static_cast<unsigned>(bytes[9] & 0x7F) << 8) | bytes[8];
    return static_cast<int>(biased) - 16383;
}

constexpr std::uint64_t kTenTo18 = 1000000000000000000ULL;

inline void RequireFinite(double value) {
    if (!std::isfinite(value))
        throw ComputationError(
            "A value that is not a finite number cannot be written to a profile file");
}

// floor(b * 19728 / 65536): the arithmetic shift rounds towards minus infinity, also for
// negative b. 19728 / 65536 is log10(2) to about 5 digits, so k never overshoots by more than
// one and the scaling ends in [1, 16) after at most one more step.
inline int DecimalStep(int b) {
    return (b * 19728) >> 16;
}

// The base-2 exponent of a positive, finite double, denormals included: the same number the
// extended value's exponent field holds, read without storing the extended value.
inline int BinaryExponentOf(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const int biased = static_cast<int>((bits >> 52) & 0x7FF);
    if (biased != 0) return biased - 1023;
    const std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
    return (63 - __builtin_clzll(mantissa)) - 1074;
}

// s is scaled into [1, 16) by the steps s / 10^k (s * 10^-k for k < 0), k = DecimalStep of the
// binary exponent of s, each rounded in extended precision, until k is 0. Then s * 10^17
// (rounded in extended precision) is rounded to a whole number, ties to even.
//
// The binary exponent of the double gives the first step without looking at the extended value.
// After it s lies in [0.98, 20.2), where the only further steps are k = 1 for [16, 128) and
// k = -1 for [1/8, 1); those, and anything the bounds would not foresee, take the general loop,
// off the common path.
[[gnu::noinline]] long double ScaleFurther(long double s, int& t) {
    for (;;) {
        const int k = DecimalStep(BinaryExponent(s));
        if (k == 0) return s;
        t += k;
        if (k > 0)
            s /= kPowers.value[static_cast<std::size_t>(k)];
        else
            s *= kPowers.value[static_cast<std::size_t>(-k)];
    }
}

inline long long RoundToWhole(long double scaled) {
    long long n;
#if defined(__x86_64__) && defined(__GNUC__)
    // The conversion rounds in the default mode, to the nearest integer with ties to even (what
    // llrintl does, without the call).
    asm("fistpll %0" : "=m"(n) : "t"(scaled) : "st");
#else
    n = std::llrintl(scaled);
#endif
    return n;
}

inline ScaledDigits Scale(double value) {
    const double magnitude = std::fabs(value);
    long double s = magnitude;
    int t = DecimalStep(BinaryExponentOf(magnitude));
    if (t > 0)
        s /= kPowers.value[static_cast<std::size_t>(t)];
    else if (t < 0)
        s *= kPowers.value[static_cast<std::size_t>(-t)];
    if (!(s >= 1.0L && s < 16.0L)) [[unlikely]]
        s = ScaleFurther(s, t);
    // s < 16, so s * 10^17 < 1.6e18 fits a 64-bit integer.
    return {static_cast<std::uint64_t>(RoundToWhole(s * 1.0e17L)), t};
}

}  // namespace

ScaledDigits ScaleToDigits(double value) {
    RequireFinite(value);
    if (value == 0) return {};
    return Scale(value);
}

namespace number_field_detail {

void FormatNumberFieldSlow(double value, char* out) {
    RequireFinite(value);
    std::uint64_t kept = 0;  // 15 significant digits
    int e = 0;
    if (value != 0) {
        const ScaledDigits scaled = Scale(value);
        e = scaled.t;
        // 18 digits (19 when s >= 10): the first 15 are kept, the 16th decides (half up), the
        // rest are ignored; (n + 500) / 1000 is exactly that.
        if (scaled.n >= kTenTo18) {
            kept = (scaled.n + 5000) / 10000;
            ++e;
        } else {
            kept = (scaled.n + 500) / 1000;
        }
        if (kept == kTenTo15) {  // fifteen nines carried into a new leading digit
            kept /= 10;
            ++e;
        }
    }
    WriteField(value < 0 ? '-' : ' ', kept, e, out);
}

}  // namespace number_field_detail

std::string NumberField(double value) {
    std::string field(kNumberFieldWidth, ' ');
    FormatNumberField(value, field.data());
    return field;
}

}  // namespace densoscan
