#pragma once
// Texts from outside the program (file names above all) written into the CSV provenance, where
// each value must stay on its "# key: value" line and the file must be valid UTF-8 for readers
// such as pandas.read_csv(path, comment="#").
#include <string>
#include <string_view>

namespace densoscan {

// The text with every character kept that is valid UTF-8 and neither a control character nor a
// line or paragraph separator; the rest is escaped, so that the original bytes can always be
// recovered:
// - a backslash becomes "\\";
// - a byte that is not part of valid UTF-8 (a Latin-1 name, "\xff"), and an ASCII control
//   character (tab, line feed, form feed, "\x1c" to "\x1f", DEL ...), becomes "\xHH" with two
//   upper-case hexadecimal digits;
// - a C1 control character (U+0080 to U+009F, NEL U+0085 among them), the line separator
//   U+2028 and the paragraph separator U+2029 become "\uHHHH".
std::string EscapeProvenanceText(std::string_view text);

}  // namespace densoscan
