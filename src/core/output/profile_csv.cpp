#include "core/output/profile_csv.h"

#include <charconv>
#include <cmath>
#include <string>

#include "core/output/real_text.h"
#include "core/output/text_escape.h"

namespace densoscan {
namespace {

void AppendReal(std::string& out, double value) {
    if (!std::isfinite(value)) return;  // undefined: the field stays empty
    char text[kRealTextRoom];
    out.append(text, FormatReal17(value, text));
}

template <typename Int>
void AppendInt(std::string& out, Int value) {
    char text[24];
    const auto end = std::to_chars(text, text + sizeof text, value);
    out.append(text, end.ptr);
}

}  // namespace

std::string ProfileCsvContent(const Measurement& m, const InputFileInfo& input,
                              const std::string& utc) {
    std::string out;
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
    out.reserve(out.size() + m.uncertainty.size() * 80);
    for (std::size_t i = 0; i < m.uncertainty.size(); ++i) {
        AppendReal(out, abscissae[i]);
        out += ',';
        AppendReal(out, m.smoothed_y[i]);
        out += ',';
        AppendReal(out, m.uncertainty[i]);
        out += ',';
        AppendInt(out, m.rows[i]);
        out += ',';
        AppendInt(out, m.point_flags[i]);
        out += '\n';
    }
    return out;
}

constinit const ProfileWriter kCsvWriter = {"csv", ".csv", "CSV Files (*.csv)",
                                            true,  true,   ProfileCsvContent};

}  // namespace densoscan
