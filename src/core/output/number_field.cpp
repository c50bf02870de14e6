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

const PowersOfTen& Powers() {
    static const PowersOfTen powers;
    return powers;
}

// The base-2 exponent b of a positive, finite extended value (2^b <= s < 2^(b+1)). Every double,
// denormals included, is a normalised extended value, so the biased exponent field gives b
// directly.
inline int BinaryExponent(long double s) {
    unsigned char bytes[sizeof(long double)];
    std::memcpy(bytes, &s, sizeof bytes);
    const unsigned biased = (static_cast<unsigned>(bytes[9] & 0x7F) << 8) | bytes[8];
    return static_cast<int>(biased) - 16383;
}

// Two decimal digits per entry, "00" to "99".
constexpr std::array<char, 200> MakeDigitPairs() {
    std::array<char, 200> pairs{};
    for (int i = 0; i < 100; ++i) {
        pairs[2 * i] = static_cast<char>('0' + i / 10);
        pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return pairs;
}
constexpr std::array<char, 200> kDigitPairs = MakeDigitPairs();

constexpr std::uint64_t kTenTo15 = 1000000000000000ULL;
constexpr std::uint64_t kTenTo18 = 1000000000000000000ULL;

inline void RequireFinite(double value) {
    if (!std::isfinite(value))
        throw ComputationError(
            "A value that is not a finite number cannot be written to a profile file");
}

ScaledDigits Scale(double value) {
    long double s = std::fabs(static_cast<long double>(value));
    int t = 0;
    const PowersOfTen& powers = Powers();
    for (;;) {
        const int b = BinaryExponent(s);
        // floor(b * 19728 / 65536): the arithmetic shift rounds towards minus infinity, also for
        // negative b. 19728 / 65536 is log10(2) to about 5 digits, so k never overshoots by more
        // than one and the loop ends in [1, 16) after at most two more passes.
        const int k = (b * 19728) >> 16;
        if (k == 0) break;
        t += k;
        if (k > 0)
            s /= powers.value[k];
        else
            s *= powers.value[-k];
    }
    // s < 16, so s * 10^17 < 1.6e18 fits a 64-bit integer. The conversion rounds in the default
    // mode, to the nearest integer with ties to even (what llrintl does, without the call).
    const long double scaled = s * 1.0e17L;
    long long n;
#if defined(__x86_64__) && defined(__GNUC__)
    asm("fistpll %0" : "=m"(n) : "t"(scaled) : "st");
#else
    n = std::llrintl(scaled);
#endif
    return {static_cast<std::uint64_t>(n), t};
}

}  // namespace

ScaledDigits ScaleToDigits(double value) {
    RequireFinite(value);
    if (value == 0) return {};
    return Scale(value);
}

void FormatNumberField(double value, char* out) {
    RequireFinite(value);
    out[0] = value < 0 ? '-' : ' ';
    std::uint64_t kept = 0;  // 15 significant digits
    int e = 0;
    if (value != 0) {
        const ScaledDigits scaled = Scale(value);
        e = scaled.t;
        std::uint64_t rest = scaled.n;
        if (rest >= kTenTo18) {  // 19 digits: s >= 10
            rest /= 10;
            ++e;
        }
        // 18 digits: the first 15 are kept, the 16th decides (half up), the last two are ignored.
        kept = rest / 1000;
        if (rest / 100 % 10 >= 5) ++kept;
        if (kept == kTenTo15) {  // fifteen nines carried into a new leading digit
            kept /= 10;
            ++e;
        }
    }
    // Digits d.dddddddddddddd at positions 2 to 17 (index 1 to 16).
    char digits[16];
    std::uint64_t rest = kept;
    for (int pos = 14; pos >= 2; pos -= 2) {
        const auto pair = static_cast<unsigned>(rest % 100);
        rest /= 100;
        digits[pos - 1] = kDigitPairs[2 * pair];
        digits[pos] = kDigitPairs[2 * pair + 1];
    }
    digits[0] = static_cast<char>('0' + rest);  // the leading digit
    out[1] = digits[0];
    out[2] = '.';
    std::memcpy(out + 3, digits + 1, 14);
    out[17] = 'E';
    out[18] = e < 0 ? '-' : '+';
    const unsigned magnitude = static_cast<unsigned>(e < 0 ? -e : e);  // at most 324
    out[19] = static_cast<char>('0' + magnitude / 1000);
    out[20] = static_cast<char>('0' + magnitude / 100 % 10);
    out[21] = kDigitPairs[2 * (magnitude % 100)];
    out[22] = kDigitPairs[2 * (magnitude % 100) + 1];
}

std::string NumberField(double value) {
    std::string field(kNumberFieldWidth, ' ');
    FormatNumberField(value, field.data());
    return field;
}

}  // namespace densoscan
