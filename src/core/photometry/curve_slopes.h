#pragma once
// Slopes of the characteristic curves, for carrying a value's uncertainty through them. Each is
// the slope of the linear piece the curve itself uses for that value, so the uncertainty follows
// the same interpolation as the value.

namespace densoscan {

// Slope of Char1 at x (0..255): the table step from floor(x) to floor(x) + 1. At 255, where
// the curve returns the last entry, the step from 254 to 255.
double Char1Slope(double x);

// Slope of Char2 at x: the interval is closed on the left, as Char2 interpolates, so on a table
// point the interval starting there. 0 where Char2 is 0 outside its table.
double Char2Slope(double x);

}  // namespace densoscan
