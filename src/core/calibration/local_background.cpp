/*
 * Estimates a background level and its standard error for each picture column from rows beside a
 * section. The settings are checked first, then the band rows are derived and tested against the
 * picture, and only then are pixels read into one packed block, row by row. That block is taken
 * apart column by column, and each column goes through the chosen estimator. The estimators may
 * reorder the pixels they are given, so they work on a scratch column. The name functions also
 * drive the parsers, so the words written and the words accepted stay the same.
 */
#include "core/calibration/local_background.h"

#include <algorithm>
#include <cmath>

#include "core/platform/deep_rows.h"
#include "core/platform/errors.h"
#include "core/platform/numbers.h"

namespace densoscan {
namespace {

// sqrt(pi / 2): the standard error of a median of normal values over that of their mean.
constexpr double kMedianEfficiency = 1.2533141373155003;
constexpr double kClipSigmas = 3.0;
// Bounds the clipping loop; when it is reached, the mean of the pixels still kept is the result.
constexpr int kClipPasses = 10;

// Gives the mean and its standard error, using the n - 1 sample variance divided by n. At least 2
// values are required, since a single one would make sigma 0 / 0. For 10, 12, 14 the mean is 12,
// the squares sum to 8, and sigma is sqrt(8 / 2 / 3), about 1.15.
void MeanAndError(const double* begin, const double* end, double& mean, double& sigma) {
    const auto n = static_cast<double>(end - begin);
    double sum = 0.0;
    for (const double* p = begin; p != end; ++p) sum += *p;
    mean = sum / n;
    double squares = 0.0;
    for (const double* p = begin; p != end; ++p) squares += (*p - mean) * (*p - mean);
    sigma = std::sqrt(squares / (n - 1) / n);
}

}  // namespace

const char* BandSideName(BandSide side) {
    switch (side) {
        case BandSide::Above:
            return "above";
        case BandSide::Below:
            return "below";
        case BandSide::Both:
            break;
    }
    return "both";
}

const char* BandEstimatorName(BandEstimator estimator) {
    switch (estimator) {
        case BandEstimator::Median:
            return "median";
        case BandEstimator::ClippedMean:
            return "clipped";
        case BandEstimator::Mean:
            break;
    }
    return "mean";
}

// Compares the word with each side's own name, so a new side must be added both to this list and
// to BandSideName. The match is exact, including case.
BandSide ParseBandSide(const std::string& word) {
    for (BandSide side : {BandSide::Above, BandSide::Below, BandSide::Both})
        if (word == BandSideName(side)) return side;
    throw ConversionError("'" + word + "' is not a background side (above, below or both)");
}

BandEstimator ParseBandEstimator(const std::string& word) {
    for (BandEstimator e : {BandEstimator::Mean, BandEstimator::Median, BandEstimator::ClippedMean})
        if (word == BandEstimatorName(e)) return e;
    throw ConversionError("'" + word + "' is not a background estimator (mean, median or clipped)");
}

std::string DescribeBands(const BackgroundBands& bands) {
    return std::string(BandSideName(bands.side)) + ", gap " + FormatInt(bands.gap) + ", width " +
           FormatInt(bands.width) + ", " + BandEstimatorName(bands.estimator);
}

// Both ends of a band are inclusive. For a section of rows 100 to 120 with gap 10 and width 10,
// the bands are rows 80 to 89 and 131 to 140. Nothing is clamped to the picture here;
// MeasureBackground makes that check.
std::vector<SectionRows> BandRows(const SectionRows& section, const BackgroundBands& bands) {
    std::vector<SectionRows> rows;
    if (bands.side != BandSide::Below)
        rows.push_back({section.first - bands.gap - bands.width, section.first - bands.gap - 1});
    if (bands.side != BandSide::Above)
        rows.push_back({section.last + bands.gap + 1, section.last + bands.gap + bands.width});
    return rows;
}

void EstimateBackground(std::vector<double>& pixels, BandEstimator estimator, double& value,
                        double& sigma) {
    double* begin = pixels.data();
    double* end = begin + pixels.size();
    switch (estimator) {
        case BandEstimator::Mean:
            MeanAndError(begin, end, value, sigma);
            return;
        case BandEstimator::Median: {
            double mean = 0.0;
            MeanAndError(begin, end, mean, sigma);
            sigma *= kMedianEfficiency;
            const std::size_t half = pixels.size() / 2;
            // After this, the upper middle value sits at half and nothing before it is larger. For
            // an even count the lower middle value is therefore the maximum of the first half: 3,
            // 9, 5, 7 gives 7 and 5, so the median is 6.
            std::nth_element(begin, begin + half, end);
            value = *(begin + half);
            if (pixels.size() % 2 == 0)
                value = 0.5 * (value + *std::max_element(begin, begin + half));
            return;
        }
        case BandEstimator::ClippedMean: {
            // Pixels beyond 3 standard deviations of the mean of those kept (a dust speck, a
            // scratch, a star's image) are set aside until none is; at least 2 always stay.
            for (int pass = 0; pass < kClipPasses; ++pass) {
                double mean = 0.0;
                double error = 0.0;
                MeanAndError(begin, end, mean, error);
                // MeanAndError returns the error of the mean; multiplying by sqrt(n) recovers the
                // standard deviation of single pixels, which is what the limit is measured in.
                const double spread = error * std::sqrt(static_cast<double>(end - begin));
                // Moves the kept pixels to the front, so shrinking end is enough to drop the
                // others. With 19 pixels at 100 and one at 200, the mean is 105 and the spread
                // about 22.4, so the 200 lies 95 away, beyond 67, and goes. The next pass has zero
                // spread, and the <= still keeps the equal values.
                double* kept = std::partition(begin, end, [&](double v) {
                    return std::fabs(v - mean) <= kClipSigmas * spread;
                });
                // Leaving before end is moved means the final estimate never rests on fewer than 2
                // pixels, which its error needs.
                if (kept == end || kept - begin < 2) break;
                end = kept;
            }
            MeanAndError(begin, end, value, sigma);
            return;
        }
    }
}

ColumnBackground EstimateColumns(const double* pixels, int rows, int columns,
                                 BandEstimator estimator, std::int32_t first_column) {
    if (rows < 2)
        throw ComputationError("The background bands hold " + FormatInt(rows) +
                               " row: at least 2 are needed for an error");
    ColumnBackground out;
    out.first_column = first_column;
    out.pixels = rows;
    out.brightness.resize(static_cast<std::size_t>(columns));
    out.sigma.resize(static_cast<std::size_t>(columns));
    // One buffer serves all the columns; it is refilled in full each time because the estimator
    // may have reordered it.
    std::vector<double> column(static_cast<std::size_t>(rows));
    for (int c = 0; c < columns; ++c) {
        for (int r = 0; r < rows; ++r)
            column[static_cast<std::size_t>(r)] =
                pixels[static_cast<std::size_t>(r) * static_cast<std::size_t>(columns) +
                       static_cast<std::size_t>(c)];
        EstimateBackground(column, estimator, out.brightness[static_cast<std::size_t>(c)],
                           out.sigma[static_cast<std::size_t>(c)]);
    }
    return out;
}

ColumnBackground MeasureBackground(RowSource& picture, const SectionRows& section,
                                   std::int32_t first_column, std::int32_t last_column,
                                   const BackgroundBands& bands) {
    if (bands.width < 1)
        throw ComputationError("A background band must be at least 1 row wide (it is " +
                               FormatInt(bands.width) + ")");
    if (bands.gap < 0)
        throw ComputationError(
            "The gap between a section and its background band cannot be "
            "negative (it is " +
            FormatInt(bands.gap) + ")");
    const int width = picture.Width();
    const int height = picture.Height();
    if (first_column < 0 || last_column >= width || first_column > last_column)
        throw ComputationError("The background's columns " + FormatInt(first_column) + " to " +
                               FormatInt(last_column) +
                               " do not lie inside the picture (columns 0 to " +
                               FormatInt(width - 1) + ")");
    // All bands are checked before any row is read, so a band outside the picture fails without a
    // partial read.
    const std::vector<SectionRows> band_rows = BandRows(section, bands);
    for (std::size_t b = 0; b < band_rows.size(); ++b) {
        const SectionRows& band = band_rows[b];
        if (band.first < 0 || band.last >= height) {
            // The top band comes first when there is one, so index 0 is the upper band unless only
            // the lower one was asked for.
            const bool above = bands.side != BandSide::Below && b == 0;
            throw SectionError(
                "The background band " + std::string(above ? "above" : "below") + " rows " +
                    FormatInt(section.first) + " to " + FormatInt(section.last) + " (rows " +
                    FormatInt(band.first) + " to " + FormatInt(band.last) +
                    ") reaches outside the picture (rows 0 to " + FormatInt(height - 1) + ")",
                "background band outside the picture");
        }
    }
    const int columns = last_column - first_column + 1;
    // A single band of width 1 passes the width check above but yields 1 row, which
    // EstimateColumns refuses; with both sides the same width gives 2 rows and is accepted.
    int rows = 0;
    for (const SectionRows& band : band_rows) rows += static_cast<int>(band.last - band.first + 1);
    std::vector<double> pixels(static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns));
    // Read at the picture's own depth, like the signal.
    std::vector<double> grey(static_cast<std::size_t>(width));
    std::vector<std::uint8_t> saturated(grey.size());
    double* out = pixels.data();
    for (const SectionRows& band : band_rows)
        for (std::int64_t r = band.first; r <= band.last; ++r) {
            ReadRowGrey(picture, static_cast<int>(r), grey.data(), saturated.data());
            // Rows are read at full width but only the wanted columns are kept. copy_n returns the
            // position after the last value, so the rows are packed without gaps in the layout
            // EstimateColumns indexes.
            out = std::copy_n(grey.begin() + first_column, columns, out);
        }
    return EstimateColumns(pixels.data(), rows, columns, bands.estimator, first_column);
}

}  // namespace densoscan
