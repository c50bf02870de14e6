#pragma once
// What a measurement of one section reads besides the picture: the section's geometry, the
// columns between the borders, and the photometric settings. A value, so that the window, the
// command line, a batch's threads and later calibrations each hand one to MeasureSection.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace densoscan {

class CharacteristicCurve;

// The profile arrays hold one value per column of the straightened scan, so the scan may be at
// most this many pixels wide.
inline constexpr int kProfileCapacity = 40001;

// Defaults are those the window has after Submit, but for the right border, which depends on
// the straightened scan's width (ApplySubmitDefaults sets it), and the dispersion and noise
// level, which the user must always give (the window asks for them before every measurement).
//
// Later calibrations (a per-plate characteristic curve, a local background, a wavelength
// solution) become optional members here: absent, the measurement is the one below, unchanged.
struct MeasuringSettings {
    // Section geometry, in rows and columns of the straightened scan.
    std::int32_t section_index = 0;
    std::int32_t left_border = 1;
    std::int32_t right_border = 0;
    std::int32_t level = 100;
    std::int32_t section_width = 15;
    std::int32_t section_gap = 1;
    std::int32_t initial_gap = 3;
    // Photometry and processing.
    double resolution_dpi = 4800.0;
    double dispersion = 1.0;
    double noise_level = 255.0;
    double noise_cut_percent = 10.0;
    double custom_koef = 7.9;
    std::int32_t smoothing = 1;
    // The air wavelength (Å) at abscissa 0, which makes the publishing formats' abscissae
    // absolute wavelengths; 0 when none is given (the abscissae stay offsets). Not in the table
    // of settings: the provenance records it only when it is given, so that files without it
    // stay as they were.
    double reference_wavelength = 0.0;
    // The plate's own calibration. A curve file (empty: the fixed tables) names the
    // characteristic curve fitted to the plate's wedge, which ReadPlateCalibration reads into
    // `curve`; a background side (empty: the global noise level) takes each column's fog from
    // bands of rows beside the section.
    std::string curve_file;
    std::shared_ptr<const CharacteristicCurve> curve;
    std::string background;
    std::int32_t background_gap = 10;
    std::int32_t background_width = 10;
    std::string background_estimator = "mean";
};

// The switches of a measurement: which conversions run and how the abscissae and the smoothing
// are made.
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

// The column range a measurement uses: a left border not left of the right one falls back to
// column 0, and the right border is cut to the last column of the picture.
struct ColumnRange {
    std::int32_t left = 0;
    std::int32_t right = 0;
    std::int64_t Count() const { return std::max<std::int64_t>(0, std::int64_t{right} - left + 1); }
};

ColumnRange EffectiveColumns(const MeasuringSettings& settings, int width);

// One measuring setting or switch, declared once: the command line's parser and --help, the
// validation and the provenance of the publishing formats all follow from the table of these
// (the man page and the bash completion are checked against it by tests). A new setting is a
// member of MeasuringSettings or ProfileFlags, one declaration, and the computation that uses it.
struct SettingDeclaration {
    enum class Type { Integer, Real, Switch, Word };
    Type type = Type::Integer;
    // Where the value lives: exactly one of the four, as the type says.
    std::int32_t MeasuringSettings::*integer = nullptr;
    double MeasuringSettings::*real = nullptr;
    bool ProfileFlags::*flag = nullptr;
    std::string MeasuringSettings::*word = nullptr;  // a file name or one of a few words

    std::string_view key;       // provenance key (CSV): lower case words joined by "_"
    std::string_view fits_key;  // provenance keyword (FITS): at most 8 characters
    std::string_view comment;   // provenance comment, with its unit in brackets where it has one
    std::string_view option;    // command-line option; empty where only the window sets it
    std::string_view metavar;   // what the option's value is, for --help ("ROWS")
    std::string_view help;      // what the setting is, for --help
    std::string_view unit;      // "pix", "dpi", "mA/mm", "%" or empty for a plain number
    // The default as --help states it where it is not MeasuringSettings' own (a default that
    // depends on the picture); "required" where the user must always give the value.
    std::string_view default_text;
    bool required = false;
    // Switches: the value the option sets, and the provenance's words for off and on where they
    // are words (else a logical); a switch recorded only together with another one.
    bool option_sets = true;
    std::string_view recorded_off;
    std::string_view recorded_on;
    bool ProfileFlags::*recorded_with = nullptr;
    // The accepted values, for settings with a limit: `range` states them for --help, `accepts`
    // checks a value, `refusal` explains a refused one; `applies` says under which switches the
    // limit matters (always when null).
    std::string_view range;
    bool (*accepts)(double value) = nullptr;
    std::string (*refusal)(double value) = nullptr;
    bool (*applies)(const ProfileFlags& flags) = nullptr;
    // Words: refuses a value that is not one of the accepted words (ConversionError).
    void (*check_word)(const std::string& word) = nullptr;
    // Whether the provenance records the setting; always when null. A calibration's settings are
    // recorded only when it is used, so that measurements without it keep their files.
    bool (*recorded)(const MeasuringSettings& settings) = nullptr;
};

// Every measuring setting and switch, in the order of the provenance.
std::span<const SettingDeclaration> MeasuringSettingsTable();

// The declaration with this command-line option; nullptr for any other.
const SettingDeclaration* SettingWithOption(std::string_view option);

// Whether the provenance of a measurement with these settings records the setting.
bool SettingRecorded(const SettingDeclaration& setting, const MeasuringSettings& settings);

// The value of a numeric setting (an integer as a real).
double SettingValue(const SettingDeclaration& setting, const MeasuringSettings& settings);

// The default of a setting as --help shows it: default_text, or MeasuringSettings' own value.
std::string SettingDefaultText(const SettingDeclaration& setting);

// Refuses, with a ComputationError that explains why, settings under which no section of a
// picture `width` columns wide can be measured: a setting outside the range its declaration
// accepts (a section width below 1, a noise level outside 0..255, a resolution of 0 with the
// dispersion, a noise cut above 100 % for the centre of gravity), then a column range that is
// empty or longer than kProfileCapacity. A batch checks these once.
void ValidateMeasuringSettings(const MeasuringSettings& settings, const ProfileFlags& flags,
                               int width);

}  // namespace densoscan
