#pragma once
// Profile text files: one line per smoothed point, abscissa and value as 23-character number
// fields separated by three blanks, CR LF after every line; 51 bytes a line, no header.
#include <string>

#include "core/platform/safe_file.h"
#include "core/state/program_state.h"

namespace densoscan {

inline constexpr int kProfileLineBytes = 51;

// The whole file content for the first smoothed_count points (empty when smoothed_count < 1).
std::string ProfileFileContent(const ProgramState& state);

// Creates or replaces the file (CreateNew: only creates it) with the profile, through SafeFile:
// a failure leaves an existing file as it was. Throws FileError naming the file and the
// system's reason (FileExistsError when CreateNew finds the name taken).
void WriteProfileFile(const std::string& path, const ProgramState& state,
                      WriteMode mode = WriteMode::Replace);

}  // namespace densoscan
