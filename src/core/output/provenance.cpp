#include "core/output/provenance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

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

bool AbscissaInDispersionUnits(const ProgramState& state) {
    return state.measurement.flags.use_dispersion;
}

void RequirePointData(const ProgramState& state) {
    const MeasurementRecord& m = state.measurement;
    const auto points = static_cast<std::size_t>(std::max(state.smoothed_count, 0));
    if (!m.valid || m.uncertainty.size() != points || m.rows.size() != points ||
        m.point_flags.size() != points || points > state.smoothed_x.size() ||
        points > state.smoothed_y.size())
        throw ComputationError(
            "The profile cannot be written with uncertainties: no measurement matches it");
}

std::vector<ProvenanceEntry> ProfileProvenance(const ProgramState& state,
                                               const InputFileInfo& input, const std::string& utc) {
    RequirePointData(state);
    const MeasurementRecord& m = state.measurement;
    const ProfileFlags& f = m.flags;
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
        Integer("section", "SECTION", "section index", m.section_index),
        Integer("first_row", "ROWFIRST", "first row of the section", m.first_row),
        Integer("last_row", "ROWLAST", "last row of the section", m.last_row),
        Integer("rows_inside", "ROWSIN", "rows of the section inside the picture", m.rows_inside),
        Integer("left_border", "COLLEFT", "first column measured", state.left_border),
        Integer("right_border", "COLRIGHT", "last column measured", state.right_border),
        Integer("level", "LEVEL", "level row", state.level),
        Integer("section_width", "SECWIDTH", "[pix] section width", state.section_width),
        Integer("section_gap", "SECGAP", "[pix] gap between sections", state.section_gap),
        Integer("initial_gap", "INITGAP", "[pix] gap at the level row", state.initial_gap),
        Real("resolution_dpi", "RESOLUT", "[dpi] scan resolution", state.resolution_dpi),
        Real("dispersion", "DISPERS", "[mA/mm] dispersion", state.dispersion),
        Real("noise_level", "NOISELEV", "noise level (brightness 0..255)", state.noise_level),
        Real("converted_noise", "NOISECNV", "noise level after the curves, subtracted",
             m.converted_noise),
        Real("noise_cut_percent", "NOISECUT", "[%] noise cut for the centre of gravity",
             state.noise_cut_percent),
        Real("coefficient", "KOEF", "Char_2 coefficient", state.custom_koef),
        Integer("smoothing_window", "SMOOTHW", "[pix] smoothing window", state.smoothing),
        Text("smoothing_kind", "SMOOTHK", "smoothing weights", f.gauss ? "gauss" : "box"),
        Logical("use_char_rt", "CHAR_RT", "Char_rt correction applied", f.use_char_rt),
        Logical("use_char_1", "CHAR_1", "Char_1 applied", f.use_char_1),
        Logical("use_char_2", "CHAR_2", "Char_2 applied", f.use_char_2),
        Logical("retract_noise", "NOISESUB", "noise level subtracted", f.retract_noise),
        Logical("normalize", "NORMALIZ", "normalised to a maximum of 1", f.normalize),
        Logical("use_dispersion", "DISPUSED", "abscissa from resolution and dispersion",
                f.use_dispersion),
        Logical("use_cog", "COGUSED", "abscissa from the centre of gravity",
                f.use_dispersion && f.use_cog),
    };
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
    list.push_back(Text("intensity_report", "REPORT", "intensity report", state.intensity_report));
    list.push_back(Text("verdict", "VERDICT", "verdict on the brightness range",
                        VerdictOf(state.intensity_report)));
    list.push_back(
        Text("flags", "FLAGS", "point flags, or-ed", "1 saturated, 2 partial, 4 below noise"));
    return list;
}

}  // namespace densoscan
