#pragma once
// The reper line of the straightening stage and the angle units of the rotation edits: the
// angle that makes the line horizontal, and the line laid horizontal once that angle is applied.
#include <cstdint>

#include "core/state/program_state.h"

namespace densoscan {

// The value of pi the angle edits convert between radians and degrees with (ten decimals, as
// the program has always shown its angles).
inline constexpr double kAnglePi = 3.1415926536;

// radians * 180 / pi, multiplied and divided in that order.
inline double DegreesFromRadians(double radians) {
    return radians * 180.0 / kAnglePi;
}
// degrees / 180 * pi, divided and multiplied in that order.
inline double RadiansFromDegrees(double degrees) {
    return degrees / 180.0 * kAnglePi;
}

// Throws ComputationError for an angle the view cannot be rotated by (its degrees overflow
// single precision).
void CheckRotationAngle(double radians);

// The angle that would make the reper line horizontal: the current angle less the line's
// direction in image coordinates (rows grow downwards). The integer differences are taken to
// single precision before the arctangent, row difference first.
double SuggestedAngle(const ProgramState& state);

// Wide enough for the squared length of any line between two 32-bit points.
__extension__ typedef unsigned __int128 UnsignedWide;

// Nearest integer to the square root of n, computed exactly (an integer's square root is never
// exactly half-way between two integers).
std::uint64_t RoundedSqrt(UnsignedWide n);

// Makes the reper line horizontal: it keeps its first endpoint and its rounded length and now
// points to the right; an end beyond the 32-bit range stops at its largest value.
void MakeReperLineHorizontal(ProgramState& state);

}  // namespace densoscan
