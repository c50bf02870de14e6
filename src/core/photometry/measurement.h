#pragma once
// What a measurement knows beyond the profile arrays: the switches it ran with, where its rows
// and columns lay, and for every smoothed point its uncertainty, the rows behind it and its
// quality flags. The publishing formats write these; the profile text file does not.
#include <cstdint>
#include <vector>

namespace densoscan {

struct ProfileFlags {
    bool use_char_rt = false;
    bool use_char_1 = true;
    bool use_char_2 = true;
    bool normalize = true;
    bool retract_noise = true;
    bool use_dispersion = true;
    bool use_cog = false;
    bool gauss = false;  // the "Gauss" box: Gaussian weights in the smoothing window
};

// Quality flags of a smoothed point, or-ed into one word.
inline constexpr std::uint32_t kPointSaturated =
    1;  // a pixel of the window has a channel at 0 or 255
inline constexpr std::uint32_t kPointPartial = 2;     // some of the window lies outside the picture
inline constexpr std::uint32_t kPointBelowNoise = 4;  // below 0 before normalisation

struct MeasurementRecord {
    bool valid = false;  // false until a measurement has stored its results
    ProfileFlags flags;
    std::int32_t picture_width = 0;
    std::int32_t picture_height = 0;
    std::int32_t section_index = 0;
    std::int64_t first_row = 0;
    std::int64_t last_row = 0;
    std::int32_t rows_inside = 0;  // rows of the section inside the picture
    double converted_noise = 0.0;  // what was subtracted from every column (0 without it)
    double brightness_min = 0.0;   // the measured range of the intensity report
    double brightness_max = 0.0;
    bool cog_used = false;
    double cog_samples = 0.0;  // centre of gravity in samples from the left border
    double cog_shift = 0.0;    // the same in abscissa units: what was subtracted from every x

    // One entry per smoothed point. The uncertainty is one standard deviation in the unit of the
    // value (NaN where a column of the window has fewer than 2 rows inside the picture); rows is
    // the least number of rows inside the picture among the window's columns.
    std::vector<double> uncertainty;
    std::vector<std::int32_t> rows;
    std::vector<std::uint32_t> point_flags;
};

}  // namespace densoscan
