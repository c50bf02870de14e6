#include "core/output/graph.h"

#include <cmath>
#include <string>

#include "core/platform/errors.h"
#include "core/platform/numbers.h"

namespace densoscan {
namespace {

// A graph needs one grid line per step; a range that asks for more than this many steps would
// draw a grey wall (and allocate without end), so it is refused instead.
constexpr long long kMaxGridSteps = 100000;

// Pixel positions beyond this would overflow the painter's integer coordinates long before they
// could be seen; they arise only for abscissae very far from 0 against their own range.
constexpr long double kMaxCoordinate = 1.0e9L;

const std::string kCannotDraw = "The profile cannot be drawn: ";

// 10^k in extended precision: exact for |k| <= 27 (5^27 fits the 64-bit significand), the
// reciprocal of the exact power for k down to -27 (one rounding, as close as the type allows),
// and the library's power beyond.
long double PowerOfTen(int k) {
    if (k >= -27 && k <= 27) {
        long double p = 1.0L;
        for (int i = 0; i < (k < 0 ? -k : k); ++i) p *= 10.0L;
        return k < 0 ? 1.0L / p : p;
    }
    return std::pow(10.0L, static_cast<long double>(k));
}

// Nearest integer, ties to even, of an extended value (the default rounding mode).
long double RoundEven(long double v) {
    return std::nearbyint(v);
}

long long ToInteger(long double v, const char* what) {
    if (!(std::fabs(v) <= static_cast<long double>(kMaxGridSteps) * 1.0e12L))
        throw ComputationError(kCannotDraw + what);
    return static_cast<long long>(v);
}

int ToCoordinate(long double v) {
    if (!(std::fabs(v) <= kMaxCoordinate))
        throw ComputationError(
            kCannotDraw + "its abscissae lie too far from 0 against their range to fit a picture.");
    return static_cast<int>(v);
}

}  // namespace

double NiceStep(double r) {
    if (!std::isfinite(r) || r <= 0)
        throw ComputationError("A grid step needs a positive range, not " +
                               (std::isfinite(r)
                                    ? FormatReal(r)
                                    : std::string("a value that is not a finite number")));
    const long double x = r;
    const int k = static_cast<int>(RoundEven(std::log10(x)));
    const long double p = PowerOfTen(k);
    // r usually stands for a decimal such as 0.1 or 0.3 that a double holds only approximately,
    // a little above or below. A quotient a hair above a whole number (0.1 / 10^-1 comes out as
    // 1.00000000000000005 in extended precision) is that whole number, so that such a range gets
    // the step it plainly asks for (0.1, not 0.2). The tolerance is a few thousand double
    // roundings, far below anything visible on a graph.
    const long double q = x / p;
    const long double m = std::ceil(q * (1.0L - 1.0e-12L));
    const double step = static_cast<double>(m * p);
    if (!std::isfinite(step) || step <= 0)
        throw ComputationError("A grid step for the range " + FormatReal(r) + " is out of range");
    return step;
}

ProfileGraph ComputeProfileGraph(int width, int height, const double* xs, const double* ys, int n) {
    if (n < 1) throw ComputationError(kCannotDraw + "it has no points.");
    if (n == 1)
        throw ComputationError(kCannotDraw + "it has a single point, so it has no abscissa range.");
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(xs[i]) || !std::isfinite(ys[i]))
            throw ComputationError(kCannotDraw + "it holds a value that is not a finite number.");

    ProfileGraph g;
    g.y_max = 0;
    for (int i = 0; i < n; ++i)
        if (ys[i] > g.y_max) g.y_max = ys[i];
    g.y_min = g.y_max;
    for (int i = 0; i < n; ++i)
        if (ys[i] < g.y_min) g.y_min = ys[i];

    const long double x_range = static_cast<long double>(xs[n - 1]) - xs[0];
    if (!(x_range > 0))
        throw ComputationError(kCannotDraw +
                               "its abscissae do not rise from the first point to the last.");
    const long double y_range = static_cast<long double>(g.y_max) - g.y_min;
    if (!(y_range > 0))
        throw ComputationError(kCannotDraw + "it is flat (all its values are equal).");
    const double x_twentieth = static_cast<double>(x_range / 20);
    const double y_twentieth = static_cast<double>(y_range / 20);
    if (!(x_twentieth > 0))
        throw ComputationError(kCannotDraw + "its abscissa range is too small.");
    if (!(y_twentieth > 0)) throw ComputationError(kCannotDraw + "its value range is too small.");

    g.x_step = NiceStep(x_twentieth);
    g.y_step = NiceStep(y_twentieth);
    g.f0 = ToInteger(std::floor(static_cast<long double>(xs[0]) / g.x_step),
                     "its abscissae lie too far from 0 against their range.");
    g.c1 = ToInteger(std::ceil(static_cast<long double>(xs[n - 1]) / g.x_step),
                     "its abscissae lie too far from 0 against their range.");
    g.nx = g.c1 - g.f0;
    if (g.nx > kMaxGridSteps)
        throw ComputationError(kCannotDraw + "it would need too many grid lines across.");
    // The vertical axis stands where the abscissa 0 falls when the grid lines f0 .. c1 are spread
    // over the width; for a profile that starts right of 0 (f0 > 0) it lies left of the picture.
    g.x_origin = ToCoordinate(
        RoundEven(static_cast<long double>(-g.f0) * static_cast<long double>(width - 1) / g.nx));
    g.y_origin = height - 70;
    g.x_scale = static_cast<double>(static_cast<long double>(width - 10) / g.nx / g.x_step);
    const long double ny = std::ceil(static_cast<long double>(g.y_max) / g.y_step);
    if (ny < 1) throw ComputationError(kCannotDraw + "none of its values is above 0.");
    if (ny > kMaxGridSteps)
        throw ComputationError(kCannotDraw +
                               "its values vary too little against their distance from 0.");
    g.ny = static_cast<long long>(ny);
    g.y_scale = static_cast<double>(static_cast<long double>(10 - g.y_origin) / g.ny / g.y_step);

    g.axes.push_back({{0, g.y_origin}, {width - 1, g.y_origin}});
    g.axes.push_back({{g.x_origin, 0}, {g.x_origin, g.y_origin}});

    const auto grid_x = static_cast<std::size_t>(g.nx + 1);
    g.vertical_grid.reserve(grid_x);
    g.x_labels.reserve(grid_x);
    for (long long i = g.f0; i <= g.c1; ++i) {
        const long double at = static_cast<long double>(i) * g.x_scale * g.x_step;
        const int p = ToCoordinate(RoundEven(at) + g.x_origin);
        g.vertical_grid.push_back({{p, g.y_origin}, {p, 0}});
        g.x_labels.push_back(
            {{p - 10, g.y_origin + 5},
             FormatReal(static_cast<double>(static_cast<long double>(i) * g.x_step))});
    }

    const auto grid_y = static_cast<std::size_t>(g.ny + 1);
    g.horizontal_grid.reserve(grid_y);
    g.y_labels.reserve(grid_y);
    for (long long j = 0; j <= g.ny; ++j) {
        const long double at = static_cast<long double>(j) * g.y_scale * g.y_step;
        const int q = ToCoordinate(RoundEven(at) + g.y_origin);
        g.horizontal_grid.push_back({{0, q}, {width - 1, q}});
        g.y_labels.push_back(
            {{g.x_origin + 5, q - 10},
             FormatReal(static_cast<double>(static_cast<long double>(j) * g.y_step))});
    }

    g.curve.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const int x =
            ToCoordinate(RoundEven(static_cast<long double>(xs[i]) * g.x_scale) + g.x_origin);
        const int y =
            ToCoordinate(RoundEven(static_cast<long double>(ys[i]) * g.y_scale) + g.y_origin);
        g.curve.push_back({x, y});
    }
    return g;
}

ProfileGraph ComputeProfileGraph(int width, int height, const Measurement& m) {
    return ComputeProfileGraph(width, height, m.smoothed_x.data(), m.smoothed_y.data(),
                               static_cast<int>(m.Points()));
}

}  // namespace densoscan
