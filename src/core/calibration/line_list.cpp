/*
 * Turns the text of a line list into entries sorted by wavelength and answers lookups on them.
 * Reading a file only loads its text and passes it to the parser with the path as the name. The
 * parser walks the text through views into the caller's buffer and copies just what an entry
 * keeps. Its final sort is a precondition of the nearest-line search, which bisects, and gives the
 * window query its order.
 */
#include "core/calibration/line_list.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/calibration/text_file.h"
#include "core/platform/errors.h"
#include "core/platform/numbers.h"
#include "core/platform/sha256.h"

namespace densoscan {
namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

std::string_view Trimmed(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

// The first blank-separated word of s; s keeps the rest, trimmed.
std::string_view TakeWord(std::string_view& s) {
    std::size_t end = 0;
    while (end < s.size() && !IsBlank(s[end])) ++end;
    const std::string_view word = s.substr(0, end);
    s = Trimmed(s.substr(end));
    return word;
}

// A word that is not a number is an ordinary case for the optional strength, so the exception
// becomes false here; value is then left untouched.
bool ReadNumber(std::string_view word, double& value) {
    try {
        value = ParseReal(word);
        return true;
    } catch (const ConversionError&) {
        return false;
    }
}

}  // namespace

LineList LineList::Parse(std::string_view text, std::string name) {
    LineList list;
    list.name_ = std::move(name);
    // The hash must be taken before the loop, which shrinks text until nothing is left.
    list.sha256_ = Sha256Hex(text);
    std::size_t number = 0;
    while (!text.empty()) {
        ++number;
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        // A last line without a newline gives end == text.size(), and the clamp keeps the cut
        // inside the view.
        text.remove_prefix(std::min(end + 1, text.size()));
        if (const std::size_t hash = line.find('#'); hash != std::string_view::npos)
            line = line.substr(0, hash);
        line = Trimmed(line);
        if (line.empty()) continue;
        CatalogLine entry;
        const std::string_view first = TakeWord(line);
        if (!ReadNumber(first, entry.wavelength) || !(entry.wavelength > 0.0))
            throw FileError(list.name_ + ", line " + FormatInt(static_cast<long long>(number)) +
                            ": '" + std::string(first) +
                            "' is not a wavelength in ångström (a positive number)");
        // The second word is tried on a copy, so line stays whole if it is no number: "5852.49 10
        // Ne I" gives strength 10 and label "Ne I", while "5852.49 Ne I" gives strength 0 and the
        // same label.
        std::string_view rest = line;
        const std::string_view second = TakeWord(rest);
        double strength = 0.0;
        if (!second.empty() && ReadNumber(second, strength)) {
            entry.strength = strength;
            line = rest;
        }
        entry.label = std::string(line);
        list.lines_.push_back(std::move(entry));
    }
    if (list.lines_.empty())
        throw FileError(list.name_ +
                        ": the line list contains no line (one air wavelength in "
                        "ångström per line is expected)");
    std::stable_sort(
        list.lines_.begin(), list.lines_.end(),
        [](const CatalogLine& a, const CatalogLine& b) { return a.wavelength < b.wavelength; });
    return list;
}

LineList LineList::Read(const std::string& path) {
    return Parse(ReadTextFile(path, "line list"), path);
}

std::size_t LineList::NearestIndex(double wavelength) const {
    const auto above =
        std::lower_bound(lines_.begin(), lines_.end(), wavelength,
                         [](const CatalogLine& line, double w) { return line.wavelength < w; });
    if (above == lines_.begin()) return 0;
    if (above == lines_.end()) return lines_.size() - 1;
    const auto below = above - 1;
    // With lines at 5000 and 5010, 5004 compares 4 <= 6 and takes 5000; 5005 is a tie and takes
    // 5000 too.
    const bool take_below = wavelength - below->wavelength <= above->wavelength - wavelength;
    return static_cast<std::size_t>((take_below ? below : above) - lines_.begin());
}

std::vector<CatalogLine> LineList::Between(double low, double high) const {
    std::vector<CatalogLine> out;
    for (const CatalogLine& line : lines_)
        if (line.wavelength >= low && line.wavelength <= high) out.push_back(line);
    return out;
}

}  // namespace densoscan
