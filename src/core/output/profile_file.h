#pragma once
// Profile text files: one line per smoothed point, abscissa and value as 23-character number
// fields separated by three blanks, CR LF after every line; 51 bytes a line, no header.
#include <string>

#include "core/output/profile_formats.h"
#include "core/photometry/measurement.h"
#include "core/platform/safe_file.h"

namespace densoscan {

inline constexpr int kProfileLineBytes = 51;

// The whole file content for the measurement's points (empty when smoothed_count < 1).
// Throws ComputationError for a value that is not a finite number.
std::string ProfileFileContent(const Measurement& m);
// The same into out, replacing what it held.
void ProfileFileContent(const Measurement& m, std::string& out);

// Creates or replaces the file (CreateNew: only creates it) with the profile, through SafeFile:
// a failure leaves an existing file as it was. Throws FileError naming the file and the
// system's reason (FileExistsError when CreateNew finds the name taken).
void WriteProfileFile(const std::string& path, const Measurement& m,
                      WriteMode mode = WriteMode::Replace);

// The default format; it needs no description of the picture.
extern const ProfileWriter kDatWriter;

}  // namespace densoscan
