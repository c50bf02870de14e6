#include "core/output/provenance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "core/calibration/plate_calibration.h"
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
        case SettingDeclaration::Type::Word:
            return Text(std::move(key), std::move(fits_key), std::move(comment),
                        m.settings.*d.word);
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

void RequirePointData(const Measurement& m) {
    const auto points = static_cast<std::size_t>(std::max(m.smoothed_count, 0));
    if (!m.valid || m.uncertainty.size() != points || m.rows.size() != points ||
        m.point_flags.size() != points || points > m.smoothed_x.size() ||
        points > m.smoothed_y.size())
        throw ComputationError(
            "The profile cannot be written with uncertainties: no measurement matches it");
}

std::vector<ProvenanceEntry> ProfileProvenance(const Measurement& m, const InputFileInfo& input,
                                               const std::string& utc) {
    RequirePointData(m);
    std::vector<ProvenanceEntry> list = {
        Text("program", "PROGRAM", "program that measured the profile", ProgramName()),
        Text("program_version", "PROGVER", "its version", ProgramVersion()),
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
        if (!SettingRecorded(d, m.settings)) continue;
        list.push_back(SettingEntry(d, m));
        if (d.integer == &MeasuringSettings::section_index) {
            list.push_back(
                Integer("first_row", "ROWFIRST", "first row of the section", m.first_row));
            list.push_back(Integer("last_row", "ROWLAST", "last row of the section", m.last_row));
            list.push_back(Integer("rows_inside", "ROWSIN",
                                   "rows of the section inside the picture", m.rows_inside));
        } else if (d.real == &MeasuringSettings::noise_level) {
            list.push_back(Real("converted_noise", "NOISECNV",
                                "noise level after the curves, subtracted", m.converted_noise));
        } else if (d.word == &MeasuringSettings::curve_file && m.settings.curve) {
            const CharacteristicCurve& curve = *m.settings.curve;
            list.push_back(
                Text("curve_sha256", "CURVESHA", "SHA-256 of the curve file", curve.Identity()));
            list.push_back(Integer("curve_order", "CURVEORD", "order of the curve's polynomial",
                                   curve.Order()));
            list.push_back(Real("curve_rms_density", "CURVERMS",
                                "[D] RMS of the curve's density residuals", curve.RmsDensity()));
        } else if (d.word == &MeasuringSettings::background_estimator) {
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
        list.push_back(
            Real("cog_shift", "COGSHIFT", "[mA] centre of gravity subtracted from x", m.cog_shift));
    }
    list.push_back(
        Real("brightness_min", "BRIGHTMN", "darkest column mean (0..255)", m.brightness_min));
    list.push_back(
        Real("brightness_max", "BRIGHTMX", "brightest column mean (0..255)", m.brightness_max));
    list.push_back(Text("intensity_report", "REPORT", "intensity report", m.report));
    list.push_back(
        Text("verdict", "VERDICT", "verdict on the brightness range", VerdictOf(m.report)));
    std::string flags = "1 saturated, 2 partial, 4 below noise";
    if (m.settings.curve) flags += ", 32 outside the wedge, 64 beyond the wedge";
    list.push_back(Text("flags", "FLAGS", "point flags, or-ed", flags));
    return list;
}

}  // namespace densoscan
