#pragma once
// How a profile was made, written at the top of the publishing formats: the program, the time,
// the picture (name, size, SHA-256), the section's geometry, every setting and switch of the
// measurement and its intensity report. One list serves both formats, so they always agree.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/photometry/measurement.h"
#include "core/view/straighten_record.h"

namespace densoscan {

// The picture a profile was measured on.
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
};

// Reads the whole file once for its digest. Throws FileError naming the file.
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

// The unit of the abscissae: "mA" with the dispersion, else "pix".
bool AbscissaInDispersionUnits(const Measurement& m);

// Throws ComputationError unless m is a measurement with one uncertainty, row count and flag
// word per smoothed point.
void RequirePointData(const Measurement& m);

}  // namespace densoscan
