#pragma once
// Slopes of the characteristic curves, for carrying a value's uncertainty through them. Each is
// the slope of the linear piece the curve itself uses for that value, so the uncertainty follows
// the same interpolation as the value. Inline, as the curves are: they are asked for at every
// point of a profile.
#include <array>
#include <cstddef>

#include "core/photometry/curves.h"

namespace densoscan {

// Slope of Char1 at x (0..255): the table step from floor(x) to floor(x) + 1. At 255, where
// the curve returns the last entry, the step from 254 to 255.
inline double Char1Slope(double x) {
    // The slope is asked for before Char1 converts the value, so it must not fail where Char1
    // refuses: a value outside 0..255 (or not a number) gets the slope of the nearest end of the
    // table, and Char1 refuses it right after with its own message. Inside, the conversion,
    // which drops the fraction of a value that is not negative, is its floor.
    int f = 0;
    if (x >= 255.0)
        f = 254;
    else if (x >= 0.0)
        f = static_cast<int>(x);
    const std::array<double, 256>& table = curves_detail::char1_table;
    return table[static_cast<std::size_t>(f) + 1] - table[static_cast<std::size_t>(f)];
}

// Slope of Char2 at x: the interval is closed on the left, as Char2 interpolates, so on a table
// point the interval starting there. 0 where Char2 is 0 outside its table.
inline double Char2Slope(double x) {
    const double* xs = curves_detail::char2_table.data();
    const double* ys = xs + kChar2Points;
    if (!(x >= xs[0]) || x >= xs[kChar2Points - 1]) return 0.0;
    const int i = Char2Interval(x);
    return (ys[i + 1] - ys[i]) / (xs[i + 1] - xs[i]);
}

}  // namespace densoscan
