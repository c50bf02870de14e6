#pragma once
// A measurement of one section as a value: the switches and settings it ran with, where its rows
// and columns lay, the profile of every column, and for every smoothed point its value, its
// uncertainty, the rows behind it and its quality flags. The writers, the graph and the
// provenance read a Measurement; the window keeps its last one in the program state.
#include <cstdint>
#include <string>
#include <vector>

#include "core/photometry/measuring_settings.h"
#include "core/platform/errors.h"

namespace densoscan {

// Quality flags of a smoothed point, or-ed into one word.
inline constexpr std::uint32_t kPointSaturated =
    1;  // a pixel of the window has a channel at 0 or 255
inline constexpr std::uint32_t kPointPartial = 2;     // some of the window lies outside the picture
inline constexpr std::uint32_t kPointBelowNoise = 4;  // below 0 before normalisation
// A column of the window hides its spread: saturated with no spread left between its rows, or
// clipped at 255 by the reflective correction. Its uncertainty (and the point's) is undefined.
inline constexpr std::uint32_t kPointUnmeasured = 8;
// Normalised to a divisor whose window is partial or saturated (or itself hides its spread).
inline constexpr std::uint32_t kPointDivisorSuspect = 16;

struct Measurement {
    bool valid = false;  // false for a measurement never made
    // The settings as the measurement used them: the borders are the columns it measured (a left
    // border not left of the right one falls back to 0, the right one is cut to the picture) and
    // the smoothing window is at least 1; everything else as it was asked for.
    MeasuringSettings settings;
    ProfileFlags flags;
    std::int32_t picture_width = 0;
    std::int32_t picture_height = 0;
    std::int64_t first_row = 0;
    std::int64_t last_row = 0;
    std::int32_t rows_inside = 0;  // rows of the section inside the picture
    double converted_noise = 0.0;  // what was subtracted from every column (0 without it)
    double brightness_min = 0.0;   // the measured range of the intensity report
    double brightness_max = 0.0;
    std::string report;  // "Intensities:[min..max]=>verdict"
    bool cog_used = false;
    double cog_samples = 0.0;  // centre of gravity in samples from the left border
    double cog_shift = 0.0;    // the same in abscissa units: what was subtracted from every x

    // One entry per column between the borders: abscissa and converted value before smoothing.
    std::vector<double> profile_x;
    std::vector<double> profile_y;

    // The smoothed points. smoothed_count is the number of smoothing windows, columns - window
    // + 1, which is below 1 (and the vectors empty) when the window is longer than the profile.
    std::int32_t smoothed_count = 0;
    std::vector<double> smoothed_x;
    std::vector<double> smoothed_y;
    // The uncertainty is one standard deviation in the unit of the value (NaN where a column of
    // the window has fewer than 2 rows inside the picture); rows is the least number of rows
    // inside the picture among the window's columns.
    std::vector<double> uncertainty;
    std::vector<std::int32_t> rows;
    std::vector<std::uint32_t> point_flags;

    // The normalisation: every smoothed value was divided by divisor, the largest smoothed
    // value, found first at point divisor_index (abscissa divisor_abscissa); its uncertainty
    // before the division is divisor_uncertainty and divisor_flags are its point's flags. The
    // uncertainties carry the divisor's own, with its covariance with each point. Without
    // normalisation (or without points) divisor is 1 and divisor_index -1.
    double divisor = 1.0;
    std::int64_t divisor_index = -1;
    double divisor_abscissa = 0.0;
    double divisor_uncertainty = 0.0;
    std::uint32_t divisor_flags = 0;

    // The smoothing kernel: the normalised weights of a window (the same for every window, the
    // abscissae being evenly spaced), and the correlation it implies between smoothed points L
    // apart for L = 1 .. window - 1 when the columns' variances are equal:
    // rho(L) = sum_k w_k w_(k+L) / sum_k w_k^2. Empty without points.
    std::vector<double> smoothing_weights;
    std::vector<double> correlation_lags;

    // The points a writer may read: smoothed_count when it is positive, checked against the
    // smoothed vectors, so that a count that does not match them can never make a writer read
    // outside its data. Throws ComputationError when the count claims more than they hold.
    std::size_t Points() const {
        if (smoothed_count < 1) return 0;
        const auto count = static_cast<std::size_t>(smoothed_count);
        if (count > smoothed_x.size() || count > smoothed_y.size())
            throw ComputationError("The profile cannot be written: it claims " +
                                   std::to_string(smoothed_count) +
                                   " points, more than its arrays hold");
        return count;
    }
};

}  // namespace densoscan
