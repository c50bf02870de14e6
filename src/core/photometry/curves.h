#pragma once
// The characteristic curves of the photographic material. Char1 maps a brightness 0..255 to
// 0..120 through a fixed 256-entry table; Char2 maps coefficient * Char1 to a relative intensity
// through a fixed 91-point table. Both interpolate linearly.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

namespace densoscan {

// Points of the table behind Char2.
inline constexpr int kChar2Points = 91;

// Entry i (0..255) of the brightness table.
double Char1Table(int i);

// Fills the 91-point table behind Char2 (x values 0, 10, ..., 890, 1000, then the y values).
// Called once at start-up; calling it again is harmless.
void InitChar2Table();

// The table as one block of 182 values: the 91 abscissae, then the 91 ordinates.
const double* Char2Table();

// The curves are inline, so that a loop over a profile's points overlaps one point's division
// with the next point's work; their refusals are out of line.
namespace curves_detail {
extern const std::array<double, 256> char1_table;
extern std::array<double, 2 * kChar2Points> char2_table;
[[noreturn, gnu::cold]] void RefuseChar1(double x);
[[noreturn, gnu::cold]] void RefuseChar2NotANumber();
}  // namespace curves_detail

// Defined on 0..255; throws ComputationError outside (only a typed noise level can get there).
inline double Char1(double x) {
    // NaN fails both comparisons and is refused with the out-of-range values.
    if (!(x >= 0.0 && x <= 255.0)) [[unlikely]]
        curves_detail::RefuseChar1(x);
    // x is not negative, so the conversion, which drops the fraction, is its floor.
    const int f = static_cast<int>(x);
    const std::array<double, 256>& table = curves_detail::char1_table;
    // At 255 the fraction is 0 and the entry above the table is never needed.
    if (f == 255) return table[255];
    const double lo = table[static_cast<std::size_t>(f)];
    const double hi = table[static_cast<std::size_t>(f) + 1];
    return lo + (hi - lo) * (x - f);
}

// The table interval i (0..kChar2Points - 2) that holds x, closed on the left: abscissa i <= x <
// abscissa i + 1. Only for x with 0 <= x < 1000, where Char2 interpolates.
inline int Char2Interval(double x) {
    // Each interval is closed on the left: a value on a table point belongs to the interval
    // starting there. The abscissae are the grid 0, 10, ..., 890 (then 1000), so the interval
    // follows from x / 10; the quotient is rounded, so a value a hair below a grid point may land
    // one interval too high, which the comparison with the exact abscissa corrects. (A value on
    // or above a grid point never lands too low: 0.1 as a double lies above one tenth.)
    const double* xs = curves_detail::char2_table.data();
    int i = std::min(static_cast<int>(x * 0.1), kChar2Points - 2);
    if (x < xs[i]) --i;
    return i;
}

// 181.89274 at 0, falling, 0 from 880 on and outside 0 <= x < 1000.
inline double Char2(double x) {
    if (std::isnan(x)) [[unlikely]]
        curves_detail::RefuseChar2NotANumber();
    const double* xs = curves_detail::char2_table.data();
    const double* ys = xs + kChar2Points;
    if (x < xs[0] || x >= xs[kChar2Points - 1]) return 0.0;
    const int i = Char2Interval(x);
    return ys[i] + (ys[i + 1] - ys[i]) * (x - xs[i]) / (xs[i + 1] - xs[i]);
}

}  // namespace densoscan
