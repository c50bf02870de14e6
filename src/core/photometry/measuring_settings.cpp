/*
 * Holds one constant table that describes the measuring settings and switches, and the functions
 * that look up, print and check settings through it. An entry is built from the inside out:
 * Integer, Real, Switch or Word makes the declaration, then wrappers such as Limited or RecordedIf
 * take it by value, fill in a few more members and hand it on. Because lookup, default text and
 * limit checks read the same entries, changing an entry changes them together.
 * ValidateMeasuringSettings walks the table first, then checks what no single entry can express:
 * the reference wavelength, the curve that must already be loaded, and the column range that
 * EffectiveColumns derives from the borders.
 */
#include "core/photometry/measuring_settings.h"

#include <cmath>
#include <string>

#include "core/calibration/local_background.h"
#include "core/platform/errors.h"
#include "core/platform/numbers.h"

namespace densoscan {
namespace {

using Type = SettingDeclaration::Type;

// The borders as the user set them and the picture's width, for messages about the column range.
std::string BordersText(const MeasuringSettings& settings, int width) {
    return "the left border " + FormatInt(settings.left_border) + " and the right border " +
           FormatInt(settings.right_border) + " (the picture is " + FormatInt(width) +
           " columns wide)";
}

// The base of the four makers: Real, Switch and Word call it with a null member for the shared
// texts, then set their own type and member pointer. The texts are views, not copies, so they must
// outlive the table; string literals do.
constexpr SettingDeclaration Integer(std::int32_t MeasuringSettings::*member, std::string_view key,
                                     std::string_view fits_key, std::string_view comment,
                                     std::string_view option, std::string_view metavar,
                                     std::string_view help, std::string_view unit) {
    SettingDeclaration d;
    d.type = Type::Integer;
    d.integer = member;
    d.key = key;
    d.fits_key = fits_key;
    d.comment = comment;
    d.option = option;
    d.metavar = metavar;
    d.help = help;
    d.unit = unit;
    return d;
}

constexpr SettingDeclaration Real(double MeasuringSettings::*member, std::string_view key,
                                  std::string_view fits_key, std::string_view comment,
                                  std::string_view option, std::string_view metavar,
                                  std::string_view help, std::string_view unit) {
    SettingDeclaration d = Integer(nullptr, key, fits_key, comment, option, metavar, help, unit);
    // The type has to be overwritten here, since Integer has just set it to Type::Integer with a
    // null member; SettingValue would otherwise read through that null pointer.
    d.type = Type::Real;
    d.real = member;
    return d;
}

// A switch takes no value on the command line, so its metavar and unit stay empty. With
// option_sets false the option turns the flag off: "--no-char1" stores false in use_char_1, which
// starts as true.
constexpr SettingDeclaration Switch(bool ProfileFlags::*member, std::string_view key,
                                    std::string_view fits_key, std::string_view comment,
                                    std::string_view option, bool option_sets,
                                    std::string_view help) {
    SettingDeclaration d = Integer(nullptr, key, fits_key, comment, option, "", help, "");
    d.type = Type::Switch;
    d.flag = member;
    d.option_sets = option_sets;
    return d;
}

// The default is passed as text because the member's own default may say nothing: an empty
// curve_file is shown as "fixed tables" and an empty background as "noise level".
constexpr SettingDeclaration Word(std::string MeasuringSettings::*member, std::string_view key,
                                  std::string_view fits_key, std::string_view comment,
                                  std::string_view option, std::string_view metavar,
                                  std::string_view help, std::string_view default_text) {
    SettingDeclaration d = Integer(nullptr, key, fits_key, comment, option, metavar, help, "");
    d.type = Type::Word;
    d.word = member;
    d.default_text = default_text;
    return d;
}

// Replaces only the text shown to the user. The section index gets the word "required" this way
// while its `required` member stays false, unlike a setting wrapped in Required.
constexpr SettingDeclaration WithDefault(SettingDeclaration d, std::string_view text) {
    d.default_text = text;
    return d;
}

constexpr SettingDeclaration Required(SettingDeclaration d) {
    d.required = true;
    d.default_text = "required";
    return d;
}

// `accepts` and `refusal` must be given together, because validation calls `refusal` without a
// null check as soon as `accepts` says no. The wrapped setting must be an Integer or a Real, as
// the value comes from SettingValue. Leaving out `applies` means the limit is checked under any
// switches.
constexpr SettingDeclaration Limited(SettingDeclaration d, std::string_view range,
                                     bool (*accepts)(double), std::string (*refusal)(double),
                                     bool (*applies)(const ProfileFlags&) = nullptr) {
    d.range = range;
    d.accepts = accepts;
    d.refusal = refusal;
    d.applies = applies;
    return d;
}

constexpr SettingDeclaration RecordedAs(SettingDeclaration d, std::string_view off,
                                        std::string_view on) {
    d.recorded_off = off;
    d.recorded_on = on;
    return d;
}

// The check reports a bad word by throwing and has no result; the lambdas in the table drop what
// the parser returns. Only a Word may be wrapped, since validation reads the `word` member
// whenever a check is present.
constexpr SettingDeclaration OneOf(SettingDeclaration d, std::string_view range,
                                   void (*check)(const std::string&)) {
    d.range = range;
    d.check_word = check;
    return d;
}

constexpr SettingDeclaration RecordedIf(SettingDeclaration d,
                                        bool (*recorded)(const MeasuringSettings&)) {
    d.recorded = recorded;
    return d;
}

// Goes by the file name, not by the loaded curve, so the answer is the same before and after the
// curve has been read.
bool CurveUsed(const MeasuringSettings& s) {
    return !s.curve_file.empty();
}

// The side alone decides. The gap, width and estimator cannot tell whether bands are in use,
// because their defaults (10, 10 and "mean") are set even without a background.
bool BackgroundUsed(const MeasuringSettings& s) {
    return !s.background.empty();
}

constexpr SettingDeclaration RecordedWith(SettingDeclaration d, bool ProfileFlags::*other) {
    d.recorded_with = other;
    return d;
}

// The order matters twice: it is the order of the provenance, and validation stops at the first
// refused entry. With a section width of 0 and a noise level of 300, the user hears about the
// width only.
const SettingDeclaration kTable[] = {
    WithDefault(Integer(&MeasuringSettings::section_index, "section", "SECTION", "section index",
                        "--section", "N", "section to measure, measure only", ""),
                "required"),
    Integer(&MeasuringSettings::left_border, "left_border", "COLLEFT", "first column measured",
            "--left", "COL", "left border", "pix"),
    WithDefault(Integer(&MeasuringSettings::right_border, "right_border", "COLRIGHT",
                        "last column measured", "--right", "COL", "right border", "pix"),
                "scan width - 2"),
    Integer(&MeasuringSettings::level, "level", "LEVEL", "level row", "--level", "ROW", "level row",
            "pix"),
    Limited(
        Integer(&MeasuringSettings::section_width, "section_width", "SECWIDTH",
                "[pix] section width", "--width", "ROWS", "section width", "pix"),
        "1 or more", [](double v) { return v >= 1; },
        [](double v) {
            // The value arrives as a double because all limits share one signature. Casting it
            // back prints a whole number and loses nothing, as a 32-bit integer fits a double
            // exactly.
            return "Section width must be at least 1 row (it is " +
                   FormatInt(static_cast<std::int64_t>(v)) + ")";
        }),
    Integer(&MeasuringSettings::section_gap, "section_gap", "SECGAP", "[pix] gap between sections",
            "--gap", "ROWS", "gap between sections", "pix"),
    Integer(&MeasuringSettings::initial_gap, "initial_gap", "INITGAP", "[pix] gap at the level row",
            "--initial-gap", "ROWS", "gap at the level row", "pix"),
    Limited(
        Real(&MeasuringSettings::resolution_dpi, "resolution_dpi", "RESOLUT",
             "scan resolution, dots per inch", "--dpi", "DPI", "scan resolution", "dpi"),
        "not 0", [](double v) { return v != 0.0; },
        [](double) {
            // The value is not needed in the message: 0 is the only one refused. The limit is
            // skipped when the abscissae are in pixels, where no division into dispersion units is
            // wanted.
            return std::string(
                "The resolution is 0 dpi: the abscissae in units of the dispersion cannot be "
                "computed");
        },
        [](const ProfileFlags& f) { return f.use_dispersion; }),
    Required(Real(&MeasuringSettings::dispersion, "dispersion", "DISPERS",
                  "[10**(-3) Angstrom/mm] dispersion", "--dispersion", "D", "dispersion", "mA/mm")),
    Limited(
        Required(Real(&MeasuringSettings::noise_level, "noise_level", "NOISELEV",
                      "noise level (brightness 0..255)", "--noise", "L", "noise level", "")),
        "0..255", [](double v) { return v >= 0.0 && v <= 255.0; },
        [](double v) {
            // Not-a-number fails both comparisons in `accepts` and so is refused too, as are the
            // infinities; these get the words in brackets in place of a formatted number.
            return "Noise level " +
                   (std::isfinite(v) ? FormatReal(v) : std::string("(not a number)")) +
                   " lies outside the brightness range 0..255";
        },
        [](const ProfileFlags& f) { return f.retract_noise; }),
    Limited(
        Real(&MeasuringSettings::noise_cut_percent, "noise_cut_percent", "NOISECUT",
             "noise cut for the centre of gravity, percent", "--noise-cut", "PCT",
             "centre-of-gravity cut", "%"),
        "at most 100", [](double v) { return !(v > 100.0); },
        [](double v) {
            // Reached only when both use_dispersion and use_cog are on. With the default flags
            // use_cog is off, so a cut of 150 passes validation there.
            return "The noise cut of " + FormatReal(v) +
                   " % lies above the profile's maximum: it leaves no value for the centre "
                   "of gravity";
        },
        [](const ProfileFlags& f) { return f.use_dispersion && f.use_cog; }),
    Real(&MeasuringSettings::custom_koef, "coefficient", "KOEF", "Char_2 coefficient", "--koef",
         "K", "Char_2 coefficient", ""),
    Integer(&MeasuringSettings::smoothing, "smoothing_window", "SMOOTHW", "[pix] smoothing window",
            "--smoothing", "N", "smoothing window", "pix"),
    RecordedAs(Switch(&ProfileFlags::gauss, "smoothing_kind", "SMOOTHK", "smoothing weights",
                      "--gauss", true, "Gaussian smoothing weights"),
               "box", "gauss"),
    Switch(&ProfileFlags::use_char_rt, "use_char_rt", "CHAR_RT", "Char_rt correction applied", "",
           true, "reflective scan correction"),
    Switch(&ProfileFlags::use_char_1, "use_char_1", "CHAR_1", "Char_1 applied", "--no-char1", false,
           "leave out the first characteristic curve"),
    Switch(&ProfileFlags::use_char_2, "use_char_2", "CHAR_2", "Char_2 applied", "--no-char2", false,
           "leave out the second characteristic curve"),
    Switch(&ProfileFlags::retract_noise, "retract_noise", "NOISESUB", "noise level subtracted",
           "--no-noise", false, "leave the noise level in"),
    Switch(&ProfileFlags::normalize, "normalize", "NORMALIZ", "normalised to a maximum of 1",
           "--no-normalize", false, "leave the profile unnormalised"),
    Switch(&ProfileFlags::use_dispersion, "use_dispersion", "DISPUSED",
           "abscissa from resolution and dispersion", "--no-dispersion", false,
           "abscissae in pixels, not from resolution and dispersion"),
    RecordedWith(
        Switch(&ProfileFlags::use_cog, "use_cog", "COGUSED", "abscissa from the centre of gravity",
               "--cog", true, "centre the abscissae on the centre of gravity"),
        &ProfileFlags::use_dispersion),
    RecordedIf(Word(&MeasuringSettings::curve_file, "characteristic_curve", "CURVE",
                    "characteristic curve file (replaces Char_1, Char_2)", "--curve", "FILE",
                    "the plate's own characteristic curve", "fixed tables"),
               CurveUsed),
    RecordedIf(OneOf(Word(&MeasuringSettings::background, "background", "BKGSIDE",
                          "background bands (replace the noise level)", "--background", "SIDE",
                          "local fog from bands", "noise level"),
                     "above, below or both", [](const std::string& w) { ParseBandSide(w); }),
               BackgroundUsed),
    RecordedIf(Limited(
                   Integer(&MeasuringSettings::background_gap, "background_gap", "BKGGAP",
                           "[pix] rows between the section and a band", "--background-gap", "ROWS",
                           "rows from the section to a band", "pix"),
                   "0 or more", [](double v) { return v >= 0; },
                   [](double v) {
                       // No `applies` is given, so a negative gap is refused even when no
                       // background side is chosen; BackgroundUsed governs only whether the
                       // setting is recorded.
                       return "The gap between a section and its background band cannot be "
                              "negative (it is " +
                              FormatInt(static_cast<std::int64_t>(v)) + ")";
                   }),
               BackgroundUsed),
    RecordedIf(Limited(
                   Integer(&MeasuringSettings::background_width, "background_width", "BKGWIDTH",
                           "[pix] rows of each band", "--background-width", "ROWS",
                           "rows of each background band", "pix"),
                   "1 or more", [](double v) { return v >= 1; },
                   [](double v) {
                       return "A background band must be at least 1 row wide (it is " +
                              FormatInt(static_cast<std::int64_t>(v)) + ")";
                   }),
               BackgroundUsed),
    RecordedIf(
        OneOf(Word(&MeasuringSettings::background_estimator, "background_estimator", "BKGESTIM",
                   "background estimate of each column's band pixels", "--background-estimator",
                   "EST", "band estimate", "mean"),
              "mean, median or clipped", [](const std::string& w) { ParseBandEstimator(w); }),
        BackgroundUsed),
};

}  // namespace

std::span<const SettingDeclaration> MeasuringSettingsTable() {
    // The span points at the static table, so it stays valid for the whole run and copies nothing.
    return kTable;
}

const SettingDeclaration* SettingWithOption(std::string_view option) {
    // Entries without an option are passed over; otherwise an empty string would match
    // use_char_rt, which has none. The pointer returned refers into the static table and must not
    // be freed.
    for (const SettingDeclaration& d : kTable)
        if (!d.option.empty() && d.option == option) return &d;
    return nullptr;
}

bool SettingRecorded(const SettingDeclaration& setting, const MeasuringSettings& settings) {
    // Tests the `recorded` condition only. The tie to another switch in `recorded_with`, as
    // use_cog has to use_dispersion, is a separate condition that this answer does not include.
    return setting.recorded == nullptr || setting.recorded(settings);
}

double SettingValue(const SettingDeclaration& setting, const MeasuringSettings& settings) {
    // Must be given an Integer or a Real: for a switch or a word the `real` member pointer is
    // null. The conditional's two branches make a double, so an integer is widened exactly.
    return setting.type == Type::Integer ? settings.*setting.integer : settings.*setting.real;
}

std::string SettingDefaultText(const SettingDeclaration& setting) {
    if (!setting.default_text.empty()) return std::string(setting.default_text);
    // A freshly made value supplies the defaults, so the text follows the member initialisers in
    // the header: noise_cut_percent gives 10 without being repeated in the table. A switch has no
    // default text in the table and no member read here, so it must not be passed.
    const MeasuringSettings defaults;
    if (setting.type == Type::Word) return defaults.*setting.word;
    return setting.type == Type::Integer ? FormatInt(defaults.*setting.integer)
                                         : FormatReal(defaults.*setting.real);
}

ColumnRange EffectiveColumns(const MeasuringSettings& settings, int width) {
    ColumnRange range{settings.left_border, settings.right_border};
    // Compared with the right border before that is cut. For borders 500 and 600 on a picture 300
    // wide, left stays 500 and right becomes 299, so the range is empty and gets refused; cutting
    // first would make left 0 and measure columns 0 to 299 instead. Equal borders also fall back:
    // 40 and 40 give columns 0 to 40.
    if (range.left >= range.right) range.left = 0;
    if (range.right > width - 1) range.right = width - 1;
    return range;
}

void ValidateMeasuringSettings(const MeasuringSettings& settings, const ProfileFlags& flags,
                               int width) {
    for (const SettingDeclaration& d : kTable) {
        // An empty word means the setting is not given and is not checked. The null test must come
        // first, because only words have a `word` member to read.
        if (d.check_word != nullptr && !(settings.*d.word).empty()) {
            try {
                d.check_word(settings.*d.word);
            } catch (const ConversionError& e) {
                // Turned into the error type of the other refusals here, with the message kept, so
                // that a caller need not handle a bad word separately.
                throw ComputationError(e.what());
            }
        }
        if (d.accepts == nullptr || (d.applies != nullptr && !d.applies(flags))) continue;
        const double value = SettingValue(d, settings);
        if (!d.accepts(value)) throw ComputationError(d.refusal(value));
    }
    const double reference = settings.reference_wavelength;
    // Exactly 0 stands for no reference wavelength and passes. The test is written as a negated
    // "greater than 0" so that not-a-number, which compares false with everything, is refused
    // along with negative values and infinity.
    if (reference != 0.0 && !(reference > 0.0 && std::isfinite(reference)))
        throw ComputationError(
            "The reference wavelength " +
            (std::isfinite(reference) ? FormatReal(reference) : std::string("(not a number)")) +
            " Angstrom is not a positive wavelength");
    if (reference != 0.0 && !flags.use_dispersion)
        throw ComputationError(
            "A reference wavelength needs the abscissae from resolution and dispersion; they are "
            "in pixels (no dispersion)");
    // A named curve must have been read into `curve` before validation; this function does no
    // reading itself.
    if (!settings.curve_file.empty() && !settings.curve)
        throw ComputationError("The characteristic curve \"" + settings.curve_file +
                               "\" has not been read");
    const ColumnRange columns = EffectiveColumns(settings, width);
    // Also catches a picture of width 0: the right border is cut to -1, and with left at 0 the
    // count is 0. The message gives the borders as set, since the cut ones would puzzle the user.
    if (columns.Count() == 0)
        throw ComputationError("No column lies between " + BordersText(settings, width));
    // Both ends count, so columns 0 to 40000 make 40001 and just fit, while 0 to 40001 is refused.
    // The limit is on the measured range, not on the picture's width.
    if (columns.Count() > kProfileCapacity)
        throw ComputationError("The column range from " + FormatInt(columns.left) + " to " +
                               FormatInt(columns.right) + " holds " + FormatInt(columns.Count()) +
                               " columns; a profile can hold at most " +
                               FormatInt(kProfileCapacity));
}

}  // namespace densoscan
