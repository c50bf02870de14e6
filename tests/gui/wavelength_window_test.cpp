// The "Wavelength solution" window driven through its real widgets, offscreen, on a synthetic
// straightened plate whose comparison spectrum is drawn from a known cubic dispersion: lines are
// found, identified from the typed guess or from two lines identified by hand, corrected and
// removed by clicking them on the graph, fitted, saved and applied to a saved CSV profile; and
// what cannot be done is refused in one line.
#include "gui/photometry/wavelength_window.h"

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QShortcut>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

#include "../core/synthetic_arc.h"
#include "core/calibration/line_list.h"
#include "core/calibration/wavelength_solution.h"
#include "core/platform/bitmap.h"
#include "gui/app/Unit1.h"
#include "gui/app/keyboard.h"
#include "scripted_dialogs.h"

namespace {

using densoscan::Identification;
using densoscan::WavelengthSolution;
using densoscan::gui::ArcPlot;
using densoscan::gui::WavelengthWindow;
using densoscan::test_support::TrueLine;
using densoscan::testing::ScriptedDialogs;

constexpr int kWidth = 2400;
constexpr int kLeft = 10;
constexpr int kRight = kWidth - 11;
constexpr const char* kFear = DENSOSCAN_LINELISTS_DIR "/fear.dat";

// About 0.09 Å per column at 4800 dpi (17008 mÅ/mm), gently curved: a grating spectrum from
// 4200 Å whose dispersion changes by a few per cent across the plate.
double Truth(double x) {
    return 4200.0 + 0.09 * x + 2e-7 * x * x - 3e-11 * x * x * x;
}

class WavelengthWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        ASSERT_TRUE(QDir::setCurrent(dir_.path()));
        // The comparison spectrum in rows 0..59 (section 2: rows 20..49), clear plate with grain
        // in rows 60..159 (section 4: rows 82..111).
        const densoscan::LineList fear = densoscan::LineList::Read(kFear);
        truths_ = densoscan::test_support::DrawLines(fear, Truth, kLeft, kRight, 15);
        ASSERT_EQ(truths_.size(), 15u);
        cv::Mat picture;
        cv::vconcat(densoscan::test_support::DrawArc(kWidth, 60, truths_, 3.0, 7),
                    densoscan::test_support::DrawArc(kWidth, 100, {}, 3.0, 8), picture);
        densoscan::SaveBitmap24("in_rot.bmp", picture);

        auto dialogs = std::make_unique<ScriptedDialogs>();
        dialogs_ = dialogs.get();
        form_.SetDialogs(std::move(dialogs));
        form_.state.level = 20;
        form_.state.section_width = 30;
        form_.state.section_gap = 1;
        form_.state.initial_gap = 0;
        form_.state.left_border = kLeft;
        form_.state.right_border = kRight;
        form_.p3e1->setText(QStringLiteral("4800"));
        form_.p3e2->setText(QStringLiteral("17008"));
        form_.p3e3->setText(QStringLiteral("250"));
        form_.p5e2->setText(QStringLiteral("2"));
        form_.p5e3->setText(QStringLiteral("1"));
        form_.show();
        // Ctrl+L opens the window, and F1's list of keys says so.
        auto* shortcut = form_.findChild<QShortcut*>(QStringLiteral("wavelength_window_shortcut"));
        ASSERT_NE(shortcut, nullptr);
        EXPECT_EQ(shortcut->key(), QKeySequence(QStringLiteral("Ctrl+L")));
        EXPECT_TRUE(densoscan::gui::KeysText().contains(QStringLiteral("Ctrl+L")));
        emit shortcut->activated();
        window_ = form_.findChild<WavelengthWindow*>(QStringLiteral("wavelength_window"));
        ASSERT_NE(window_, nullptr);
        ASSERT_TRUE(window_->isVisible());
    }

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
    void Click(const char* button) {
        QTest::mouseClick(Child<QPushButton>(button), Qt::LeftButton);
    }
    static void ChooseInList(QComboBox* box, int index) {
        box->showPopup();
        QAbstractItemView* view = box->view();
        view->setCurrentIndex(view->model()->index(box->currentIndex(), 0));
        for (int i = box->currentIndex(); i < index; ++i) QTest::keyClick(view, Qt::Key_Down);
        for (int i = box->currentIndex(); i > index; --i) QTest::keyClick(view, Qt::Key_Up);
        QTest::keyClick(view, Qt::Key_Return);
    }
    // Clicks the graph where the found line nearest `column` is drawn.
    void ClickLineAt(double column) {
        auto* plot = Child<ArcPlot>("arc_plot");
        QTest::mouseClick(
            plot, Qt::LeftButton, {},
            QPoint(static_cast<int>(std::lround(plot->XOfColumn(column))), plot->height() / 2));
    }
    // Picks the entry `row` of the choice of wavelengths with the keys, as a user does.
    void PickCandidate(int row) {
        auto* list = Child<QListWidget>("line_candidates");
        ASSERT_GT(list->count(), row);
        list->setFocus();
        list->setCurrentRow(row);
        QTest::keyClick(list, Qt::Key_Return);
    }
    // Turns the mouse wheel over the widget by `steps` notches (positive: away from the user).
    static void Wheel(QWidget* widget, const QPointF& at, int steps) {
        QWheelEvent wheel(at, widget->mapToGlobal(at), QPoint(), QPoint(0, 120 * steps),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(widget, &wheel);
    }
    void TypeWavelength(double wavelength) {
        auto* edit = Child<QLineEdit>("typed_wavelength");
        char text[32];
        std::snprintf(text, sizeof text, "%.4f", wavelength);
        QTest::keyClicks(edit, QString::fromUtf8(text));
        QTest::keyClick(edit, Qt::Key_Return);
    }
    void UseShippedFear() {
        auto* lists = Child<QComboBox>("line_list");
        const int fear = lists->findText(QStringLiteral("fear.dat"));
        ASSERT_GT(fear, 0);
        ChooseInList(lists, fear);
    }
    // The wavelength of the found line nearest a true line's column, as identified.
    std::optional<double> IdentifiedNear(double column) const {
        for (const Identification& id : window_->Identifications().Items())
            if (std::fabs(id.column - column) < 0.5) return id.wavelength;
        return std::nullopt;
    }
    // RMS over the plate's columns of the solution against the truth, in columns.
    static double RmsColumnsAgainstTruth(const WavelengthSolution& s) {
        double sum = 0.0;
        int n = 0;
        for (double x = s.FirstColumn(); x <= s.LastColumn(); x += 1.0, ++n) {
            const double e = (s.Evaluate(x) - Truth(x)) / (Truth(x + 0.5) - Truth(x - 0.5));
            sum += e * e;
        }
        return std::sqrt(sum / n);
    }
    std::string Messages() const {
        std::string all;
        for (const auto& m : dialogs_->messages) all += m.text + "\n";
        return all;
    }

    QString start_ = QDir::currentPath();
    QTemporaryDir dir_;
    std::vector<TrueLine> truths_;
    Form1 form_;
    ScriptedDialogs* dialogs_ = nullptr;
    WavelengthWindow* window_ = nullptr;
};

// From the typed guess (Ref. λ at the left border, the dispersion of the main window) every line
// is identified; a line set wrong by a click is rejected by the clipping and corrected by another,
// one is removed; the fit follows the truth to a twentieth of a column; it is saved, and applied
// to the CSV profile the main window saves.
TEST_F(WavelengthWindowTest, IdentifiesCorrectsFitsSavesAndApplies) {
    char reference[32];
    std::snprintf(reference, sizeof reference, "%.3f", Truth(kLeft));
    form_.p3e4->setText(QString::fromUtf8(reference));
    Click("measure_button");
    ASSERT_TRUE(dialogs_->messages.empty()) << Messages();
    ASSERT_EQ(window_->Lines().size(), truths_.size());
    for (std::size_t i = 0; i < truths_.size(); ++i)
        EXPECT_NEAR(window_->Lines()[i].column, truths_[i].column, 0.1) << truths_[i].wavelength;
    // The guess as the main window has it: Ref. λ at abscissa 0, the left border.
    EXPECT_EQ(Child<QLineEdit>("guess_wavelength")->text(), QString::fromUtf8(reference));
    EXPECT_EQ(Child<QLineEdit>("guess_column")->text(), QStringLiteral("10"));
    EXPECT_EQ(Child<QLineEdit>("guess_dispersion")->text(), QStringLiteral("17008"));

    // The shipped list is offered without a file dialog.
    UseShippedFear();
    EXPECT_EQ(dialogs_->open_calls, 0);
    Click("identify_button");
    ASSERT_TRUE(dialogs_->messages.empty()) << Messages();
    ASSERT_EQ(window_->Identifications().Size(), truths_.size());
    for (const TrueLine& t : truths_) EXPECT_EQ(IdentifiedNear(t.column), t.wavelength);

    // The wheel zooms about the pointer: the column under it stays where it is, the others
    // spread apart; a line is still picked where it is drawn; zoomed out, the whole spectrum.
    auto* plot = Child<ArcPlot>("arc_plot");
    EXPECT_EQ(plot->ViewFirst(), kLeft);
    EXPECT_EQ(plot->ViewLast(), kRight);
    const double anchor = truths_[9].column;
    const QPointF at(plot->XOfColumn(anchor), plot->height() / 2.0);
    Wheel(plot, at, 3);
    EXPECT_NEAR(plot->ViewLast() - plot->ViewFirst(), (kRight - kLeft) / 3.375, 1e-6);
    EXPECT_NEAR(plot->XOfColumn(anchor), at.x(), 1e-6);
    ClickLineAt(truths_[8].column);
    EXPECT_TRUE(Child<QLabel>("selected_line")
                    ->text()
                    .startsWith(QStringLiteral("Line at column ") +
                                QString::number(window_->Lines()[8].column, 'f', 3)));
    Wheel(plot, at, -10);
    EXPECT_EQ(plot->ViewFirst(), kLeft);
    EXPECT_EQ(plot->ViewLast(), kRight);

    // A click on a line offers the listed wavelengths near the expected one, the true one first;
    // picking the second sets it wrong.
    const TrueLine& wrong = truths_[6];
    ClickLineAt(wrong.column);
    auto* candidates = Child<QListWidget>("line_candidates");
    ASSERT_GE(candidates->count(), 2);
    EXPECT_EQ(candidates->item(0)->data(Qt::UserRole).toDouble(), wrong.wavelength);
    const densoscan::ArcLine& clicked = window_->Lines()[6];
    EXPECT_TRUE(Child<QLabel>("selected_line")
                    ->text()
                    .startsWith(QStringLiteral("Line at column ") +
                                QString::number(clicked.column, 'f', 3)));
    const double second = candidates->item(1)->data(Qt::UserRole).toDouble();
    PickCandidate(1);
    EXPECT_EQ(IdentifiedNear(wrong.column), second);

    Click("fit_button");
    ASSERT_TRUE(dialogs_->messages.empty()) << Messages();
    ASSERT_NE(window_->Solution(), nullptr);
    EXPECT_EQ(window_->Solution()->LinesRejected(), 1);
    auto* table = Child<QTableWidget>("residual_table");
    ASSERT_EQ(table->rowCount(), 15);
    int rejected_row = -1;
    for (int r = 0; r < table->rowCount(); ++r)
        if (table->item(r, 7)->text() == QStringLiteral("rejected")) rejected_row = r;
    ASSERT_GE(rejected_row, 0);
    EXPECT_NEAR(table->item(rejected_row, 0)->text().toDouble(), wrong.column, 0.1);
    // The residual plot draws the rejected line as a red cross; the graph marks the identified
    // lines in green and the selected one in red.
    const auto holds = [](const QImage& image, const QColor& colour) {
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (image.pixelColor(x, y) == colour) return true;
        return false;
    };
    EXPECT_TRUE(holds(Child<QWidget>("residual_plot")->grab().toImage(), QColor(220, 0, 0)));
    const QImage graph = Child<ArcPlot>("arc_plot")->grab().toImage();
    EXPECT_TRUE(holds(graph, QColor(0, 140, 0)));
    EXPECT_TRUE(holds(graph, QColor(220, 0, 0)));
    EXPECT_TRUE(
        Child<QLabel>("fit_summary")->text().contains(QStringLiteral("14 lines used, 1 rejected")));

    // Corrected by the first candidate; another line's identification removed.
    ClickLineAt(wrong.column);
    PickCandidate(0);
    EXPECT_EQ(IdentifiedNear(wrong.column), wrong.wavelength);
    EXPECT_EQ(window_->Solution(), nullptr);  // a fit of other identifications is gone
    ClickLineAt(truths_[3].column);
    Click("remove_button");
    EXPECT_FALSE(IdentifiedNear(truths_[3].column));
    ASSERT_EQ(window_->Identifications().Size(), 14u);

    Click("fit_button");
    ASSERT_TRUE(dialogs_->messages.empty()) << Messages();
    ASSERT_NE(window_->Solution(), nullptr);
    const WavelengthSolution s = *window_->Solution();
    EXPECT_EQ(s.LinesUsed(), 14);
    EXPECT_EQ(s.LinesRejected(), 0);
    EXPECT_EQ(s.Order(), 3);
    EXPECT_EQ(s.FirstColumn(), kLeft);
    EXPECT_EQ(s.LastColumn(), kRight);
    EXPECT_LE(RmsColumnsAgainstTruth(s), 0.05);
    // The table shows each line's residual in Å and km/s as the solution has them.
    ASSERT_EQ(table->rowCount(), 14);
    EXPECT_EQ(table->item(0, 4)->text(), QString::number(s.Lines()[0].residual, 'f', 5));
    EXPECT_EQ(table->item(0, 5)->text(), QString::number(s.Lines()[0].residual_kms, 'f', 3));

    // Saved: the file is the solution, with where it came from.
    EXPECT_FALSE(Child<QCheckBox>("apply_solution")->isEnabled());
    dialogs_->save_answers.push_back(Path("plate.wcal"));
    Click("save_solution_button");
    ASSERT_TRUE(dialogs_->messages.empty()) << Messages();
    const WavelengthSolution saved = WavelengthSolution::Read(Path("plate.wcal"));
    EXPECT_EQ(saved.Coefficients(), s.Coefficients());
    EXPECT_EQ(saved.LineListName(), kFear);
    bool section = false, picture = false;
    for (const auto& [key, value] : saved.ArcProvenance()) {
        section |= key == "section" && value == "2";
        picture |= key == "picture" && value == "in_rot.bmp";
    }
    EXPECT_TRUE(section);
    EXPECT_TRUE(picture);

    // Applied: the main window's CSV profile of section 2 gives the solution's air wavelengths,
    // in place of Ref. λ.
    auto* apply = Child<QCheckBox>("apply_solution");
    ASSERT_TRUE(apply->isEnabled());
    QTest::mouseClick(apply, Qt::LeftButton, {}, QPoint(4, apply->height() / 2));
    ASSERT_NE(form_.applied_wavelengths, nullptr);
    EXPECT_EQ(form_.applied_wavelengths_file, Path("plate.wcal"));
    EXPECT_EQ(form_.applied_wavelengths->Sha256(), saved.Sha256());
    dialogs_->save_answers.push_back(Path("s2.csv"));
    form_.RunHandler([this] { form_.p5b2Click(&form_); });
    ASSERT_TRUE(dialogs_->messages.empty()) << Messages();
    std::ifstream in(Path("s2.csv"));
    const std::string csv{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_NE(csv.find("# wavelength_solution: " + Path("plate.wcal") + "\n"), std::string::npos)
        << csv.substr(0, 2000);
    const std::size_t header = csv.find("abscissa,value,uncertainty,n,flags\n");
    ASSERT_NE(header, std::string::npos);
    const std::size_t first_row = csv.find('\n', header) + 1;
    EXPECT_NEAR(std::stod(csv.substr(first_row, csv.find(',', first_row) - first_row)),
                saved.Evaluate(kLeft), 1e-9);

    // Unchecked: no solution.
    QTest::mouseClick(apply, Qt::LeftButton, {}, QPoint(4, apply->height() / 2));
    EXPECT_EQ(form_.applied_wavelengths, nullptr);

    // A damaged solution file is refused in one line and changes nothing; the saved one loads
    // with its residuals and can be applied again.
    std::ofstream(Path("bad.wcal")) << "format densoscan-wcal 1\nmodel legendre\norder x\n";
    dialogs_->open_answers.push_back(Path("bad.wcal"));
    Click("load_solution_button");
    ASSERT_EQ(dialogs_->messages.size(), 1u);
    EXPECT_NE(dialogs_->messages[0].text.find("bad.wcal"), std::string::npos);
    EXPECT_EQ(dialogs_->messages[0].text.find('\n'), std::string::npos);
    EXPECT_EQ(window_->Solution()->Sha256(), saved.Sha256());
    dialogs_->messages.clear();
    dialogs_->open_answers.push_back(Path("plate.wcal"));
    Click("load_solution_button");
    ASSERT_TRUE(dialogs_->messages.empty()) << Messages();
    EXPECT_EQ(window_->Solution()->Sha256(), saved.Sha256());
    EXPECT_EQ(table->rowCount(), 14);
    QTest::mouseClick(apply, Qt::LeftButton, {}, QPoint(4, apply->height() / 2));
    EXPECT_EQ(form_.applied_wavelengths_file, Path("plate.wcal"));
}

// Without Ref. λ, two lines identified by hand (their wavelengths typed) are the first guess; a
// list chosen through the file dialog; what cannot be done yet is refused in one line.
TEST_F(WavelengthWindowTest, TwoLinesIdentifiedByHandAreTheGuess) {
    Click("measure_button");
    ASSERT_EQ(window_->Lines().size(), truths_.size()) << Messages();
    EXPECT_EQ(Child<QLineEdit>("guess_wavelength")->text(), QString());

    // A damaged list is refused and none is chosen; then the list through the dialog.
    std::ofstream(Path("bad.dat")) << "# lamp\n4000.1 Fe\nabc\n";
    auto* lists = Child<QComboBox>("line_list");
    dialogs_->open_answers.push_back(Path("bad.dat"));
    ChooseInList(lists, lists->count() - 1);
    ASSERT_EQ(dialogs_->messages.size(), 1u);
    EXPECT_EQ(dialogs_->messages[0].caption, "Wavelength solution");
    EXPECT_NE(dialogs_->messages[0].text.find("bad.dat"), std::string::npos);
    EXPECT_EQ(lists->currentIndex(), 0);
    dialogs_->messages.clear();
    dialogs_->open_answers.push_back(std::string(kFear));
    ChooseInList(lists, lists->count() - 1);
    ASSERT_TRUE(dialogs_->messages.empty()) << Messages();
    EXPECT_EQ(lists->currentData().toString().toStdString(), kFear);

    // No guess at all.
    Click("identify_button");
    ASSERT_EQ(dialogs_->messages.size(), 1u);
    EXPECT_NE(dialogs_->messages[0].text.find("two lines identified by hand"), std::string::npos);
    dialogs_->messages.clear();

    // The first line: nothing to expect, so its wavelength is typed.
    ClickLineAt(truths_.front().column);
    EXPECT_EQ(Child<QListWidget>("line_candidates")->count(), 0);
    TypeWavelength(truths_.front().wavelength);
    EXPECT_EQ(IdentifiedNear(truths_.front().column), truths_.front().wavelength);
    // One line is too few for a cubic.
    Click("fit_button");
    ASSERT_EQ(dialogs_->messages.size(), 1u);
    EXPECT_NE(dialogs_->messages[0].text.find("1 identified lines are too few"), std::string::npos)
        << Messages();
    EXPECT_EQ(dialogs_->messages[0].text.find('\n'), std::string::npos);
    EXPECT_EQ(window_->Solution(), nullptr);
    dialogs_->messages.clear();

    ClickLineAt(truths_.back().column);
    TypeWavelength(truths_.back().wavelength);
    // With two lines, a third line's choice is expected from them: the true wavelength is
    // offered, and the offers grow away from the expected one.
    ClickLineAt(truths_[7].column);
    auto* candidates = Child<QListWidget>("line_candidates");
    std::vector<double> offered;
    for (int i = 0; i < candidates->count(); ++i)
        offered.push_back(candidates->item(i)->data(Qt::UserRole).toDouble());
    EXPECT_NE(std::find(offered.begin(), offered.end(), truths_[7].wavelength), offered.end());
    const double expected =
        truths_.front().wavelength + (window_->Lines()[7].column - window_->Lines()[0].column) *
                                         (truths_.back().wavelength - truths_.front().wavelength) /
                                         (window_->Lines()[14].column - window_->Lines()[0].column);
    for (std::size_t i = 1; i < offered.size(); ++i)
        EXPECT_LE(std::fabs(offered[i - 1] - expected), std::fabs(offered[i] - expected) + 1e-9);

    Click("identify_button");
    ASSERT_TRUE(dialogs_->messages.empty()) << Messages();
    ASSERT_EQ(window_->Identifications().Size(), truths_.size());
    for (const TrueLine& t : truths_) EXPECT_EQ(IdentifiedNear(t.column), t.wavelength);
    Click("fit_button");
    ASSERT_TRUE(dialogs_->messages.empty()) << Messages();
    ASSERT_NE(window_->Solution(), nullptr);
    EXPECT_EQ(window_->Solution()->LinesUsed(), 15);
    EXPECT_LE(RmsColumnsAgainstTruth(*window_->Solution()), 0.05);
}

// A section without lines is reported when it is measured, and identifying it is refused; a
// guess beyond the list's wavelengths matches nothing and says so.
TEST_F(WavelengthWindowTest, NoLinesAndAGuessThatMatchesNothingAreRefused) {
    form_.p3e4->setText(QStringLiteral("4200.9"));
    form_.p5e2->setText(QStringLiteral("4"));
    Click("measure_button");
    ASSERT_EQ(dialogs_->messages.size(), 1u);
    EXPECT_EQ(dialogs_->messages[0].text,
              "No emission line stands 5 local noise units above the background in section 4");
    EXPECT_TRUE(window_->Lines().empty());
    dialogs_->messages.clear();
    UseShippedFear();
    Click("identify_button");
    ASSERT_EQ(dialogs_->messages.size(), 1u);
    EXPECT_EQ(dialogs_->messages[0].text, "No emission line was found in the comparison spectrum");
    dialogs_->messages.clear();
    Click("fit_button");
    ASSERT_EQ(dialogs_->messages.size(), 1u);
    EXPECT_NE(dialogs_->messages[0].text.find("too few"), std::string::npos) << Messages();
    dialogs_->messages.clear();

    // Section 2 with its lines, but a reference wavelength beyond the list.
    form_.p5e2->setText(QStringLiteral("2"));
    Click("measure_button");
    ASSERT_EQ(window_->Lines().size(), truths_.size()) << Messages();
    Child<QLineEdit>("guess_wavelength")->setText(QStringLiteral("20000"));
    Click("identify_button");
    ASSERT_EQ(dialogs_->messages.size(), 1u);
    EXPECT_NE(dialogs_->messages[0].text.find("matches no line"), std::string::npos) << Messages();
    EXPECT_EQ(window_->Identifications().Size(), 0u);
}

}  // namespace
