#pragma once
// What a measurement needs to use a plate's own calibration: the fitted characteristic curve
// (or none: the fixed tables) and the background bands (or none: the global noise level), and
// the conversion of one column through them.
#include <cstdint>
#include <optional>

#include "core/calibration/characteristic_curve.h"
#include "core/calibration/local_background.h"

namespace densoscan {

struct PlateCalibration {
    const CharacteristicCurve* curve = nullptr;
    std::optional<BackgroundBands> bands;
};

// A column's net intensity with its standard error and the curve's flags.
struct NetIntensity {
    double value = 0.0;
    double sigma = 0.0;
    std::uint32_t flags = 0;  // kCurveOutsideWedge, kCurveBeyondWedge of either conversion
};

// The column's mean brightness and its background brightness, each with its standard error,
// through the curve, the background subtracted in intensity. The two conversions share the
// curve's coefficients, so their fit errors are correlated and partly cancel: the variance is
// that of the difference of the two gradients over the covariance, plus both brightness parts.
NetIntensity SubtractBackground(const CharacteristicCurve& curve, double brightness, double sigma,
                                double background, double background_sigma);

}  // namespace densoscan
