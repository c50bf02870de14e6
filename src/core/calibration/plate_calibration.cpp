#include "core/calibration/plate_calibration.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace densoscan {

NetIntensity SubtractBackground(const CharacteristicCurve& curve, double brightness, double sigma,
                                double background, double background_sigma) {
    const CurvePoint signal = curve.ToIntensity(brightness, sigma);
    const CurvePoint fog = curve.ToIntensity(background, background_sigma);
    const std::vector<double>& covariance = curve.Covariance();
    const std::size_t k = signal.coefficient_gradient.size();
    double variance =
        signal.brightness_part * signal.brightness_part + fog.brightness_part * fog.brightness_part;
    for (std::size_t r = 0; r < k; ++r)
        for (std::size_t c = 0; c < k; ++c)
            variance += (signal.coefficient_gradient[r] - fog.coefficient_gradient[r]) *
                        covariance[r * k + c] *
                        (signal.coefficient_gradient[c] - fog.coefficient_gradient[c]);
    return {signal.intensity - fog.intensity, std::sqrt(std::max(variance, 0.0)),
            signal.flags | fog.flags};
}

}  // namespace densoscan
