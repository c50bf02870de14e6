#pragma once
// Comparison (arc) spectra drawn from a known wavelength solution, for the tests of the line
// finder and the wavelength solutions: emission lines of a real line list at the columns where the
// true solution puts their wavelengths, as dark Gaussian lines on a plate negative, with 8-bit
// grain.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <opencv2/core.hpp>
#include <random>
#include <string>
#include <vector>

#include "core/calibration/line_list.h"

namespace densoscan::test_support {

using Truth = std::function<double(double)>;  // air wavelength, Å, at a column

// 0.81 Å/mm at 4800 dpi at the left edge, the dispersion growing by about 1 % across `width`
// columns with a cubic term: a grating spectrum's gentle curvature, from 3701 Å.
inline Truth CubicGratingTruth(int width) {
    const double a = 0.81 * 25.4 / 4800;
    const double w = width;
    return [a, w](double x) {
        return 3701.0 + a * (x + 0.015 * x * x / w - 0.02 / 3 * x * x * x / (w * w));
    };
}

// A prism plate: lambda = 2000 + c / (x0 - x)^1.2 with 1390 Å/mm at H-gamma (4340.47 Å) at 4800
// dpi, and 3400 Å at column 20; 5400 Å falls about 306 columns further right.
struct HartmannTruth {
    double lambda0 = 2000.0;
    double alpha = 1.2;
    double c = 0.0;
    double x0 = 0.0;
    HartmannTruth() {
        const double per_column = 1390.0 * 25.4 / 4800;  // at H-gamma
        const double u_gamma = alpha * (4340.47 - lambda0) / per_column;
        c = (4340.47 - lambda0) * std::pow(u_gamma, alpha);
        x0 = 20.0 + std::pow(c / (3400.0 - lambda0), 1.0 / alpha);
    }
    double operator()(double x) const { return lambda0 + c / std::pow(x0 - x, alpha); }
};

// The column where a truth rising or falling monotonically over lo..hi reaches a wavelength.
inline double ColumnOf(const Truth& truth, double wavelength, double lo, double hi) {
    const bool rising = truth(hi) > truth(lo);
    for (int i = 0; i < 200; ++i) {
        const double mid = (lo + hi) / 2;
        if ((truth(mid) < wavelength) == rising)
            lo = mid;
        else
            hi = mid;
    }
    return (lo + hi) / 2;
}

struct TrueLine {
    double column = 0.0;
    double wavelength = 0.0;
    double depth = 0.0;  // brightness levels below the background at the centre
    std::string label;
};

// Up to `count` lines of the list that the truth puts between first and last column (with a
// margin), spread evenly over them and at least min_gap columns apart, with depths of 60 to 110
// levels.
inline std::vector<TrueLine> DrawLines(const LineList& list, const Truth& truth, double first,
                                       double last, std::size_t count, double min_gap = 12.0,
                                       double margin = 40.0) {
    std::vector<TrueLine> candidates;
    const double low = std::min(truth(first + margin), truth(last - margin));
    const double high = std::max(truth(first + margin), truth(last - margin));
    for (const CatalogLine& line : list.Lines())
        if (line.wavelength > low && line.wavelength < high) {
            const double column = ColumnOf(truth, line.wavelength, first, last);
            if (!candidates.empty() && std::fabs(column - candidates.back().column) < min_gap)
                continue;
            candidates.push_back({column, line.wavelength, 0.0, line.label});
        }
    std::vector<TrueLine> out;
    const std::size_t n = std::min(count, candidates.size());
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t i = n == 1 ? 0 : k * (candidates.size() - 1) / (n - 1);
        TrueLine line = candidates[i];
        line.depth = 60.0 + 50.0 * static_cast<double>((k * 7) % 15) / 14.0;
        out.push_back(line);
    }
    return out;
}

// A grey picture, `background` with a Gaussian dip of each line's depth and width sigma (in
// columns) in every row, plus grain N(0, noise) per pixel, rounded and clamped to 0..255.
inline cv::Mat DrawArc(int width, int height, const std::vector<TrueLine>& lines, double noise,
                       unsigned seed, double sigma = 1.5, double background = 200.0) {
    std::vector<double> clean(static_cast<std::size_t>(width), background);
    for (const TrueLine& line : lines) {
        const int from = std::max(0, static_cast<int>(line.column - 10 * sigma));
        const int to = std::min(width - 1, static_cast<int>(line.column + 10 * sigma) + 1);
        for (int x = from; x <= to; ++x) {
            const double d = (x - line.column) / sigma;
            clean[static_cast<std::size_t>(x)] -= line.depth * std::exp(-0.5 * d * d);
        }
    }
    cv::Mat picture(height, width, CV_8UC3);
    std::mt19937 rng(seed);
    std::normal_distribution<double> grain(0.0, noise);
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = picture.ptr<std::uint8_t>(y);
        for (int x = 0; x < width; ++x) {
            const double v = clean[static_cast<std::size_t>(x)] + (noise > 0 ? grain(rng) : 0.0);
            const auto level = static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
            row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = level;
        }
    }
    return picture;
}

}  // namespace densoscan::test_support
