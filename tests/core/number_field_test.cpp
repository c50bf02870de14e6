#include "core/output/number_field.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "core/output/decimal_digits.h"
#include "core/platform/errors.h"

namespace densoscan {
namespace {

struct FieldCase {
    double value;
    const char* field;
};

void PrintTo(const FieldCase& c, std::ostream* os) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", c.value);
    *os << buf << " -> [" << c.field << "]";
}

class NumberFieldExamples : public testing::TestWithParam<FieldCase> {};

TEST_P(NumberFieldExamples, WritesTheExactField) {
    const FieldCase& c = GetParam();
    EXPECT_EQ(NumberField(c.value), c.field);
    char out[kNumberFieldWidth + 1];
    out[kNumberFieldWidth] = '#';
    FormatNumberField(c.value, out);
    EXPECT_EQ(std::string(out, kNumberFieldWidth), c.field);
    EXPECT_EQ(out[kNumberFieldWidth], '#') << "wrote past the 23 characters";
}

INSTANTIATE_TEST_SUITE_P(
    Values, NumberFieldExamples,
    testing::Values(
        FieldCase{1.5, " 1.50000000000000E+0000"}, FieldCase{-0.00123, "-1.23000000000000E-0003"},
        FieldCase{0.0, " 0.00000000000000E+0000"}, FieldCase{-0.0, " 0.00000000000000E+0000"},
        FieldCase{0.1, " 1.00000000000000E-0001"}, FieldCase{1234.5, " 1.23450000000000E+0003"},
        // The largest double below 10: the rounding carries into a new leading digit.
        FieldCase{9.9999999999999982, " 1.00000000000000E+0001"},
        // Held as 49.85116299251914995...: 18 digits ending in 500, then rounded half up.
        FieldCase{49.85116299251915, " 4.98511629925192E+0001"},
        FieldCase{4.28625, " 4.28625000000000E+0000"},
        FieldCase{-8.5725, "-8.57250000000000E+0000"}, FieldCase{1.0, " 1.00000000000000E+0000"},
        FieldCase{10.0, " 1.00000000000000E+0001"}, FieldCase{-1.0, "-1.00000000000000E+0000"},
        FieldCase{0.3, " 3.00000000000000E-0001"}, FieldCase{2.0 / 3.0, " 6.66666666666667E-0001"},
        FieldCase{17.145, " 1.71450000000000E+0001"}, FieldCase{255.0, " 2.55000000000000E+0002"},
        FieldCase{15.99, " 1.59900000000000E+0001"},
        FieldCase{123456789012345678.0, " 1.23456789012346E+0017"},
        // A 16-digit integer exactly half way: the two roundings go up where a single one would
        // go to the even neighbour.
        FieldCase{1000000000000005.0, " 1.00000000000001E+0015"},
        FieldCase{1e22, " 1.00000000000000E+0022"}, FieldCase{1e23, " 1.00000000000000E+0023"},
        FieldCase{DBL_MAX, " 1.79769313486232E+0308"},
        FieldCase{-DBL_MAX, "-1.79769313486232E+0308"},
        FieldCase{DBL_MIN, " 2.22507385850720E-0308"},
        FieldCase{DBL_TRUE_MIN, " 4.94065645841247E-0324"},
        FieldCase{3 * DBL_TRUE_MIN, " 1.48219693752374E-0323"},
        FieldCase{-DBL_TRUE_MIN, "-4.94065645841247E-0324"},
        FieldCase{1e-300, " 1.00000000000000E-0300"}, FieldCase{1e300, " 1.00000000000000E+0300"},
        FieldCase{1e-5, " 1.00000000000000E-0005"}, FieldCase{-1e100, "-1.00000000000000E+0100"}));

TEST(NumberField, RefusesValuesThatAreNotFinite) {
    char out[kNumberFieldWidth];
    for (double v :
         {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
          -std::numeric_limits<double>::infinity()}) {
        EXPECT_THROW(FormatNumberField(v, out), ComputationError) << v;
        EXPECT_THROW(NumberField(v), ComputationError) << v;
        EXPECT_THROW(ScaleToDigits(v), ComputationError) << v;
    }
}

TEST(NumberField, FirstRoundingKeepsEighteenOrNineteenDigits) {
    const struct {
        double value;
        unsigned long long n;
        int t;
    } cases[] = {
        {49.85116299251915, 498511629925191500ULL, 1},
        {1.5, 150000000000000000ULL, 0},
        {0.1, 1000000000000000056ULL, -2},  // s = 10.000000000000000555 >= 10: 19 digits
        {9.9999999999999982, 999999999999999822ULL, 0},
        {DBL_TRUE_MIN, 494065645841246544ULL, -324},
    };
    for (const auto& c : cases) {
        const ScaledDigits d = ScaleToDigits(c.value);
        EXPECT_EQ(d.n, c.n) << c.value;
        EXPECT_EQ(d.t, c.t) << c.value;
    }
}

// ---------------------------------------------------------------------------------------------
// Against the C library's correct rounding. "%.14Le" rounds the exact value once to 15 digits.
// The field rounds twice (to 18 digits, then half up to 15), so the two may differ only where
// the 18-digit intermediate ends in exactly 500 (19 digits: 5000) and the exact value lies at or
// just below that half.

struct Decomposed {
    bool negative = false;
    unsigned long long digits = 0;  // 15 significant digits
    int exponent = 0;
};

Decomposed FromField(const std::string& f) {
    Decomposed d;
    d.negative = f[0] == '-';
    std::string digits = f.substr(1, 1) + f.substr(3, 14);
    d.digits = std::strtoull(digits.c_str(), nullptr, 10);
    d.exponent = std::atoi(f.c_str() + 18);
    return d;
}

Decomposed FromLibrary(double value, std::string* text) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.14Le", static_cast<long double>(value));
    *text = buf;
    Decomposed d;
    const char* p = buf;
    if (*p == '-') {
        d.negative = true;
        ++p;
    }
    std::string digits;
    for (; *p && *p != 'e'; ++p)
        if (*p != '.') digits += *p;
    d.digits = std::strtoull(digits.c_str(), nullptr, 10);
    d.exponent = std::atoi(p + 1);
    return d;
}

// The exact decimal digits 16 to 19 (truncated) of |value| (printf prints the exact binary value
// when asked for enough digits).
int ExactDigits16To19(double value) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "%.40Le", std::fabs(static_cast<long double>(value)));
    std::string digits;
    for (const char* p = buf; *p && *p != 'e'; ++p)
        if (*p != '.') digits += *p;
    return std::atoi(digits.substr(15, 4).c_str());
}

TEST(NumberField, AgreesWithCorrectRoundingExceptForTheDoubleRoundingCase) {
    std::mt19937_64 random(20240611);
    int checked = 0, double_rounded = 0;
    auto check = [&](double v) {
        if (!std::isfinite(v) || v == 0) return;
        const std::string field = NumberField(v);
        ASSERT_EQ(field.size(), 23u);
        std::string text;
        const Decomposed mine = FromField(field);
        const Decomposed lib = FromLibrary(v, &text);
        ++checked;
        ASSERT_EQ(mine.negative, lib.negative) << field << " vs " << text;
        if (mine.digits == lib.digits && mine.exponent == lib.exponent) return;
        ++double_rounded;
        // The only allowed difference: the field is one unit of the 15th digit above.
        const bool next_up =
            (mine.exponent == lib.exponent && mine.digits == lib.digits + 1) ||
            (mine.exponent == lib.exponent + 1 && lib.digits == 999999999999999ULL &&
             mine.digits == 100000000000000ULL);
        EXPECT_TRUE(next_up) << field << " vs " << text;
        const ScaledDigits scaled = ScaleToDigits(v);
        const unsigned long long tail =
            scaled.n >= 1000000000000000000ULL ? scaled.n % 10000 : scaled.n % 1000 * 10;
        EXPECT_EQ(tail, 5000u) << field << " vs " << text << ", n = " << scaled.n;
        const int exact = ExactDigits16To19(v);
        // ... and the exact value lies within a hundredth of a unit of the 15th digit below the
        // half (or exactly on it, where a single rounding goes to the even neighbour).
        EXPECT_TRUE(exact >= 4990 && exact <= 5000)
            << field << " vs " << text << ", exact " << exact;
    };

    // Every bit pattern alike: all magnitudes from the denormals to the largest double.
    for (int i = 0; i < 200000; ++i) {
        const std::uint64_t bits = random();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        check(v);
    }
    // Short decimals, as measured profiles hold them, and decimals placed right at the half of
    // the 15th digit, where the two roundings can part.
    std::uniform_int_distribution<long long> mantissa(1, 999999999999999LL);
    std::uniform_int_distribution<int> scale(-30, 30);
    char buf[64];
    for (int i = 0; i < 100000; ++i) {
        std::snprintf(buf, sizeof buf, "%lld5e%d", mantissa(random), scale(random));
        check(std::strtod(buf, nullptr));
        std::snprintf(buf, sizeof buf, "%llde%d", mantissa(random) % 100000, scale(random));
        check(std::strtod(buf, nullptr));
    }
    check(49.85116299251915);
    check(1000000000000005.0);
    EXPECT_GT(checked, 390000);
    EXPECT_GE(double_rounded, 2) << "the known double-rounding values were not seen";
}

// ---------------------------------------------------------------------------------------------
// The formatter as it was first written, plain and slow: the reference every faster version must
// match byte for byte. Scaling loops on the extended value's own exponent field, every power of
// ten above 10^27 is read from its decimal text, and the digits come one pair at a time.

namespace reference {

long double PowerOfTen(int k) {
    if (k <= 27) {
        long double p = 1.0L;
        for (int i = 0; i < k; ++i) p *= 10.0L;
        return p;
    }
    const std::string text = "1e" + std::to_string(k);
    return std::strtold(text.c_str(), nullptr);
}

struct PowerTable {
    long double value[341];
    PowerTable() {
        for (int k = 0; k <= 340; ++k) value[k] = PowerOfTen(k);
    }
};

int BinaryExponent(long double s) {
    unsigned char bytes[sizeof(long double)];
    std::memcpy(bytes, &s, sizeof bytes);
    const unsigned biased = (static_cast<unsigned>(bytes[9] & 0x7F) << 8) | bytes[8];
    return static_cast<int>(biased) - 16383;
}

std::string Field(double value) {
    static const PowerTable powers;
    char out[24] = {};
    out[0] = value < 0 ? '-' : ' ';
    unsigned long long kept = 0;
    int e = 0;
    if (value != 0) {
        long double s = std::fabs(static_cast<long double>(value));
        int t = 0;
        for (;;) {
            const int k = (BinaryExponent(s) * 19728) >> 16;
            if (k == 0) break;
            t += k;
            if (k > 0)
                s /= powers.value[k];
            else
                s *= powers.value[-k];
        }
        unsigned long long rest = static_cast<unsigned long long>(std::llrintl(s * 1.0e17L));
        e = t;
        if (rest >= 1000000000000000000ULL) {
            rest /= 10;
            ++e;
        }
        kept = rest / 1000;
        if (rest / 100 % 10 >= 5) ++kept;
        if (kept == 1000000000000000ULL) {
            kept /= 10;
            ++e;
        }
    }
    char digits[16];
    unsigned long long rest = kept;
    for (int pos = 14; pos >= 2; pos -= 2) {
        const auto pair = static_cast<unsigned>(rest % 100);
        rest /= 100;
        digits[pos - 1] = static_cast<char>('0' + pair / 10);
        digits[pos] = static_cast<char>('0' + pair % 10);
    }
    out[1] = static_cast<char>('0' + rest);
    out[2] = '.';
    std::memcpy(out + 3, digits + 1, 14);
    out[17] = 'E';
    out[18] = e < 0 ? '-' : '+';
    const unsigned m = static_cast<unsigned>(e < 0 ? -e : e);
    out[19] = static_cast<char>('0' + m / 1000);
    out[20] = static_cast<char>('0' + m / 100 % 10);
    out[21] = static_cast<char>('0' + m / 10 % 10);
    out[22] = static_cast<char>('0' + m % 10);
    return std::string(out, 23);
}

}  // namespace reference

// Byte for byte the reference over millions of doubles: every bit pattern alike (all exponents,
// denormals), decimals at the half of the 15th digit and their neighbouring doubles (where the
// two roundings part), the powers of ten and their neighbours (where the scaling takes one step
// more or less), and the edge values of the examples.
TEST(NumberField, MatchesTheReferenceFormatterOnMillionsOfValues) {
    std::mt19937_64 random(99);
    std::size_t compared = 0;
    const auto check = [&](double v) {
        if (!std::isfinite(v)) return;
        ++compared;
        char out[kNumberFieldWidth];
        FormatNumberField(v, out);
        const std::string want = reference::Field(v);
        if (std::memcmp(out, want.data(), kNumberFieldWidth) != 0) {
            char text[40];
            std::snprintf(text, sizeof text, "%.17g", v);
            ADD_FAILURE() << text << ": [" << std::string(out, kNumberFieldWidth) << "] vs ["
                          << want << "]";
        }
    };
    const auto with_neighbours = [&](double v) {
        check(v);
        check(-v);
        check(std::nextafter(v, 0.0));
        check(std::nextafter(v, INFINITY));
    };
    for (int i = 0; i < 2000000; ++i) {
        const std::uint64_t bits = random();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        check(v);
    }
    // The same for the decades profiles mostly hold (binary exponents -35 to 55), where the
    // digits come from the exact value and not from the extended scaling.
    std::uniform_int_distribution<int> common_exponent(1023 - 35, 1023 + 55);
    for (int i = 0; i < 2000000; ++i) {
        const std::uint64_t bits = (random() & ~(std::uint64_t{0x7FF} << 52)) |
                                   (static_cast<std::uint64_t>(common_exponent(random)) << 52);
        double v;
        std::memcpy(&v, &bits, sizeof v);
        check(v);
    }
    std::uniform_int_distribution<long long> mantissa(100000000000000LL, 999999999999999LL);
    std::uniform_int_distribution<int> scale(-340, 308);
    std::uniform_int_distribution<int> near_one(-25, 25);
    char buf[64];
    for (int i = 0; i < 300000; ++i) {
        const int e = i % 2 ? scale(random) : near_one(random);
        std::snprintf(buf, sizeof buf, "%lld5e%d", mantissa(random), e);
        with_neighbours(std::strtod(buf, nullptr));
    }
    for (int e = -324; e <= 308; ++e) {
        std::snprintf(buf, sizeof buf, "1e%d", e);
        with_neighbours(std::strtod(buf, nullptr));
        std::snprintf(buf, sizeof buf, "16e%d", e);
        with_neighbours(std::strtod(buf, nullptr));
    }
    for (int b = -1074; b <= 1023; ++b) with_neighbours(std::ldexp(1.0, b));
    for (double v : {0.0, -0.0, 1.5, 0.1, 9.9999999999999982, 49.85116299251915, 1000000000000005.0,
                     4.28625, -8.5725, 123456789012345678.0, DBL_MAX, DBL_MIN, DBL_TRUE_MIN,
                     3 * DBL_TRUE_MIN, 1e22, 1e23})
        with_neighbours(v);
    EXPECT_GT(compared, 5000000u);
}

TEST(NumberField, EightDigitsWritesEveryNumberBelowAHundredMillion) {
    // Every v: eight decimal digits that read back as v.
    char out[8];
    for (std::uint32_t v = 0; v < 100000000; ++v) {
        WriteEightDigits(v, out);
        std::uint32_t back = 0;
        bool digits = true;
        for (char c : out) {
            digits = digits && c >= '0' && c <= '9';
            back = back * 10 + static_cast<std::uint32_t>(c - '0');
        }
        if (!digits || back != v) FAIL() << v << ": " << std::string(out, 8);
    }
}

TEST(NumberField, EveryFieldHasTheFixedLayout) {
    std::mt19937_64 random(7);
    for (int i = 0; i < 20000; ++i) {
        const std::uint64_t bits = random();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        if (!std::isfinite(v)) continue;
        const std::string f = NumberField(v);
        ASSERT_EQ(f.size(), 23u);
        EXPECT_EQ(f[0], v < 0 ? '-' : ' ') << f;
        EXPECT_TRUE(f[1] >= '1' && f[1] <= '9') << f;
        EXPECT_EQ(f[2], '.') << f;
        for (int p = 3; p < 17; ++p) EXPECT_TRUE(f[p] >= '0' && f[p] <= '9') << f;
        EXPECT_EQ(f[17], 'E') << f;
        EXPECT_TRUE(f[18] == '+' || f[18] == '-') << f;
        EXPECT_EQ(f[19], '0') << f;
        const int e = std::atoi(f.c_str() + 18);
        EXPECT_TRUE(e >= -324 && e <= 308) << f;
        // The field reads back as the value to 15 digits.
        const double back = std::strtod(f.c_str(), nullptr);
        EXPECT_LE(std::fabs(back - v), std::fabs(v) * 1e-14) << f;
    }
}

// A line's two fields written together are the fields written one by one, whichever path each
// value takes (exact digits, the extended path for zero, near-halves and values beyond the rows,
// or a refusal).
TEST(NumberField, TwoFieldsAtOnceAreEachFieldAlone) {
    const double values[] = {0.0,
                             -0.0,
                             4.28625,
                             -8.5725,
                             0.5,
                             1e-300,
                             1e300,
                             123456.789,
                             0.30000000000000004,
                             9.999999999999999e14,
                             5e-324,
                             -0.1};
    for (const double a : values)
        for (const double b : values) {
            char both[2 * kNumberFieldWidth];
            FormatNumberFields(a, b, both, both + kNumberFieldWidth);
            EXPECT_EQ(std::string(both, kNumberFieldWidth), NumberField(a));
            EXPECT_EQ(std::string(both + kNumberFieldWidth, kNumberFieldWidth), NumberField(b));
        }
    char out[2 * kNumberFieldWidth];
    EXPECT_THROW(FormatNumberFields(1.0, std::nan(""), out, out + kNumberFieldWidth),
                 ComputationError);
    EXPECT_THROW(FormatNumberFields(HUGE_VAL, 1.0, out, out + kNumberFieldWidth), ComputationError);
}

}  // namespace
}  // namespace densoscan
