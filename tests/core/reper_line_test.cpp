/*
 * Checks the arithmetic behind a reference line and the turn that levels it: integer square roots,
 * laying the line flat at its own length, the angle that would make it horizontal, and degree and
 * radian conversion. The line tests fill a ProgramState, where (line_x1, level) is one end and
 * (line_x2, line_y2) the other, and read the result from it or from the return value.
 */
#include "core/view/reper_line.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "core/platform/errors.h"
#include "core/platform/numbers.h"

namespace densoscan {
namespace {

using Wide = UnsignedWide;

TEST(RoundedSqrt, IsTheNearestIntegerToTheRoot) {
    for (std::uint64_t r = 0; r < 2000; ++r) {
        const Wide sq = static_cast<Wide>(r) * r;
        EXPECT_EQ(RoundedSqrt(sq), r);
        // Up to r^2 + r the root is below r + 1/2, from r^2 + r + 1 on above it.
        EXPECT_EQ(RoundedSqrt(sq + r), r);
        // With r = 2, the inputs 4 to 6 give 2 and 7 gives 3.
        EXPECT_EQ(RoundedSqrt(sq + r + 1), r + 1);
    }
    // Far beyond what a double holds exactly.
    const std::uint64_t big = (std::uint64_t{1} << 62) + 12345;
    // About 2^124, so the product needs the wide type; multiplying in 64 bits would wrap.
    const Wide big2 = static_cast<Wide>(big) * big;
    EXPECT_EQ(RoundedSqrt(big2), big);
    EXPECT_EQ(RoundedSqrt(big2 + big), big);
    EXPECT_EQ(RoundedSqrt(big2 + big + 1), big + 1);
    EXPECT_EQ(RoundedSqrt(big2 - 1), big);
}

TEST(MakeReperLineHorizontal, KeepsTheFirstEndAndTheRoundedLength) {
    ProgramState s;
    s.line_x1 = 10;
    s.level = 100;
    s.line_x2 = 13;
    s.line_y2 = 104;  // length 5
    MakeReperLineHorizontal(s);
    EXPECT_EQ(s.line_x1, 10);
    EXPECT_EQ(s.level, 100);
    // The offsets 3 and 4 give length 5, so the far end moves to 10 + 5.
    EXPECT_EQ(s.line_x2, 15);
    EXPECT_EQ(s.line_y2, 100);

    // A line pointing left now points right, with its length rounded.
    std::mt19937 random(7);
    std::uniform_int_distribution<std::int32_t> coordinate(-100000, 100000);
    for (int i = 0; i < 1000; ++i) {
        s.line_x1 = coordinate(random);
        s.level = coordinate(random);
        s.line_x2 = coordinate(random);
        s.line_y2 = coordinate(random);
        const double length = std::hypot(static_cast<double>(s.line_x2) - s.line_x1,
                                         static_cast<double>(s.line_y2) - s.level);
        const std::int32_t x1 = s.line_x1;
        MakeReperLineHorizontal(s);
        EXPECT_EQ(s.line_y2, s.level);
        // The squared length is an integer and (n + 1/2)^2 never is, so no tie arises and the
        // rounding rule for halves cannot matter here.
        EXPECT_EQ(s.line_x2 - x1, RoundHalfEven(length));
    }

    // The far end stops at the largest 32-bit value.
    s.line_x1 = std::numeric_limits<std::int32_t>::max() - 5;
    // The offsets are 2^32 - 6 and 2^32 - 1, too large for 32-bit subtraction, and the length of
    // about 6.07e9 does not fit a coordinate either.
    s.level = std::numeric_limits<std::int32_t>::min();
    s.line_x2 = std::numeric_limits<std::int32_t>::min();
    s.line_y2 = std::numeric_limits<std::int32_t>::max();
    MakeReperLineHorizontal(s);
    EXPECT_EQ(s.line_x2, std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(s.line_y2, std::numeric_limits<std::int32_t>::min());
}

TEST(SuggestedAngle, TurningByItLaysTheLineHorizontal) {
    ProgramState s;
    s.rotation_angle = -1.57;
    s.line_x1 = 10;
    s.level = 100;
    s.line_x2 = 110;
    s.line_y2 = 200;  // 45 degrees down to the right
    // The line's own angle, atan2(100, 100), is taken off the current rotation.
    EXPECT_NEAR(SuggestedAngle(s), -1.57 - std::atan2(1.0, 1.0), 1e-15);
    s.line_y2 = 100;  // already horizontal: nothing to turn
    EXPECT_EQ(SuggestedAngle(s), -1.57);
    s.line_x2 = -90;  // pointing left: half a turn
    EXPECT_NEAR(SuggestedAngle(s), -1.57 - M_PI, 1e-15);
}

TEST(AngleUnits, ConvertWithTheEditsPi) {
    EXPECT_EQ(kAnglePi, 3.1415926536);
    EXPECT_EQ(FormatReal(DegreesFromRadians(-1.57)), "-89.954373835247");
    EXPECT_EQ(FormatReal(RadiansFromDegrees(90)), "1.5707963268");
    EXPECT_EQ(DegreesFromRadians(RadiansFromDegrees(-30)), -30);
    EXPECT_NO_THROW(CheckRotationAngle(-1.57));
    // A finite double can be refused too, not just NaN.
    EXPECT_THROW(CheckRotationAngle(1e300), ComputationError);
    EXPECT_THROW(CheckRotationAngle(NAN), ComputationError);
}

}  // namespace
}  // namespace densoscan
