#include "core/photometry/profile.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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

}  // namespace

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

    // Rows of the section.
    const SectionRows rows = SectionRowRange(state.level, state.section_width, state.section_gap,
                                             state.initial_gap, state.section_index);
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

    // Converted noise level: the noise level passes through both curves whatever the flags of the
    // column values say, so that it is on the same scale as a fully converted column.
    double converted_noise = 0.0;
    if (flags.retract_noise) {
        double n = state.noise_level;
        if (flags.use_char_rt) n = std::min(CharRt(n), 255.0);
        converted_noise = Char2OfScaled(state.custom_koef, Char1(n));
    }

    // Column range (checked above: 1 to kProfileCapacity columns). Both borders are written back
    // with the results.
    const ColumnRange columns = EffectiveColumns(state, width);
    const std::int32_t left_border = columns.left;
    const std::int32_t right_border = columns.right;
    const int count = static_cast<int>(columns.Count());

    // Column sums. Rows outside the picture and columns outside it read as black (grey 0), which
    // adds nothing, so only the section's rows inside the picture are read, each once, and added
    // row by row, top to bottom, into one accumulator per column.
    std::vector<double> sums(static_cast<std::size_t>(count), 0.0);
    const std::int64_t first_column = std::max<std::int64_t>(left_border, 0);
    const std::int64_t last_column = std::min<std::int64_t>(right_border, width - 1);
    const std::int64_t first_row = std::max<std::int64_t>(rows.first, 0);
    const std::int64_t last_row = std::min<std::int64_t>(rows.last, std::int64_t{height} - 1);
    if (count > 0 && first_column <= last_column && first_row <= last_row) {
        std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * 3);
        double* const sum_at_first = sums.data() + (first_column - left_border);
        for (std::int64_t r = first_row; r <= last_row; ++r) {
            picture.ReadRow(static_cast<int>(r), row.data());
            const std::uint8_t* px = row.data() + first_column * 3;
            double* sum = sum_at_first;
            for (std::int64_t c = first_column; c <= last_column; ++c, px += 3, ++sum)
                *sum += GreyValue(px[2], px[1], px[0]);
        }
    }

    // Column values and the measured brightness range.
    std::vector<double> profile_y(static_cast<std::size_t>(count));
    double minimum = 0.0;
    double maximum = 0.0;
    for (int j = 0; j < count; ++j) {
        double v = sums[static_cast<std::size_t>(j)] / state.section_width;
        if (flags.use_char_rt) v = CharRt(v);
        if (v > 255) v = 255;
        if (j == 0) {
            minimum = v;
            maximum = v;
        } else {
            if (v < minimum) minimum = v;
            if (v > maximum) maximum = v;
        }
        if (flags.use_char_1) v = Char1(v);
        if (flags.use_char_2) v = Char2OfScaled(state.custom_koef, v);
        if (flags.retract_noise) v -= converted_noise;
        profile_y[static_cast<std::size_t>(j)] = v;
    }

    std::string report = "Intensities:[" + FormatTenth(minimum) + ".." + FormatTenth(maximum) +
                         "]=>" + Verdict(minimum, maximum);

    // Maximum of the profile; it starts at 0, so a profile without a positive value has 0.
    double m = 0.0;
    for (double y : profile_y)
        if (y > m) m = y;

    // Abscissae: the sample index, or the distance on the plate in millimetres times the
    // dispersion, optionally counted from the centre of gravity of the profile.
    std::vector<double> profile_x(static_cast<std::size_t>(count));
    if (flags.use_dispersion) {
        double g = 0.0;
        if (flags.use_cog && count > 0) {
            // Values below the noise cut (a percentage of the maximum) are left out.
            const double threshold = state.noise_cut_percent * m * 0.01;
            double s1 = 0.0;
            double s0 = 0.0;
            for (int j = 0; j < count; ++j) {
                const double y = profile_y[static_cast<std::size_t>(j)];
                if (y >= threshold) {
                    s1 += j * y;
                    s0 += y;
                }
            }
            if (s0 == 0.0) {
                if (m > 0.0)
                    throw SectionError(
                        "The centre of gravity cannot be found: the values at or "
                        "above the noise cut of " +
                            FormatReal(state.noise_cut_percent) + " % add up to 0",
                        "the values above the noise cut add up to 0");
                throw SectionError(
                    "The centre of gravity cannot be found: the profile has no value above 0",
                    "no value above 0");
            }
            g = s1 / s0;
            RequireFinite(g, "centre of gravity");
        }
        for (int j = 0; j < count; ++j) {
            const double from = flags.use_cog ? j - g : j;
            const double x = (from / state.resolution_dpi * 25.4) * state.dispersion;
            RequireFinite(x, "abscissa");
            profile_x[static_cast<std::size_t>(j)] = x;
        }
    } else {
        for (int j = 0; j < count; ++j) profile_x[static_cast<std::size_t>(j)] = j;
    }

    // Smoothing with a window of n points; a window below 1 is used (and kept) as 1.
    const std::int32_t n = std::max<std::int32_t>(state.smoothing, 1);
    const std::int64_t smoothed_count = std::int64_t{count} - n + 1;
    const int windows = static_cast<int>(std::max<std::int64_t>(smoothed_count, 0));
    std::vector<double> smoothed_x(static_cast<std::size_t>(windows));
    std::vector<double> smoothed_y(static_cast<std::size_t>(windows));
    double m2 = 0.0;
    // Gaussian weights need a spread: with one point, or with all abscissae equal (a dispersion of
    // 0), the weight formula would divide 0 by 0, and the plain mean is what it tends to.
    double spread = 0.0;
    if (flags.gauss && windows > 0 && n > 1) {
        const double dx = profile_x[1] - profile_x[0];
        const double half = (n - 1) * dx / 2;
        spread = half * half;
        RequireFinite(spread, "Gaussian window width");
    }
    const bool weighted = spread > 0.0;
    for (int i = 0; i < windows; ++i) {
        const double* xs = profile_x.data() + i;
        const double* ys = profile_y.data() + i;
        double sx = 0.0;
        double sy = 0.0;
        if (weighted) {
            const double c = (xs[0] + xs[n - 1]) / 2;
            double weighted_sum = 0.0;
            double weight_sum = 0.0;
            for (int k = 0; k < n; ++k) {
                const double d = xs[k] - c;
                const double w = std::exp(-(d * d) / spread);
                weighted_sum += w * ys[k];
                weight_sum += w;
            }
            sx = c;
            sy = weighted_sum / weight_sum;
        } else {
            for (int k = 0; k < n; ++k) {
                sx += xs[k];
                sy += ys[k];
            }
            sx /= n;
            sy /= n;
        }
        RequireFinite(sx, "smoothed abscissa");
        RequireFinite(sy, "smoothed value");
        smoothed_x[static_cast<std::size_t>(i)] = sx;
        smoothed_y[static_cast<std::size_t>(i)] = sy;
        if (sy > m2) m2 = sy;
    }

    if (flags.normalize && windows > 0) {
        if (!(m2 > 0.0))
            throw SectionError(
                "The profile cannot be normalised: it has no value above 0 to normalise to",
                "no value above 0");
        for (double& y : smoothed_y) {
            y /= m2;
            RequireFinite(y, "normalised value");
        }
    }

    // Everything is computed: store the results. The arrays have their full capacity from the
    // start; restoring it here only protects against a state whose arrays were replaced.
    for (std::vector<double>* array :
         {&state.profile_x, &state.profile_y, &state.smoothed_x, &state.smoothed_y})
        if (array->size() < static_cast<std::size_t>(kProfileCapacity))
            array->resize(kProfileCapacity);
    state.left_border = left_border;
    state.right_border = right_border;
    state.smoothing = n;
    state.intensity_report = std::move(report);
    std::copy(profile_y.begin(), profile_y.end(), state.profile_y.begin());
    std::copy(profile_x.begin(), profile_x.end(), state.profile_x.begin());
    std::copy(smoothed_x.begin(), smoothed_x.end(), state.smoothed_x.begin());
    std::copy(smoothed_y.begin(), smoothed_y.end(), state.smoothed_y.begin());
    state.profile_count = count;
    state.smoothed_count = static_cast<std::int32_t>(smoothed_count);
    return true;
}

bool ComputeProfile(ProgramState& state, const std::string& picture_path, const ProfileFlags& flags,
                    Dialogs& dialogs) {
    const std::unique_ptr<RowSource> picture = OpenRowSource(picture_path);
    return ComputeProfile(state, *picture, flags, dialogs);
}

}  // namespace densoscan
