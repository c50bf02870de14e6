#include "core/calibration/arc_lines.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/calibration/least_squares.h"
#include "core/platform/errors.h"
#include "core/platform/numbers.h"

namespace densoscan {
namespace {

double Median(std::vector<double>& v) {
    const auto middle = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), middle, v.end());
    double m = *middle;
    if (v.size() % 2 == 0) m = (m + *std::max_element(v.begin(), middle)) / 2;
    return m;
}

// A running median over `window` points, the window shifted, not shortened, at the ends.
std::vector<double> RunningMedian(const std::vector<double>& y, std::ptrdiff_t window) {
    const auto n = static_cast<std::ptrdiff_t>(y.size());
    window = std::min(window, n);
    std::vector<double> out(y.size());
    std::vector<double> scratch(static_cast<std::size_t>(window));
    for (std::ptrdiff_t j = 0; j < n; ++j) {
        const std::ptrdiff_t first = std::clamp<std::ptrdiff_t>(j - window / 2, 0, n - window);
        std::copy_n(y.begin() + first, window, scratch.begin());
        out[static_cast<std::size_t>(j)] = Median(scratch);
    }
    return out;
}

struct GaussianFit {
    bool ok = false;
    double centre = 0.0;
    double centre_error = 0.0;
    double peak = 0.0;
    double width = 0.0;
};

// y = b0 + b1 (x - x_peak) + a exp(-(x - mu)^2 / (2 w^2)) on the points first..last.
GaussianFit FitGaussian(const std::vector<double>& y, const std::vector<double>& sigma,
                        std::ptrdiff_t first, std::ptrdiff_t last, std::ptrdiff_t peak,
                        double background, double width) {
    const auto count = static_cast<Eigen::Index>(last - first + 1);
    const double x_peak = static_cast<double>(peak);
    const ResidualFunction model = [&](const Eigen::VectorXd& p, Eigen::VectorXd& r,
                                       Eigen::MatrixXd& jacobian) {
        const double a = p[0], mu = p[1], w = p[2], b0 = p[3], b1 = p[4];
        if (!(w > 0.05)) return false;
        r.resize(count);
        jacobian.resize(count, 5);
        for (Eigen::Index k = 0; k < count; ++k) {
            const auto i = static_cast<std::size_t>(first + k);
            const double x = static_cast<double>(first + k);
            const double d = x - mu;
            const double g = std::exp(-d * d / (2 * w * w));
            const double s = sigma[i];
            r[k] = (b0 + b1 * (x - x_peak) + a * g - y[i]) / s;
            jacobian(k, 0) = g / s;
            jacobian(k, 1) = a * g * d / (w * w) / s;
            jacobian(k, 2) = a * g * d * d / (w * w * w) / s;
            jacobian(k, 3) = 1.0 / s;
            jacobian(k, 4) = (x - x_peak) / s;
        }
        return true;
    };
    Eigen::VectorXd start(5);
    start << y[static_cast<std::size_t>(peak)] - background, x_peak, width, background, 0.0;
    GaussianFit fit;
    LeastSquaresResult result;
    try {
        result = LevenbergMarquardt(model, start, 100);
    } catch (const ComputationError&) {
        return fit;
    }
    const Eigen::VectorXd& p = result.parameters;
    const double dof = static_cast<double>(count - 5);
    // The profile's uncertainties may understate the scatter (grain correlated between columns
    // by smoothing); never claim more precision than the residuals show.
    const double scale = std::max(1.0, result.chi_square / dof);
    fit.centre = p[1];
    fit.peak = p[0];
    fit.width = std::fabs(p[2]);
    fit.centre_error = std::sqrt(result.unscaled_covariance(1, 1) * scale);
    fit.ok = result.converged && fit.peak > 0.0 && fit.width >= 0.3 &&
             fit.centre > static_cast<double>(first) && fit.centre < static_cast<double>(last) &&
             std::isfinite(fit.centre_error) && fit.centre_error > 0.0;
    return fit;
}

}  // namespace

std::vector<ArcLine> FindArcLines(const std::vector<double>& values,
                                  const std::vector<double>& uncertainties, double first_column,
                                  const ArcLineSettings& settings) {
    if (values.size() != uncertainties.size())
        throw ComputationError("The comparison profile has " +
                               FormatInt(static_cast<long long>(values.size())) + " values but " +
                               FormatInt(static_cast<long long>(uncertainties.size())) +
                               " uncertainties");
    const int window = settings.background_window | 1;
    if (window < 5)
        throw ComputationError(
            "The background window of the line finder must span at least 5 "
            "columns (it is " +
            FormatInt(settings.background_window) + ")");
    if (values.size() < static_cast<std::size_t>(window))
        throw ComputationError("The comparison profile has " +
                               FormatInt(static_cast<long long>(values.size())) +
                               " points, fewer than the " + FormatInt(window) +
                               " columns of the line finder's background window");
    for (std::size_t j = 0; j < values.size(); ++j)
        if (!std::isfinite(values[j]))
            throw ComputationError("The comparison profile's value at column " +
                                   FormatReal(first_column + static_cast<double>(j)) +
                                   " is not a finite number");

    // Lines are looked for in the profile averaged over three columns: a line a few columns wide
    // keeps nearly all its height, while the grain of single columns drops by sqrt(3), so one
    // dark grain does not pass for a line.
    const auto n = static_cast<std::ptrdiff_t>(values.size());
    std::vector<double> smoothed(values.size());
    for (std::ptrdiff_t j = 0; j < n; ++j) {
        const auto i = static_cast<std::size_t>(j);
        smoothed[i] =
            j == 0 || j == n - 1 ? values[i] : (values[i - 1] + values[i] + values[i + 1]) / 3;
    }
    // The background is the running median; the noise the scaled median absolute deviation
    // about it, over four background windows (from fewer points it would scatter by tens of per
    // cent), and never less than the averages' uncertainty propagated from the points' own.
    const std::vector<double> background = RunningMedian(smoothed, window);
    std::vector<double> deviation(values.size());
    for (std::size_t j = 0; j < values.size(); ++j)
        deviation[j] = std::fabs(smoothed[j] - background[j]);
    std::vector<double> noise = RunningMedian(deviation, 4 * window + 1);
    for (std::ptrdiff_t j = 0; j < n; ++j) {
        const auto i = static_cast<std::size_t>(j);
        noise[i] *= 1.4826;
        const bool end = j == 0 || j == n - 1;
        double variance = 0.0;
        for (std::ptrdiff_t k = end ? j : j - 1; k <= (end ? j : j + 1); ++k) {
            const double s = uncertainties[static_cast<std::size_t>(k)];
            if (std::isfinite(s)) variance += s * s;
        }
        noise[i] = std::max(noise[i], std::sqrt(variance) / (end ? 1.0 : 3.0));
    }

    // Each point's standard deviation for the fits: its own where known, else the local noise of
    // single columns (sqrt(3) times that of the averages), else (a profile without any scatter)
    // 1, which leaves the weights equal.
    std::vector<double> sigma(values.size());
    for (std::size_t j = 0; j < values.size(); ++j) {
        const double s = uncertainties[j];
        sigma[j] =
            std::isfinite(s) && s > 0.0 ? s : (noise[j] > 0.0 ? std::sqrt(3.0) * noise[j] : 1.0);
    }

    // Candidates: the highest point within min_separation on either side, standing out enough.
    const std::ptrdiff_t separation = std::max(settings.min_separation, 1);
    std::vector<std::ptrdiff_t> peaks;
    for (std::ptrdiff_t j = 1; j + 1 < n; ++j) {
        const auto i = static_cast<std::size_t>(j);
        const double height = smoothed[i] - background[i];
        if (!(height > settings.threshold * noise[i])) continue;
        bool highest = true;
        for (std::ptrdiff_t k = std::max<std::ptrdiff_t>(0, j - separation);
             k <= std::min(n - 1, j + separation) && highest; ++k) {
            const double other = smoothed[static_cast<std::size_t>(k)];
            // Ties go to the leftmost point of a plateau.
            if (other > smoothed[i] || (other == smoothed[i] && k < j)) highest = false;
        }
        if (highest) peaks.push_back(j);
    }
    // A maximum on the flank of a higher one, with no valley below half its own height between
    // them, is a bump of grain on that line's wing, not a line of its own.
    const auto height_of = [&](std::ptrdiff_t j) {
        const auto i = static_cast<std::size_t>(j);
        return smoothed[i] - background[i];
    };
    std::vector<std::ptrdiff_t> separate;
    for (std::size_t c = 0; c < peaks.size(); ++c) {
        const std::ptrdiff_t j = peaks[c];
        const double half = height_of(j) / 2;
        bool own = true;
        for (int side : {-1, 1}) {
            for (auto k = static_cast<std::ptrdiff_t>(c) + side;
                 own && k >= 0 && k < static_cast<std::ptrdiff_t>(peaks.size()); k += side) {
                const std::ptrdiff_t other = peaks[static_cast<std::size_t>(k)];
                bool valley = false;
                for (std::ptrdiff_t m = std::min(j, other) + 1; m < std::max(j, other) && !valley;
                     ++m)
                    valley = height_of(m) < half;
                if (valley) break;  // the lines beyond lie behind this valley too
                if (height_of(other) > height_of(j)) own = false;
            }
        }
        if (own) separate.push_back(j);
    }
    peaks = std::move(separate);

    std::vector<ArcLine> lines;
    for (std::size_t c = 0; c < peaks.size(); ++c) {
        const std::ptrdiff_t j = peaks[c];
        const auto i = static_cast<std::size_t>(j);
        const double bg = background[i];
        const double half = (values[i] - bg) / 2;
        // The half-maximum points give the first guess of the width.
        std::ptrdiff_t left = j;
        while (left > 0 && values[static_cast<std::size_t>(left - 1)] - bg > half) --left;
        std::ptrdiff_t right = j;
        while (right + 1 < n && values[static_cast<std::size_t>(right + 1)] - bg > half) ++right;
        const double fwhm = static_cast<double>(right - left + 1);
        const double width = std::max(fwhm / 2.3548, 0.5);
        std::ptrdiff_t reach =
            std::max<std::ptrdiff_t>(4, static_cast<std::ptrdiff_t>(std::ceil(2.5 * width)));
        std::ptrdiff_t first = std::max<std::ptrdiff_t>(0, j - reach);
        std::ptrdiff_t last = std::min(n - 1, j + reach);
        if (c > 0) first = std::max(first, (peaks[c - 1] + j) / 2 + 1);
        if (c + 1 < peaks.size()) last = std::min(last, (peaks[c + 1] + j) / 2);
        if (last - first + 1 < 8) continue;  // too few points to fit five parameters and judge
        const GaussianFit fit = FitGaussian(values, sigma, first, last, j, bg, width);
        if (!fit.ok) continue;
        ArcLine line;
        line.column = first_column + fit.centre;
        line.column_error = fit.centre_error;
        line.peak = fit.peak;
        line.width = fit.width;
        line.significance = height_of(j) / (noise[i] > 0.0 ? noise[i] : sigma[i]);
        lines.push_back(line);
    }
    return lines;
}

}  // namespace densoscan
