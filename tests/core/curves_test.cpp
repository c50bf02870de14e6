/*
 * Holds two tabulated curves to known entries, checksums and interpolated values, and then chains
 * them as Char2(7.9 * Char1(x)). Char1 covers 0 to 255 and throws outside, whereas Char2 gives 0
 * outside its table and throws on NaN. The Char2 table is one array of 91 abscissae followed by 91
 * ordinates, and InitChar2Table has to run before it is read. Char2 and Char2Slope are also
 * compared bit for bit with a plain interval search kept here as the reference.
 */
#include "core/photometry/curves.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iomanip>
#include <limits>
#include <random>
#include <vector>

#include "core/photometry/curve_slopes.h"
#include "core/platform/errors.h"

namespace densoscan {
namespace {

// Half a unit in the fifth decimal, the largest error an expected value rounded to five decimals
// can have.
constexpr double kFiveDecimals = 0.5e-5;

TEST(Char1Table, SelectedEntriesAndMonotonicRise) {
    const struct {
        int index;
        double value;
    } cases[] = {
        {0, 0.0},        {1, 0.02287},    {12, 0.335}, {79, 6.6027},     {80, 6.78756},
        {81, 7.00949},   {82, 7.21715},   {87, 8.282}, {88, 8.5},        {100, 11.31115},
        {101, 11.56919}, {128, 20.52704}, {141, 26.3}, {165, 39.5},      {198, 61.48348},
        {199, 62.24459}, {200, 63.0128},  {207, 68.6}, {247, 109.52132}, {254, 118.64122},
        {255, 120.0},
    };
    for (const auto& c : cases) EXPECT_EQ(Char1Table(c.index), c.value) << "index " << c.index;
    for (int i = 1; i < 256; ++i) EXPECT_LT(Char1Table(i - 1), Char1Table(i)) << "index " << i;
}

// Checksums over the whole tables: a plain sum and one weighted by position, which also notices
// two entries swapped.
TEST(Char1Table, Checksums) {
    double sum = 0;
    double weighted = 0;
    for (int i = 0; i < 256; ++i) {
        sum += Char1Table(i);
        // Swapping entries 80 and 81 leaves the plain sum as it was but moves this one by 7.00949
        // - 6.78756 = 0.22193, far above the tolerance.
        weighted += (i + 1) * Char1Table(i);
    }
    EXPECT_NEAR(sum, 8607.22946, 1e-8);
    EXPECT_NEAR(weighted, 1714615.83866, 1e-6);
}

TEST(Char2Table, Checksums) {
    InitChar2Table();
    const double* y = Char2Table() + 91;
    double sum = 0;
    double weighted = 0;
    for (int k = 0; k < 91; ++k) {
        sum += y[k];
        // Weights start at 1, so the first ordinate counts here too.
        weighted += (k + 1) * y[k];
    }
    EXPECT_NEAR(sum, 1955.64933, 1e-9);
    EXPECT_NEAR(weighted, 40733.84661, 1e-8);
}

// The rise is uneven, with 0.22193 between two smaller steps. Smoothing the table would keep it
// monotonic but fail here.
TEST(Char1Table, StepsAroundIndex80AreTheMeasuredOnes) {
    EXPECT_NEAR(Char1Table(80) - Char1Table(79), 0.18486, 1e-12);
    EXPECT_NEAR(Char1Table(81) - Char1Table(80), 0.22193, 1e-12);
    EXPECT_NEAR(Char1Table(82) - Char1Table(81), 0.20766, 1e-12);
}

TEST(Char1Table, IndexOutsideTheTableIsRefused) {
    EXPECT_THROW(Char1Table(-1), ComputationError);
    EXPECT_THROW(Char1Table(256), ComputationError);
}

// A tolerance of 0 asks for the exact double. Between entries the curve is linear: 87.5 gives
// (8.282 + 8.5) / 2 = 8.391, and 100.25 gives 11.31115 + 0.25 * 0.25804 = 11.37566.
TEST(Char1, EdgeValues) {
    const struct {
        double x;
        double expected;
        double tolerance;
    } cases[] = {
        {0, 0, 0},
        {255, 120, 0},
        {128, 20.52704, 0},
        {87.5, 8.391, 1e-12},
        {100.25, 11.37566, kFiveDecimals},
        {200, 63.0128, 0},
        {198.176, 61.61744, kFiveDecimals},
        {254.5, (118.64122 + 120) / 2, 1e-12},
    };
    for (const auto& c : cases) {
        if (c.tolerance == 0)
            EXPECT_EQ(Char1(c.x), c.expected) << "x = " << c.x;
        else
            EXPECT_NEAR(Char1(c.x), c.expected, c.tolerance) << "x = " << c.x;
    }
}

TEST(Char1, IntegralArgumentsReturnTheirEntryExactly) {
    // The last argument, 255, is the delicate one: there is no entry 256 to interpolate towards,
    // and asking Char1Table for it throws.
    for (int i = 0; i <= 255; ++i) EXPECT_EQ(Char1(i), Char1Table(i)) << "x = " << i;
}

TEST(Char1, OutsideTheDomainIsRefused) {
    // NaN compares false with everything, so a check written only as x < 0 or x > 255 would let it
    // through to the index.
    const double cases[] = {-0.001,
                            -1,
                            255.0001,
                            256,
                            1e300,
                            std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity()};
    for (double x : cases) EXPECT_THROW(Char1(x), ComputationError) << "x = " << x;
}

TEST(Char2Table, LayoutIsAbscissaeThenOrdinates) {
    InitChar2Table();
    const double* t = Char2Table();
    for (int k = 0; k < 90; ++k) EXPECT_EQ(t[k], 10.0 * k) << "x_" << k;
    // The last abscissa breaks the spacing of 10: the final interval runs from 890 to 1000. An
    // index from x / 10 must therefore be capped at 89, as 948 would otherwise give 94.
    EXPECT_EQ(t[90], 1000.0);
    const double* y = t + 91;
    EXPECT_EQ(y[0], 181.89274);
    EXPECT_EQ(y[6], 60.0);
    EXPECT_EQ(y[52], 10.0);
    EXPECT_EQ(y[87], 0.30874);
    EXPECT_EQ(y[88], 0.0);
    EXPECT_EQ(y[89], 0.0);
    EXPECT_EQ(y[90], 0.0);
    // The ordinates fall strictly down to 0.30874 at 870; from 880 on they are zero.
    for (int k = 1; k <= 87; ++k) EXPECT_LT(y[k], y[k - 1]) << "y_" << k;
}

TEST(Char2, EdgeValues) {
    InitChar2Table();
    const struct {
        double x;
        double expected;
        double tolerance;
    } cases[] = {
        {0, 181.89274, 0},
        {5, 156.4315, 1e-12},
        {60, 60, 0},
        {520, 10, 0},
        {875, 0.15437, 1e-12},
        {870, 0.30874, 0},
        {880, 0, 0},
        {948, 0, 0},
        {999.9, 0, 0},
        {1000, 0, 0},
        {1e6, 0, 0},
        {-0.1, 0, 0},
        {-std::numeric_limits<double>::infinity(), 0, 0},
        {std::numeric_limits<double>::infinity(), 0, 0},
        // The default chain for a brightness of 200, without and with the reflective correction.
        {7.9 * 63.0128, 10.71293, kFiveDecimals},
        {7.9 * 61.61743536, 11.08936, kFiveDecimals},
    };
    for (const auto& c : cases) {
        if (c.tolerance == 0)
            EXPECT_EQ(Char2(c.x), c.expected) << "x = " << c.x;
        else
            EXPECT_NEAR(Char2(c.x), c.expected, c.tolerance) << "x = " << c.x;
    }
}

TEST(Char2, DefaultChainThroughBothCurves) {
    InitChar2Table();
    EXPECT_NEAR(Char2(7.9 * Char1(200)), 10.71293, kFiveDecimals);
    // The factor is 0.268 + 0.72288 = 0.99088, which turns 200 into 198.176. That is no longer a
    // whole number, so Char1 has to interpolate.
    const double corrected = 200 * (0.00134 * 200 + 0.72288);
    EXPECT_NEAR(corrected, 198.176, 1e-12);
    EXPECT_NEAR(Char1(corrected), 61.61744, kFiveDecimals);
    EXPECT_NEAR(Char2(7.9 * Char1(corrected)), 11.08936, kFiveDecimals);
    // The white end of the chain.
    EXPECT_EQ(Char2(7.9 * Char1(255)), 0.0);
}

TEST(Char2, TablePointsReturnTheirOrdinateAndIntervalsAreLinear) {
    InitChar2Table();
    const double* t = Char2Table();
    for (int k = 0; k < 90; ++k) {
        EXPECT_EQ(Char2(t[k]), t[91 + k]) << "x_" << k;
        const double mid = (t[k] + t[k + 1]) / 2;
        EXPECT_NEAR(Char2(mid), (t[91 + k] + t[91 + k + 1]) / 2, 1e-12) << "between x_" << k;
    }
}

// The interval search as the curve was first written: the last abscissa not above x.
double Char2BySearch(double x) {
    const double* xs = Char2Table();
    const double* ys = xs + 91;
    if (x < xs[0] || x >= xs[90]) return 0.0;
    int k = 0;
    while (k < 91 && x >= xs[k]) ++k;
    const int i = k - 1;
    return ys[i] + (ys[i + 1] - ys[i]) * (x - xs[i]) / (xs[i + 1] - xs[i]);
}

// Every table point, the neighbouring doubles on both sides, points between and at random.
std::vector<double> Char2Probes() {
    InitChar2Table();
    const double* t = Char2Table();
    std::vector<double> xs = {-1.0, -0.0, 1e-300, 999.9999999, 1000.0, 1e9};
    for (int k = 0; k < 91; ++k) {
        double below = t[k], above = t[k];
        // Four neighbouring doubles on each side of a table point are where a rounded division
        // could land in the wrong interval.
        for (int step = 0; step < 4; ++step) {
            below = std::nextafter(below, -1e9);
            above = std::nextafter(above, 1e9);
            xs.push_back(below);
            xs.push_back(above);
        }
        xs.push_back(t[k]);
        if (k < 90) {
            for (double f : {0.1, 0.25, 0.5, 0.75, 0.9, 0.999999})
                xs.push_back(t[k] + f * (t[k + 1] - t[k]));
        }
    }
    // The fixed seed gives the same probes on every run, and the range reaches past both ends of
    // the table.
    std::mt19937_64 random(5);
    std::uniform_real_distribution<double> anywhere(-10.0, 1010.0);
    for (int n = 0; n < 200000; ++n) xs.push_back(anywhere(random));
    return xs;
}

// Finding the interval by arithmetic gives the search's result on every probe.
TEST(Char2, FindsTheSameIntervalAsTheSearch) {
    for (double x : Char2Probes()) {
        const double want = Char2BySearch(x);
        const double got = Char2(x);
        // Bit for bit, not merely close.
        EXPECT_EQ(std::memcmp(&want, &got, sizeof want), 0) << std::setprecision(17) << x;
    }
}

// The slope of the interval the search finds: the one the curve interpolates on, 0 outside.
double Char2SlopeBySearch(double x) {
    const double* xs = Char2Table();
    const double* ys = xs + 91;
    // The negated comparison sends NaN to 0 as well; x < xs[0] would be false for it and leave k
    // at 0, with no interval before it.
    if (!(x >= xs[0]) || x >= xs[90]) return 0.0;
    int k = 0;
    while (k < 91 && x >= xs[k]) ++k;
    // At a table point the interval to its right counts, because the loop also passes an abscissa
    // equal to x. For 875 the slope is (0 - 0.30874) / 10 = -0.030874.
    return (ys[k] - ys[k - 1]) / (xs[k] - xs[k - 1]);
}

TEST(Char2Slope, FindsTheSameIntervalAsTheSearch) {
    for (double x : Char2Probes()) {
        const double want = Char2SlopeBySearch(x);
        const double got = Char2Slope(x);
        EXPECT_EQ(std::memcmp(&want, &got, sizeof want), 0) << std::setprecision(17) << x;
    }
    // The slope of NaN is 0, while Char2 itself throws on it.
    EXPECT_EQ(Char2Slope(std::numeric_limits<double>::quiet_NaN()), 0.0);
}

TEST(Char2, NotANumberIsRefused) {
    EXPECT_THROW(Char2(std::numeric_limits<double>::quiet_NaN()), ComputationError);
}

}  // namespace
}  // namespace densoscan
