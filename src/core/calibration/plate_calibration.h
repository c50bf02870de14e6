#pragma once
// What a measurement needs to use a plate's own calibration: the fitted characteristic curve
// (or none: the fixed tables) and the background bands (or none: the global noise level), and
// the conversion of a section's columns through them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/calibration/characteristic_curve.h"
#include "core/calibration/local_background.h"
#include "core/photometry/measuring_settings.h"

namespace densoscan {

// A curve fitted to a wedge section of a picture, the clear-plate level given or measured in
// other columns (and rows) of it: what the curve command and the window's fit do.
struct WedgeFit {
    std::string picture;  // file name, for the curve's provenance (its digest is taken)
    StepsFile steps;
    std::int32_t section = 0;
    SectionRows rows;
    std::int32_t first_column = 0;
    std::int32_t last_column = 0;
    bool clear_given = false;
    double clear_level = 0.0;  // when given
    std::int32_t clear_section = 0;
    SectionRows clear_rows;
    std::int32_t clear_first_column = 0;
    std::int32_t clear_last_column = 0;
    int order = 0;  // 1..4; 0 chooses by the smallest AICc
};

// Throws like ReadWedge, FindSteps and CharacteristicCurve::Fit, FileError for the picture.
CharacteristicCurve FitWedge(RowSource& picture, const WedgeFit& fit);

// A column's net intensity with its standard error and the curve's flags.
struct NetIntensity {
    double value = 0.0;
    double sigma = 0.0;
    std::uint32_t flags = 0;  // kCurveOutsideWedge, kCurveBeyondWedge of either conversion
    // d value / d coefficient (signal less background) and the part of sigma from the two
    // brightnesses alone, for combining columns whose fit errors are shared.
    std::vector<double> coefficient_gradient;
    double brightness_part = 0.0;
};

// The column's mean brightness and its background brightness, each with its standard error,
// through the curve, the background subtracted in intensity. The two conversions share the
// curve's coefficients, so their fit errors are correlated and partly cancel: the variance is
// that of the difference of the two gradients over the covariance, plus both brightness parts.
NetIntensity SubtractBackground(const CharacteristicCurve& curve, double brightness, double sigma,
                                double background, double background_sigma);

// Reads the curve file the settings name, unless it has been read. Throws FileError or
// ConversionError (one line naming the file and the line at fault).
void ReadPlateCalibration(MeasuringSettings& settings);

// Whether the settings ask for the plate's own curve or its local background.
bool UsesPlateCalibration(const MeasuringSettings& settings);

// The bands the settings ask for; none without a background side. Throws ConversionError for a
// side or an estimator that is not one of the accepted words.
std::optional<BackgroundBands> BandsOf(const MeasuringSettings& settings);

// The switches a measurement runs with under the plate's calibration: a curve replaces the
// fixed tables (and the reflective correction, which the wedge already contains), background
// bands replace the noise level. Without a calibration the switches are those asked for.
ProfileFlags FlagsUnderPlateCalibration(const MeasuringSettings& settings,
                                        const ProfileFlags& asked);

// A section's columns converted through the plate's calibration.
struct PlateColumns {
    std::vector<double> value;  // net intensity, or brightness through the fixed tables less fog
    // The part of each value's error that is its own (its brightness and its background's),
    // independent from column to column.
    std::vector<double> sigma;
    // The curve's fit error, shared by all columns: one vector per independent direction of the
    // coefficients' covariance, holding each column's error along it. A combination of columns
    // (a smoothing window) has the variance sum_m (sum_j w_j shared[m][j])^2 from the fit.
    std::vector<std::vector<double>> shared;
    std::vector<std::uint32_t> flags;  // kCurveOutsideWedge, kCurveBeyondWedge
    double subtracted = 0.0;  // the converted noise level subtracted from every column, if any
    double minimum = 0.0;     // range of the brightness converted, for the intensity report
    double maximum = 0.0;
};

// Converts the column means (brightness on the 0..255 scale with standard errors) of columns
// first_column..last_column of a section: through the curve when the settings have one, else
// through the fixed tables as `flags` ask; less each column's background from the bands when
// the settings ask for them (read from the picture, converted the same way), else less the
// converted noise level when flags.retract_noise. Throws SectionError (one line) for a band
// outside the picture, ComputationError for a band or estimator the settings do not allow.
PlateColumns ConvertThroughPlate(const std::vector<double>& brightness,
                                 const std::vector<double>& sigma, RowSource& picture,
                                 const SectionRows& rows, std::int32_t first_column,
                                 std::int32_t last_column, const MeasuringSettings& settings,
                                 const ProfileFlags& flags);

}  // namespace densoscan
