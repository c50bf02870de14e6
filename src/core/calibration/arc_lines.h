#pragma once
// Emission lines in a measured comparison (arc) profile.
//
// A line is a local maximum that stands above the local background by more than a threshold in
// units of the local noise, both taken in the profile averaged over three columns (a line a few
// columns wide keeps its height there, the grain of single columns does not). Its position is the
// centre of a Gaussian fitted, by weighted least squares, to the line core and its wings over about
// +-2.5 widths (clamped halfway to a neighbouring line) on a sloping background. A Gaussian fit,
// not a centre of gravity, because it uses every pixel of the line with its own uncertainty, so its
// centre is the most precise that the grain allows, and its covariance gives that precision as the
// position's error; a centre of gravity over a cut core depends on where the cut falls between
// pixels and is pulled by any error in the background under it.
#include <cstddef>
#include <vector>

namespace densoscan {

struct ArcLineSettings {
    // A line's peak must stand this many local noise units above the local background (in the
    // three-column averages).
    double threshold = 5.0;
    // Columns of the running median that gives the local background and the local noise (the
    // scaled median absolute deviation about that background). Odd; at least 5.
    int background_window = 51;
    // Two maxima closer than this many columns are one line (the higher).
    int min_separation = 3;
};

struct ArcLine {
    double column = 0.0;        // centre of the fitted Gaussian, in columns of the picture
    double column_error = 0.0;  // its standard deviation
    double peak = 0.0;          // height above the background, in the profile's unit
    double width = 0.0;         // the Gaussian's standard deviation, columns
    // The height of the three-column average at the maximum over its local noise: what the
    // threshold was compared with (over the points' own uncertainty in a profile without
    // scatter).
    double significance = 0.0;
};

// Finds the lines of a profile whose point j lies at column first_column + j. uncertainties
// holds one standard deviation per point (NaN or 0 where unknown: the local noise stands in).
// Returns the lines in order of column; a maximum whose fit does not converge to a line (no
// positive peak, a centre outside its window, a width below 0.3 columns) is left out. Throws
// ComputationError when the sizes differ, a value is not finite, or the profile has fewer
// points than the background window.
std::vector<ArcLine> FindArcLines(const std::vector<double>& values,
                                  const std::vector<double>& uncertainties, double first_column,
                                  const ArcLineSettings& settings = {});

}  // namespace densoscan
