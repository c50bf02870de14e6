/*
 * Converts column brightnesses to net values with errors, through either a fitted characteristic
 * curve or the fixed tables, and builds that curve from a wedge. Settings are prepared first: the
 * curve file is loaded, then the flags are adjusted to what the curve and bands replace. The
 * conversion measures the local background if bands are set and subtracts it after converting both
 * readings, not before. With a curve, the error is kept in two parts: one belonging to each column
 * alone, and one from the curve's coefficients that the columns share.
 */
#include "core/calibration/plate_calibration.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "core/output/provenance.h"
#include "core/photometry/curve_slopes.h"
#include "core/photometry/curves.h"
#include "core/platform/errors.h"
#include "core/platform/numbers.h"

namespace densoscan {
namespace {

// A brightness with its standard error through the fixed tables, as the switches ask: the
// reflective correction, the clip at 255, Char_1 and Char_2 of the coefficient times the value,
// each multiplying the error by its slope.
void ThroughFixedTables(double& v, double& sigma, const MeasuringSettings& settings,
                        const ProfileFlags& flags) {
    // In each stage the error is multiplied by the slope at the incoming value, so sigma must be
    // updated before v. For v = 100 the slope is 0.268 + 0.72288 = 0.99088 and the new value is
    // 100 * 0.85688 = 85.688.
    if (flags.use_char_rt) {
        sigma *= std::fabs(0.00268 * v + 0.72288);
        v = v * (0.00134 * v + 0.72288);
    }
    // The correction above can exceed the scale: 255 becomes about 271.5. A clipped value no
    // longer varies with its input, so its slope, and with it the error, is zero.
    if (v > 255) {
        v = 255;
        sigma *= 0.0;
    }
    if (flags.use_char_1) {
        sigma *= Char1Slope(v);
        v = Char1(v);
    }
    if (flags.use_char_2) {
        const double scaled = settings.custom_koef * v;
        if (!std::isfinite(scaled))
            throw ComputationError("The coefficient " + FormatReal(settings.custom_koef) +
                                   " is too large: coefficient times brightness value is not a "
                                   "finite number");
        // Chain rule for Char2(k * v): the slope is k times Char2's slope at k * v. The absolute
        // value keeps the error non-negative for a negative coefficient.
        sigma *= std::fabs(settings.custom_koef * Char2Slope(scaled));
        v = Char2(scaled);
    }
}

// The independent directions of the curve's covariance, scaled by their standard deviations:
// columns of B with B B^T = covariance.
Eigen::MatrixXd CovarianceFactor(const CharacteristicCurve& curve) {
    const auto k = static_cast<Eigen::Index>(curve.Coefficients().size());
    // The map views the curve's row-major storage without copying it, so it must not outlive the
    // curve; here it is used only within this function.
    const Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>
        covariance(curve.Covariance().data(), k, k);
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(covariance);
    // Rounding can leave an eigenvalue slightly below zero, whose square root would be NaN, so it
    // is raised to zero first. A diagonal covariance of 4 and 9 gives columns of length 2 and 3.
    const Eigen::VectorXd spread = solver.eigenvalues().cwiseMax(0.0).cwiseSqrt();
    return solver.eigenvectors() * spread.asDiagonal();
}

}  // namespace

// Pixels come from picture, while the recorded name and hash come from fit.picture, so the caller
// must make both refer to the same image.
CharacteristicCurve FitWedge(RowSource& picture, const WedgeFit& fit) {
    const WedgeColumns wedge = ReadWedge(picture, fit.rows, fit.first_column, fit.last_column);
    CurveFitSettings settings;
    settings.order = fit.order;
    WedgeProvenance provenance;
    // A given clear level leaves clear_sigma at its default, while a measured one brings its own
    // standard error into the fit.
    if (fit.clear_given) {
        settings.clear_level = fit.clear_level;
        provenance.clear_source = "given";
    } else {
        const MeasuredStep clear = MeasureColumns(
            ReadWedge(picture, fit.clear_rows, fit.clear_first_column, fit.clear_last_column),
            fit.clear_first_column, fit.clear_last_column);
        settings.clear_level = clear.brightness;
        settings.clear_sigma = clear.sigma;
        provenance.clear_source = "measured in section " + FormatInt(fit.clear_section) +
                                  ", rows " + FormatInt(fit.clear_rows.first) + " to " +
                                  FormatInt(fit.clear_rows.last) + ", columns " +
                                  FormatInt(fit.clear_first_column) + " to " +
                                  FormatInt(fit.clear_last_column);
    }
    const InputFileInfo described = DescribeInputFile(fit.picture);
    provenance.picture = described.name;
    provenance.picture_sha256 = described.sha256;
    provenance.steps_file = fit.steps.name;
    provenance.steps_sha256 = fit.steps.sha256;
    provenance.section = fit.section;
    provenance.first_row = fit.rows.first;
    provenance.last_row = fit.rows.last;
    provenance.first_column = fit.first_column;
    provenance.last_column = fit.last_column;
    return CharacteristicCurve::Fit(fit.steps, FindSteps(wedge, fit.steps), settings, provenance);
}

// Both readings go through the same curve, so their coefficient errors are correlated and the
// gradients are subtracted before the covariance is applied. If signal and background have equal
// brightness, the gradients cancel and only the brightness errors remain. Those are treated as
// independent and added in quadrature: parts of 3 and 4 give 5. Flags raised by either reading are
// kept.
NetIntensity SubtractBackground(const CharacteristicCurve& curve, double brightness, double sigma,
                                double background, double background_sigma) {
    const CurvePoint signal = curve.ToIntensity(brightness, sigma);
    const CurvePoint fog = curve.ToIntensity(background, background_sigma);
    const std::vector<double>& covariance = curve.Covariance();
    const std::size_t k = signal.coefficient_gradient.size();
    NetIntensity net;
    net.value = signal.intensity - fog.intensity;
    net.flags = signal.flags | fog.flags;
    net.brightness_part = std::hypot(signal.brightness_part, fog.brightness_part);
    net.coefficient_gradient.resize(k);
    for (std::size_t r = 0; r < k; ++r)
        net.coefficient_gradient[r] = signal.coefficient_gradient[r] - fog.coefficient_gradient[r];
    double variance = net.brightness_part * net.brightness_part;
    for (std::size_t r = 0; r < k; ++r)
        for (std::size_t c = 0; c < k; ++c)
            variance +=
                net.coefficient_gradient[r] * covariance[r * k + c] * net.coefficient_gradient[c];
    // The quadratic form can come out slightly negative through rounding, and the clamp keeps the
    // square root real.
    net.sigma = std::sqrt(std::max(variance, 0.0));
    return net;
}

// Does nothing once a curve is present, so repeated calls do not read the file again, and changing
// curve_file afterwards has no effect until curve is reset. It must run before the functions
// below, which look at the loaded curve and not at the file name.
void ReadPlateCalibration(MeasuringSettings& settings) {
    if (settings.curve_file.empty() || settings.curve) return;
    settings.curve =
        std::make_shared<const CharacteristicCurve>(CharacteristicCurve::Load(settings.curve_file));
}

bool UsesPlateCalibration(const MeasuringSettings& settings) {
    return settings.curve != nullptr || !settings.background.empty();
}

// An empty background setting means no bands, and the estimator word is then not examined.
// Otherwise an unknown side or estimator throws ConversionError.
std::optional<BackgroundBands> BandsOf(const MeasuringSettings& settings) {
    if (settings.background.empty()) return std::nullopt;
    BackgroundBands bands;
    bands.side = ParseBandSide(settings.background);
    bands.gap = settings.background_gap;
    bands.width = settings.background_width;
    bands.estimator = ParseBandEstimator(settings.background_estimator);
    return bands;
}

// A curve takes the place of the fixed tables, and bands take the place of the single noise level,
// so leaving those switches on would ask for the same correction twice. The caller's flags are not
// changed.
ProfileFlags FlagsUnderPlateCalibration(const MeasuringSettings& settings,
                                        const ProfileFlags& asked) {
    ProfileFlags flags = asked;
    if (settings.curve) flags.use_char_rt = flags.use_char_1 = flags.use_char_2 = false;
    if (!settings.background.empty()) flags.retract_noise = false;
    return flags;
}

PlateColumns ConvertThroughPlate(const std::vector<double>& brightness,
                                 const std::vector<double>& sigma, RowSource& picture,
                                 const SectionRows& rows, std::int32_t first_column,
                                 std::int32_t last_column, const MeasuringSettings& settings,
                                 const ProfileFlags& flags) {
    // The inputs are indexed together from 0, so sigma must be as long as brightness, and with
    // bands both must cover exactly first_column to last_column, because fog has one entry for
    // each of those columns.
    const std::size_t count = brightness.size();
    std::optional<BackgroundBands> bands;
    try {
        bands = BandsOf(settings);
    } catch (const ConversionError& e) {
        throw ComputationError(e.what());
    }
    ColumnBackground fog;
    if (bands) fog = MeasureBackground(picture, rows, first_column, last_column, *bands);
    // Bands win over the noise level even if the flag is still set, so only one background is ever
    // subtracted.
    const bool noise = !bands && flags.retract_noise;
    const CharacteristicCurve* curve = settings.curve.get();
    if (!curve && !bands)
        throw ComputationError("The plate's calibration has neither a curve nor background bands");

    PlateColumns out;
    out.value.resize(count);
    out.sigma.resize(count);
    out.flags.assign(count, 0);
    if (!curve) {
        // The fixed tables, used here only with bands: the fog converted like the signal, the
        // errors of both added.
        ProfileFlags range_flags = flags;
        // The minimum and maximum describe the brightness after the reflective correction and the
        // clip only, so Char_1 and Char_2 are switched off for them.
        range_flags.use_char_1 = range_flags.use_char_2 = false;
        for (std::size_t j = 0; j < count; ++j) {
            double seen = brightness[j];
            double unused = 0.0;
            ThroughFixedTables(seen, unused, settings, range_flags);
            out.minimum = j == 0 ? seen : std::min(out.minimum, seen);
            out.maximum = j == 0 ? seen : std::max(out.maximum, seen);
            double v = brightness[j];
            double s = sigma[j];
            ThroughFixedTables(v, s, settings, flags);
            double f = fog.brightness[j];
            double fs = fog.sigma[j];
            ThroughFixedTables(f, fs, settings, flags);
            out.value[j] = v - f;
            // Signal and fog come from different rows and the tables carry no error of their own,
            // so the two errors add in quadrature.
            out.sigma[j] = std::hypot(s, fs);
        }
        return out;
    }

    // The factor depends on the curve alone, so it is computed once for the whole profile.
    const Eigen::MatrixXd factor = CovarianceFactor(*curve);
    const auto k = static_cast<std::size_t>(factor.rows());
    out.shared.assign(k, std::vector<double>(count, 0.0));
    if (noise) out.subtracted = curve->ToIntensity(settings.noise_level, 0.0).intensity;
    for (std::size_t j = 0; j < count; ++j) {
        out.minimum = j == 0 ? brightness[j] : std::min(out.minimum, brightness[j]);
        out.maximum = j == 0 ? brightness[j] : std::max(out.maximum, brightness[j]);
        std::vector<double> gradient;
        if (bands || noise) {
            // The noise level is a background with no error of its own; its reading through
            // the curve shares the fit's error with the column's.
            const NetIntensity net = bands ? SubtractBackground(*curve, brightness[j], sigma[j],
                                                                fog.brightness[j], fog.sigma[j])
                                           : SubtractBackground(*curve, brightness[j], sigma[j],
                                                                settings.noise_level, 0.0);
            out.value[j] = net.value;
            // Only the column's own error goes here. The coefficient part is stored in shared, and
            // adding net.sigma instead would count it twice.
            out.sigma[j] = net.brightness_part;
            out.flags[j] = net.flags;
            gradient = net.coefficient_gradient;
        } else {
            const CurvePoint point = curve->ToIntensity(brightness[j], sigma[j]);
            out.value[j] = point.intensity;
            out.sigma[j] = point.brightness_part;
            out.flags[j] = point.flags;
            gradient = point.coefficient_gradient;
        }
        for (std::size_t m = 0; m < k; ++m) {
            // Projects the gradient on one independent direction of the fit's error. The squares
            // summed over m give the coefficient variance: gradient (1, 2) with factor diag(2, 3)
            // gives 2 and 6, and 4 + 36 = 40 equals 1 * 4 + 4 * 9. The sign is kept so that a sum
            // over columns can add these terms before squaring.
            double along = 0.0;
            for (std::size_t r = 0; r < k; ++r)
                along += gradient[r] *
                         factor(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(m));
            out.shared[m][j] = along;
        }
    }
    return out;
}

}  // namespace densoscan
