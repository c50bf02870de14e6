// The scan view's memory does not grow with the zoom: a 3000 x 5000 scan shown at the largest
// scale the view accepts (about 400 megapixels on screen if it were drawn whole) is painted by a
// child process whose address space is limited to a few hundred megabytes above what it had.
// A view that built the zoomed picture, or a full-size copy of the overlay, would need gigabytes
// and fail there; the child's exit status tells.
//
// The child is this test program started afresh with only this test selected and the scan named
// in kChildScanVariable, not a fork: a fork made after the toolkit's threads exist (as it is when
// other window tests ran before) inherits their locks without their threads and can hang.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QLineEdit>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "app/Unit1.h"
#include "core/platform/bitmap.h"
#include "core/platform/numbers.h"
#include "core/platform/process_setup.h"
#include "core/view/rotate.h"
#include "scripted_dialogs.h"
#include "view/scan_view.h"

namespace {

// Set in the child's environment to the scan it paints.
constexpr char kChildScanVariable[] = "DENSOSCAN_VIEW_MEMORY_CHILD_SCAN";

constexpr int kScanW = 3000;
constexpr int kScanH = 5000;
// What the child may add to its address space: a few times the scan itself (45 MB), the
// window's own pictures and the libraries' thread stacks and arenas; far below the gigabytes a
// whole zoomed picture would take.
constexpr long long kBudget = 640LL << 20;

long long AddressSpaceInUse() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        long long kb = 0;
        if (key == "VmSize:" && status >> kb) return kb * 1024;
    }
    return -1;
}

// Exit codes of the child.
enum Outcome {
    kPainted = 0,
    kNoLimit = 10,
    kOpenFailed,
    kScaleRefused,
    kLargerAccepted,
    kPaintFailed,
    kWrongPixels,
    kSubmitFailed,
};

// The largest scale, to the digits the scale edit shows, at which w x h is accepted.
double LargestAcceptedScale(int w, int h) {
    double s = std::sqrt(densoscan::gui::kMaxDisplayPixels / (static_cast<double>(w) * h));
    return s * (1 - 1e-6);
}

// Zooms to the largest accepted scale, checks that a larger one is refused, and paints.
Outcome ZoomToTheLimitAndPaint(Form1& form, densoscan::testing::ScriptedDialogs& dialogs, int w,
                               int h) {
    const auto type_scale = [&](double scale) {
        form.p8e1->setText(QString::fromStdString(densoscan::FormatReal(scale)));
        QTest::keyClick(form.p8e1, Qt::Key_Return);
    };
    const double largest = LargestAcceptedScale(w, h);
    dialogs.messages.clear();
    type_scale(largest * 1.01);
    if (dialogs.messages.empty()) return kLargerAccepted;
    dialogs.messages.clear();
    type_scale(largest);
    if (!dialogs.messages.empty() || std::abs(form.state.view_scale - largest) > 1e-9)
        return kScaleRefused;
    // One more zoom step from the buttons is refused as well, the scale kept.
    form.p8sp7->click();
    if (dialogs.messages.empty() || std::abs(form.state.view_scale - largest) > 1e-9)
        return kLargerAccepted;
    dialogs.messages.clear();

    // Paint the whole window, scan and overlay, a few times over different parts of the scan.
    for (const QPoint step : {QPoint(0, 0), QPoint(-4000, -3000), QPoint(-9000, -2000)}) {
        form.Image->move(QPoint(205, 5) + step);
        form.DrawOverlay();
        const QImage screen = form.grab().toImage();
        if (screen.isNull() || !form.Image->PaintFailure().isEmpty()) return kPaintFailed;
        // A pixel of the scan where the overlay draws nothing equals the view's own pixel.
        const QPoint probe(600, 700);
        const QPoint on_scan = probe - form.Image->pos();
        const QImage expected = form.Image->Render(QRect(on_scan, QSize(1, 1)));
        if (expected.isNull() || screen.pixel(probe) != expected.pixel(0, 0)) return kWrongPixels;
    }
    return kPainted;
}

Outcome RunChild(const std::string& scan) {
    // As the window program starts: one malloc arena for every thread. Without it each of the
    // libraries' worker threads (one a core) reserves an arena of 64 MiB of address space, and
    // on a machine of many cores the budget below runs out for them, not for the view; the
    // toolkit then waits forever for the painting threads it could not start.
    densoscan::PrepareProcess();
    const long long in_use = AddressSpaceInUse();
    if (in_use <= 0) return kNoLimit;
    const rlimit limit{static_cast<rlim_t>(in_use + kBudget),
                       static_cast<rlim_t>(in_use + kBudget)};
    if (setrlimit(RLIMIT_AS, &limit) != 0) return kNoLimit;

    Form1 form;
    auto* dialogs = new densoscan::testing::ScriptedDialogs;
    form.SetDialogs(std::unique_ptr<densoscan::Dialogs>(dialogs));
    form.show();
    form.resize(1280, 1000);
    QCoreApplication::processEvents();
    dialogs->open_answers.push_back(scan);
    form.p1b1->click();
    if (form.state.stage != 1 || !dialogs->messages.empty()) return kOpenFailed;
    const auto canvas =
        densoscan::RotatedCanvasFor(kScanW, kScanH, densoscan::StraightenDegrees(-1.57));
    if (const Outcome o = ZoomToTheLimitAndPaint(form, *dialogs, canvas.width, canvas.height);
        o != kPainted)
        return o;

    // The measuring stage reads the rows on screen from "in_rot.bmp".
    form.p2b1->click();
    if (form.state.stage != 2 || !dialogs->messages.empty()) return kSubmitFailed;
    const cv::Mat straightened = densoscan::LoadBitmap("in_rot.bmp");
    const int w = straightened.cols, h = straightened.rows;
    return ZoomToTheLimitAndPaint(form, *dialogs, w, h);
}

TEST(ViewMemoryTest, TheLargestAcceptedZoomOfALargeScanPaintsInABoundedAddressSpace) {
    if (const char* scan = std::getenv(kChildScanVariable)) {
        const Outcome outcome = RunChild(scan);
        std::fflush(nullptr);
        _exit(outcome);
    }

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString scan = dir.filePath("large.bmp");
    {
        cv::Mat picture(kScanH, kScanW, CV_8UC3);
        cv::RNG(5).fill(picture, cv::RNG::UNIFORM, 0, 256);
        densoscan::SaveBitmap24(scan.toStdString(), picture);
    }

    const ::testing::TestInfo* self = ::testing::UnitTest::GetInstance()->current_test_info();
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(kChildScanVariable, scan);
    child.setProcessEnvironment(environment);
    // The measuring stage writes "in_rot.bmp" into the working folder.
    child.setWorkingDirectory(dir.path());
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QString("--gtest_filter=%1.%2").arg(self->test_suite_name(), self->name())});
    ASSERT_TRUE(child.waitForStarted()) << child.errorString().toStdString();
    if (!child.waitForFinished(5 * 60 * 1000)) {
        child.kill();
        child.waitForFinished();
        FAIL() << "the child did not finish within five minutes";
    }
    const std::string output = child.readAll().toStdString();
    ASSERT_EQ(child.exitStatus(), QProcess::NormalExit) << "the child crashed:\n" << output;
    EXPECT_EQ(child.exitCode(), kPainted) << output;
}

}  // namespace
