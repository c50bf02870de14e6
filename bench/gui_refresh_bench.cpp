// The straightening view on large scans, through the real main window (offscreen):
// - a refresh at the fitted scale against a full-size straightening of the same scan (the view
//   is rendered from the unrotated scan at display size, so it must be far cheaper);
// - Submit (straighten once, write "in_rot.bmp", show the result) against a bare OpenCV rotation
//   plus writing the picture.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/Unit1.h"
#include "core/platform/bitmap.h"
#include "core/platform/dialogs.h"
#include "core/platform/process_setup.h"
#include "core/view/rotate.h"
#include "gui/view/scan_view.h"

namespace {

// Answers every open-file dialog with one path; records nothing else.
class OpenWith : public densoscan::Dialogs {
public:
    explicit OpenWith(std::string path) : path_(std::move(path)) {}
    void Message(const std::string& text, const std::string&, densoscan::MessageIcon) override {
        last_message = text;
    }
    std::optional<std::string> OpenFile(const std::string&) override { return path_; }
    std::optional<std::string> SaveFile(const std::string&, const std::string&) override {
        return std::nullopt;
    }
    std::optional<std::string> PickFolder() override { return std::nullopt; }
    std::string last_message;

private:
    std::string path_;
};

QTemporaryDir* work_dir = nullptr;

// A scan of the given size written once per run into the working folder.
const std::string& ScanFile(int width, int height) {
    static std::map<std::pair<int, int>, std::string> files;
    auto& path = files[{width, height}];
    if (path.empty()) {
        cv::Mat scan(height, width, CV_8UC3);
        cv::randu(scan, cv::Scalar::all(0), cv::Scalar::all(256));
        path = work_dir->filePath(QStringLiteral("scan_%1x%2.bmp").arg(width).arg(height))
                   .toStdString();
        densoscan::SaveBitmap24(path, scan);
    }
    return path;
}

// A main window with the scan opened, fitted into a 1280 x 1000 client area.
std::unique_ptr<Form1> OpenedForm(const std::string& scan, benchmark::State& state) {
    auto form = std::make_unique<Form1>();
    auto* dialogs = new OpenWith(scan);
    form->SetDialogs(std::unique_ptr<densoscan::Dialogs>(dialogs));
    form->resize(1280, 1000);
    form->RunHandler([&] { form->p1b1Click(nullptr); });
    if (form->state.stage != 1 || !dialogs->last_message.empty()) {
        state.SkipWithError(("opening the scan failed: " + dialogs->last_message).c_str());
    }
    return form;
}

void gui_RefreshFitted_12000x16000(benchmark::State& state) {
    auto form = OpenedForm(ScanFile(12000, 16000), state);
    for (auto _ : state) {
        form->Refresh();
    }
    state.counters["view_scale"] = form->state.view_scale;
}
BENCHMARK(gui_RefreshFitted_12000x16000)->Unit(benchmark::kMillisecond)->Repetitions(5);

void gui_FullStraighten_12000x16000(benchmark::State& state) {
    const cv::Mat scan = densoscan::LoadBitmap(ScanFile(12000, 16000));
    for (auto _ : state) {
        cv::Mat straightened = densoscan::StraightenScan(scan, true, -1.57);
        benchmark::DoNotOptimize(straightened.data);
    }
}
BENCHMARK(gui_FullStraighten_12000x16000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5);

void gui_Submit_3000x5000(benchmark::State& state) {
    const std::string& scan = ScanFile(3000, 5000);
    for (auto _ : state) {
        state.PauseTiming();
        auto form = OpenedForm(scan, state);
        // A new "in_rot.bmp" each time, as the command line writes a new file below: replacing
        // one also waits for the old file's replacement to reach the disk.
        std::remove(densoscan::gui::kStraightenedFile);
        state.ResumeTiming();
        form->p2b1Click(nullptr);
        state.PauseTiming();
        if (form->state.stage != 2) state.SkipWithError("Submit failed");
        form.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(gui_Submit_3000x5000)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5);

// What Submit is held against: "densoscan-cli straighten" on the same scan, the whole process
// (start, read, straighten, write), mirrored and at the start-up angle as Submit is here.
void gui_CliStraighten_3000x5000(benchmark::State& state) {
    const std::string& scan = ScanFile(3000, 5000);
    std::string out = work_dir->filePath("cli_rot.bmp").toStdString();
    std::vector<std::string> args = {DENSOSCAN_CLI_PATH, "straighten", scan, "--angle", "-1.57",
                                     "--output",         out};
    for (auto _ : state) {
        state.PauseTiming();
        std::remove(out.c_str());
        state.ResumeTiming();
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            execv(argv[0], argv.data());
            _exit(127);
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0)
            state.SkipWithError("densoscan-cli straighten failed");
    }
}
BENCHMARK(gui_CliStraighten_3000x5000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(5);

// The same rotation done with OpenCV alone: one affine warp onto the rotated canvas, white
// corners, bilinear, then the picture written as a bitmap.
void gui_BareWarpAndWrite_3000x5000(benchmark::State& state) {
    const cv::Mat scan = densoscan::LoadBitmap(ScanFile(3000, 5000));
    const float degs = densoscan::StraightenDegrees(-1.57);
    const auto canvas = densoscan::RotatedCanvasFor(scan.cols, scan.rows, degs);
    cv::Mat m =
        cv::getRotationMatrix2D(cv::Point2f(canvas.width / 2.0f, canvas.height / 2.0f), -degs, 1.0);
    // Place the scan's corner at (dx, dy) before rotating.
    m.at<double>(0, 2) += m.at<double>(0, 0) * canvas.dx + m.at<double>(0, 1) * canvas.dy;
    m.at<double>(1, 2) += m.at<double>(1, 0) * canvas.dx + m.at<double>(1, 1) * canvas.dy;
    const std::string out = work_dir->filePath("bare.bmp").toStdString();
    for (auto _ : state) {
        cv::Mat rotated;
        cv::warpAffine(scan, rotated, m, cv::Size(canvas.width, canvas.height), cv::INTER_LINEAR,
                       cv::BORDER_CONSTANT, cv::Scalar(255, 255, 255));
        cv::imwrite(out, rotated);
    }
}
BENCHMARK(gui_BareWarpAndWrite_3000x5000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
    densoscan::PrepareProcess();  // as the window program does
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    QTemporaryDir dir;
    if (!dir.isValid()) return 1;
    work_dir = &dir;
    const QString previous = QDir::currentPath();
    QDir::setCurrent(dir.path());  // "in.bmp" and "in_rot.bmp" go here

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    QDir::setCurrent(previous);
    return 0;
}
