// Fuzzes the measurement of a section with a small picture and settings drawn from the input:
// every setting anywhere in its type's range (the extremes included), every switch on or off. A
// measurement must either refuse with a one-line ComputationError (or its SectionError) or the
// "Invalid range" message, or store values that are all finite (an uncertainty may be undefined
// only where fewer than two rows lie inside the picture) and write profile files without a NaN or
// an infinity in them. Any other exception, a crash or a sanitizer report is a finding. The picture
// is at most 64 x 64 pixels, so every input runs in microseconds whatever the settings ask for.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/output/profile_csv.h"
#include "core/output/profile_file.h"
#include "core/output/profile_formats.h"
#include "core/photometry/profile.h"
#include "core/platform/bitmap.h"
#include "core/platform/dialogs.h"
#include "core/platform/errors.h"
#include "core/state/program_state.h"

namespace {

[[noreturn]] void Finding(const std::string& what) {
    std::cerr << "finding: " << what << std::endl;
    std::abort();
}

void CheckMessage(const std::string& message) {
    if (message.empty() || message.find('\n') != std::string::npos)
        Finding("refusal not on one line: " + message);
}

// Records the one message box a rejected section shows.
class Messages : public densoscan::Dialogs {
public:
    void Message(const std::string& text, const std::string&, densoscan::MessageIcon) override {
        shown.push_back(text);
    }
    std::optional<std::string> OpenFile(const std::string&) override { return std::nullopt; }
    std::optional<std::string> SaveFile(const std::string&, const std::string&) override {
        return std::nullopt;
    }
    std::optional<std::string> PickFolder() override { return std::nullopt; }
    std::vector<std::string> shown;
};

// Mostly small numbers around the picture, sometimes the extremes of the type.
std::int32_t Integer(FuzzedDataProvider& in, std::int32_t low, std::int32_t high) {
    switch (in.ConsumeIntegralInRange(0, 7)) {
        case 0:
            return std::numeric_limits<std::int32_t>::min();
        case 1:
            return std::numeric_limits<std::int32_t>::max();
        case 2:
            return in.ConsumeIntegral<std::int32_t>();
        default:
            return in.ConsumeIntegralInRange(low, high);
    }
}

// A real of any size or sign. Only finite ones: the front ends read settings as numbers and
// refuse "nan", "inf" and overflowing text before a measurement sees them.
double Real(FuzzedDataProvider& in, double low, double high) {
    switch (in.ConsumeIntegralInRange(0, 9)) {
        case 0:
            return std::numeric_limits<double>::max();
        case 1:
            return std::numeric_limits<double>::lowest();
        case 2:
            return std::numeric_limits<double>::denorm_min();
        case 3:
            return 0.0;
        case 4:
            return in.ConsumeFloatingPoint<double>();
        default:
            return in.ConsumeFloatingPointInRange(low, high);
    }
}

// The data lines of a CSV profile: abscissa, value and flags always written, the uncertainty
// left empty (undefined) only where fewer than two rows lie behind the point; every provenance
// line has a value.
void CheckCsv(const std::string& csv) {
    std::size_t at = 0;
    bool in_table = false;
    while (at < csv.size()) {
        const std::size_t end = csv.find('\n', at);
        const std::string line = csv.substr(at, end - at);
        at = end == std::string::npos ? csv.size() : end + 1;
        if (!in_table) {
            if (line == "abscissa,value,uncertainty,n,flags") {
                in_table = true;
            } else if (line.size() < 3 || line.compare(0, 2, "# ") != 0 ||
                       line.find(": ") == std::string::npos || line.back() == ' ') {
                Finding("provenance line without a value: " + line);
            }
            continue;
        }
        std::vector<std::string> fields(1);
        for (char c : line) {
            if (c == ',')
                fields.emplace_back();
            else
                fields.back().push_back(c);
        }
        // An empty uncertainty is undefined: fewer than 2 rows, a column hiding its spread (8)
        // or a divisor whose error is undefined (16).
        if (fields.size() != 5 || fields[0].empty() || fields[1].empty() || fields[3].empty() ||
            fields[4].empty() ||
            (fields[2].empty() && std::stol(fields[3]) >= 2 &&
             (std::stoul(fields[4]) &
              (densoscan::kPointUnmeasured | densoscan::kPointDivisorSuspect)) == 0))
            Finding("CSV line with a missing number: " + line);
    }
    if (!in_table) Finding("CSV without its table");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const int width = in.ConsumeIntegralInRange(1, 64);
    const int height = in.ConsumeIntegralInRange(1, 64);
    densoscan::ProgramState state;
    densoscan::ApplyStartupDefaults(state);
    densoscan::ApplySubmitDefaults(state, width);
    state.section_width = Integer(in, -2, 80);
    state.section_gap = Integer(in, -2, 20);
    state.initial_gap = Integer(in, -20, 20);
    state.section_index = Integer(in, -10, 40);
    state.level = Integer(in, -20, 100);
    state.left_border = Integer(in, -5, 70);
    state.right_border = Integer(in, -5, 70);
    state.smoothing = Integer(in, -2, 70);
    state.resolution_dpi = Real(in, -10000.0, 10000.0);
    state.dispersion = Real(in, -2000.0, 2000.0);
    state.noise_level = Real(in, -10.0, 300.0);
    state.noise_cut_percent = Real(in, -10.0, 120.0);
    state.custom_koef = Real(in, -20.0, 20.0);
    densoscan::ProfileFlags flags;
    flags.use_char_rt = in.ConsumeBool();
    flags.use_char_1 = in.ConsumeBool();
    flags.use_char_2 = in.ConsumeBool();
    flags.normalize = in.ConsumeBool();
    flags.retract_noise = in.ConsumeBool();
    flags.use_dispersion = in.ConsumeBool();
    flags.use_cog = in.ConsumeBool();
    flags.gauss = in.ConsumeBool();

    // The rest of the input is the picture, repeated as needed.
    const std::vector<std::uint8_t> bytes = in.ConsumeRemainingBytes<std::uint8_t>();
    cv::Mat picture(height, width, CV_8UC3, cv::Scalar::all(0));
    if (!bytes.empty())
        for (std::size_t i = 0; i < picture.total() * 3; ++i)
            picture.data[i] = bytes[i % bytes.size()];
    const auto rows = densoscan::MatRowSource(picture);

    Messages dialogs;
    bool measured = false;
    try {
        measured = densoscan::ComputeProfile(state, *rows, flags, dialogs);
    } catch (const densoscan::ComputationError& e) {
        CheckMessage(e.what());
        return 0;
    }
    if (!measured) {
        if (dialogs.shown.size() != 1 || dialogs.shown[0].rfind("Invalid range: from ", 0) != 0)
            Finding("a rejected section without its one message");
        return 0;
    }
    if (!dialogs.shown.empty()) Finding("a measured section showed a message: " + dialogs.shown[0]);

    const std::int32_t points = std::max(state.smoothed_count, 0);
    const std::int32_t columns = state.profile_count;
    if (columns < 1 || columns > densoscan::kProfileCapacity)
        Finding("a profile of " + std::to_string(columns) + " columns");
    for (std::int32_t j = 0; j < columns; ++j)
        if (!std::isfinite(state.profile_x[static_cast<std::size_t>(j)]) ||
            !std::isfinite(state.profile_y[static_cast<std::size_t>(j)]))
            Finding("column " + std::to_string(j) + " is not finite");
    const densoscan::Measurement& m = state.measurement;
    if (m.uncertainty.size() != static_cast<std::size_t>(points))
        Finding("the uncertainties do not match the points");
    for (std::int32_t i = 0; i < points; ++i) {
        const auto k = static_cast<std::size_t>(i);
        if (!std::isfinite(state.smoothed_x[k]) || !std::isfinite(state.smoothed_y[k]))
            Finding("point " + std::to_string(i) + " is not finite");
        const double u = m.uncertainty[k];
        // Undefined only where a column hides its spread, or the divisor's error is undefined.
        const bool may_be_undefined =
            (m.point_flags[k] & (densoscan::kPointUnmeasured | densoscan::kPointDivisorSuspect)) !=
            0;
        if (std::isinf(u) || u < 0 || (std::isnan(u) && m.rows[k] >= 2 && !may_be_undefined))
            Finding("point " + std::to_string(i) + " has the uncertainty " + std::to_string(u) +
                    " from " + std::to_string(m.rows[k]) + " rows");
    }

    const std::string dat = densoscan::ProfileFileContent(state.measurement);
    if (dat.size() != static_cast<std::size_t>(points) * densoscan::kProfileLineBytes ||
        dat.find_first_not_of("0123456789.+-E \r\n") != std::string::npos)
        Finding("the profile file holds something other than its numbers");
    densoscan::InputFileInfo input;
    input.name = "fuzz.bmp";
    input.sha256 = std::string(64, '0');
    CheckCsv(densoscan::ProfileCsvContent(state.measurement, input, "2026-01-01T00:00:00"));
    return 0;
}
