#pragma once
// The geometry of the profile preview graph, as plain data the window paints: axes, grey grid
// with labels, and the red curve, for a picture of W x H pixels.
#include <string>
#include <vector>

#include "core/photometry/measurement.h"

namespace densoscan {

// A grid spacing m * 10^k (m in 1..4) that is never smaller than r (a twentieth of a range).
double NiceStep(double r);

struct GraphPoint {
    int x = 0;
    int y = 0;
};
struct GraphLine {
    GraphPoint from;
    GraphPoint to;
};
struct GraphLabel {
    GraphPoint top_left;
    std::string text;
};

struct ProfileGraph {
    double y_max = 0, y_min = 0, x_step = 0, y_step = 0, x_scale = 0, y_scale = 0;
    long long f0 = 0, c1 = 0, nx = 0, ny = 0;
    int x_origin = 0, y_origin = 0;
    std::vector<GraphLine> axes;             // black, pen width 3: horizontal, then vertical
    std::vector<GraphLine> vertical_grid;    // grey (150,150,150), pen width 1, i = f0..c1
    std::vector<GraphLabel> x_labels;        // 12 pt, one per vertical grid line
    std::vector<GraphLine> horizontal_grid;  // j = 0..ny
    std::vector<GraphLabel> y_labels;
    std::vector<GraphPoint> curve;  // red, pen width 3, polyline in index order
};

// Computes the graph of the first n points. Throws ComputationError with a plain message when
// the profile cannot be scaled: no points, a single point or abscissae that do not rise, a flat
// profile, or no value above 0.
ProfileGraph ComputeProfileGraph(int width, int height, const double* xs, const double* ys, int n);

// The graph of a measurement's smoothed points.
ProfileGraph ComputeProfileGraph(int width, int height, const Measurement& m);

}  // namespace densoscan
