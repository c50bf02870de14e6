/*
 * Tests how a profile's values become a drawable graph, in two stages. NiceStep rounds a positive
 * range up to one to four times a power of ten, and ComputeProfileGraph turns n points and a
 * picture size into pixel positions for axes, grid lines, labels and curve. In its result the grid
 * steps fix the first and last grid index, these fix the origin and the pixels per unit, and
 * origin and scale then place everything else. Input that allows no usable scale must end in a
 * ComputationError from either function.
 */
#include "core/output/graph.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/platform/errors.h"

namespace densoscan {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(NiceStep, GivesTheStepOfEachExample) {
    const struct {
        double r, step;
    } cases[] = {
        {0.05, 0.1},
        {0.85725, 1},
        {13.45, 20},
        {2.5, 3},
        {0.0031, 0.004},
        {31.6, 40},
        {3.17, 10},
        {1, 1},
        {3, 3},
        {4, 10},
        {0.2, 0.2},
        {0.3, 0.3},
        // Ranges that are meant as exact multiples stay exact although the double lies a hair
        // above the decimal (0.1 and 3e-5 are held slightly above 1/10 and 3/100000).
        {0.1, 0.1},
        {3e-5, 3e-5},
        {2e-7, 2e-7},
        {0.04, 0.1},
        {1e-3, 1e-3},
        {20, 20},
        {1e300, 1e300},
        {2.000001, 3},
        {1.0000001, 2},
        {7e-310, 1e-309},
    };
    // The comparison is exact, so each step must be the very double its decimal literal gives; a
    // product that is off in the last bit fails.
    for (const auto& c : cases) EXPECT_EQ(NiceStep(c.r), c.step) << "r = " << c.r;
}

TEST(NiceStep, IsOneToFourPowersOfTenAndNeverSmallerThanTheArgument) {
    // The fixed seed repeats the same ranges on every run, and drawing the exponent evenly gives
    // small and large magnitudes equal weight.
    std::mt19937_64 random(99);
    std::uniform_real_distribution<double> exponent(-12, 12);
    for (int i = 0; i < 20000; ++i) {
        const double r = std::pow(10.0, exponent(random));
        const double step = NiceStep(r);
        // The small slack is for ranges a hair above a whole multiple, which keep that multiple
        // and so may exceed their step slightly.
        ASSERT_GE(step, r * (1 - 1e-12)) << r;
        // The largest jump is where the multiple 4 gives way to 10: 31.6 still gives 40, but 3.17
        // gives 10, a factor of about 3.155.
        ASSERT_LT(step, r * 3.17) << r;
        // The 1e-9 keeps a power of ten in its own decade. If log10 came out just below a whole
        // number, floor would drop one decade and m would be 10 instead of 1.
        const double m = step / std::pow(10.0, std::floor(std::log10(step) + 1e-9));
        const double whole = std::round(m);
        ASSERT_NEAR(m, whole, 1e-9) << r << " -> " << step;
        ASSERT_TRUE(whole >= 1 && whole <= 4) << r << " -> " << step;
    }
}

TEST(NiceStep, RefusesARangeThatIsNotPositive) {
    // NaN compares false with everything, so a plain test for r <= 0 would let it through;
    // infinity passes that test too.
    for (double r : {0.0, -0.0, -1.0, kNaN, std::numeric_limits<double>::infinity()})
        EXPECT_THROW(NiceStep(r), ComputationError) << r;
}

TEST(ProfileGraph, WorkedExampleHoldsPixelForPixel) {
    const double xs[] = {-8.5725, -4.28625, 0, 4.28625, 8.5725};
    const double ys[] = {0, 0.5, 1, 0.5, 0};
    const ProfileGraph g = ComputeProfileGraph(1000, 600, xs, ys, 5);
    EXPECT_EQ(g.y_max, 1);
    EXPECT_EQ(g.y_min, 0);
    EXPECT_EQ(g.x_step, 1);
    EXPECT_EQ(g.y_step, 0.1);
    // With a step of 1, -8.5725 goes down to -9 and 8.5725 up to 9, so the 18 steps enclose the
    // whole profile.
    EXPECT_EQ(g.f0, -9);
    EXPECT_EQ(g.c1, 9);
    EXPECT_EQ(g.nx, 18);
    EXPECT_EQ(g.x_origin, 500);
    EXPECT_EQ(g.y_origin, 530);
    EXPECT_EQ(g.x_scale, 55);
    EXPECT_EQ(g.ny, 10);
    // The value 1 lies 10 pixels below the top edge and 0 at 530, so one unit spans 520 pixels;
    // the sign is negative because pixel rows count downwards.
    EXPECT_DOUBLE_EQ(g.y_scale, -520);

    ASSERT_EQ(g.axes.size(), 2u);
    EXPECT_EQ(g.axes[0].from.x, 0);
    EXPECT_EQ(g.axes[0].from.y, 530);
    EXPECT_EQ(g.axes[0].to.x, 999);
    EXPECT_EQ(g.axes[0].to.y, 530);
    EXPECT_EQ(g.axes[1].from.x, 500);
    EXPECT_EQ(g.axes[1].from.y, 0);
    EXPECT_EQ(g.axes[1].to.x, 500);
    EXPECT_EQ(g.axes[1].to.y, 530);

    // There is one line more than steps. The size checks are ASSERTs because the loop below
    // indexes up to 18 and must not run on shorter vectors.
    ASSERT_EQ(g.vertical_grid.size(), 19u);
    ASSERT_EQ(g.x_labels.size(), 19u);
    for (int k = 0; k < 19; ++k) {
        // The first line is nine steps left of the axis, 500 - 9 * 55 = 5, and the last is at 995.
        const int p = 5 + 55 * k;
        EXPECT_EQ(g.vertical_grid[k].from.x, p) << k;
        EXPECT_EQ(g.vertical_grid[k].from.y, 530) << k;
        EXPECT_EQ(g.vertical_grid[k].to.x, p) << k;
        EXPECT_EQ(g.vertical_grid[k].to.y, 0) << k;
        EXPECT_EQ(g.x_labels[k].text, std::to_string(k - 9)) << k;
        EXPECT_EQ(g.x_labels[k].top_left.x, p - 10) << k;
        EXPECT_EQ(g.x_labels[k].top_left.y, 535) << k;
    }

    const char* value_labels[] = {"0",   "0.1", "0.2", "0.3", "0.4", "0.5",
                                  "0.6", "0.7", "0.8", "0.9", "1"};
    ASSERT_EQ(g.horizontal_grid.size(), 11u);
    ASSERT_EQ(g.y_labels.size(), 11u);
    for (int j = 0; j <= 10; ++j) {
        // Ten steps share the 520 pixels, 52 for each.
        const int q = 530 - 52 * j;
        EXPECT_EQ(g.horizontal_grid[j].from.x, 0) << j;
        EXPECT_EQ(g.horizontal_grid[j].from.y, q) << j;
        EXPECT_EQ(g.horizontal_grid[j].to.x, 999) << j;
        EXPECT_EQ(g.horizontal_grid[j].to.y, q) << j;
        EXPECT_EQ(g.y_labels[j].text, value_labels[j]) << j;
        EXPECT_EQ(g.y_labels[j].top_left.x, 505) << j;
        EXPECT_EQ(g.y_labels[j].top_left.y, q - 10) << j;
    }
    EXPECT_EQ(g.horizontal_grid.back().from.y, 10);

    // Points are scaled from the origin and rounded: 500 - 8.5725 * 55 = 28.51 gives 29, and 530 -
    // 0.5 * 520 gives 270.
    const int curve[][2] = {{29, 530}, {264, 270}, {500, 10}, {736, 270}, {971, 530}};
    ASSERT_EQ(g.curve.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(g.curve[i].x, curve[i][0]) << i;
        EXPECT_EQ(g.curve[i].y, curve[i][1]) << i;
    }
}

TEST(ProfileGraph, AbscissaeFromZeroPutTheAxisOnTheLeftEdge) {
    const double xs[] = {0, 4.28625, 8.5725, 12.85875, 17.145};
    const double ys[] = {0.2, 1, 0.7, 0.4, 0.1};
    const ProfileGraph g = ComputeProfileGraph(1000, 600, xs, ys, 5);
    EXPECT_EQ(g.x_step, 1);
    EXPECT_EQ(g.f0, 0);
    // The last abscissa, 17.145, is rounded up to the next whole step.
    EXPECT_EQ(g.c1, 18);
    EXPECT_EQ(g.x_origin, 0);
    EXPECT_EQ(g.y_step, 0.1);  // a normalised profile: eleven lines 0 .. 1
    EXPECT_EQ(g.horizontal_grid.size(), 11u);
    EXPECT_EQ(g.y_labels.back().text, "1");
    EXPECT_EQ(g.vertical_grid.front().from.x, 0);
    EXPECT_EQ(g.curve.front().x, 0);
}

// Values below 0 don't move the axis or add grid lines; the curve alone continues under the axis,
// here by 0.1 * 520 = 52 pixels.
TEST(ProfileGraph, NegativeValuesDipIntoTheBottomMargin) {
    const double xs[] = {0, 1, 2, 3};
    const double ys[] = {-0.1, 1, 0.5, -0.05};
    const ProfileGraph g = ComputeProfileGraph(800, 600, xs, ys, 4);
    EXPECT_EQ(g.y_min, -0.1);
    EXPECT_EQ(g.y_step, 0.1);
    EXPECT_EQ(g.ny, 10);
    EXPECT_EQ(g.y_labels.front().text, "0");  // no labels below 0
    EXPECT_GT(g.curve[0].y, g.y_origin);
    EXPECT_EQ(g.curve[0].y, 582);  // 52 pixels below the axis at 530
    EXPECT_EQ(g.curve[1].y, 10);
}

TEST(ProfileGraph, ProfileRightOfZeroStartsItsGridAtTheLeftEdge) {
    // f0 > 0: the vertical axis stands left of the picture and the grid begins at its left edge.
    const double xs[] = {5, 10, 15};
    const double ys[] = {0, 1, 0};
    const ProfileGraph g = ComputeProfileGraph(1000, 600, xs, ys, 3);
    EXPECT_EQ(g.f0, 5);
    EXPECT_EQ(g.c1, 15);
    EXPECT_EQ(g.x_origin, -500);  // round(-499.5), ties to even
    // Rounding may put the first line a few pixels off the edge, so the position is only bounded,
    // not fixed.
    EXPECT_LT(std::abs(g.vertical_grid.front().from.x), 10);
    EXPECT_LT(g.vertical_grid.back().from.x, 1000);
    EXPECT_GE(g.curve.front().x, -10);
    EXPECT_LT(g.curve.back().x, 1000);
}

TEST(ProfileGraph, ReadsOnlyTheGivenPoints) {
    // Values past n are poison: reading them would make the result fail.
    const double xs[] = {0, 1, 2, kNaN, kNaN};
    const double ys[] = {0, 1, 0, kNaN, kNaN};
    const ProfileGraph g = ComputeProfileGraph(500, 400, xs, ys, 3);
    EXPECT_EQ(g.curve.size(), 3u);
}

// The last two cases are finite and rising, yet fail on proportion: a step fitted to a range of
// 1e-12 would need an enormous number of lines to reach from 0 to 1, and abscissae near 1e12 with
// a spread of 2e-3 lie far too many steps from zero.
TEST(ProfileGraph, RefusesWhatCannotBeScaled) {
    const struct {
        const char* what;
        std::vector<double> xs, ys;
        int n;
    } cases[] = {
        {"no points", {}, {}, 0},
        {"negative count", {}, {}, -3},
        {"single point", {1}, {1}, 1},
        {"equal abscissae", {2, 2, 2}, {0, 1, 0}, 3},
        {"falling abscissae", {3, 2, 1}, {0, 1, 0}, 3},
        {"flat profile", {0, 1, 2}, {0.5, 0.5, 0.5}, 3},
        {"all zero", {0, 1, 2}, {0, 0, 0}, 3},
        {"nothing above 0", {0, 1, 2}, {-1, -0.5, -2}, 3},
        {"not finite", {0, 1, 2}, {0, kNaN, 1}, 3},
        {"abscissa infinite", {0, 1, std::numeric_limits<double>::infinity()}, {0, 1, 1}, 3},
        {"absurd grid", {0, 1, 2}, {1, 1 + 1e-12, 1}, 3},
        {"far from zero", {1e12, 1e12 + 1e-3, 1e12 + 2e-3}, {0, 1, 0}, 3},
    };
    for (const auto& c : cases) {
        try {
            // An empty vector's data() may be null, so a count of zero or less has to be refused
            // before any point is read.
            ComputeProfileGraph(1000, 600, c.xs.data(), c.ys.data(), c.n);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const ComputationError& e) {
            // rfind with position 0 can match only at the start, so this checks that the message
            // begins with the common prefix, whatever reason follows.
            EXPECT_EQ(std::string(e.what()).rfind("The profile cannot be drawn: ", 0), 0u)
                << c.what << ": " << e.what();
        }
    }
}

}  // namespace
}  // namespace densoscan
