#pragma once
// The three forms a profile leaves the program in: the fixed 51-byte text file (".dat", the
// default), and for publishing CSV (".csv") and FITS (".fits"), which add per point the
// uncertainty, the rows behind it and quality flags, and the provenance of the measurement.
#include <optional>
#include <string>
#include <string_view>

#include "core/output/provenance.h"
#include "core/platform/safe_file.h"
#include "core/state/program_state.h"

namespace densoscan {

enum class ProfileFormat { Dat, Csv, Fits };

// ".dat", ".csv", ".fits".
const char* FormatExtension(ProfileFormat format);

// By the file name's extension, in any letter case; any other extension (or none) is the text
// file, as it always was.
ProfileFormat FormatForPath(const std::string& path);

// "dat", "csv" or "fits"; nothing for any other name.
std::optional<ProfileFormat> ParseFormatName(std::string_view name);

// CSV: "# key: value" lines of provenance, a header line, then per point abscissa, value,
// uncertainty, n and flags. Reals with 17 significant digits and "." whatever the locale; an
// undefined uncertainty is an empty field.
std::string ProfileCsvContent(const ProgramState& state, const InputFileInfo& input,
                              const std::string& utc);

// FITS: a primary 1-D array of the values with a linear WCS (when the abscissae are evenly
// spaced; otherwise no primary data), and a binary table "PROFILE" with the columns abscissa,
// value, uncertainty, n and flags; the provenance as header keywords of both. Built in memory.
// Throws FileError when the FITS library refuses.
std::string ProfileFitsContent(const ProgramState& state, const InputFileInfo& input,
                               const std::string& utc);

// The whole file in the given format, the time of writing taken now. Throws like the format's own
// function.
std::string ProfileContent(ProfileFormat format, const ProgramState& state,
                           const InputFileInfo& input);

// Writes the profile in the given format through SafeFile. The text file needs no input
// description. Throws FileError (FileExistsError for CreateNew) and ComputationError when the
// state holds no point data for the publishing formats.
void WriteProfileAs(ProfileFormat format, const std::string& path, const ProgramState& state,
                    const InputFileInfo& input, WriteMode mode = WriteMode::Replace);

}  // namespace densoscan
