#pragma once
// The characteristic curves of the photographic material. Char1 maps a brightness 0..255 to
// 0..120 through a fixed 256-entry table; Char2 maps coefficient * Char1 to a relative intensity
// through a fixed 91-point table. Both interpolate linearly.

namespace densoscan {

// Points of the table behind Char2.
inline constexpr int kChar2Points = 91;

// Entry i (0..255) of the brightness table.
double Char1Table(int i);

// Defined on 0..255; throws ComputationError outside (only a typed noise level can get there).
double Char1(double x);

// Fills the 91-point table behind Char2 (x values 0, 10, ..., 890, 1000, then the y values).
// Called once at start-up; calling it again is harmless.
void InitChar2Table();

// The table as one block of 182 values: the 91 abscissae, then the 91 ordinates.
const double* Char2Table();

// 181.89274 at 0, falling, 0 from 880 on and outside 0 <= x < 1000.
double Char2(double x);

// The table interval i (0..kChar2Points - 2) that holds x, closed on the left: abscissa i <= x <
// abscissa i + 1. Only for x with 0 <= x < 1000, where Char2 interpolates.
int Char2Interval(double x);

}  // namespace densoscan
