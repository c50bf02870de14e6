// "Save batch" from the main window against the same batch by the command line and by the engine
// directly: sections 3 to 26 of a straightened scan of 40000 x 2000 pixels. The window adds the
// section edit's redraw, the overlay and the progress in the status bar to each section; the
// measurement and the files are the engine's in all three.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <opencv2/core.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/Unit1.h"
#include "cli/cli.h"
#include "core/output/profile_file.h"
#include "core/photometry/profile.h"
#include "core/platform/bitmap.h"
#include "core/platform/dialogs.h"
#include "core/platform/numbers.h"
#include "core/platform/process_setup.h"
#include "core/state/program_state.h"

namespace fs = std::filesystem;

namespace {

constexpr int kScanWidth = 40000;
constexpr int kScanHeight = 2000;
constexpr int kFrom = 3;
constexpr int kTo = 26;

// Answers the folder picker with the folder of the current iteration; any message is a fault.
class BenchDialogs : public densoscan::Dialogs {
public:
    std::string folder;
    int messages = 0;
    std::string last_message;
    void Message(const std::string& text, const std::string&, densoscan::MessageIcon) override {
        ++messages;
        last_message = text;
    }
    std::optional<std::string> OpenFile(const std::string&) override { return std::nullopt; }
    std::optional<std::string> SaveFile(const std::string&, const std::string&) override {
        return std::nullopt;
    }
    std::optional<std::string> PickFolder() override { return folder; }
};

// A working directory with "in_rot.bmp": a bright plate with dark absorption lines whose depth
// changes from row to row, so every section has its own profile.
class Workspace {
public:
    Workspace() {
        root_ =
            fs::temp_directory_path() / ("densoscan_gui_batch_bench_" + std::to_string(::getpid()));
        fs::create_directories(root_);
        saved_ = fs::current_path();
        fs::current_path(root_);
        cv::Mat scan(kScanHeight, kScanWidth, CV_8UC3);
        for (int y = 0; y < kScanHeight; ++y) {
            auto* row = scan.ptr<cv::Vec3b>(y);
            for (int x = 0; x < kScanWidth; ++x) {
                int v = 225 - (x % 997 < 12 ? 120 : 0) - (x % 331 < 4 ? 60 : 0) - (y % 37);
                v += (x * 7 + y * 13) % 5;
                const auto g = static_cast<std::uint8_t>(std::clamp(v, 0, 255));
                row[x] = cv::Vec3b(g, g, g);
            }
        }
        densoscan::SaveBitmap24("in_rot.bmp", scan);
    }
    ~Workspace() {
        fs::current_path(saved_);
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    // A fresh, empty folder for one batch.
    std::string NewFolder() {
        const fs::path folder = root_ / ("batch" + std::to_string(counter_++));
        fs::create_directory(folder);
        return folder.string();
    }
    void Remove(const std::string& folder) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

private:
    fs::path root_;
    fs::path saved_;
    int counter_ = 0;
};

Workspace* workspace = nullptr;

// The settings both sides measure with: what Submit leaves, plus the typed photometry.
void ApplyMeasuringSettings(densoscan::ProgramState& s) {
    densoscan::ApplyStartupDefaults(s);
    densoscan::ApplySubmitDefaults(s, kScanWidth);
    s.dispersion = 810;
    s.noise_level = 244.5;
}

void BM_GuiSaveBatch(benchmark::State& st) {
    Form1 form;
    auto* dialogs = new BenchDialogs;
    form.SetDialogs(std::unique_ptr<densoscan::Dialogs>(dialogs));
    // The measuring stage as Submit leaves it, with the scan fitted to the window.
    ApplyMeasuringSettings(form.state);
    form.resize(1200, 800);
    form.show();
    const auto text = [](long long v) { return QString::fromStdString(densoscan::FormatInt(v)); };
    form.p3e1->setText("4800");
    form.p3e2->setText("810");
    form.p3e3->setText("244.5");
    form.p4e1->setText(text(form.state.left_border));
    form.p4e2->setText(text(form.state.right_border));
    form.p4e3->setText("15");
    form.p4e4->setText("1");
    form.p4e5->setText("3");
    form.p5e3->setText("1");
    form.p5e5->setText(text(kFrom));
    form.p5e6->setText(text(kTo));
    form.state.view_scale = 0.025;
    form.RunHandler([&] { form.Refresh(); });
    form.p5e1->setText("100");
    form.p5c1->setChecked(true);
    QApplication::processEvents();
    if (dialogs->messages) {
        st.SkipWithError(("setting up the window failed: " + dialogs->last_message).c_str());
        return;
    }

    for (auto _ : st) {
        st.PauseTiming();
        dialogs->folder = workspace->NewFolder();
        st.ResumeTiming();
        form.p5b3->click();
        st.PauseTiming();
        const auto files =
            std::distance(fs::directory_iterator(dialogs->folder), fs::directory_iterator());
        if (dialogs->messages || files != kTo - kFrom + 1) {
            st.SkipWithError(
                ("the batch did not write every file: " + dialogs->last_message).c_str());
            break;
        }
        workspace->Remove(dialogs->folder);
        st.ResumeTiming();
    }
    st.SetItemsProcessed(st.iterations() * (kTo - kFrom + 1));
}
BENCHMARK(BM_GuiSaveBatch)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same batch by the command line, in this process, on the same scan with the same settings:
// the whole command the window's batch is held against.
void BM_CliSaveBatch(benchmark::State& st) {
    const std::vector<std::string> fixed = {"--from",       densoscan::FormatInt(kFrom),
                                            "--to",         densoscan::FormatInt(kTo),
                                            "--dispersion", "810",
                                            "--noise",      "244.5"};
    for (auto _ : st) {
        st.PauseTiming();
        const std::string folder = workspace->NewFolder();
        std::vector<std::string> args = {"batch", "in_rot.bmp", "--folder", folder};
        args.insert(args.end(), fixed.begin(), fixed.end());
        std::ostringstream out, err;
        st.ResumeTiming();
        const int status = densoscan::RunCli(args, out, err);
        st.PauseTiming();
        const auto files = std::distance(fs::directory_iterator(folder), fs::directory_iterator());
        workspace->Remove(folder);
        st.ResumeTiming();
        if (status != 0 || files != kTo - kFrom + 1) {
            st.SkipWithError(("the command's batch failed: " + err.str()).c_str());
            break;
        }
    }
    st.SetItemsProcessed(st.iterations() * (kTo - kFrom + 1));
}
BENCHMARK(BM_CliSaveBatch)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CoreSaveBatch(benchmark::State& st) {
    auto state = std::make_unique<densoscan::ProgramState>();
    ApplyMeasuringSettings(*state);
    BenchDialogs dialogs;
    const densoscan::ProfileFlags flags;  // the standard flags of the window's commands
    for (auto _ : st) {
        st.PauseTiming();
        const std::string folder = workspace->NewFolder();
        st.ResumeTiming();
        for (int n = kFrom; n <= kTo; ++n) {
            const std::string name = folder + "/s" + densoscan::FormatInt(n) + "n.dat";
            if (fs::exists(name)) break;
            state->section_index = n;
            if (!densoscan::ComputeProfile(*state, "in_rot.bmp", flags, dialogs)) continue;
            densoscan::WriteProfileFile(name, state->measurement);
        }
        st.PauseTiming();
        workspace->Remove(folder);
        st.ResumeTiming();
    }
    if (dialogs.messages) st.SkipWithError(dialogs.last_message.c_str());
    st.SetItemsProcessed(st.iterations() * (kTo - kFrom + 1));
}
BENCHMARK(BM_CoreSaveBatch)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    densoscan::PrepareProcess();  // as the window program does
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Workspace space;
    workspace = &space;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    workspace = nullptr;
    return 0;
}
