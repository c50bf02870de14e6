/*
 * Gathers what is recorded with a published profile: the picture's identity, the settings as used,
 * the values derived from them and the meaning of the abscissae. DescribeInputFile supplies the
 * picture's part, from a straighten record if one applies and otherwise by hashing the file.
 * ProfileProvenance first checks that the measurement has matching point data, then appends typed
 * entries in a fixed order, ending with the plate's keywords. SpectralAxisOf is the one decision
 * shared by the published abscissae, their unit and the entries describing them, so these agree.
 * ReservedFitsKeywords runs ProfileProvenance on a made-up measurement to collect its keywords.
 */
#include "core/output/provenance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <vector>

#include "core/calibration/plate_calibration.h"
#include "core/output/real_text.h"
#include "core/photometry/measuring_settings.h"
#include "core/platform/errors.h"
#include "core/platform/numbers.h"
#include "core/platform/safe_file.h"
#include "core/platform/sha256.h"
#include "core/version.h"

namespace densoscan {
namespace {

// Fills the parts common to all entries. The kind and its value are left to the four typed helpers
// below, each of which sets the kind together with the one value field that belongs to it; a new
// kind needs both set in the same way.
ProvenanceEntry Entry(std::string key, std::string fits_key, std::string comment) {
    ProvenanceEntry e;
    e.key = std::move(key);
    e.fits_key = std::move(fits_key);
    e.comment = std::move(comment);
    return e;
}

ProvenanceEntry Text(std::string key, std::string fits_key, std::string comment, std::string v) {
    ProvenanceEntry e = Entry(std::move(key), std::move(fits_key), std::move(comment));
    e.kind = ProvenanceEntry::Kind::Text;
    e.text = std::move(v);
    return e;
}

ProvenanceEntry Integer(std::string key, std::string fits_key, std::string comment,
                        std::int64_t v) {
    ProvenanceEntry e = Entry(std::move(key), std::move(fits_key), std::move(comment));
    e.kind = ProvenanceEntry::Kind::Integer;
    e.integer = v;
    return e;
}

ProvenanceEntry Real(std::string key, std::string fits_key, std::string comment, double v) {
    ProvenanceEntry e = Entry(std::move(key), std::move(fits_key), std::move(comment));
    e.kind = ProvenanceEntry::Kind::Real;
    e.real = v;
    return e;
}

ProvenanceEntry Logical(std::string key, std::string fits_key, std::string comment, bool v) {
    ProvenanceEntry e = Entry(std::move(key), std::move(fits_key), std::move(comment));
    e.kind = ProvenanceEntry::Kind::Logical;
    e.logical = v;
    return e;
}

// A setting's entry: its value as the measurement used it.
ProvenanceEntry SettingEntry(const SettingDeclaration& d, const Measurement& m) {
    // Copies are made because the table's entry is const and shared; each path below moves them
    // into exactly one entry.
    std::string key(d.key), fits_key(d.fits_key), comment(d.comment);
    switch (d.type) {
        case SettingDeclaration::Type::Integer:
            return Integer(std::move(key), std::move(fits_key), std::move(comment),
                           m.settings.*d.integer);
        case SettingDeclaration::Type::Real:
            return Real(std::move(key), std::move(fits_key), std::move(comment),
                        m.settings.*d.real);
        case SettingDeclaration::Type::Word:
            return Text(std::move(key), std::move(fits_key), std::move(comment),
                        m.settings.*d.word);
        case SettingDeclaration::Type::Switch:
            break;
    }
    // A switch with a companion counts as on only if both flags are set: with its own flag true
    // and recorded_with false, the entry says off, since it records the effect and not the bare
    // flag.
    const bool on = m.flags.*d.flag && (d.recorded_with == nullptr || m.flags.*d.recorded_with);
    // A switch that declares a word for its on state is recorded as text, with one of two words;
    // the others become a logical value.
    if (!d.recorded_on.empty())
        return Text(std::move(key), std::move(fits_key), std::move(comment),
                    std::string(on ? d.recorded_on : d.recorded_off));
    return Logical(std::move(key), std::move(fits_key), std::move(comment), on);
}

// The verdict is the part of the report after "=>".
std::string VerdictOf(const std::string& report) {
    // The first arrow counts. Everything after its two characters is kept, a leading blank
    // included, and a report without an arrow gives an empty verdict.
    const auto at = report.find("=>");
    return at == std::string::npos ? std::string() : report.substr(at + 2);
}

// A straightened picture whose record still describes it: the record's digest and origin.
std::optional<InputFileInfo> DescribeFromStraightenRecord(const std::string& path) {
    // No record means an empty result, which tells DescribeInputFile to read and hash the picture
    // itself.
    const std::optional<StraightenRecord> record = DigestFromSidecar(path);
    if (!record) return std::nullopt;
    InputFileInfo described;
    described.name = path;
    // Size and digest are both taken from the record, so the pair describes the same picture and
    // its bytes are not hashed here.
    described.size = record->picture_size;
    described.sha256 = record->picture_sha256;
    described.sha256_from = "straighten record";
    described.straightened_from = record->origin;
    return described;
}

// Where the picture's digest came from, and what the picture was straightened from.
void AppendPictureOrigin(std::vector<ProvenanceEntry>& list, const InputFileInfo& input) {
    if (!input.sha256_from.empty())
        list.push_back(Text("input_sha256_from", "INSHASRC", "where the SHA-256 was taken from",
                            input.sha256_from));
    // The four entries below belong together: either all of them are written or, for a picture
    // without a known origin, none.
    if (!input.straightened_from) return;
    const StraightenOrigin& o = *input.straightened_from;
    list.push_back(
        Text("straightened_from", "ORIGSCAN", "raw scan the picture is straightened from", o.scan));
    list.push_back(
        Text("straightened_from_sha256", "ORIGSHA", "SHA-256 of the raw scan", o.scan_sha256));
    list.push_back(
        Real("straighten_angle", "STRANGLE", "[rad] rotation angle of the straightening", o.angle));
    list.push_back(
        Logical("straighten_mirror", "STRMIRR", "mirrored left-right before rotating", o.mirror));
}

}  // namespace

// Returns the name, size and SHA-256 of the picture, with a word on where the digest came from.
// The wavelength solution and the plate's keywords are not filled in here. Throws FileError if the
// file cannot be opened or read to its end.
InputFileInfo DescribeInputFile(const std::string& path) {
    RequireRegularFileForReading(path, "picture");
    if (std::optional<InputFileInfo> recorded = DescribeFromStraightenRecord(path))
        return *recorded;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    // When open fails, the short circuit skips fstat, so errno still belongs to the call that
    // failed.
    if (fd < 0 || ::fstat(fd, &info) != 0) {
        // errno is saved before close, which may overwrite it.
        const int error = errno;
        if (fd >= 0) ::close(fd);
        throw FileError(KindOfSystemError(error),
                        "Cannot read \"" + path + "\": " + SystemReason(error));
    }
    InputFileInfo described;
    described.name = path;
    described.size = static_cast<std::uint64_t>(info.st_size);
    Sha256 hash;
    // Read in blocks that stay in the processor's cache while they are digested: copying from
    // the system's file cache costs a fraction of mapping the file page by page.
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    // One block of 1 MiB (1 << 20 bytes) is reused for the whole file, so memory use does not grow
    // with the picture.
    std::vector<std::uint8_t> block(1 << 20);
    // The loop reads exactly the size that fstat reported. Bytes appended meanwhile are not
    // hashed, so the recorded size and digest cover the same stretch; an empty file skips the loop
    // and gets the digest of no data.
    std::uint64_t left = described.size;
    while (left > 0) {
        const ssize_t got =
            ::read(fd, block.data(),
                   static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), left)));
        // A read interrupted by a signal has consumed nothing and is simply repeated.
        if (got < 0 && errno == EINTR) continue;
        // Zero bytes while some are still expected means the file was cut short after fstat. That
        // leaves no errno, so error 0 stands for this case and selects the kind Changed below.
        if (got <= 0) {
            const int error = got < 0 ? errno : 0;
            ::close(fd);
            throw FileError(error ? KindOfSystemError(error) : FileErrorKind::Changed,
                            "Cannot read \"" + path +
                                "\": " + (error ? SystemReason(error) : "the file became shorter"));
        }
        // read may return less than asked for, so only the bytes actually received are hashed and
        // counted.
        hash.Update(block.data(), static_cast<std::size_t>(got));
        left -= static_cast<std::uint64_t>(got);
    }
    ::close(fd);
    described.sha256 = hash.FinishHex();
    described.sha256_from = "file";
    return described;
}

// Whole seconds in ISO 8601 form without a zone suffix; the 19 characters and their terminator fit
// the buffer.
std::string UtcNow() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    // gmtime_r fills the caller's structure, where gmtime would use a static one shared between
    // threads.
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    return text;
}

const char* ProgramName() {
    return "densoscan";
}

const char* ProgramVersion() {
    return kVersion;
}

bool AbscissaInDispersionUnits(const Measurement& m) {
    return m.flags.use_dispersion;
}

const char* AbscissaUnit(const Measurement& m) {
    // The dispersion's numerator is the milli-Angstrom; this is how the FITS unit standard
    // writes it (a power-of-ten factor; prefixes are not allowed on the Angstrom).
    return AbscissaInDispersionUnits(m) ? "10**(-3) Angstrom" : "pix";
}

// The order decides: a wavelength solution wins even when a reference wavelength is also set. A
// reference of 0 means none was given, and a nonzero one counts only with dispersion units,
// because an offset in pixels cannot be added to a wavelength. All remaining cases stay plain
// offsets.
SpectralAxis SpectralAxisOf(const Measurement& m, const InputFileInfo& input) {
    if (input.wavelengths) return SpectralAxis::SolutionWavelength;
    if (m.settings.reference_wavelength != 0.0 && AbscissaInDispersionUnits(m))
        return SpectralAxis::LinearWavelength;
    return SpectralAxis::Offset;
}

// Each smoothed point stands at the centre of its window, which starts at the left border plus the
// point's index. With border 100 and smoothing 5, point 3 lies at 100 + 3 + 2 = 105; with
// smoothing 4, point 0 lies between two columns, at 101.5. A smoothing below 1 counts as a window
// of one column, with no shift.
double PointColumn(const Measurement& m, std::size_t point) {
    const std::int32_t window = std::max<std::int32_t>(m.settings.smoothing, 1);
    return m.settings.left_border + static_cast<double>(point) + (window - 1) / 2.0;
}

void RequireSolutionCovers(const WavelengthSolution& solution, const std::string& path,
                           double first, double last) {
    // A column's centre may lie a rounding error beyond the domain's end.
    const double slack = 1e-9 * std::max(1.0, std::fabs(solution.LastColumn()));
    // The slack is relative to the last column, about 0.000002 of a column at 2000, and never
    // under 1e-9. Anything further out is refused instead of being extrapolated.
    if (first < solution.FirstColumn() - slack || last > solution.LastColumn() + slack)
        throw ComputationError(
            "The wavelength solution \"" + path + "\" covers the columns " +
            FormatReal(solution.FirstColumn()) + " to " + FormatReal(solution.LastColumn()) +
            "; the profile's points lie at " + FormatReal(first) + " to " + FormatReal(last));
}

// Starts from the measurement's own abscissae and replaces them according to the axis. The result
// has one value per point, in the unit PublishedAbscissaUnit returns for the same arguments; the
// two must change together.
std::vector<double> PublishedAbscissae(const Measurement& m, const InputFileInfo& input) {
    const std::size_t count = m.Points();
    std::vector<double> x(m.smoothed_x.begin(),
                          m.smoothed_x.begin() + static_cast<std::ptrdiff_t>(count));
    switch (SpectralAxisOf(m, input)) {
        case SpectralAxis::Offset:
            break;
        case SpectralAxis::LinearWavelength:
            // Offsets are in thousandths of an Angstrom and the reference is in Angstrom: 5000
            // with an offset of 250 gives 5000.25.
            for (double& v : x) v = m.settings.reference_wavelength + v / 1000.0;
            break;
        case SpectralAxis::SolutionWavelength:
            // Without points, count - 1 would wrap round to a huge unsigned number.
            if (count == 0) break;
            // Point columns rise with the index, so checking the first and the last covers those
            // between.
            RequireSolutionCovers(*input.wavelengths, input.wavelengths_path, PointColumn(m, 0),
                                  PointColumn(m, count - 1));
            for (std::size_t i = 0; i < count; ++i)
                x[i] = input.wavelengths->Evaluate(PointColumn(m, i));
            break;
    }
    // This check comes after the conversion so that it holds for all three axes, including values
    // a solution evaluated to infinity or not a number.
    for (std::size_t i = 0; i < count; ++i)
        if (!std::isfinite(x[i]))
            throw ComputationError("The abscissa of point " +
                                   FormatInt(static_cast<std::int64_t>(i)) +
                                   " is not a finite number");
    return x;
}

const char* PublishedAbscissaUnit(const Measurement& m, const InputFileInfo& input) {
    return SpectralAxisOf(m, input) == SpectralAxis::Offset ? AbscissaUnit(m) : "Angstrom";
}

// Guards the code that indexes the per-point arrays together. Uncertainty, rows and flags must
// have exactly one element per point, while the smoothed coordinates may be longer than the count.
// A valid measurement with zero points and empty arrays passes.
void RequirePointData(const Measurement& m) {
    // A negative count is raised to 0 first, as the cast would otherwise turn it into an enormous
    // size.
    const auto points = static_cast<std::size_t>(std::max(m.smoothed_count, 0));
    if (!m.valid || m.uncertainty.size() != points || m.rows.size() != points ||
        m.point_flags.size() != points || points > m.smoothed_x.size() ||
        points > m.smoothed_y.size())
        throw ComputationError(
            "The profile cannot be written with uncertainties: no measurement matches it");
}

namespace {

// Reals separated by spaces, each with 17 significant digits.
std::string RealList(const std::vector<double>& values) {
    std::string out;
    char text[kRealTextRoom];
    for (double v : values) {
        if (!out.empty()) out += ' ';
        // 17 significant digits are enough to read back the same double. The formatter's return
        // value is the length to append.
        out.append(text, FormatReal17(v, text));
    }
    return out;
}

// The noise model in a line, with the assumptions a reader must know to use the column.
std::string UncertaintyMethod(const Measurement& m) {
    // This text only describes the calculation, so a change to the uncertainty model must be
    // repeated here. The floor is the variance of an error spread evenly over one step: 1/12 for a
    // step of 1, a standard deviation of about 0.29.
    std::string method =
        "1 sigma, first order: per column the sample variance of the section's rows plus the "
        "quantisation floor (step^2/12) over the rows; rows independent, structure across the "
        "rows counts as noise; carried through each curve's slope; smoothing weights combine "
        "independent columns, so neighbouring points correlate";
    // A negative index means the profile was not normalised, so the divisor contributes nothing.
    if (m.divisor_index >= 0)
        method +=
            "; normalised with the divisor's uncertainty and its covariance with each point "
            "(the divisor's own point is exactly 1)";
    return method;
}

// With a wavelength, what the abscissae are and, for a solution, where it came from: its file
// and identity, model, coefficients, column domain, RMS, the lines used and rejected, and the
// line list it was identified with.
void AppendSpectralAxis(std::vector<ProvenanceEntry>& list, const Measurement& m,
                        const InputFileInfo& input) {
    switch (SpectralAxisOf(m, input)) {
        case SpectralAxis::Offset:
            return;
        case SpectralAxis::LinearWavelength:
            list.push_back(Real("reference_wavelength", "REFWAVE",
                                "[Angstrom] air wavelength at abscissa 0",
                                m.settings.reference_wavelength));
            list.push_back(Text("spectral_axis", "SPECAXIS", "what the abscissae are",
                                "air wavelength (AWAV): reference_wavelength + offset"));
            return;
        case SpectralAxis::SolutionWavelength:
            break;
    }
    // The dereference relies on SpectralAxisOf returning SolutionWavelength only when the solution
    // is present.
    const WavelengthSolution& w = *input.wavelengths;
    list.push_back(Text("spectral_axis", "SPECAXIS", "what the abscissae are",
                        "air wavelength (AWAV) from the wavelength solution at each point's "
                        "column (its smoothing window's centre)"));
    list.push_back(Text("wavelength_solution", "WCALFILE", "wavelength solution file",
                        input.wavelengths_path));
    list.push_back(
        Text("wavelength_solution_sha256", "WCALSHA", "SHA-256 of the solution", w.Sha256()));
    list.push_back(Text("wavelength_model", "WCALMODL", "legendre, poly or hartmann",
                        WavelengthModelName(w.Model())));
    list.push_back(
        Integer("wavelength_order", "WCALORD", "polynomial order (hartmann: 0)", w.Order()));
    // The direction is recorded for the Hartmann model alone, so its absence is normal for the
    // others.
    if (w.Model() == WavelengthModel::Hartmann)
        list.push_back(Integer("wavelength_direction", "WCALDIR",
                               "+1 wavelength grows with the column, -1 falls", w.Direction()));
    list.push_back(Real("wavelength_domain_first", "WCALCOL1", "[pix] first column of the fit",
                        w.FirstColumn()));
    list.push_back(
        Real("wavelength_domain_last", "WCALCOL2", "[pix] last column of the fit", w.LastColumn()));
    std::string names;
    // Names are joined by single spaces, as RealList joins the coefficient values.
    for (const std::string& name : w.CoefficientNames()) names += (names.empty() ? "" : " ") + name;
    list.push_back(
        Text("wavelength_coefficient_names", "WCALCNAM", "names of the coefficients", names));
    list.push_back(Text("wavelength_coefficients", "WCALCOEF", "coefficients, as the .wcal file",
                        RealList(w.Coefficients())));
    list.push_back(Real("wavelength_rms_angstrom", "WCALRMS", "[Angstrom] RMS of the used lines",
                        w.RmsAngstrom()));
    list.push_back(
        Integer("wavelength_lines_used", "WCALUSED", "comparison lines fitted", w.LinesUsed()));
    list.push_back(Integer("wavelength_lines_rejected", "WCALREJ", "lines rejected by clipping",
                           w.LinesRejected()));
    list.push_back(
        Text("wavelength_line_list", "WCALLIST", "line list identified with", w.LineListName()));
    list.push_back(Text("wavelength_line_list_sha256", "WCALLSHA", "SHA-256 of the line list",
                        w.LineListSha256()));
}

// The plate's keywords, each under its FITS keyword in both formats, typed as it was given.
void AppendPlateKeywords(std::vector<ProvenanceEntry>& list, const InputFileInfo& input) {
    for (const PlateKeyword& k : input.plate) {
        const std::string comment = k.comment.empty() ? "plate keyword" : k.comment;
        // In the number cases the conversion runs before push_back is entered, so a failed one
        // leaves the list unchanged and falls through to the text entry below. An integer of 20
        // nines, beyond the 64-bit range, is thus kept as text.
        try {
            switch (k.kind) {
                case PlateKeyword::Kind::Integer:
                    list.push_back(Integer(k.key, k.key, comment, std::stoll(k.text)));
                    // continue goes on to the next keyword; only the text kind and a failed
                    // conversion reach the push after the try block, so a keyword is not added
                    // twice.
                    continue;
                case PlateKeyword::Kind::Real:
                    list.push_back(Real(k.key, k.key, comment, ParseReal(k.text)));
                    continue;
                case PlateKeyword::Kind::Logical:
                    // Only the exact text "T" is true; any other text is recorded as false.
                    list.push_back(Logical(k.key, k.key, comment, k.text == "T"));
                    continue;
                case PlateKeyword::Kind::Text:
                    break;
            }
        } catch (const std::exception&) {
            // A number too large for its type stays the text it was given.
        }
        list.push_back(Text(k.key, k.key, comment, k.text));
    }
}

}  // namespace

// Collects keywords by building a real list and discarding its values, so the names need no second
// table to maintain. An optional entry added to ProfileProvenance shows up here only if the probe
// meets its condition. The caller's input is copied, not altered.
std::set<std::string> ReservedFitsKeywords(const InputFileInfo& input) {
    // A measurement with every optional entry: centre of gravity, normalisation, a reference
    // wavelength, a straightened picture.
    Measurement m;
    m.valid = true;
    m.cog_used = true;
    // Any index from 0 up switches on the entries about the divisor.
    m.divisor_index = 0;
    m.flags.use_dispersion = true;
    // Together with the dispersion flag, any nonzero value selects the linear wavelength axis,
    // unless the input brings a solution, which then takes precedence.
    m.settings.reference_wavelength = 1.0;
    InputFileInfo probe = input;
    // Without this, the plate's own keywords would be reported as reserved and would collide with
    // themselves.
    probe.plate.clear();
    if (probe.sha256_from.empty()) probe.sha256_from = "file";
    if (!probe.straightened_from)
        probe.straightened_from = StraightenOrigin{"scan", "digest", 0.0, false};
    std::set<std::string> keys;
    for (const ProvenanceEntry& e : ProfileProvenance(m, probe, "")) keys.insert(e.fits_key);
    return keys;
}

// The order of appending is the order of the returned list. The time is passed in rather than read
// here, so this function does not consult the clock.
std::vector<ProvenanceEntry> ProfileProvenance(const Measurement& m, const InputFileInfo& input,
                                               const std::string& utc) {
    // Comes first, so that a measurement without matching point data throws before any entry is
    // built.
    RequirePointData(m);
    std::vector<ProvenanceEntry> list = {
        Text("program", "PROGRAM", "program that measured the profile", ProgramName()),
        Text("program_version", "PROGVER", "its version", ProgramVersion()),
        Text("build_id", "BUILDID", "commit or package version built", kBuildId),
        Text("date_utc", "DATE", "file written (UTC)", utc),
        Text("input_file", "INFILE", "picture measured", input.name),
        Integer("input_size", "INSIZE", "[byte] size of the picture file",
                static_cast<std::int64_t>(input.size)),
        Text("input_sha256", "INSHA256", "SHA-256 of the picture file", input.sha256),
    };
    AppendPictureOrigin(list, input);
    list.push_back(Integer("picture_width", "PICWIDTH", "[pix] picture width", m.picture_width));
    list.push_back(Integer("picture_height", "PICHEIGH", "[pix] picture height", m.picture_height));
    // Every setting and switch as the measurement used it, each followed by what the
    // measurement derived from it.
    for (const SettingDeclaration& d : MeasuringSettingsTable()) {
        // A setting skipped here also loses the derived entries below, since they are added in the
        // same pass.
        if (!SettingRecorded(d, m.settings)) continue;
        list.push_back(SettingEntry(d, m));
        // Comparing the member pointer identifies the setting without relying on its key text, so
        // a renamed key keeps its derived entries. In the resolution branch 25400 is the number of
        // micrometres in an inch: 1200 dpi gives about 21.17.
        if (d.integer == &MeasuringSettings::section_index) {
            list.push_back(
                Integer("first_row", "ROWFIRST", "first row of the section", m.first_row));
            list.push_back(Integer("last_row", "ROWLAST", "last row of the section", m.last_row));
            list.push_back(Integer("rows_inside", "ROWSIN",
                                   "rows of the section inside the picture", m.rows_inside));
        } else if (d.real == &MeasuringSettings::resolution_dpi) {
            // Left out where it has no finite value: a resolution of 0 (allowed when the
            // abscissae are not in units of the dispersion) or so small that the size overflows.
            if (const double size = 25400.0 / m.settings.resolution_dpi; std::isfinite(size))
                list.push_back(
                    Real("pixel_size", "PIXSIZE", "[um] pixel size on the plate, 25400/dpi", size));
        } else if (d.real == &MeasuringSettings::noise_level) {
            list.push_back(Real("converted_noise", "NOISECNV",
                                "noise level after the curves, subtracted", m.converted_noise));
        } else if (d.word == &MeasuringSettings::curve_file && m.settings.curve) {
            // Reached only when a curve is loaded, so the reference is valid; a file name alone
            // adds none of these three entries.
            const CharacteristicCurve& curve = *m.settings.curve;
            list.push_back(
                Text("curve_sha256", "CURVESHA", "SHA-256 of the curve file", curve.Identity()));
            list.push_back(Integer("curve_order", "CURVEORD", "order of the curve's polynomial",
                                   curve.Order()));
            list.push_back(Real("curve_rms_density", "CURVERMS",
                                "[D] RMS of the curve's density residuals", curve.RmsDensity()));
        } else if (d.word == &MeasuringSettings::background_estimator) {
            // Bands are written as first..last, separated by commas: rows 10 to 14 and 40 to 44
            // become "10..14, 40..44".
            std::string bands;
            for (const SectionRows& band :
                 BandRows({m.first_row, m.last_row}, *BandsOf(m.settings)))
                bands += (bands.empty() ? "" : ", ") + FormatInt(band.first) + ".." +
                         FormatInt(band.last);
            list.push_back(
                Text("background_rows", "BKGROWS", "rows of the background bands", bands));
        }
    }
    if (m.cog_used) {
        list.push_back(Real("cog_samples", "COGPIX", "[pix] centre of gravity from the left border",
                            m.cog_samples));
        list.push_back(Real("cog_shift", "COGSHIFT",
                            "[10**(-3) Angstrom] centre of gravity subtracted", m.cog_shift));
    }
    list.push_back(
        Real("brightness_min", "BRIGHTMN", "darkest column mean (0..255)", m.brightness_min));
    list.push_back(
        Real("brightness_max", "BRIGHTMX", "brightest column mean (0..255)", m.brightness_max));
    list.push_back(Text("intensity_report", "REPORT", "intensity report", m.report));
    list.push_back(
        Text("verdict", "VERDICT", "verdict on the brightness range", VerdictOf(m.report)));
    AppendSpectralAxis(list, m, input);
    if (m.divisor_index >= 0) {
        // The unit is that of the measurement, not the published one: even when the abscissae are
        // written as wavelengths, this entry is labelled as an offset in pixels or thousandths of
        // an Angstrom.
        const std::string unit = "[" + std::string(AbscissaUnit(m)) + "] ";
        list.push_back(Real("normalization_divisor", "DIVISOR",
                            "largest smoothed value, divided by", m.divisor));
        list.push_back(Real("divisor_abscissa", "DIVABSC", unit + "abscissa of the divisor's point",
                            m.divisor_abscissa));
        // Undefined where a column of the divisor's window has no spread to estimate.
        if (std::isfinite(m.divisor_uncertainty))
            list.push_back(Real("divisor_uncertainty", "DIVUNC",
                                "standard uncertainty of the divisor", m.divisor_uncertainty));
        list.push_back(
            Integer("divisor_flags", "DIVFLAGS", "flags of the divisor's point", m.divisor_flags));
    }
    // Without points there is no window, and a window of one point has no neighbours.
    if (!m.smoothing_weights.empty())
        list.push_back(Text("smoothing_weights", "SMWEIGHT", "normalised weights of a window",
                            RealList(m.smoothing_weights)));
    if (!m.correlation_lags.empty())
        list.push_back(Text("correlation_lags", "CORRLAGS",
                            "correlation of points 1, 2, .. apart (equal variances)",
                            RealList(m.correlation_lags)));
    list.push_back(Text("uncertainty_method", "UNCMETH", "model of the uncertainty column",
                        UncertaintyMethod(m)));
    // The numbers are bits and add up: a point flagged 5 is both saturated (1) and below noise
    // (4). The legend must follow any change to the flag values.
    std::string flags =
        "1 saturated, 2 partial, 4 below noise, 8 spread hidden (uncertainty undefined), 16 "
        "divisor partial or saturated";
    // These two bits refer to the calibration wedge, so they are explained only when a curve was
    // used.
    if (m.settings.curve) flags += ", 32 outside the wedge, 64 beyond the wedge";
    list.push_back(Text("flags", "FLAGS", "point flags, or-ed", flags));
    AppendPlateKeywords(list, input);
    return list;
}

}  // namespace densoscan
