#pragma once
// How a profile was made, written at the top of the publishing formats: the program, the time,
// the picture (name, size, SHA-256), the section's geometry, every setting and switch of the
// measurement and its intensity report. One list serves both formats, so they always agree.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/calibration/wavelength_solution.h"
#include "core/output/plate_metadata.h"
#include "core/photometry/measurement.h"
#include "core/view/straighten_record.h"

namespace densoscan {

// The picture a profile was measured on, and what the publishing formats record about it
// beside the measurement.
struct InputFileInfo {
    std::string name;
    std::uint64_t size = 0;
    std::string sha256;  // 64 hexadecimal digits
    // Where the digest came from: "file" (read whole) or "straighten record" (the record beside
    // a straightened picture that still matches it); empty writes no entry.
    std::string sha256_from;
    // What the picture is the straightening of: from the straighten record beside it, or the
    // raw scan itself when the sections were sampled from it directly.
    std::optional<StraightenOrigin> straightened_from;
    // The wavelength solution of the scan's columns (--wavelengths) and the file it was read
    // from: the abscissae become its air wavelengths. Null without one.
    std::shared_ptr<const WavelengthSolution> wavelengths;
    std::string wavelengths_path;
    // The plate's own keywords (a FITS scan's header, --meta-file, --meta), merged and checked
    // against ReservedFitsKeywords; written after the program's provenance.
    std::vector<PlateKeyword> plate;
};

// The picture's digest: from its straighten record when the record still describes it (same
// size, time and inode), which also names what it was straightened from; otherwise read from the
// whole file once. Throws FileError naming the file.
InputFileInfo DescribeInputFile(const std::string& path);

struct ProvenanceEntry {
    enum class Kind { Text, Integer, Real, Logical };
    std::string key;       // CSV key, lower case words joined by "_"
    std::string fits_key;  // at most 8 characters
    std::string comment;   // what it is, with its unit
    Kind kind = Kind::Text;
    std::string text;
    std::int64_t integer = 0;
    double real = 0.0;
    bool logical = false;
};

// The current time in UTC as "YYYY-MM-DDThh:mm:ss", the form FITS uses for DATE.
std::string UtcNow();

// "densoscan" and the version the program was built as.
const char* ProgramName();
const char* ProgramVersion();

// The entries for the measurement. Throws ComputationError (RequirePointData) when it holds no
// point data.
std::vector<ProvenanceEntry> ProfileProvenance(const Measurement& m, const InputFileInfo& input,
                                               const std::string& utc);

// The FITS keywords of the program's own provenance for a picture described so (its straighten
// origin and wavelength solution), every optional one included: a plate keyword may not take
// one of them.
std::set<std::string> ReservedFitsKeywords(const InputFileInfo& input);

// Whether the abscissae are in the dispersion's unit (milli-Angstrom) or in columns.
bool AbscissaInDispersionUnits(const Measurement& m);

// The abscissae's unit as the FITS unit standard (and astropy) reads it: "10**(-3) Angstrom"
// with the dispersion, else "pix".
const char* AbscissaUnit(const Measurement& m);

// How the publishing formats' abscissae are meant: offsets from the .dat (in its unit), air
// wavelengths in Angstrom on a linear axis (the reference wavelength plus the offset), or air
// wavelengths from a wavelength solution (a non-linear axis).
enum class SpectralAxis { Offset, LinearWavelength, SolutionWavelength };
SpectralAxis SpectralAxisOf(const Measurement& m, const InputFileInfo& input);

// The column of the straightened scan a point stands for: the centre of its smoothing window
// (a half column for an even window).
double PointColumn(const Measurement& m, std::size_t point);

// The abscissae the publishing formats write: the offsets as the .dat has them, or with a
// wavelength the air wavelength of every point in Angstrom: reference + offset / 1000 (the
// offset is in milli-Angstrom), or the solution at the point's column. Throws ComputationError
// when a point's column lies outside the columns the solution was fitted on.
std::vector<double> PublishedAbscissae(const Measurement& m, const InputFileInfo& input);

// The unit of PublishedAbscissae: "Angstrom" with a wavelength, else AbscissaUnit.
const char* PublishedAbscissaUnit(const Measurement& m, const InputFileInfo& input);

// Throws ComputationError with one line unless the solution covers every column from `first` to
// `last` (the measured columns), naming the solution's file.
void RequireSolutionCovers(const WavelengthSolution& solution, const std::string& path,
                           double first, double last);

// Throws ComputationError unless m is a measurement with one uncertainty, row count and flag
// word per smoothed point.
void RequirePointData(const Measurement& m);

}  // namespace densoscan
