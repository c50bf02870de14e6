#pragma once
// Whole small text files (line lists, wavelength solutions) read in one piece.
#include <cstdint>
#include <string>

namespace densoscan {

// Reads a regular file of at most `limit` bytes. Throws FileError naming the file, with
// `what_kind` ("line list", "wavelength solution") as its word for the file, when it is missing,
// unreadable, not a regular file or larger than the limit.
std::string ReadTextFile(const std::string& path, const std::string& what_kind,
                         std::uint64_t limit = 64u << 20);

}  // namespace densoscan
