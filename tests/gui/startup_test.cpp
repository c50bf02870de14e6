// The window program's start: a scan named on the command line is opened once the window has
// its final size, "--help" prints the usage, and without a display the program says so in one
// line.
#include "gui/app/startup.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <opencv2/core.hpp>
#include <string>

#include "core/platform/bitmap.h"
#include "core/state/modes.h"
#include "core/view/display_geometry.h"
#include "core/view/rotate.h"
#include "gui/app/Unit1.h"
#include "plate_fixture.h"

namespace {

class StartupTest : public densoscan::testing::PlateFixture {};

TEST_F(StartupTest, AScanNamedAtStartIsFittedToTheWindowItGetsAfterShowing) {
    ShowForm(773, 746);
    densoscan::SaveBitmap24(Path("plate.bmp"), Plate());
    dialogs->open_answers.push_back(Path("plate.bmp"));
    densoscan::gui::ClickWhenWindowSettles(form->p1b1, form.get());
    // The window manager maximises the new window a moment after it is shown.
    QTest::qWait(100);
    ASSERT_EQ(form->state.stage, densoscan::kNoScan) << "opened before the window settled";
    form->resize(1500, 950);
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->state.stage == densoscan::kStraightening; }));
    const auto canvas = densoscan::RotatedCanvasFor(160, 240, densoscan::StraightenDegrees(-1.57));
    EXPECT_DOUBLE_EQ(form->state.view_scale,
                     densoscan::FitScale(1500, 950, canvas.width, canvas.height));
    EXPECT_EQ(dialogs->open_calls, 1);
}

// The installed program, run as a user runs it.
class ProgramRun : public ::testing::Test {
protected:
    struct Result {
        int exit_code;
        std::string out, err;
    };
    static Result Run(const QStringList& args, const QProcessEnvironment& env) {
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(DENSOSCAN_GUI_PATH, args);
        EXPECT_TRUE(p.waitForFinished(60000));
        return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
                p.readAllStandardOutput().toStdString(), p.readAllStandardError().toStdString()};
    }
    static QProcessEnvironment WithoutDisplay() {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(name);
        return env;
    }
};

TEST_F(ProgramRun, HelpPrintsTheUsage) {
    const Result r = Run({"--help"}, WithoutDisplay());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.rfind("Usage: densoscan [PICTURE]\n", 0), 0u) << r.out;
    EXPECT_TRUE(r.err.empty()) << r.err;
}

TEST_F(ProgramRun, WithoutADisplayItSaysSoInOneLine) {
    const Result none = Run({}, WithoutDisplay());
    EXPECT_EQ(none.exit_code, 1);
    EXPECT_EQ(none.err,
              "densoscan: no display to open the window on (DISPLAY and WAYLAND_DISPLAY are not "
              "set); densoscan-cli measures without one\n");
    // A display that cannot be reached.
    QProcessEnvironment unreachable = WithoutDisplay();
    unreachable.insert("DISPLAY", ":987");
    const Result gone = Run({}, unreachable);
    EXPECT_EQ(gone.exit_code, 1);
    EXPECT_EQ(gone.err.rfind("densoscan: cannot open the window: ", 0), 0u) << gone.err;
    EXPECT_EQ(std::count(gone.err.begin(), gone.err.end(), '\n'), 1) << gone.err;
}

}  // namespace
