#include "core/photometry/curve_slopes.h"

#include <cmath>

#include "core/photometry/curves.h"

namespace densoscan {
namespace {
constexpr int kChar2Points = 91;
}

double Char1Slope(double x) {
    // Char1 itself refuses values outside 0..255 before a slope is ever asked for.
    int f = static_cast<int>(std::floor(x));
    if (f >= 255) f = 254;
    if (f < 0) f = 0;
    return Char1Table(f + 1) - Char1Table(f);
}

double Char2Slope(double x) {
    const double* xs = Char2Table();
    const double* ys = xs + kChar2Points;
    if (!(x >= xs[0]) || x >= xs[kChar2Points - 1]) return 0.0;
    int k = 0;
    while (k < kChar2Points && x >= xs[k]) ++k;
    const int i = k - 1;
    return (ys[i + 1] - ys[i]) / (xs[i + 1] - xs[i]);
}

}  // namespace densoscan
