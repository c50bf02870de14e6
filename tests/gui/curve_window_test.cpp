// The "Characteristic curve" window driven through its real widgets, offscreen: a curve fitted
// to the wedge of a synthetic straightened plate (drawn from a known Baker curve) is saved and
// used by the next measurement, a damaged curve file is refused in a message box; the background
// bands chosen in "Section properties" are taken into the state and drawn on the overlay beside
// the section.
#include "gui/photometry/curve_window.h"

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QShortcut>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../core/baker_plate.h"
#include "core/calibration/characteristic_curve.h"
#include "core/photometry/profile.h"
#include "core/platform/bitmap.h"
#include "core/state/modes.h"
#include "gui/app/Unit1.h"
#include "gui/view/scan_widgets.h"
#include "scripted_dialogs.h"

namespace {

using densoscan::gui::CurvePlot;
using densoscan::gui::CurveWindow;
using densoscan::testing::ScriptedDialogs;

class CurveWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        ASSERT_TRUE(QDir::setCurrent(dir_.path()));
        // A straightened plate 702 x 120: the wedge in rows 20..49, columns 0..639, clear plate
        // right of it and everywhere else.
        densoscan::test_support::Scanner scan(densoscan::test_support::Depth::Eight, 5);
        const std::vector<double> wedge = densoscan::test_support::WedgePixels(
            truth_, densoscan::test_support::SixteenSteps(), 40, 4, 30, scan);
        std::vector<double> pixels(120 * 702);
        for (int r = 0; r < 120; ++r)
            for (int c = 0; c < 702; ++c)
                pixels[static_cast<std::size_t>(r) * 702 + c] =
                    r >= 20 && r < 50 && c < 640 ? wedge[static_cast<std::size_t>(r - 20) * 640 + c]
                                                 : scan(truth_.clear);
        densoscan::SaveBitmap24("in_rot.bmp",
                                densoscan::test_support::GreyPicture(pixels, 120, 702));
        std::ofstream steps(Path("steps.txt"));
        steps << "quantity log_exposure\n";
        for (double x : densoscan::test_support::SixteenSteps()) steps << x << "\n";
        steps.close();

        auto dialogs = std::make_unique<ScriptedDialogs>();
        dialogs_ = dialogs.get();
        form_.SetDialogs(std::move(dialogs));
        form_.state.level = 20;
        form_.state.section_width = 30;
        form_.state.section_gap = 1;
        form_.state.initial_gap = 0;
        form_.state.left_border = 1;
        form_.state.right_border = 700;
        form_.show();
        // Ctrl+K opens the window.
        auto* shortcut = form_.findChild<QShortcut*>(QStringLiteral("curve_window_shortcut"));
        ASSERT_NE(shortcut, nullptr);
        EXPECT_EQ(shortcut->key(), QKeySequence(QStringLiteral("Ctrl+K")));
        emit shortcut->activated();
        window_ = form_.findChild<CurveWindow*>(QStringLiteral("curve_window"));
        ASSERT_NE(window_, nullptr);
        ASSERT_TRUE(window_->isVisible());
    }

    // Back to the folder the test began in, before the temporary one is removed.
    void TearDown() override { QDir::setCurrent(start_); }

    std::string Path(const char* name) const {
        return QDir(dir_.path()).filePath(name).toStdString();
    }
    template <typename T>
    T* Child(const char* name) const {
        T* w = window_->findChild<T*>(QString::fromUtf8(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    // Opens a combo box's list and picks the entry `index` with the arrow keys and Return, as a
    // user does.
    static void ChooseInList(QComboBox* box, int index) {
        box->showPopup();
        QAbstractItemView* view = box->view();
        view->setCurrentIndex(view->model()->index(box->currentIndex(), 0));
        for (int i = box->currentIndex(); i < index; ++i) QTest::keyClick(view, Qt::Key_Down);
        for (int i = box->currentIndex(); i > index; --i) QTest::keyClick(view, Qt::Key_Up);
        QTest::keyClick(view, Qt::Key_Return);
    }
    static void Retype(QLineEdit* edit, const QString& text) {
        edit->selectAll();
        QTest::keyClicks(edit, text);
    }

    void FitTheWedge() {
        ChooseInList(Child<QComboBox>("curve_choice"), CurveWindow::kFitWedge);
        ASSERT_TRUE(Child<QLineEdit>("wedge_section")->isVisible());
        Retype(Child<QLineEdit>("wedge_section"), "2");
        Retype(Child<QLineEdit>("wedge_columns"), "0:639");
        Retype(Child<QLineEdit>("clear_columns"), "650:700");
        dialogs_->open_answers.push_back(Path("steps.txt"));
        QTest::mouseClick(Child<QPushButton>("steps_button"), Qt::LeftButton);
        dialogs_->save_answers.push_back(Path("plate.curve"));
        QTest::mouseClick(Child<QPushButton>("fit_button"), Qt::LeftButton);
    }

    QString start_ = QDir::currentPath();
    QTemporaryDir dir_;
    densoscan::test_support::BakerTruth truth_;
    Form1 form_;
    ScriptedDialogs* dialogs_ = nullptr;
    CurveWindow* window_ = nullptr;
};

// The fit: saved, in the state, plotted, and close to the curve the plate was drawn from; the
// next measurement reads through it.
TEST_F(CurveWindowTest, AWedgeFittedHereIsSavedAndUsedByTheNextMeasurement) {
    FitTheWedge();
    ASSERT_TRUE(dialogs_->messages.empty()) << dialogs_->messages.front().text;
    ASSERT_NE(form_.state.curve, nullptr);
    EXPECT_EQ(form_.state.curve_file, Path("plate.curve"));
    const densoscan::CharacteristicCurve saved =
        densoscan::CharacteristicCurve::Load(Path("plate.curve"));
    EXPECT_EQ(saved.Identity(), form_.state.curve->Identity());
    EXPECT_EQ(form_.state.curve->Provenance().section, 2);
    EXPECT_EQ(form_.state.curve->Provenance().first_row, 20);
    EXPECT_EQ(Child<CurvePlot>("curve_plot")->curve(), form_.state.curve.get());
    EXPECT_TRUE(Child<QLabel>("curve_summary")->text().contains(QStringLiteral("plate.curve")));
    for (double x = 0.3; x <= 2.3; x += 0.1)
        EXPECT_NEAR(form_.state.curve->Density(x), truth_.Density(x), 0.03) << "log E " << x;

    densoscan::ProfileFlags flags;
    flags.normalize = false;
    form_.state.section_index = 3;
    form_.state.noise_level = 250;
    ASSERT_TRUE(
        densoscan::ComputeProfile(form_.state, std::string("in_rot.bmp"), flags, *dialogs_));
    EXPECT_EQ(form_.state.measurement.settings.curve, form_.state.curve);
    EXPECT_FALSE(form_.state.measurement.flags.use_char_1);

    // Back to the fixed tables.
    ChooseInList(Child<QComboBox>("curve_choice"), CurveWindow::kFixedTables);
    EXPECT_EQ(form_.state.curve, nullptr);
    EXPECT_EQ(form_.state.curve_file, "");
    EXPECT_EQ(Child<CurvePlot>("curve_plot")->curve(), nullptr);
}

TEST_F(CurveWindowTest, ADamagedCurveFileIsRefusedInAMessageBox) {
    std::ofstream(Path("bad.curve")) << "densoscan_curve 1\ntransform kaiser\n";
    dialogs_->open_answers.push_back(Path("bad.curve"));
    ChooseInList(Child<QComboBox>("curve_choice"), CurveWindow::kCurveFile);
    ASSERT_EQ(dialogs_->messages.size(), 1u);
    EXPECT_EQ(dialogs_->messages[0].caption, "Characteristic curve");
    EXPECT_NE(dialogs_->messages[0].text.find("bad.curve line 2"), std::string::npos)
        << dialogs_->messages[0].text;
    EXPECT_EQ(dialogs_->messages[0].text.find('\n'), std::string::npos);
    EXPECT_EQ(form_.state.curve, nullptr);
    EXPECT_EQ(Child<QComboBox>("curve_choice")->currentIndex(), CurveWindow::kFixedTables);
}

TEST_F(CurveWindowTest, FittingWithoutAStepsFileSaysWhatIsMissing) {
    ChooseInList(Child<QComboBox>("curve_choice"), CurveWindow::kFitWedge);
    QTest::mouseClick(Child<QPushButton>("fit_button"), Qt::LeftButton);
    ASSERT_EQ(dialogs_->messages.size(), 1u);
    EXPECT_NE(dialogs_->messages[0].text.find("steps file"), std::string::npos);
    EXPECT_EQ(form_.state.curve, nullptr);
}

// The bands chosen in "Section properties" go into the state, and the overlay draws them in
// their own colour beside the outlined section.
TEST_F(CurveWindowTest, BackgroundBandsAreTakenAndDrawnBesideTheSection) {
    form_.state.stage = densoscan::kMeasuring;
    form_.state.panel_open[densoscan::kSectionPanel] = true;
    form_.UpdatePanels(densoscan::kSectionPanel);
    ASSERT_TRUE(form_.p4cb1->isVisible());
    ChooseInList(form_.p4cb1, 3);
    Retype(form_.p4e6, "4");
    QTest::keyClick(form_.p4e6, Qt::Key_Return);
    ChooseInList(form_.p4cb2, 1);
    EXPECT_EQ(form_.state.background, "both");
    EXPECT_EQ(form_.state.background_gap, 4);
    EXPECT_EQ(form_.state.background_width, 10);
    EXPECT_EQ(form_.state.background_estimator, "median");

    form_.state.overlay_enabled = true;
    form_.state.view_scale = 1.0;
    form_.state.level = 60;
    form_.state.section_width = 15;
    form_.p5c1->setChecked(true);
    form_.p5e2->setText(QStringLiteral("2"));
    form_.DrawOverlay();
    const densoscan::gui::OverlayScene& scene = form_.Image_over->scene();
    ASSERT_TRUE(scene.section);
    ASSERT_EQ(scene.bands, 2);
    EXPECT_EQ(scene.band_top[0], 60 - 4 - 10);
    EXPECT_EQ(scene.band_bottom[0], 60 - 4);
    EXPECT_EQ(scene.band_top[1], 60 + 15 + 4);
    EXPECT_EQ(scene.band_bottom[1], 60 + 15 + 4 + 10);
    // Painted in orange, the section in blue.
    QImage layer(702, 120, QImage::Format_ARGB32);
    layer.fill(Qt::transparent);
    QPainter painter(&layer);
    densoscan::gui::PaintOverlay(painter, scene, layer.size());
    painter.end();
    EXPECT_EQ(layer.pixelColor(300, 60 - 14), QColor(255, 140, 0));
    EXPECT_EQ(layer.pixelColor(300, 60), QColor(0, 0, 255));

    // No side: no bands.
    ChooseInList(form_.p4cb1, 0);
    EXPECT_EQ(form_.state.background, "");
    form_.DrawOverlay();
    EXPECT_EQ(form_.Image_over->scene().bands, 0);
}

}  // namespace
