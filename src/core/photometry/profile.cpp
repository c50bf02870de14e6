#include "core/photometry/profile.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/calibration/plate_calibration.h"
#include "core/photometry/curve_slopes.h"
#include "core/photometry/curves.h"
#include "core/platform/deep_rows.h"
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

// A value with its standard uncertainty, carried together through every stage so that the
// propagation cannot drift from the values. sigma is NaN where it is undefined.
struct Measured {
    double value = 0.0;
    double sigma = 0.0;
};

// The rejection of a section that starts above the first row and ends below the last one, and
// the refusal of one that lies wholly outside the picture.
void AcceptSection(const MeasuringSettings& settings, const SectionRows& rows, int height) {
    if (rows.first < 0 && rows.last >= height)
        throw InvalidSectionRange("Invalid range: from " + FormatInt(rows.first) + " to " +
                                  FormatInt(rows.last));
    if (rows.last < 0 || rows.first >= height)
        throw SectionError("Section " + FormatInt(settings.section_index) +
                               " has no row inside the picture: its rows " + FormatInt(rows.first) +
                               " to " + FormatInt(rows.last) + " lie outside rows 0 to " +
                               FormatInt(height - 1),
                           "no row inside the picture");
}

// Per column of the range: the sum and the sum of squares of the grey values of the section's
// rows inside the picture, how many rows that is, and whether a pixel had a channel at 0 or 255.
struct ColumnSums {
    int count = 0;
    std::vector<double> sum;
    std::vector<double> sum_of_squares;
    std::vector<std::int32_t> rows;
    std::vector<std::uint8_t> saturated;
    // The grey-level quantisation step on the 0..255 scale: one level of an 8-bit picture,
    // 1/257 of one for a deeper one.
    double level_step = 1.0;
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
    if (picture.BitsPerChannel() > 8) sums.level_step = 1.0 / 257.0;
    const std::int64_t first_column = std::max<std::int64_t>(columns.left, 0);
    const std::int64_t last_column = std::min<std::int64_t>(columns.right, width - 1);
    const std::int64_t first_row = std::max<std::int64_t>(rows.first, 0);
    const std::int64_t last_row = std::min<std::int64_t>(rows.last, std::int64_t{height} - 1);
    if (sums.count == 0 || first_column > last_column || first_row > last_row) return sums;
    const std::size_t offset = static_cast<std::size_t>(first_column - columns.left);
    const auto inside = static_cast<std::size_t>(last_column - first_column + 1);
    std::fill_n(sums.rows.begin() + static_cast<std::ptrdiff_t>(offset), inside,
                static_cast<std::int32_t>(last_row - first_row + 1));
    if (picture.BitsPerChannel() > 8) {
        // A deeper picture keeps every bit: its grey values are reals on the 0..255 scale.
        std::vector<double> grey(static_cast<std::size_t>(width));
        std::vector<std::uint8_t> clipped(static_cast<std::size_t>(width));
        for (std::int64_t r = first_row; r <= last_row; ++r) {
            ReadRowGrey(picture, static_cast<int>(r), grey.data(), clipped.data());
            const double* g = grey.data() + first_column;
            const std::uint8_t* clip = clipped.data() + first_column;
            double* sum = sums.sum.data() + offset;
            double* square = sums.sum_of_squares.data() + offset;
            std::uint8_t* saturated = sums.saturated.data() + offset;
            for (std::size_t c = 0; c < inside; ++c) {
                sum[c] += g[c];
                square[c] += g[c] * g[c];
                saturated[c] |= clip[c];
            }
        }
        return sums;
    }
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
double ConvertedNoise(const MeasuringSettings& settings, const ProfileFlags& flags) {
    if (!flags.retract_noise) return 0.0;
    double n = settings.noise_level;
    if (flags.use_char_rt) n = std::min(CharRt(n), 255.0);
    return Char2OfScaled(settings.custom_koef, Char1(n));
}

// The profile values and the measured brightness range of the intensity report.
struct Conversion {
    std::vector<Measured> values;
    double minimum = 0.0;
    double maximum = 0.0;
};

// Every conversion the switches ask for, each with its first-order effect on the uncertainty:
// the uncertainty is multiplied by the magnitude of the slope at the value converted.
Conversion ConvertColumns(const std::vector<Measured>& means, const MeasuringSettings& settings,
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
            sigma *= std::fabs(settings.custom_koef * Char2Slope(settings.custom_koef * v));
            v = Char2OfScaled(settings.custom_koef, v);
        }
        if (flags.retract_noise) v -= converted_noise;
        out.values[j] = {v, sigma};
    }
    return out;
}

// The columns through the plate's own curve and background (plate_calibration.h).
Conversion ConvertOnPlate(const std::vector<Measured>& means, RowSource& picture,
                          const SectionRows& rows, const ColumnRange& columns,
                          const MeasuringSettings& settings, const ProfileFlags& flags,
                          PlateColumns& plate) {
    std::vector<double> brightness(means.size()), sigma(means.size());
    for (std::size_t j = 0; j < means.size(); ++j) {
        brightness[j] = means[j].value;
        sigma[j] = means[j].sigma;
    }
    plate = ConvertThroughPlate(brightness, sigma, picture, rows, columns.left, columns.right,
                                settings, flags);
    Conversion out{{}, plate.minimum, plate.maximum};
    for (std::size_t j = 0; j < means.size(); ++j)
        out.values.push_back({plate.value[j], plate.sigma[j]});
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
Abscissae ComputeAbscissae(const std::vector<Measured>& values, const MeasuringSettings& settings,
                           const ProfileFlags& flags) {
    const int count = static_cast<int>(values.size());
    Abscissae out;
    out.x.resize(values.size());
    if (!flags.use_dispersion) {
        for (int j = 0; j < count; ++j) out.x[static_cast<std::size_t>(j)] = j;
        return out;
    }
    out.cog_used = flags.use_cog && count > 0;
    if (out.cog_used) out.cog = CentreOfGravity(values, settings.noise_cut_percent);
    for (int j = 0; j < count; ++j) {
        const double from = flags.use_cog ? j - out.cog : j;
        const double x = (from / settings.resolution_dpi * 25.4) * settings.dispersion;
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
    double maximum = 0.0;             // starts at 0, like the profile's maximum
    std::int64_t maximum_index = -1;  // where it was first reached; -1 while it is 0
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
        if (sy > out.maximum) {
            out.maximum = sy;
            out.maximum_index = static_cast<std::int64_t>(i);
        }
    }
    return out;
}

// The curve's fit error, shared by every column, smoothed along each of its directions with the
// windows' own weights and added in full; the curve's flags of a window's columns.
void AddPlateErrors(Smoothed& smoothed, const PlateColumns& plate, const std::vector<double>& x,
                    const ColumnSums& sums, std::int32_t n, bool gauss) {
    for (const std::vector<double>& direction : plate.shared) {
        std::vector<Measured> along(direction.size());
        for (std::size_t j = 0; j < direction.size(); ++j) along[j].value = direction[j];
        const Smoothed part = Smooth(x, along, sums, n, gauss);
        for (std::size_t i = 0; i < smoothed.y.size(); ++i)
            smoothed.y[i].sigma = std::hypot(smoothed.y[i].sigma, part.y[i].value);
    }
    for (std::size_t i = 0; i < smoothed.flags.size(); ++i)
        for (std::int32_t k = 0; k < n && !plate.flags.empty(); ++k)
            smoothed.flags[i] |= plate.flags[i + static_cast<std::size_t>(k)];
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

// Everything is computed: the measurement as a value, taking over the abscissae and the
// smoothed points' buffers.
Measurement Assemble(const MeasuringSettings& asked, const ProfileFlags& flags, int width,
                     int height, const ColumnRange& columns, std::int32_t n,
                     const SectionRows& rows, double converted_noise, const Conversion& converted,
                     Abscissae& abscissae, Smoothed& smoothed) {
    Measurement m;
    m.valid = true;
    m.settings = asked;
    m.settings.left_border = columns.left;
    m.settings.right_border = columns.right;
    m.settings.smoothing = n;
    m.flags = flags;
    m.picture_width = width;
    m.picture_height = height;
    m.first_row = rows.first;
    m.last_row = rows.last;
    m.rows_inside = static_cast<std::int32_t>(std::max<std::int64_t>(
        0,
        std::min<std::int64_t>(rows.last, height - 1) - std::max<std::int64_t>(rows.first, 0) + 1));
    m.converted_noise = converted_noise;
    m.brightness_min = converted.minimum;
    m.brightness_max = converted.maximum;
    m.report = IntensityReport(converted);
    m.cog_used = abscissae.cog_used;
    m.cog_samples = abscissae.cog;
    if (abscissae.cog_used && abscissae.x.size() > 0)
        m.cog_shift = -abscissae.x[0];  // x_0 = (0 - g) / dpi * 25.4 * dispersion

    m.profile_y.resize(converted.values.size());
    for (std::size_t j = 0; j < converted.values.size(); ++j)
        m.profile_y[j] = converted.values[j].value;

    const std::size_t points = smoothed.y.size();
    m.smoothed_count = static_cast<std::int32_t>(columns.Count() - n + 1);
    m.smoothed_y.resize(points);
    m.uncertainty.resize(points);
    m.rows = std::move(smoothed.rows);
    m.point_flags = std::move(smoothed.flags);
    const std::int32_t width_rows = static_cast<std::int32_t>(rows.last - rows.first + 1);
    for (std::size_t i = 0; i < points; ++i) {
        m.smoothed_y[i] = smoothed.y[i].value;
        m.uncertainty[i] = smoothed.y[i].sigma;
        if (m.rows[i] < width_rows) m.point_flags[i] |= kPointPartial;
    }
    if (flags.normalize && points > 0) {
        m.divisor = smoothed.maximum;
        m.divisor_index = smoothed.maximum_index;
        m.divisor_abscissa = smoothed.x[static_cast<std::size_t>(smoothed.maximum_index)];
    }
    m.profile_x = std::move(abscissae.x);
    m.smoothed_x = std::move(smoothed.x);
    return m;
}

}  // namespace

Measurement MeasureSection(const MeasuringSettings& settings, RowSource& picture,
                           const ProfileFlags& asked) {
    // A plate's own curve replaces the fixed tables, its background bands the noise level.
    const ProfileFlags flags = FlagsUnderPlateCalibration(settings, asked);
    const int width = picture.Width();
    const int height = picture.Height();
    ValidateMeasuringSettings(settings, flags, width);
    const SectionRows rows =
        SectionRowRange(settings.level, settings.section_width, settings.section_gap,
                        settings.initial_gap, settings.section_index);
    AcceptSection(settings, rows, height);

    double converted_noise = ConvertedNoise(settings, flags);
    const ColumnRange columns = EffectiveColumns(settings, width);
    const ColumnSums sums = ReadColumnSums(picture, rows, columns);
    const std::vector<Measured> means = ColumnMeans(sums, settings.section_width);
    PlateColumns plate;
    const bool on_plate = UsesPlateCalibration(settings);
    const Conversion converted =
        on_plate ? ConvertOnPlate(means, picture, rows, columns, settings, flags, plate)
                 : ConvertColumns(means, settings, flags, converted_noise);
    if (on_plate) converted_noise = plate.subtracted;
    Abscissae abscissae = ComputeAbscissae(converted.values, settings, flags);
    const std::int32_t n = std::max<std::int32_t>(settings.smoothing, 1);
    Smoothed smoothed = Smooth(abscissae.x, converted.values, sums, n, flags.gauss);
    if (on_plate) AddPlateErrors(smoothed, plate, abscissae.x, sums, n, flags.gauss);
    if (flags.normalize) Normalise(smoothed);
    return Assemble(settings, flags, width, height, columns, n, rows, converted_noise, converted,
                    abscissae, smoothed);
}

void ReportInvalidSection(const InvalidSectionRange& rejection, Dialogs& dialogs) {
    dialogs.Message(rejection.what(), "Invalid section", MessageIcon::Error);
}

bool ComputeProfile(ProgramState& state, RowSource& picture, const ProfileFlags& flags,
                    Dialogs& dialogs) {
    // The measurement is complete before anything in the state is written, so a refused
    // measurement leaves the arrays, the counts, the report and the settings as they were.
    Measurement m;
    try {
        m = MeasureSection(MeasuringSettingsOf(state), picture, flags);
    } catch (const InvalidSectionRange& e) {
        ReportInvalidSection(e, dialogs);
        return false;
    }
    StoreMeasurement(state, std::move(m));
    return true;
}

bool ComputeProfile(ProgramState& state, const std::string& picture_path, const ProfileFlags& flags,
                    Dialogs& dialogs) {
    const std::unique_ptr<RowSource> picture = OpenRowSource(picture_path);
    return ComputeProfile(state, *picture, flags, dialogs);
}

}  // namespace densoscan
