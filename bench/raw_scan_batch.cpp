// The batch measured straight from the raw scan, for the whole-process benchmarks:
//   densoscan_raw_batch SCAN ANGLE MIRROR FOLDER
// measures sections 3 to 26 of SCAN straightened by ANGLE radians (mirrored when MIRROR is 1)
// with the command line's start values, dispersion 810 and noise level 200, as
//   densoscan-cli straighten SCAN --angle ANGLE --output S
//   densoscan-cli batch S --from 3 --to 26 --folder FOLDER --dispersion 810 --noise 200
// does, writing the same .dat files without the straightened picture ever being written.
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "core/output/batch.h"
#include "core/platform/dialogs.h"
#include "core/state/program_state.h"
#include "core/view/straightened_rows.h"

namespace {

// Message boxes go to stderr, as the command line's do; nothing is ever asked.
class ConsoleDialogs : public densoscan::Dialogs {
public:
    void Message(const std::string& text, const std::string&, densoscan::MessageIcon) override {
        std::fprintf(stderr, "%s\n", text.c_str());
    }
    std::optional<std::string> OpenFile(const std::string&) override { return std::nullopt; }
    std::optional<std::string> SaveFile(const std::string&, const std::string&) override {
        return std::nullopt;
    }
    std::optional<std::string> PickFolder() override { return std::nullopt; }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: densoscan_raw_batch SCAN ANGLE MIRROR FOLDER\n");
        return 2;
    }
    try {
        const auto rows =
            densoscan::OpenStraightenedRowSource(argv[1], std::stod(argv[2]), argv[3][0] == '1');
        densoscan::ProgramState s;
        densoscan::ApplyStartupDefaults(s);
        densoscan::ApplySubmitDefaults(s, rows->Width());
        s.dispersion = 810;
        s.noise_level = 200;
        densoscan::ProfileFlags flags;
        flags.use_char_rt = false;
        densoscan::BatchRequest request;
        request.from = 3;
        request.to = 26;
        request.folder = argv[4];
        request.suffix = "n";
        ConsoleDialogs dialogs;
        densoscan::BatchObserver observer;
        const densoscan::BatchResult result =
            densoscan::RunBatch(s, *rows, flags, request, dialogs, observer);
        return result.written > 0 ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "densoscan_raw_batch: %s\n", e.what());
        return 1;
    }
}
