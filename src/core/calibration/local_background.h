#pragma once
// The plate's fog beside a spectrum. Fog, sky and scattered light change across a plate, so one
// noise level for the whole plate biases a profile at its ends; instead, every column takes its
// own background from bands of rows just above and/or below the section, a gap away from it so
// that the spectrum's wings stay out. The background is a brightness with its standard error, to
// be converted to intensity like the signal and subtracted there.
#include <cstdint>
#include <string>
#include <vector>

#include "core/platform/bitmap.h"
#include "core/view/section_rows.h"

namespace densoscan {

enum class BandSide { Above, Below, Both };
enum class BandEstimator {
    Mean,
    Median,
    ClippedMean,  // mean after rejecting pixels beyond 3 standard deviations, repeated
};

struct BackgroundBands {
    BandSide side = BandSide::Both;
    std::int32_t gap = 10;    // rows between the section and a band
    std::int32_t width = 10;  // rows of each band
    BandEstimator estimator = BandEstimator::Mean;
};

// The words the command line and the provenance use: "above", "below", "both"; "mean",
// "median", "clipped". Parse* throw ConversionError naming the accepted words.
const char* BandSideName(BandSide side);
const char* BandEstimatorName(BandEstimator estimator);
BandSide ParseBandSide(const std::string& word);
BandEstimator ParseBandEstimator(const std::string& word);

// The bands' settings as one line for a provenance: "both, gap 10, width 10, mean".
std::string DescribeBands(const BackgroundBands& bands);

// The rows of each band of a section, top band first.
std::vector<SectionRows> BandRows(const SectionRows& section, const BackgroundBands& bands);

// Per column of first_column..last_column, the background brightness (0..255 scale) and the
// standard error of that estimate.
struct ColumnBackground {
    std::int32_t first_column = 0;
    std::vector<double> brightness;
    std::vector<double> sigma;
    std::int32_t pixels = 0;  // band pixels per column
};

// The estimate from one column's band pixels (at least 2). The median's standard error is the
// mean's times sqrt(pi / 2), as for normally distributed grain; the clipped mean's is that of
// the mean of the pixels kept.
void EstimateBackground(std::vector<double>& pixels, BandEstimator estimator, double& value,
                        double& sigma);

// Reads the bands of a section from the picture, at its own depth like the signal, and
// estimates every column's background.
// Columns outside the picture are refused like bands outside it. Throws SectionError, one line
// naming the band and its rows, when a band reaches outside the picture; ComputationError for a
// width below 1 or a negative gap.
ColumnBackground MeasureBackground(RowSource& picture, const SectionRows& section,
                                   std::int32_t first_column, std::int32_t last_column,
                                   const BackgroundBands& bands);

// The same on band pixels already in memory: `pixels` holds rows x columns brightness values,
// row by row (any depth, on the 0..255 scale).
ColumnBackground EstimateColumns(const double* pixels, int rows, int columns,
                                 BandEstimator estimator, std::int32_t first_column = 0);

}  // namespace densoscan
