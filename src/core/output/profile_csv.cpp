#include "core/output/profile_csv.h"

#include <charconv>
#include <cmath>
#include <string>

#include "core/output/real_text.h"
#include "core/output/text_escape.h"

namespace densoscan {
namespace {

template <typename Int>
void AppendInt(std::string& out, Int value) {
    char text[24];
    const auto end = std::to_chars(text, text + sizeof text, value);
    out.append(text, end.ptr);
}

// The room one row of points may take while it is written: three reals (each written with its
// full room), two 32-bit integers of at most 11 characters, four commas and the line end.
constexpr std::size_t kRowRoom = 3 * kRealTextRoom + 2 * 11 + 5;

// How much longer than an earlier file's header this file's may be and still fit the memory
// that file was built in.
constexpr std::size_t kHeaderSpare = 4096;

char* WriteReal(char* p, double value) {
    if (!std::isfinite(value)) return p;  // undefined: the field stays empty
    return p + FormatReal17(value, p);
}

template <typename Int>
char* WriteInt(char* p, Int value) {
    static_assert(sizeof(Int) <= 4, "11 characters hold a 32-bit integer");
    return std::to_chars(p, p + 11, value).ptr;
}

void AppendReal(std::string& out, double value) {
    char text[kRealTextRoom];
    out.append(text, WriteReal(text, value));
}

}  // namespace

std::string ProfileCsvContent(const Measurement& m, const InputFileInfo& input,
                              const std::string& utc) {
    std::string out;
    ProfileCsvContent(m, input, utc, out);
    return out;
}

void ProfileCsvContent(const Measurement& m, const InputFileInfo& input, const std::string& utc,
                       std::string& out) {
    out.clear();
    for (const ProvenanceEntry& e : ProfileProvenance(m, input, utc)) {
        out += "# " + e.key + ": ";
        switch (e.kind) {
            case ProvenanceEntry::Kind::Text:
                out += EscapeProvenanceText(e.text);
                break;
            case ProvenanceEntry::Kind::Integer:
                AppendInt(out, e.integer);
                break;
            case ProvenanceEntry::Kind::Real:
                AppendReal(out, e.real);
                break;
            case ProvenanceEntry::Kind::Logical:
                out += e.logical ? "true" : "false";
                break;
        }
        out += '\n';
    }
    out += std::string("# abscissa_unit: ") + PublishedAbscissaUnit(m, input) + '\n';
    out += "abscissa,value,uncertainty,n,flags\n";
    const std::vector<double> abscissae = PublishedAbscissae(m, input);
    // Room for the rows (about 64 characters each) with some to spare, so that a string an
    // earlier file of the same length was built in takes this one as it is: a header a few
    // characters longer (another section number) must not make it grow, since growing
    // doubles its memory.
    const std::size_t room = out.size() + m.uncertainty.size() * 80;
    if (out.capacity() < room) out.reserve(room + kHeaderSpare);
    // The rows go into a block that is appended whenever it could not take one more row.
    char block[64 * kRowRoom];
    char* p = block;
    for (std::size_t i = 0; i < m.uncertainty.size(); ++i) {
        p = WriteReal(p, abscissae[i]);
        *p++ = ',';
        p = WriteReal(p, m.smoothed_y[i]);
        *p++ = ',';
        p = WriteReal(p, m.uncertainty[i]);
        *p++ = ',';
        p = WriteInt(p, m.rows[i]);
        *p++ = ',';
        p = WriteInt(p, m.point_flags[i]);
        *p++ = '\n';
        if (p > block + sizeof block - kRowRoom) {
            out.append(block, p);
            p = block;
        }
    }
    out.append(block, p);
}

constinit const ProfileWriter kCsvWriter = {"csv", ".csv", "CSV Files (*.csv)",
                                            true,  true,   ProfileCsvContent};

}  // namespace densoscan
