#pragma once
// Laboratory line lists of comparison lamps. One spectral line per text line: its air wavelength
// in ångström, then optionally its relative strength (a number) and a label (the rest of the
// line: species, remarks); "#" starts a comment, blank lines are skipped. The lists the program
// ships (share/densoscan/linelists) are of this form.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace densoscan {

struct CatalogLine {
    double wavelength = 0.0;  // air, Å
    double strength = 0.0;    // 0 where the list gives none
    std::string label;        // "" where the list gives none
};

class LineList {
public:
    // Parses the text of a list; `name` names it in messages and in the solution's provenance.
    // Throws FileError with one line naming the list and the offending line ("fear.dat, line 12:
    // 'abc' is not a wavelength in ångström") for a wavelength that is not a positive number, and
    // for a list without any line.
    static LineList Parse(std::string_view text, std::string name);
    // Reads and parses a file; the name is the path as given. Throws FileError naming the file
    // when it cannot be read, or as Parse.
    static LineList Read(const std::string& path);

    const std::string& Name() const { return name_; }
    // SHA-256 of the list's bytes: which list a solution was identified with, exactly.
    const std::string& Sha256() const { return sha256_; }
    // Sorted by wavelength.
    const std::vector<CatalogLine>& Lines() const { return lines_; }

    // Index of the line nearest to `wavelength` (the shorter one on a tie).
    std::size_t NearestIndex(double wavelength) const;
    // The lines from `low` to `high` Å inclusive, in order: what a window offers to pick from
    // near a guessed wavelength.
    std::vector<CatalogLine> Between(double low, double high) const;

private:
    std::string name_;
    std::string sha256_;
    std::vector<CatalogLine> lines_;
};

}  // namespace densoscan
