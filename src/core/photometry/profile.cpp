#include "core/photometry/profile.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/photometry/curve_slopes.h"
#include "core/photometry/curves.h"
#include "core/platform/errors.h"
#include "core/platform/numbers.h"
#include "core/view/section_rows.h"

namespace densoscan {
namespace {

// The quadratic correction for reflective scans.
double CharRt(double v) {
    return v * (0.00134 * v + 0.72288);
}

// Refuses a value that is not a finite number before it can reach the arrays, a file or the
// screen. `what` names the quantity in the message.
void RequireFinite(double value, const char* what) {
    if (!std::isfinite(value))
        throw ComputationError(std::string("The profile cannot be computed: the ") + what +
                               " is not a finite number (check the resolution, the dispersion, "
                               "the noise cut and the coefficient)");
}

// Char2 of coefficient * v, refusing a product too large to represent.
double Char2OfScaled(double coefficient, double v) {
    const double scaled = coefficient * v;
    if (!std::isfinite(scaled))
        throw ComputationError("The coefficient " + FormatReal(coefficient) +
                               " is too large: coefficient times brightness value is not a "
                               "finite number");
    return Char2(scaled);
}

std::string FormatTenth(double value) {
    return FormatReal(RoundTenth(value));
}

std::string Verdict(double minimum, double maximum) {
    if (minimum >= 65 && maximum <= 248) return "RELIABLE";
    if (minimum >= 45 && maximum <= 255) return "ACCEPTABLE";
    return "WARNING: UNRELIABLE INTENSITY RANGE!!!";
}

// The column range a measurement uses: a left border not left of the right one falls back to
// column 0, and the right border is cut to the last column of the picture.
struct ColumnRange {
    std::int32_t left = 0;
    std::int32_t right = 0;
    std::int64_t Count() const { return std::max<std::int64_t>(0, std::int64_t{right} - left + 1); }
};

ColumnRange EffectiveColumns(const ProgramState& state, int width) {
    ColumnRange range{state.left_border, state.right_border};
    if (range.left >= range.right) range.left = 0;
    if (range.right > width - 1) range.right = width - 1;
    return range;
}

// The borders as the user set them and the picture's width, for messages about the column range.
std::string BordersText(const ProgramState& state, int width) {
    return "the left border " + FormatInt(state.left_border) + " and the right border " +
           FormatInt(state.right_border) + " (the picture is " + FormatInt(width) +
           " columns wide)";
}

// A value with its standard uncertainty, carried together through every stage so that the
// propagation cannot drift from the values. sigma is NaN where it is undefined.
struct Measured {
    double value = 0.0;
    double sigma = 0.0;
};

// The rejection of a section that starts above the first row and ends below the last one, and
// the refusal of one that lies wholly outside the picture.
bool AcceptSection(const ProgramState& state, const SectionRows& rows, int height,
                   Dialogs& dialogs) {
    if (rows.first < 0 && rows.last >= height) {
        dialogs.Message(
            "Invalid range: from " + FormatInt(rows.first) + " to " + FormatInt(rows.last),
            "Invalid section", MessageIcon::Error);
        return false;
    }
    if (rows.last < 0 || rows.first >= height)
        throw SectionError("Section " + FormatInt(state.section_index) +
                               " has no row inside the picture: its rows " + FormatInt(rows.first) +
                               " to " + FormatInt(rows.last) + " lie outside rows 0 to " +
                               FormatInt(height - 1),
                           "no row inside the picture");
    return true;
}

// Per column of the range: the sum and the sum of squares of the grey values of the section's
// rows inside the picture, how many rows that is, and whether a pixel had a channel at 0 or 255.
struct ColumnSums {
    int count = 0;
    std::vector<double> sum;
    std::vector<double> sum_of_squares;
    std::vector<std::int32_t> rows;
    std::vector<std::uint8_t> saturated;
};

// Rows outside the picture and columns outside it read as black (grey 0), which adds nothing to
// a sum, so only the section's rows inside the picture are read, each once, and added row by
// row, top to bottom, into one accumulator per column.
ColumnSums ReadColumnSums(RowSource& picture, const SectionRows& rows, const ColumnRange& columns) {
    const int width = picture.Width();
    const int height = picture.Height();
    ColumnSums sums;
    sums.count = static_cast<int>(columns.Count());
    const auto size = static_cast<std::size_t>(sums.count);
    sums.sum.assign(size, 0.0);
    sums.sum_of_squares.assign(size, 0.0);
    sums.rows.assign(size, 0);
    sums.saturated.assign(size, 0);
    const std::int64_t first_column = std::max<std::int64_t>(columns.left, 0);
    const std::int64_t last_column = std::min<std::int64_t>(columns.right, width - 1);
    const std::int64_t first_row = std::max<std::int64_t>(rows.first, 0);
    const std::int64_t last_row = std::min<std::int64_t>(rows.last, std::int64_t{height} - 1);
    if (sums.count == 0 || first_column > last_column || first_row > last_row) return sums;
    const std::size_t offset = static_cast<std::size_t>(first_column - columns.left);
    const auto inside = static_cast<std::size_t>(last_column - first_column + 1);
    std::fill_n(sums.rows.begin() + static_cast<std::ptrdiff_t>(offset), inside,
                static_cast<std::int32_t>(last_row - first_row + 1));
    std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * 3);
    for (std::int64_t r = first_row; r <= last_row; ++r) {
        picture.ReadRow(static_cast<int>(r), row.data());
        const std::uint8_t* px = row.data() + first_column * 3;
        double* sum = sums.sum.data() + offset;
        double* square = sums.sum_of_squares.data() + offset;
        std::uint8_t* saturated = sums.saturated.data() + offset;
        for (std::size_t c = 0; c < inside; ++c, px += 3) {
            const double grey = GreyValue(px[2], px[1], px[0]);
            sum[c] += grey;
            square[c] += grey * grey;
            // 0 and 255 both map to 0 or 1 after adding 1 in 8 bits.
            saturated[c] |= static_cast<std::uint8_t>(static_cast<std::uint8_t>(px[0] + 1) <= 1 ||
                                                      static_cast<std::uint8_t>(px[1] + 1) <= 1 ||
                                                      static_cast<std::uint8_t>(px[2] + 1) <= 1);
        }
    }
    return sums;
}

// Column means over the section width (rows outside the picture count as black) and their
// standard errors: the sample standard deviation of the rows inside over the square root of
// their number, scaled like the mean by rows inside / section width.
std::vector<Measured> ColumnMeans(const ColumnSums& sums, std::int32_t section_width) {
    std::vector<Measured> means(static_cast<std::size_t>(sums.count));
    for (std::size_t j = 0; j < means.size(); ++j) {
        const double n = sums.rows[j];
        means[j].value = sums.sum[j] / section_width;
        if (n < 2) {
            means[j].sigma = std::numeric_limits<double>::quiet_NaN();
            continue;
        }
        const double spread = sums.sum_of_squares[j] - sums.sum[j] * sums.sum[j] / n;
        const double variance = std::max(spread, 0.0) / (n - 1);
        means[j].sigma = std::sqrt(variance / n) * n / section_width;
    }
    return means;
}

// The noise level passes through both curves whatever the flags of the column values say, so
// that it is on the same scale as a fully converted column. It is a constant of the
// measurement: subtracting it leaves every uncertainty as it is.
double ConvertedNoise(const ProgramState& state, const ProfileFlags& flags) {
    if (!flags.retract_noise) return 0.0;
    double n = state.noise_level;
    if (flags.use_char_rt) n = std::min(CharRt(n), 255.0);
    return Char2OfScaled(state.custom_koef, Char1(n));
}

// The profile values and the measured brightness range of the intensity report.
struct Conversion {
    std::vector<Measured> values;
    double minimum = 0.0;
    double maximum = 0.0;
};

// Every conversion the switches ask for, each with its first-order effect on the uncertainty:
// the uncertainty is multiplied by the magnitude of the slope at the value converted.
Conversion ConvertColumns(const std::vector<Measured>& means, const ProgramState& state,
                          const ProfileFlags& flags, double converted_noise) {
    Conversion out;
    out.values.resize(means.size());
    for (std::size_t j = 0; j < means.size(); ++j) {
        double v = means[j].value;
        double sigma = means[j].sigma;
        if (flags.use_char_rt) {
            sigma *= std::fabs(0.00268 * v + 0.72288);
            v = CharRt(v);
        }
        if (v > 255) {
            v = 255;
            sigma = sigma * 0.0;  // the clip is flat; an undefined uncertainty stays undefined
        }
        if (j == 0) {
            out.minimum = v;
            out.maximum = v;
        } else {
            if (v < out.minimum) out.minimum = v;
            if (v > out.maximum) out.maximum = v;
        }
        if (flags.use_char_1) {
            sigma *= Char1Slope(v);
            v = Char1(v);
        }
        if (flags.use_char_2) {
            sigma *= std::fabs(state.custom_koef * Char2Slope(state.custom_koef * v));
            v = Char2OfScaled(state.custom_koef, v);
        }
        if (flags.retract_noise) v -= converted_noise;
        out.values[j] = {v, sigma};
    }
    return out;
}

std::string IntensityReport(const Conversion& converted) {
    return "Intensities:[" + FormatTenth(converted.minimum) + ".." +
           FormatTenth(converted.maximum) + "]=>" + Verdict(converted.minimum, converted.maximum);
}

struct Abscissae {
    std::vector<double> x;
    bool cog_used = false;
    double cog = 0.0;  // centre of gravity in samples
};

// Centre of gravity of the values at or above the noise cut (a percentage of the maximum, which
// starts at 0, so a profile without a positive value has 0), in samples.
double CentreOfGravity(const std::vector<Measured>& values, double noise_cut_percent) {
    double m = 0.0;
    for (const Measured& y : values)
        if (y.value > m) m = y.value;
    const double threshold = noise_cut_percent * m * 0.01;
    double s1 = 0.0;
    double s0 = 0.0;
    for (std::size_t j = 0; j < values.size(); ++j) {
        const double y = values[j].value;
        if (y >= threshold) {
            s1 += static_cast<int>(j) * y;
            s0 += y;
        }
    }
    if (s0 == 0.0) {
        if (m > 0.0)
            throw SectionError(
                "The centre of gravity cannot be found: the values at or "
                "above the noise cut of " +
                    FormatReal(noise_cut_percent) + " % add up to 0",
                "the values above the noise cut add up to 0");
        throw SectionError(
            "The centre of gravity cannot be found: the profile has no value above 0",
            "no value above 0");
    }
    const double g = s1 / s0;
    RequireFinite(g, "centre of gravity");
    return g;
}

// The sample index, or the distance on the plate in millimetres times the dispersion,
// optionally counted from the centre of gravity of the profile.
Abscissae ComputeAbscissae(const std::vector<Measured>& values, const ProgramState& state,
                           const ProfileFlags& flags) {
    const int count = static_cast<int>(values.size());
    Abscissae out;
    out.x.resize(values.size());
    if (!flags.use_dispersion) {
        for (int j = 0; j < count; ++j) out.x[static_cast<std::size_t>(j)] = j;
        return out;
    }
    out.cog_used = flags.use_cog && count > 0;
    if (out.cog_used) out.cog = CentreOfGravity(values, state.noise_cut_percent);
    for (int j = 0; j < count; ++j) {
        const double from = flags.use_cog ? j - out.cog : j;
        const double x = (from / state.resolution_dpi * 25.4) * state.dispersion;
        RequireFinite(x, "abscissa");
        out.x[static_cast<std::size_t>(j)] = x;
    }
    return out;
}

struct Smoothed {
    std::vector<double> x;
    std::vector<Measured> y;
    std::vector<std::int32_t> rows;
    std::vector<std::uint32_t> flags;
    double maximum = 0.0;  // starts at 0, like the profile's maximum
};

// Moving windows of n points: plain means, or Gaussian weights over the window's abscissae. The
// columns are independent, so a smoothed value's variance is the sum of the columns' variances
// times their squared normalised weights.
Smoothed Smooth(const std::vector<double>& profile_x, const std::vector<Measured>& profile_y,
                const ColumnSums& sums, std::int32_t n, bool gauss) {
    const std::int64_t count = static_cast<std::int64_t>(profile_y.size()) - n + 1;
    const auto windows = static_cast<std::size_t>(std::max<std::int64_t>(count, 0));
    Smoothed out;
    out.x.resize(windows);
    out.y.resize(windows);
    out.rows.resize(windows);
    out.flags.resize(windows);
    // Gaussian weights need a spread: with one point, or with all abscissae equal (a dispersion
    // of 0), the weight formula would divide 0 by 0, and the plain mean is what it tends to.
    double spread = 0.0;
    if (gauss && windows > 0 && n > 1) {
        const double dx = profile_x[1] - profile_x[0];
        const double half = (n - 1) * dx / 2;
        spread = half * half;
        RequireFinite(spread, "Gaussian window width");
    }
    const bool weighted = spread > 0.0;
    for (std::size_t i = 0; i < windows; ++i) {
        const double* xs = profile_x.data() + i;
        const Measured* ys = profile_y.data() + i;
        double sx = 0.0;
        double sy = 0.0;
        double variance = 0.0;
        if (weighted) {
            const double c = (xs[0] + xs[n - 1]) / 2;
            double weight_sum = 0.0;
            for (int k = 0; k < n; ++k) {
                const double d = xs[k] - c;
                const double w = std::exp(-(d * d) / spread);
                sy += w * ys[k].value;
                weight_sum += w;
                variance += w * w * ys[k].sigma * ys[k].sigma;
            }
            sx = c;
            sy /= weight_sum;
            variance /= weight_sum * weight_sum;
        } else {
            for (int k = 0; k < n; ++k) {
                sx += xs[k];
                sy += ys[k].value;
                variance += ys[k].sigma * ys[k].sigma;
            }
            sx /= n;
            sy /= n;
            variance /= static_cast<double>(n) * n;
        }
        RequireFinite(sx, "smoothed abscissa");
        RequireFinite(sy, "smoothed value");
        out.x[i] = sx;
        out.y[i] = {sy, std::sqrt(variance)};
        out.rows[i] = *std::min_element(sums.rows.begin() + static_cast<std::ptrdiff_t>(i),
                                        sums.rows.begin() + static_cast<std::ptrdiff_t>(i) + n);
        std::uint32_t flags = sy < 0.0 ? kPointBelowNoise : 0;
        for (int k = 0; k < n; ++k) {
            if (sums.saturated[i + static_cast<std::size_t>(k)]) flags |= kPointSaturated;
        }
        out.flags[i] = flags;
        if (sy > out.maximum) out.maximum = sy;
    }
    return out;
}

// Divides by the largest smoothed value. The maximum is taken as exact: its own uncertainty is
// neglected, so every uncertainty is divided by the same number.
void Normalise(Smoothed& smoothed) {
    if (smoothed.y.empty()) return;
    if (!(smoothed.maximum > 0.0))
        throw SectionError(
            "The profile cannot be normalised: it has no value above 0 to normalise to",
            "no value above 0");
    for (Measured& y : smoothed.y) {
        y.value /= smoothed.maximum;
        y.sigma /= smoothed.maximum;
        RequireFinite(y.value, "normalised value");
    }
}

MeasurementRecord Record(const ProfileFlags& flags, int width, int height, std::int32_t section,
                         const SectionRows& rows, double converted_noise,
                         const Conversion& converted, const Abscissae& abscissae,
                         const Smoothed& smoothed) {
    MeasurementRecord r;
    r.valid = true;
    r.flags = flags;
    r.picture_width = width;
    r.picture_height = height;
    r.section_index = section;
    r.first_row = rows.first;
    r.last_row = rows.last;
    r.rows_inside = static_cast<std::int32_t>(std::max<std::int64_t>(
        0,
        std::min<std::int64_t>(rows.last, height - 1) - std::max<std::int64_t>(rows.first, 0) + 1));
    r.converted_noise = converted_noise;
    r.brightness_min = converted.minimum;
    r.brightness_max = converted.maximum;
    r.cog_used = abscissae.cog_used;
    r.cog_samples = abscissae.cog;
    if (abscissae.cog_used && abscissae.x.size() > 0)
        r.cog_shift = -abscissae.x[0];  // x_0 = (0 - g) / dpi * 25.4 * dispersion
    const std::size_t points = smoothed.y.size();
    r.uncertainty.resize(points);
    r.rows = smoothed.rows;
    r.point_flags = smoothed.flags;
    const std::int32_t width_rows = static_cast<std::int32_t>(rows.last - rows.first + 1);
    for (std::size_t i = 0; i < points; ++i) {
        r.uncertainty[i] = smoothed.y[i].sigma;
        if (r.rows[i] < width_rows) r.point_flags[i] |= kPointPartial;
    }
    return r;
}

// Everything is computed: store the results. The arrays have their full capacity from the
// start; restoring it here only protects against a state whose arrays were replaced.
void Store(ProgramState& state, const ColumnRange& columns, std::int32_t n, std::string report,
           const std::vector<Measured>& profile_y, const std::vector<double>& profile_x,
           const Smoothed& smoothed, std::int64_t smoothed_count, MeasurementRecord record) {
    for (std::vector<double>* array :
         {&state.profile_x, &state.profile_y, &state.smoothed_x, &state.smoothed_y})
        if (array->size() < static_cast<std::size_t>(kProfileCapacity))
            array->resize(kProfileCapacity);
    state.left_border = columns.left;
    state.right_border = columns.right;
    state.smoothing = n;
    state.intensity_report = std::move(report);
    for (std::size_t j = 0; j < profile_y.size(); ++j) state.profile_y[j] = profile_y[j].value;
    std::copy(profile_x.begin(), profile_x.end(), state.profile_x.begin());
    std::copy(smoothed.x.begin(), smoothed.x.end(), state.smoothed_x.begin());
    for (std::size_t i = 0; i < smoothed.y.size(); ++i) state.smoothed_y[i] = smoothed.y[i].value;
    state.profile_count = static_cast<std::int32_t>(profile_y.size());
    state.smoothed_count = static_cast<std::int32_t>(smoothed_count);
    state.measurement = std::move(record);
}
}  // namespace

void CopyMeasurement(ProgramState& to, const ProgramState& from) {
    // The fields Store writes, and nothing else.
    to.left_border = from.left_border;
    to.right_border = from.right_border;
    to.smoothing = from.smoothing;
    to.intensity_report = from.intensity_report;
    const auto profile = static_cast<std::size_t>(std::max(from.profile_count, 0));
    const auto smoothed = static_cast<std::size_t>(std::max(from.smoothed_count, 0));
    const std::pair<std::vector<double>*, const std::vector<double>*> arrays[] = {
        {&to.profile_x, &from.profile_x},
        {&to.profile_y, &from.profile_y},
        {&to.smoothed_x, &from.smoothed_x},
        {&to.smoothed_y, &from.smoothed_y}};
    for (std::size_t k = 0; k < 4; ++k) {
        const std::size_t count = k < 2 ? profile : smoothed;
        if (arrays[k].first->size() < count) arrays[k].first->resize(count);
        std::copy_n(arrays[k].second->begin(), count, arrays[k].first->begin());
    }
    to.profile_count = from.profile_count;
    to.smoothed_count = from.smoothed_count;
    to.measurement = from.measurement;
}

void ValidateMeasuringSettings(const ProgramState& state, const ProfileFlags& flags, int width) {
    if (state.section_width <= 0)
        throw ComputationError("Section width must be at least 1 row (it is " +
                               FormatInt(state.section_width) + ")");
    if (flags.retract_noise) {
        const double noise = state.noise_level;
        if (!(noise >= 0.0 && noise <= 255.0))
            throw ComputationError(
                "Noise level " +
                (std::isfinite(noise) ? FormatReal(noise) : std::string("(not a number)")) +
                " lies outside the brightness range 0..255");
    }
    const ColumnRange columns = EffectiveColumns(state, width);
    if (columns.Count() == 0)
        throw ComputationError("No column lies between " + BordersText(state, width));
    if (columns.Count() > kProfileCapacity)
        throw ComputationError("The column range from " + FormatInt(columns.left) + " to " +
                               FormatInt(columns.right) + " holds " + FormatInt(columns.Count()) +
                               " columns; a profile can hold at most " +
                               FormatInt(kProfileCapacity));
    if (flags.use_dispersion && state.resolution_dpi == 0.0)
        throw ComputationError(
            "The resolution is 0 dpi: the abscissae in units of the dispersion cannot be "
            "computed");
    if (flags.use_dispersion && flags.use_cog && state.noise_cut_percent > 100.0)
        throw ComputationError("The noise cut of " + FormatReal(state.noise_cut_percent) +
                               " % lies above the profile's maximum: it leaves no value for the "
                               "centre of gravity");
}

bool ComputeProfile(ProgramState& state, RowSource& picture, const ProfileFlags& flags,
                    Dialogs& dialogs) {
    // Every check that can refuse the measurement runs before anything in the state is written,
    // and the results are built in local buffers and stored only at the end, so a refused
    // measurement leaves the arrays, the counts, the report and the settings as they were.
    const int width = picture.Width();
    const int height = picture.Height();
    ValidateMeasuringSettings(state, flags, width);
    const SectionRows rows = SectionRowRange(state.level, state.section_width, state.section_gap,
                                             state.initial_gap, state.section_index);
    if (!AcceptSection(state, rows, height, dialogs)) return false;

    const double converted_noise = ConvertedNoise(state, flags);
    const ColumnRange columns = EffectiveColumns(state, width);
    const ColumnSums sums = ReadColumnSums(picture, rows, columns);
    const std::vector<Measured> means = ColumnMeans(sums, state.section_width);
    const Conversion converted = ConvertColumns(means, state, flags, converted_noise);
    const Abscissae abscissae = ComputeAbscissae(converted.values, state, flags);
    const std::int32_t n = std::max<std::int32_t>(state.smoothing, 1);
    Smoothed smoothed = Smooth(abscissae.x, converted.values, sums, n, flags.gauss);
    if (flags.normalize) Normalise(smoothed);

    Store(state, columns, n, IntensityReport(converted), converted.values, abscissae.x, smoothed,
          std::int64_t{sums.count} - n + 1,
          Record(flags, width, height, state.section_index, rows, converted_noise, converted,
                 abscissae, smoothed));
    return true;
}

bool ComputeProfile(ProgramState& state, const std::string& picture_path, const ProfileFlags& flags,
                    Dialogs& dialogs) {
    const std::unique_ptr<RowSource> picture = OpenRowSource(picture_path);
    return ComputeProfile(state, *picture, flags, dialogs);
}

}  // namespace densoscan
