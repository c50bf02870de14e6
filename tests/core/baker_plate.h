#pragma once
// Synthetic plates drawn from a known characteristic curve, for the calibration tests: the truth
// is Baker's omega = a0 + a1 u + a2 u^2 (u = log E - 1) with density D = log10(10^omega + 1),
// scanned as brightness b = clear * 10^-D with zero-mean noise added in brightness (scanner read
// noise and grain growing with the light), then rounded to 8 or 16 bits.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <opencv2/core.hpp>
#include <random>
#include <vector>

namespace densoscan::test_support {

struct BakerTruth {
    double a0 = 0.3;
    double a1 = 1.6;
    double a2 = -0.15;
    double centre = 1.0;
    double clear = 250.0;

    double Omega(double log_e) const {
        const double u = log_e - centre;
        return a0 + u * (a1 + u * a2);
    }
    double Density(double log_e) const { return std::log10(std::pow(10.0, Omega(log_e)) + 1.0); }
    double Brightness(double log_e) const { return clear * std::pow(10.0, -Density(log_e)); }
    // The reference conversion: brightness to log E by the true curve (omega rises with log E
    // wherever a1 + 2 a2 u > 0, far beyond any plate here).
    double LogExposure(double brightness) const {
        const double density = std::log10(clear / brightness);
        const double omega = std::log10(std::pow(10.0, density) - 1.0);
        // a2 u^2 + a1 u + (a0 - omega) = 0, the root on the rising branch.
        const double c = a0 - omega;
        const double u = (2.0 * c) / (-a1 - std::sqrt(a1 * a1 - 4.0 * a2 * c));
        return centre + u;
    }
    double Intensity(double brightness) const { return std::pow(10.0, LogExposure(brightness)); }
};

enum class Depth { Eight, Sixteen };

// A scanned brightness: the true value, noise, rounding to the depth, on the 0..255 scale.
class Scanner {
public:
    Scanner(Depth depth, unsigned seed) : depth_(depth), rng_(seed) {}
    double operator()(double brightness) {
        // Read noise and grain: one level in 8 bits, a tenth of it for the 16-bit scanner.
        const double read = depth_ == Depth::Eight ? 0.8 : 0.08;
        const double sigma = read + 0.01 * brightness;
        const double v = brightness + sigma * normal_(rng_);
        if (depth_ == Depth::Eight) return std::clamp(std::round(v), 0.0, 255.0);
        return std::clamp(std::round(v * 257.0), 0.0, 65535.0) / 257.0;
    }
    std::mt19937_64& Random() { return rng_; }

private:
    Depth depth_;
    std::mt19937_64 rng_;
    std::normal_distribution<double> normal_;
};

// A wedge of steps with the given log E, `step_width` columns each, and `ramp` columns of
// blur between neighbouring steps, `rows` rows; pixels row by row.
inline std::vector<double> WedgePixels(const BakerTruth& truth, const std::vector<double>& log_e,
                                       int step_width, int ramp, int rows, Scanner& scan) {
    const int columns = step_width * static_cast<int>(log_e.size());
    std::vector<double> true_row(static_cast<std::size_t>(columns));
    for (int c = 0; c < columns; ++c) {
        const int step = c / step_width;
        const int within = c % step_width;
        double x = log_e[static_cast<std::size_t>(step)];
        // The blur mixes the light of the step before into the first `ramp` columns.
        if (step > 0 && within < ramp) {
            const double t = (within + 0.5) / ramp;
            const double before = truth.Brightness(log_e[static_cast<std::size_t>(step) - 1]);
            true_row[static_cast<std::size_t>(c)] = before + t * (truth.Brightness(x) - before);
            continue;
        }
        true_row[static_cast<std::size_t>(c)] = truth.Brightness(x);
    }
    std::vector<double> pixels(static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns));
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c)
            pixels[static_cast<std::size_t>(r) * static_cast<std::size_t>(columns) +
                   static_cast<std::size_t>(c)] = scan(true_row[static_cast<std::size_t>(c)]);
    return pixels;
}

// The 16 steps of the test wedge: log E 0.25 to 2.35, densities about 0.05 to 2.2.
inline std::vector<double> SixteenSteps() {
    std::vector<double> log_e;
    for (int i = 0; i < 16; ++i) log_e.push_back(0.25 + 0.14 * i);
    return log_e;
}

// An 8-bit grey picture (B = G = R) of brightness values.
inline cv::Mat GreyPicture(const std::vector<double>& pixels, int rows, int columns) {
    cv::Mat m(rows, columns, CV_8UC3);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            const auto v = static_cast<std::uint8_t>(
                pixels[static_cast<std::size_t>(r) * static_cast<std::size_t>(columns) +
                       static_cast<std::size_t>(c)]);
            m.at<cv::Vec3b>(r, c) = cv::Vec3b(v, v, v);
        }
    return m;
}

}  // namespace densoscan::test_support
