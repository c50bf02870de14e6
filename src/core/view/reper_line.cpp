/*
 * Works out the rotation that levels the reper line, then lays the line level in the state. The
 * line runs from (line_x1, level) to (line_x2, line_y2). SuggestedAngle must be read before
 * MakeReperLineHorizontal, which erases the slope it measures.
 */
#include "core/view/reper_line.h"

#include <cmath>
#include <limits>

#include "core/platform/errors.h"
#include "core/platform/numbers.h"
#include "core/view/rotate.h"

namespace densoscan {

void CheckRotationAngle(double radians) {
    // 1e37 rad is finite in degrees as a double but exceeds single precision, so the second test
    // refuses it.
    if (!std::isfinite(DegreesFromRadians(radians)) || !std::isfinite(StraightenDegrees(radians))) {
        throw ComputationError("The rotation angle " + FormatReal(radians) +
                               " rad is too large to rotate by.");
    }
}

double SuggestedAngle(const ProgramState& state) {
    const float dy = static_cast<float>(static_cast<std::int64_t>(state.line_y2) - state.level);
    const float dx = static_cast<float>(static_cast<std::int64_t>(state.line_x2) - state.line_x1);
    return state.rotation_angle - std::atan2(static_cast<double>(dy), static_cast<double>(dx));
}

std::uint64_t RoundedSqrt(UnsignedWide n) {
    // The floating-point root is only a first guess; the integer loops correct it. For 6 the
    // result is 2, for 7 it is 3.
    std::uint64_t r = static_cast<std::uint64_t>(std::sqrt(static_cast<long double>(n)));
    auto sq = [](std::uint64_t v) { return static_cast<UnsignedWide>(v) * v; };
    while (r > 0 && sq(r) > n) --r;
    while (sq(r + 1) <= n) ++r;
    // sqrt(n) > r + 1/2  <=>  n > r^2 + r (n an integer).
    if (n > sq(r) + r) ++r;
    return r;
}

void MakeReperLineHorizontal(ProgramState& st) {
    // Worked in wide integers, so that no reper line overflows.
    const std::int64_t dx = static_cast<std::int64_t>(st.line_x2) - st.line_x1;
    const std::int64_t dy = static_cast<std::int64_t>(st.line_y2) - st.level;
    const UnsignedWide ax = static_cast<UnsignedWide>(dx < 0 ? -dx : dx);
    const UnsignedWide ay = static_cast<UnsignedWide>(dy < 0 ? -dy : dy);
    // Each squared difference can nearly fill 64 bits, so their sum needs the wider type. A line
    // (0, 0)-(3, 4) ends at (5, 0).
    const std::int64_t x2 = st.line_x1 + static_cast<std::int64_t>(RoundedSqrt(ax * ax + ay * ay));
    st.line_x2 = x2 > std::numeric_limits<std::int32_t>::max()
                     ? std::numeric_limits<std::int32_t>::max()
                     : static_cast<std::int32_t>(x2);
    st.line_y2 = st.level;
}

}  // namespace densoscan
