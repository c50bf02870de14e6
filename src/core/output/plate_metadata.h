#pragma once
// Keywords that describe the plate itself (plate number, emulsion, date of the exposure, object,
// observatory, telescope, exposure time, scanner, ...), as plate archives record them. The user
// gives them on the command line ("PLATENUM=1234") or in a file ("KEY = VALUE" lines, or a FITS
// header), and the publishing formats copy them beside the program's own provenance.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace densoscan {

struct PlateKeyword {
    enum class Kind { Text, Integer, Real, Logical };
    std::string key;  // a FITS keyword: 1 to 8 of A-Z, 0-9, "-" and "_"
    Kind kind = Kind::Text;
    std::string text;  // the value as written: digits for numbers, "T"/"F" for logicals
    std::string comment;
};

// "KEY=VALUE" from the command line. The key is taken in capitals; a value that reads as a
// whole number or a real becomes one, anything else is text (quotes around it are removed).
// Throws ConversionError naming the text when it has no "=" or the key is not a FITS keyword.
PlateKeyword ParsePlateAssignment(std::string_view text);

// A file of "KEY = VALUE" lines ("#" starts a comment line, blank lines are passed over, an
// optional "/ comment" follows a quoted value), or a FITS header: 80-character cards, with or
// without line ends, up to the END card; COMMENT, HISTORY, blank and structural cards (SIMPLE,
// BITPIX, NAXISn, EXTEND, ...) of a header are passed over. Throws FileError when the file
// cannot be read and ConversionError naming the file and line of a malformed entry.
std::vector<PlateKeyword> ReadPlateMetadataFile(const std::string& path);

// The keywords a plate description may not set: the FITS standard's structural and reserved
// keywords of the primary header and of a table.
bool IsStructuralFitsKeyword(std::string_view key);

// Checks the list and merges it: a later entry for the same key replaces an earlier one (so
// the command line's --meta, given after the file, wins). Throws ConversionError for a keyword
// the program writes itself (`reserved`) or a structural FITS keyword, naming it.
std::vector<PlateKeyword> MergePlateMetadata(const std::vector<PlateKeyword>& entries,
                                             const std::set<std::string>& reserved);

// Text as a FITS header may hold it: printable ASCII. A backslash becomes "\\", a character of
// valid UTF-8 outside ASCII "\u" and 4 hexadecimal digits (or "\U" and 8), any other byte
// "\x" and 2; so a name stays readable and can be turned back exactly.
std::string FitsAsciiEscape(std::string_view text);

}  // namespace densoscan
