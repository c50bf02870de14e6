#include "core/photometry/curve_slopes.h"

#include <cmath>

#include "core/photometry/curves.h"

namespace densoscan {

double Char1Slope(double x) {
    // The slope is asked for before Char1 converts the value, so it must not fail where Char1
    // refuses: a value outside 0..255 gets the slope of the nearest end of the table, and Char1
    // refuses it right after with its own message.
    int f = static_cast<int>(std::floor(x));
    if (f >= 255) f = 254;
    if (f < 0) f = 0;
    return Char1Table(f + 1) - Char1Table(f);
}

double Char2Slope(double x) {
    const double* xs = Char2Table();
    const double* ys = xs + kChar2Points;
    if (!(x >= xs[0]) || x >= xs[kChar2Points - 1]) return 0.0;
    const int i = Char2Interval(x);
    return (ys[i + 1] - ys[i]) / (xs[i + 1] - xs[i]);
}

}  // namespace densoscan
