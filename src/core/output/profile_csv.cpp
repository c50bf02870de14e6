#include "core/output/profile_csv.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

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

// The counts and flags of a row are mostly below 100.
template <typename Int>
char* WriteInt(char* p, Int value) {
    static_assert(sizeof(Int) <= 4, "11 characters hold a 32-bit integer");
    if (value >= 0 && value < 10) {
        *p = static_cast<char>('0' + value);
        return p + 1;
    }
    if (value >= 10 && value < 100) {
        p[0] = static_cast<char>('0' + value / 10);
        p[1] = static_cast<char>('0' + value % 10);
        return p + 2;
    }
    return std::to_chars(p, p + 11, value).ptr;
}

// The abscissae of the last file this thread wrote, and their texts. The sections of a batch
// share their abscissae (unless centres of gravity move them), so each thread formats them once
// for all the files it writes rather than once a file.
struct AbscissaTexts {
    std::vector<double> values;
    std::string text;                  // every abscissa's text, one after the other
    std::vector<std::uint32_t> start;  // where each begins; the last entry ends the text
};

// The texts of these abscissae, formatted unless they are the last file's.
const AbscissaTexts& TextsOf(const std::vector<double>& abscissae) {
    thread_local AbscissaTexts texts;
    const std::size_t n = abscissae.size();
    if (texts.values.size() == n &&
        (n == 0 || std::memcmp(texts.values.data(), abscissae.data(), n * sizeof(double)) == 0))
        return texts;
    texts.values = abscissae;
    // At most 24 characters each, and the room FormatReal17 and the copies below take.
    texts.text.resize(n * 24 + kRealTextRoom);
    texts.start.resize(n + 1);
    std::size_t at = 0;
    for (std::size_t i = 0; i < n; ++i) {
        texts.start[i] = static_cast<std::uint32_t>(at);
        at += FormatReal17(abscissae[i], texts.text.data() + at);
    }
    texts.start[n] = static_cast<std::uint32_t>(at);
    return texts;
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
    const AbscissaTexts& x = TextsOf(abscissae);
    char* p = block;
    for (std::size_t i = 0; i < m.uncertainty.size(); ++i) {
        // A fixed length copied (no text is longer, and the text has room after the last),
        // then the pointer moved by the text's own.
        std::memcpy(p, x.text.data() + x.start[i], 24);
        p += x.start[i + 1] - x.start[i];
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
