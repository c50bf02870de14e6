// Takes the README's pictures from the real window: the sample plate is opened, straightened,
// measured with the section outline shown, previewed and batch-saved, exactly as the quick start
// describes, and each stage is grabbed into a PNG; then a plate with a step wedge is calibrated
// in the "Characteristic curve" window, as the README's calibration steps describe. Runs offscreen,
// so the pictures can be renewed anywhere.
//
// Usage: densoscan_screenshots OUTPUT_FOLDER
#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QShortcut>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "../core/baker_plate.h"
#include "app/Unit1.h"
#include "app/Unit2.h"
#include "app/widgets.h"
#include "core/platform/bitmap.h"
#include "core/platform/dialogs.h"
#include "photometry/curve_window.h"
#include "sample_plate.h"

namespace {

// Answers the open dialog with the sample plate; any message box means the walk went wrong.
class WalkDialogs : public densoscan::Dialogs {
public:
    WalkDialogs(std::string scan, std::string folder)
        : scan_(std::move(scan)), folder_(std::move(folder)) {}
    void Message(const std::string& text, const std::string& caption,
                 densoscan::MessageIcon) override {
        throw std::runtime_error("the window showed a message: " + caption + ": " + text);
    }
    std::optional<std::string> OpenFile(const std::string&) override { return scan_; }
    std::optional<std::string> SaveFile(const std::string&, const std::string&) override {
        return std::nullopt;
    }
    std::optional<std::string> PickFolder() override { return folder_; }

private:
    std::string scan_, folder_;
};

// Answers the open dialog with the steps file and the save dialog with the curve's name.
class CurveDialogs : public densoscan::Dialogs {
public:
    CurveDialogs(std::string steps, std::string curve)
        : steps_(std::move(steps)), curve_(std::move(curve)) {}
    void Message(const std::string& text, const std::string& caption,
                 densoscan::MessageIcon) override {
        throw std::runtime_error("the window showed a message: " + caption + ": " + text);
    }
    std::optional<std::string> OpenFile(const std::string&) override { return steps_; }
    std::optional<std::string> SaveFile(const std::string&, const std::string&) override {
        return curve_;
    }
    std::optional<std::string> PickFolder() override { return std::nullopt; }

private:
    std::string steps_, curve_;
};

void Expect(bool condition, const char* what) {
    if (!condition) throw std::runtime_error(what);
}

void Save(QWidget* widget, const QString& folder, const QString& name) {
    QApplication::processEvents();
    const QString path = QDir(folder).filePath(name);
    if (!widget->grab().save(path, "PNG"))
        throw std::runtime_error("cannot write " + path.toStdString());
    std::printf("%s\n", path.toLocal8Bit().constData());
}

// Replaces an edit's text by typing, as the user does.
void Type(QLineEdit* edit, const QString& text) {
    edit->selectAll();
    QTest::keyClicks(edit, text);
}

void Walk(const QString& out) {
    QTemporaryDir work;
    Expect(work.isValid(), "no temporary folder");
    Expect(QDir::setCurrent(work.path()), "cannot enter the temporary folder");
    const std::string plate = QDir(work.path()).filePath("plate.bmp").toStdString();
    densoscan::SaveBitmap24(plate, densoscan::samples::MakeScannedPlate(300, 900));

    Form1 form;
    const QString batch = QDir(work.path()).filePath("out");
    Expect(QDir().mkpath(batch), "cannot create the batch folder");
    form.SetDialogs(std::make_unique<WalkDialogs>(plate, batch.toStdString()));
    form.resize(1100, 620);
    form.show();
    QApplication::processEvents();

    // 1. Open the scan: it is shown mirrored and turned by the default angle, -1.57 rad.
    form.p1b1->click();
    Expect(form.state.stage == 1, "the scan did not open");
    Save(&form, out, "straightening.png");

    // 2. Submit, enter the dispersion and the noise level, and show the sections around the level
    // row (100) with section 1 outlined; sections 0 to 2 for the batch.
    form.p2b1->click();
    Expect(form.state.stage == 2, "Submit did not start the measuring stage");
    Type(form.p3e2, "810");
    Type(form.p3e3, "220");
    QTest::mouseClick(form.p5_, Qt::LeftButton, {}, {3, 3});
    Expect(form.p5c1->isVisible(), "the View and Save panel did not open");
    form.p5c1->click();
    Expect(form.p5c1->isChecked(), "Show sections did not check");
    Type(form.p5e2, "1");
    Type(form.p5e5, "0");
    Type(form.p5e6, "2");
    Save(&form, out, "measuring.png");

    // 3. Preview: the graph of section 1.
    form.p5b1->click();
    Expect(form.form2()->isVisible(), "Preview showed no graph");
    Save(form.form2(), out, "graph.png");

    // 4. The batch the quick start promises: every section of the range written.
    form.p5b3->click();
    for (const char* name : {"s0n.dat", "s1n.dat", "s2n.dat"})
        Expect(QFileInfo(QDir(batch).filePath(name)).size() > 0, "the batch is incomplete");
}

// A straightened plate drawn from a known characteristic curve, with a 16-step wedge in rows
// 20..49 and clear plate right of it, fitted in the "Characteristic curve" window.
void CurveWalk(const QString& out) {
    namespace ts = densoscan::test_support;
    QTemporaryDir work;
    Expect(work.isValid(), "no temporary folder");
    Expect(QDir::setCurrent(work.path()), "cannot enter the temporary folder");
    const ts::BakerTruth truth;
    ts::Scanner scan(ts::Depth::Eight, 7);
    const std::vector<double> wedge = ts::WedgePixels(truth, ts::SixteenSteps(), 40, 4, 30, scan);
    std::vector<double> pixels(120 * 702);
    for (int r = 0; r < 120; ++r)
        for (int c = 0; c < 702; ++c)
            pixels[static_cast<std::size_t>(r) * 702 + c] =
                r >= 20 && r < 50 && c < 640 ? wedge[static_cast<std::size_t>(r - 20) * 640 + c]
                                             : scan(truth.clear);
    densoscan::SaveBitmap24("in_rot.bmp", ts::GreyPicture(pixels, 120, 702));
    const std::string steps = QDir(work.path()).filePath("steps.txt").toStdString();
    {
        std::ofstream file(steps);
        file << "quantity log_exposure\n";
        for (double x : ts::SixteenSteps()) file << x << "\n";
    }

    Form1 form;
    form.SetDialogs(std::make_unique<CurveDialogs>(
        steps, QDir(work.path()).filePath("plate.curve").toStdString()));
    form.state.level = 20;
    form.state.section_width = 30;
    form.state.initial_gap = 0;
    form.show();
    auto* shortcut = form.findChild<QShortcut*>(QStringLiteral("curve_window_shortcut"));
    Expect(shortcut != nullptr, "no shortcut opens the curve window");
    emit shortcut->activated();
    auto* window = form.findChild<densoscan::gui::CurveWindow*>(QStringLiteral("curve_window"));
    Expect(window != nullptr && window->isVisible(), "the curve window did not open");
    auto* choice = window->findChild<QComboBox*>(QStringLiteral("curve_choice"));
    choice->showPopup();
    for (int i = 0; i < densoscan::gui::CurveWindow::kFitWedge; ++i)
        QTest::keyClick(choice->view(), Qt::Key_Down);
    QTest::keyClick(choice->view(), Qt::Key_Return);
    Expect(choice->currentIndex() == densoscan::gui::CurveWindow::kFitWedge,
           "the fit was not chosen");
    Type(window->findChild<QLineEdit*>(QStringLiteral("wedge_section")), "2");
    Type(window->findChild<QLineEdit*>(QStringLiteral("wedge_columns")), "0:639");
    Type(window->findChild<QLineEdit*>(QStringLiteral("clear_columns")), "650:700");
    window->findChild<QPushButton*>(QStringLiteral("steps_button"))->click();
    window->findChild<QPushButton*>(QStringLiteral("fit_button"))->click();
    Expect(form.state.curve != nullptr, "the wedge was not fitted");
    window->resize(520, 640);
    QApplication::processEvents();
    Save(window, out, "curve.png");
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: densoscan_screenshots OUTPUT_FOLDER\n");
        return 2;
    }
    const QString out = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
    try {
        Expect(QDir().mkpath(out), "cannot create the output folder");
        Walk(out);
        CurveWalk(out);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "densoscan_screenshots: %s\n", e.what());
        return 1;
    }
    return 0;
}
