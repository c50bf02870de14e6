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

#include "core/output/real_text.h"
#include "core/photometry/measuring_settings.h"
#include "core/platform/errors.h"
#include "core/platform/numbers.h"
#include "core/platform/safe_file.h"
#include "core/platform/sha256.h"
#include "core/version.h"

namespace densoscan {
namespace {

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
    std::string key(d.key), fits_key(d.fits_key), comment(d.comment);
    switch (d.type) {
        case SettingDeclaration::Type::Integer:
            return Integer(std::move(key), std::move(fits_key), std::move(comment),
                           m.settings.*d.integer);
        case SettingDeclaration::Type::Real:
            return Real(std::move(key), std::move(fits_key), std::move(comment),
                        m.settings.*d.real);
        case SettingDeclaration::Type::Switch:
            break;
    }
    const bool on = m.flags.*d.flag && (d.recorded_with == nullptr || m.flags.*d.recorded_with);
    if (!d.recorded_on.empty())
        return Text(std::move(key), std::move(fits_key), std::move(comment),
                    std::string(on ? d.recorded_on : d.recorded_off));
    return Logical(std::move(key), std::move(fits_key), std::move(comment), on);
}

// The verdict is the part of the report after "=>".
std::string VerdictOf(const std::string& report) {
    const auto at = report.find("=>");
    return at == std::string::npos ? std::string() : report.substr(at + 2);
}

}  // namespace

InputFileInfo DescribeInputFile(const std::string& path) {
    RequireRegularFileForReading(path, "picture");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0) {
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
    std::vector<std::uint8_t> block(1 << 20);
    std::uint64_t left = described.size;
    while (left > 0) {
        const ssize_t got =
            ::read(fd, block.data(),
                   static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), left)));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            const int error = got < 0 ? errno : 0;
            ::close(fd);
            throw FileError(error ? KindOfSystemError(error) : FileErrorKind::Changed,
                            "Cannot read \"" + path +
                                "\": " + (error ? SystemReason(error) : "the file became shorter"));
        }
        hash.Update(block.data(), static_cast<std::size_t>(got));
        left -= static_cast<std::uint64_t>(got);
    }
    ::close(fd);
    described.sha256 = hash.FinishHex();
    return described;
}

std::string UtcNow() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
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

void RequirePointData(const Measurement& m) {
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
    char text[40];
    for (double v : values) {
        if (!out.empty()) out += ' ';
        out.append(text, FormatReal17(v, text));
    }
    return out;
}

// The noise model in a line, with the assumptions a reader must know to use the column.
std::string UncertaintyMethod(const Measurement& m) {
    std::string method =
        "1 sigma, first order: per column the sample variance of the section's rows plus the "
        "quantisation floor (step^2/12) over the rows; rows independent, structure across the "
        "rows counts as noise; carried through each curve's slope; smoothing weights combine "
        "independent columns, so neighbouring points correlate";
    if (m.divisor_index >= 0)
        method +=
            "; normalised with the divisor's uncertainty and its covariance with each point "
            "(the divisor's own point is exactly 1)";
    return method;
}

}  // namespace

std::vector<ProvenanceEntry> ProfileProvenance(const Measurement& m, const InputFileInfo& input,
                                               const std::string& utc) {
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
        Integer("picture_width", "PICWIDTH", "[pix] picture width", m.picture_width),
        Integer("picture_height", "PICHEIGH", "[pix] picture height", m.picture_height),
    };
    // Every setting and switch as the measurement used it, each followed by what the
    // measurement derived from it.
    for (const SettingDeclaration& d : MeasuringSettingsTable()) {
        list.push_back(SettingEntry(d, m));
        if (d.integer == &MeasuringSettings::section_index) {
            list.push_back(
                Integer("first_row", "ROWFIRST", "first row of the section", m.first_row));
            list.push_back(Integer("last_row", "ROWLAST", "last row of the section", m.last_row));
            list.push_back(Integer("rows_inside", "ROWSIN",
                                   "rows of the section inside the picture", m.rows_inside));
        } else if (d.real == &MeasuringSettings::resolution_dpi) {
            list.push_back(Real("pixel_size", "PIXSIZE", "[um] pixel size on the plate, 25400/dpi",
                                25400.0 / m.settings.resolution_dpi));
        } else if (d.real == &MeasuringSettings::noise_level) {
            list.push_back(Real("converted_noise", "NOISECNV",
                                "noise level after the curves, subtracted", m.converted_noise));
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
    if (m.divisor_index >= 0) {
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
    list.push_back(Text("smoothing_weights", "SMWEIGHT", "normalised weights of a window",
                        RealList(m.smoothing_weights)));
    list.push_back(Text("correlation_lags", "CORRLAGS",
                        "correlation of points 1, 2, .. apart (equal variances)",
                        RealList(m.correlation_lags)));
    list.push_back(Text("uncertainty_method", "UNCMETH", "model of the uncertainty column",
                        UncertaintyMethod(m)));
    list.push_back(Text("flags", "FLAGS", "point flags, or-ed",
                        "1 saturated, 2 partial, 4 below noise, 8 spread hidden (uncertainty "
                        "undefined), 16 divisor partial or saturated"));
    return list;
}

}  // namespace densoscan
