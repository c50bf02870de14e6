// The measuring stage driven through the real main window: a small plate is opened and
// straightened, the photometric and section inputs are typed, and the profile is previewed,
// saved, batch-saved, compared with the command line, and tried in the developer panel.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QPalette>
#include <QProgressDialog>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "core/output/profile_file.h"
#include "core/photometry/profile.h"
#include "core/platform/bitmap.h"
#include "core/platform/numbers.h"
#include "core/platform/trace.h"
#include "form_fixture.h"
#include "gui/app/Unit1.h"
#include "gui/app/Unit2.h"
#include "gui/app/widgets.h"
#include "scripted_dialogs.h"

namespace {

using densoscan::MessageIcon;
using densoscan::testing::RecordedMessage;
using densoscan::testing::ScriptedDialogs;

// A portrait plate of 160 x 240 pixels: grey 220, a bright vertical band (grey 240) in columns
// 40..59 and a dark horizontal band (grey 60) in rows 100..119 drawn over it. Straightened by the
// default angle (about a quarter turn) the dark band becomes a dip across the profile.
cv::Mat MakePlate() {
    cv::Mat plate(240, 160, CV_8UC3, cv::Scalar(220, 220, 220));
    plate(cv::Rect(40, 0, 20, 240)).setTo(cv::Scalar(240, 240, 240));
    plate(cv::Rect(0, 100, 160, 20)).setTo(cv::Scalar(60, 60, 60));
    return plate;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool IsRed(QRgb c) {
    return qRed(c) == 255 && qGreen(c) == 0 && qBlue(c) == 0;
}
bool IsGrey(QRgb c) {
    return qRed(c) == 150 && qGreen(c) == 150 && qBlue(c) == 150;
}
bool IsWhite(QRgb c) {
    return (c & 0xffffff) == 0xffffff;
}
bool IsBlack(QRgb c) {
    return (c & 0xffffff) == 0;
}

// Replaces an edit's text by typing, as a user does after selecting it all.
void Retype(QLineEdit* edit, const QString& text) {
    edit->selectAll();
    QTest::keyClicks(edit, text);
}
void Enter(QLineEdit* edit) {
    QTest::keyClick(edit, Qt::Key_Return);
}

// The main window in a fresh working directory, with scripted dialogs.
class MeasureTest : public densoscan::testing::FormFixture {
protected:
    void SetUp() override {
        FormFixture::SetUp();
        if (!HasFatalFailure()) ShowForm(1000, 700);
    }

    std::string Path(const std::string& name) const {
        return (std::filesystem::path(dir_.path().toStdString()) / name).string();
    }

    // Opens the plate through the open button and submits the default straightening.
    void OpenAndSubmit(const cv::Mat& plate) {
        densoscan::SaveBitmap24(Path("plate.bmp"), plate);
        dialogs->open_answers.push_back(Path("plate.bmp"));
        form->p1b1->click();
        ASSERT_EQ(form->state.stage, 1) << Messages();
        form->p2b1->click();
        ASSERT_EQ(form->state.stage, 2) << Messages();
        ASSERT_TRUE(std::filesystem::exists("in_rot.bmp"));
        rot_width = densoscan::LoadBitmap("in_rot.bmp").cols;
        dialogs->messages.clear();
    }

    // Saves the profile through Save under `name` (answering the save dialog) and returns the
    // file's bytes; no message may appear.
    std::string SaveAs(const std::string& name) {
        dialogs->save_answers.push_back(Path(name));
        form->p5b2->click();
        EXPECT_TRUE(dialogs->messages.empty()) << Messages();
        return ReadFile(Path(name));
    }

    // The same section 3 of in_rot.bmp measured by densoscan-cli at dispersion 810 and noise
    // 244.5 with further `options`, written to `name`; returns the file's bytes.
    std::string MeasureWithCli(const std::string& options, const std::string& name) {
        const std::string command = std::string("\"") + DENSOSCAN_CLI_PATH +
                                    "\" measure in_rot.bmp --section 3 --dispersion 810 "
                                    "--noise 244.5 --output " +
                                    name + options;
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return ReadFile(Path(name));
    }

    // Types the two values Submit leaves empty.
    void TypePhotometry(const QString& dispersion, const QString& noise) {
        QTest::keyClicks(form->p3e2, dispersion);
        QTest::keyClicks(form->p3e3, noise);
    }

    // Shows the panel that holds the widget (the tool panels collapse) and gives it the focus.
    void Focus(QWidget* widget) {
        for (QWidget* w = widget; w && w != form.get(); w = w->parentWidget()) w->show();
        widget->setFocus(Qt::OtherFocusReason);
        ASSERT_TRUE(widget->hasFocus());
    }

    std::string Messages() const {
        std::string all;
        for (const RecordedMessage& m : dialogs->messages) all += m.caption + ": " + m.text + "\n";
        return all;
    }

    // The profile file the engine writes for section n with the window's current settings.
    std::string CoreProfileFile(int section, const densoscan::ProfileFlags& flags = {}) {
        auto copy = std::make_unique<densoscan::ProgramState>(form->state);
        copy->section_index = section;
        ScriptedDialogs quiet;
        EXPECT_TRUE(densoscan::ComputeProfile(*copy, "in_rot.bmp", flags, quiet));
        return densoscan::ProfileFileContent(copy->measurement);
    }

    const QImage& GraphPicture() const { return form->form2()->Image1->picture(); }

    int rot_width = 0;
};

// ---------------------------------------------------------------- the whole workflow

TEST_F(MeasureTest, WholeWorkflowFromSubmitToBatch) {
    OpenAndSubmit(MakePlate());
    ASSERT_EQ(form->state.max_border, rot_width - 2);

    // Submit asks for dispersion and noise level with light red edits; entering them paints them
    // white, the dispersion one also shows its hint.
    EXPECT_EQ(form->p3e2->palette().color(QPalette::Base), QColor(255, 221, 221));
    EXPECT_EQ(form->p3e3->palette().color(QPalette::Base), QColor(255, 221, 221));
    Focus(form->p3e2);
    EXPECT_EQ(form->p3e2->palette().color(QPalette::Base), QColor(Qt::white));
    EXPECT_EQ(form->StatusText(),
              "Dispersion values: Ha->810; 4471HeI->555; D3->730; Hb->610; Hg->540; Hd->505; "
              "HCaII->480; KCaII->480");
    Focus(form->p3e3);
    EXPECT_EQ(form->p3e3->palette().color(QPalette::Base), QColor(Qt::white));

    TypePhotometry("810", "244,5");
    EXPECT_EQ(form->p3e3->text(), "244.5");
    // Section 3 with the up-down of the section edit.
    form->p5ud2->upButton()->click();
    form->p5ud2->upButton()->click();
    ASSERT_EQ(form->p5e2->text(), "3");

    // Preview: the graph window shows the curve and the intensity report.
    form->p5b1->click();
    ASSERT_TRUE(dialogs->messages.empty()) << Messages();
    Form2* graph = form->form2();
    ASSERT_TRUE(graph->isVisible());
    EXPECT_EQ(graph->Image1->geometry(), QRect(1, 1, graph->width() - 3, graph->height() - 3));
    EXPECT_EQ(GraphPicture().size(), graph->Image1->size());
    EXPECT_EQ(form->state.section_index, 3);
    EXPECT_EQ(form->state.dispersion, 810.0);
    EXPECT_EQ(form->state.noise_level, 244.5);
    EXPECT_EQ(form->state.intensity_report.rfind("Intensities:[", 0), 0u);
    EXPECT_GT(form->state.smoothed_count, 100);
    int red = 0;
    for (int y = 0; y < GraphPicture().height(); ++y)
        for (int x = 0; x < GraphPicture().width(); ++x) red += IsRed(GraphPicture().pixel(x, y));
    EXPECT_GT(red, 200);
    int report_ink = 0;
    for (int y = 20; y < 40; ++y)
        for (int x = 20; x < 220; ++x) report_ink += IsBlack(GraphPicture().pixel(x, y));
    EXPECT_GT(report_ink, 30) << "the intensity report is written at (20, 20)";

    // Save: the file is the engine's content of this measurement, and the command line writes
    // the same bytes from the same settings.
    dialogs->save_answers.push_back(Path("one.dat"));
    form->p5b2->click();
    ASSERT_TRUE(dialogs->messages.empty()) << Messages();
    const std::string saved = ReadFile(Path("one.dat"));
    EXPECT_EQ(form->StatusText().toStdString(),
              "Saved one.dat: " + std::to_string(form->state.smoothed_count) + " points");
    EXPECT_EQ(saved, densoscan::ProfileFileContent(form->state.measurement));
    EXPECT_EQ(saved, CoreProfileFile(3));
    EXPECT_EQ(saved.size(), static_cast<std::size_t>(form->state.smoothed_count) * 51u);
    const std::string cli = std::string("\"") + DENSOSCAN_CLI_PATH +
                            "\" measure in_rot.bmp --section 3 --dispersion 810 --noise 244.5"
                            " --output cli.dat";
    ASSERT_EQ(std::system(cli.c_str()), 0) << cli;
    EXPECT_EQ(ReadFile(Path("cli.dat")), saved);

    // Save batch over 3..5 into an empty folder.
    const std::string folder = Path("batch");
    std::filesystem::create_directory(folder);
    form->p5e5->setText("3");
    form->p5e6->setText("5");
    dialogs->folder_answers.push_back(folder);
    form->p5b3->click();
    ASSERT_TRUE(dialogs->messages.empty()) << Messages();
    for (int n = 3; n <= 5; ++n)
        EXPECT_EQ(ReadFile(folder + "/s" + std::to_string(n) + "n.dat"), CoreProfileFile(n))
            << "section " << n;
    EXPECT_NE(CoreProfileFile(2), CoreProfileFile(5)) << "the plate must differ between sections";
    EXPECT_EQ(form->p5e2->text(), "5");
    EXPECT_EQ(form->StatusText(), "Save batch: 3 of 3 sections written");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder),
                            std::filesystem::directory_iterator()),
              3);

    // A batch never replaces a file: it stops at the first existing one, named in full.
    const std::string stop_folder = Path("stop");
    std::filesystem::create_directory(stop_folder);
    { std::ofstream(stop_folder + "/s4v.dat") << "keep"; }
    form->p5cb1->setEditText("v");
    form->p5e6->setText("6");
    dialogs->folder_answers.push_back(stop_folder);
    form->p5b3->click();
    ASSERT_EQ(dialogs->messages.size(), 1u) << Messages();
    EXPECT_EQ(dialogs->messages[0].text, "File already exists" + stop_folder + "/s4v.dat");
    EXPECT_EQ(dialogs->messages[0].caption, "File already exists");
    EXPECT_EQ(dialogs->messages[0].icon, MessageIcon::Warning);
    EXPECT_EQ(form->p5e2->text(), "4");
    EXPECT_EQ(form->state.section_index, 3);
    EXPECT_EQ(ReadFile(stop_folder + "/s3v.dat"), CoreProfileFile(3));
    EXPECT_EQ(ReadFile(stop_folder + "/s4v.dat"), "keep");
    EXPECT_FALSE(std::filesystem::exists(stop_folder + "/s5v.dat"));
    EXPECT_EQ(form->StatusText().toStdString(),
              "Save batch: 1 of 4 sections written; stopped at the existing file " + stop_folder +
                  "/s4v.dat");
    dialogs->messages.clear();

    // Developer preview with a trial coefficient: one measurement with 8.5, then 7.9 again.
    for (QCheckBox* box : {form->p7c2, form->p7c3, form->p7c4, form->p7c5, form->p7c6})
        box->setChecked(true);
    form->p7c8->setChecked(true);
    ASSERT_TRUE(form->p7e1->isEnabled());
    Retype(form->p7e1, "8.5");
    form->p5e2->setText("3");
    form->p7b1->click();
    ASSERT_TRUE(dialogs->messages.empty()) << Messages();
    EXPECT_EQ(form->state.custom_koef, 7.9);
    {
        auto trial = std::make_unique<densoscan::ProgramState>(form->state);
        trial->custom_koef = 8.5;
        ScriptedDialogs quiet;
        ASSERT_TRUE(densoscan::ComputeProfile(*trial, "in_rot.bmp", {}, quiet));
        EXPECT_EQ(densoscan::ProfileFileContent(trial->measurement),
                  densoscan::ProfileFileContent(form->state.measurement));
        EXPECT_NE(densoscan::ProfileFileContent(form->state.measurement), CoreProfileFile(3))
            << "8.5 must give another profile than 7.9";
    }
}

// ---------------------------------------------------------------- batch feedback

TEST_F(MeasureTest, BatchSkipsSectionsOutsideThePictureAndSaysSo) {
    OpenAndSubmit(MakePlate());
    TypePhotometry("810", "244.5");
    // The straightened plate is 160 rows high; from level 100 sections 6 and later lie below it.
    ASSERT_EQ(densoscan::LoadBitmap("in_rot.bmp").rows, 160);
    const std::string folder = Path("skip");
    std::filesystem::create_directory(folder);
    form->p5e5->setText("3");
    form->p5e6->setText("8");
    dialogs->folder_answers.push_back(folder);
    form->p5b3->click();
    EXPECT_TRUE(dialogs->messages.empty()) << Messages();
    EXPECT_EQ(form->StatusText(),
              "Save batch: 3 of 6 sections written; skipped 6, 7, 8 (no row inside the picture)");
    for (int n = 3; n <= 5; ++n)
        EXPECT_EQ(ReadFile(folder + "/s" + std::to_string(n) + "n.dat"), CoreProfileFile(n));
    EXPECT_FALSE(std::filesystem::exists(folder + "/s6n.dat"));
}

TEST_F(MeasureTest, CancelEndsTheBatchAfterTheSectionBeingMeasured) {
    OpenAndSubmit(MakePlate());
    TypePhotometry("810", "244.5");
    const std::string folder = Path("cancel");
    std::filesystem::create_directory(folder);
    form->p5e5->setText("2");
    form->p5e6->setText("5");
    dialogs->folder_answers.push_back(folder);
    // The user presses Cancel while section 3 is being measured.
    bool cancelled = false;
    QObject::connect(form->p5e2, &QLineEdit::textChanged, form.get(), [&](const QString& text) {
        auto* progress = form->findChild<QProgressDialog*>();
        ASSERT_NE(progress, nullptr) << "the batch has a progress dialog";
        if (text == "3") {
            progress->cancel();
            cancelled = true;
        }
    });
    form->p5b3->click();
    ASSERT_TRUE(cancelled);
    EXPECT_TRUE(dialogs->messages.empty()) << Messages();
    EXPECT_EQ(ReadFile(folder + "/s2n.dat"), CoreProfileFile(2));
    EXPECT_EQ(ReadFile(folder + "/s3n.dat"), CoreProfileFile(3));
    EXPECT_FALSE(std::filesystem::exists(folder + "/s4n.dat"));
    EXPECT_EQ(form->StatusText(), "Save batch: 2 of 4 sections written; cancelled after section 3");
    EXPECT_EQ(form->findChild<QProgressDialog*>(), nullptr) << "the dialog is gone";
}

// ---------------------------------------------------------------- the trial coefficient

struct KoefCase {
    const char* name;
    const char* koef_text;
    std::function<void(Form1&)> prepare;  // makes the command end early or fail
    bool save;                            // "[Save]" instead of "[Preview]"
    const char* expected_caption;         // message shown, "" for none
};

void PrintTo(const KoefCase& c, std::ostream* os) {
    *os << c.name;
}

class KoefRestoreTest : public MeasureTest, public ::testing::WithParamInterface<KoefCase> {};

TEST_P(KoefRestoreTest, CoefficientIsRestoredOnEveryWayOut) {
    const KoefCase& c = GetParam();
    OpenAndSubmit(MakePlate());
    TypePhotometry("810", "244.5");
    form->p7c8->setChecked(true);
    Retype(form->p7e1, c.koef_text);
    c.prepare(*form);
    const int saves_before = dialogs->save_calls;
    (c.save ? form->p7b2 : form->p7b1)->click();
    EXPECT_EQ(form->state.custom_koef, 7.9);
    if (*c.expected_caption) {
        ASSERT_EQ(dialogs->messages.size(), 1u) << Messages();
        EXPECT_EQ(dialogs->messages[0].caption, c.expected_caption);
    } else {
        EXPECT_TRUE(dialogs->messages.empty()) << Messages();
    }
    if (c.save) {
        EXPECT_EQ(dialogs->save_calls, saves_before + 1);
    }
    EXPECT_FALSE(std::filesystem::exists(Path("never.dat")));
}

INSTANTIATE_TEST_SUITE_P(
    Developer, KoefRestoreTest,
    ::testing::Values(KoefCase{"CommaInCoefficient", "8,5", [](Form1&) {}, false, "Error"},
                      KoefCase{"WidthZeroFailsTheMeasurement", "8.5",
                               [](Form1& f) {
                                   Retype(f.p4e3, "0");
                                   Enter(f.p4e3);
                               },
                               false, "Error"},
                      KoefCase{"NoiseLevelMissing", "8.5", [](Form1& f) { f.p3e3->clear(); }, false,
                               "Error in pre_calculate()!"},
                      KoefCase{"InvalidSection", "8.5",
                               [](Form1& f) {
                                   // Section 2 from row -47 over 1000 rows: above the first row and
                                   // below the last one at once.
                                   f.p5e1->setText("-50");
                                   f.p5e2->setText("2");
                                   Retype(f.p4e3, "1000");
                                   Enter(f.p4e3);
                               },
                               false, "Invalid section"},
                      KoefCase{"SaveCancelled", "8.5", [](Form1&) {}, true, ""}),
    [](const ::testing::TestParamInfo<KoefCase>& info) { return std::string(info.param.name); });

TEST_F(MeasureTest, UncheckingCustomKoefBringsBackTheCoefficient) {
    OpenAndSubmit(MakePlate());
    EXPECT_FALSE(form->p7e1->isEnabled());
    form->p7c8->setChecked(true);
    EXPECT_TRUE(form->p7e1->isEnabled());
    EXPECT_EQ(form->p7e1->text(), "7.9");
    Retype(form->p7e1, "8.5");
    form->p7c8->setChecked(false);
    EXPECT_FALSE(form->p7e1->isEnabled());
    EXPECT_EQ(form->p7e1->text(), "7.9");
}

// ---------------------------------------------------------------- key filters

struct KeyFilterCase {
    const char* edit;
    const char* start;
    const char* typed;
    const char* expected;
};

void PrintTo(const KeyFilterCase& c, std::ostream* os) {
    *os << c.edit << " '" << c.start << "' + '" << c.typed << "'";
}

class KeyFilterTest : public MeasureTest, public ::testing::WithParamInterface<KeyFilterCase> {};

TEST_P(KeyFilterTest, KeepsOnlyTheKeysTheEditAccepts) {
    const KeyFilterCase& c = GetParam();
    OpenAndSubmit(MakePlate());
    form->p5c3->setChecked(true);  // the noise cut edit takes keys only while enabled
    auto* edit = form->findChild<QLineEdit*>(c.edit);
    ASSERT_NE(edit, nullptr);
    edit->setText(c.start);
    Focus(edit);
    edit->end(false);
    QTest::keyClicks(edit, c.typed);
    EXPECT_EQ(edit->text().toStdString(), c.expected);
    EXPECT_TRUE(dialogs->messages.empty()) << Messages();
}

INSTANTIATE_TEST_SUITE_P(
    Edits, KeyFilterTest,
    ::testing::Values(
        // Resolution and noise level: digits, one full stop, a comma turns into it.
        KeyFilterCase{"p3e1", "", "0,5", "0.5"}, KeyFilterCase{"p3e1", "", "1.2.3,4", "1.234"},
        KeyFilterCase{"p3e1", "", "4a8-x", "48"}, KeyFilterCase{"p3e3", "", "12,5", "12.5"},
        KeyFilterCase{"p3e3", "", "-3e", "3"}, KeyFilterCase{"p3e4", "", "6562,8-1", "6562.81"},
        // Dispersion: also one minus sign, wherever it is typed.
        KeyFilterCase{"p3e2", "", "-810", "-810"}, KeyFilterCase{"p3e2", "", "81-0-", "81-0"},
        KeyFilterCase{"p3e2", "", "1,5,5", "1.55"}, KeyFilterCase{"p3e2", "", "q w", ""},
        // Integer edits: digits only.
        KeyFilterCase{"p4e1", "", "12a-3,4. ", "1234"}, KeyFilterCase{"p4e2", "", "-7x", "7"},
        KeyFilterCase{"p4e3", "", "1,5", "15"}, KeyFilterCase{"p4e4", "", "-0", "0"},
        KeyFilterCase{"p4e5", "", "3.", "3"}, KeyFilterCase{"p5e1", "1", "2-a3", "123"},
        KeyFilterCase{"p5e2", "1", "-2", "12"}, KeyFilterCase{"p5e3", "1", ",5x", "15"},
        // Noise cut: signed number, minus sign and full stop once each.
        KeyFilterCase{"p5e4", "", "-1,5-.", "-1.5"}, KeyFilterCase{"p5e4", "10", "a.5", "10.5"}));

// ---------------------------------------------------------------- when values are taken

struct ExitEditCase {
    const char* edit;
    std::int32_t densoscan::ProgramState::*variable;
};

void PrintTo(const ExitEditCase& c, std::ostream* os) {
    *os << "edit " << c.edit;
}

class ExitEditTest : public MeasureTest, public ::testing::WithParamInterface<ExitEditCase> {};

TEST_P(ExitEditTest, TakesTheValueOnEnterAndOnLeavingNotWhileTyping) {
    const ExitEditCase& c = GetParam();
    OpenAndSubmit(MakePlate());
    auto* edit = form->findChild<QLineEdit*>(c.edit);
    ASSERT_NE(edit, nullptr);
    const std::int32_t before = form->state.*c.variable;
    ASSERT_NE(before, 5);
    Retype(edit, "5");
    EXPECT_EQ(form->state.*c.variable, before) << "typing alone changes nothing";
    Enter(edit);
    EXPECT_EQ(form->state.*c.variable, 5);
    EXPECT_EQ(edit->text(), "5") << "Enter is not inserted";

    Focus(edit);
    edit->end(false);
    QTest::keyClick(edit, '7');
    EXPECT_EQ(form->state.*c.variable, 5);
    Focus(form->p5e3);
    EXPECT_EQ(form->state.*c.variable, 57) << "leaving the edit takes the value";
    EXPECT_TRUE(dialogs->messages.empty()) << Messages();
}

INSTANTIATE_TEST_SUITE_P(
    SectionEdits, ExitEditTest,
    ::testing::Values(ExitEditCase{"p4e1", &densoscan::ProgramState::left_border},
                      ExitEditCase{"p4e2", &densoscan::ProgramState::right_border},
                      ExitEditCase{"p4e3", &densoscan::ProgramState::section_width},
                      ExitEditCase{"p4e4", &densoscan::ProgramState::section_gap},
                      ExitEditCase{"p4e5", &densoscan::ProgramState::initial_gap}),
    [](const auto& info) { return std::string(info.param.edit); });

TEST_F(MeasureTest, RightBorderIsLimitedToMaxBorder) {
    OpenAndSubmit(MakePlate());
    const std::int32_t max_border = form->state.max_border;
    Retype(form->p4e2, QString::number(max_border + 1));
    Enter(form->p4e2);
    EXPECT_EQ(form->state.right_border, max_border);
    EXPECT_EQ(form->p4e2->text().toStdString(), densoscan::FormatInt(max_border));
    Retype(form->p4e2, "0");
    Enter(form->p4e2);
    EXPECT_EQ(form->state.right_border, 0);
    EXPECT_EQ(form->p4e2->text(), "0");
    // The left border is not limited, not even by the right one.
    Retype(form->p4e1, QString::number(max_border + 50));
    Enter(form->p4e1);
    EXPECT_EQ(form->state.left_border, max_border + 50);
}

TEST_F(MeasureTest, LevelFollowsEveryChangeSectionOnlyEnter) {
    OpenAndSubmit(MakePlate());
    ASSERT_EQ(form->state.level, 100);
    // The user works in the edit: its arrows step it, Backspace takes off the last digit.
    Focus(form->p5e1);
    form->p5ud1->upButton()->click();
    EXPECT_EQ(form->p5e1->text(), "101");
    EXPECT_EQ(form->state.level, 101);
    QTest::keyClick(form->p5e1, Qt::Key_Backspace);
    EXPECT_EQ(form->state.level, 10);
    // Stepping below 0 with the up-down works although a minus sign cannot be typed.
    form->p5e1->setText("0");
    form->p5ud1->downButton()->click();
    EXPECT_EQ(form->state.level, -1);

    const std::int32_t section_before = form->state.section_index;
    form->p5ud2->upButton()->click();
    EXPECT_EQ(form->p5e2->text(), "2");
    EXPECT_EQ(form->state.section_index, section_before) << "a change alone is not stored";
    Enter(form->p5e2);
    EXPECT_EQ(form->state.section_index, 2);

    // Noise cut: taken on Enter as a real.
    form->p5c3->setChecked(true);
    Retype(form->p5e4, "12,5");
    EXPECT_EQ(form->state.noise_cut_percent, 10.0);
    Enter(form->p5e4);
    EXPECT_EQ(form->state.noise_cut_percent, 12.5);
    EXPECT_TRUE(dialogs->messages.empty()) << Messages();

    // An emptied level edit reports the conversion error at once and keeps the level.
    form->p5e1->setText("7");
    form->p5e1->clear();
    ASSERT_EQ(dialogs->messages.size(), 1u);
    EXPECT_EQ(dialogs->messages[0].caption, "Error");
    EXPECT_EQ(form->state.level, 7);
}

TEST_F(MeasureTest, ShowSectionsBoxesStayInStepAndDrawTheOutline) {
    OpenAndSubmit(MakePlate());
    const QImage hidden = form->Image_over->picture();
    QSignalSpy p4_toggles(form->p4c1, &QCheckBox::toggled);
    QSignalSpy p5_toggles(form->p5c1, &QCheckBox::toggled);
    form->p4c1->click();
    EXPECT_TRUE(form->p4c1->isChecked());
    EXPECT_TRUE(form->p5c1->isChecked());
    EXPECT_NE(form->Image_over->picture(), hidden) << "the outline is drawn";
    EXPECT_EQ(p4_toggles.count(), 1);
    EXPECT_EQ(p5_toggles.count(), 1);
    form->p5c1->click();
    EXPECT_FALSE(form->p4c1->isChecked());
    EXPECT_FALSE(form->p5c1->isChecked());
    EXPECT_EQ(form->Image_over->picture(), hidden);
}

TEST_F(MeasureTest, CenterOfGravityEnablesNoiseCut) {
    OpenAndSubmit(MakePlate());
    EXPECT_FALSE(form->p5e4->isEnabled());
    form->p5c3->click();
    EXPECT_TRUE(form->p5e4->isEnabled());
    form->p5c3->click();
    EXPECT_FALSE(form->p5e4->isEnabled());
    EXPECT_EQ(form->p5e4->text(), "10");
}

TEST_F(MeasureTest, BorderPickingButtonsArmTheMouse) {
    OpenAndSubmit(MakePlate());
    form->p4sp1->click();
    EXPECT_EQ(form->state.mouse_mode, 4);
    EXPECT_EQ(form->StatusText(), "Click on the scan to set the left boundary.");
    form->p4sp2->click();
    EXPECT_EQ(form->state.mouse_mode, 5);
    EXPECT_EQ(form->StatusText(), "Click on the scan to set the right boundary.");
}

TEST_F(MeasureTest, DispersionValuesBox) {
    form->p3sp1->click();
    ASSERT_EQ(dialogs->messages.size(), 1u);
    EXPECT_EQ(dialogs->messages[0].text,
              "Ha->810  Hb->610\nHg->540  Hd->505\n4471HeI->555  D3->730\nHCaII->480  KCaII->480");
    EXPECT_EQ(dialogs->messages[0].caption, "Dispersion values:");
    EXPECT_EQ(dialogs->messages[0].icon, MessageIcon::None);
}

// ---------------------------------------------------------------- pre_calculate refusals

struct MissingInputCase {
    const char* name;
    const char* dispersion;
    const char* noise;
    std::function<void(Form1&)> command;
};

void PrintTo(const MissingInputCase& c, std::ostream* os) {
    *os << c.name;
}

class PreCalculateTest : public MeasureTest,
                         public ::testing::WithParamInterface<MissingInputCase> {};

TEST_P(PreCalculateTest, MissingDispersionOrNoiseStopsTheCommand) {
    const MissingInputCase& c = GetParam();
    OpenAndSubmit(MakePlate());
    const std::string folder = Path("batch");
    std::filesystem::create_directory(folder);
    dialogs->folder_answers.push_back(folder);
    dialogs->save_answers.push_back(Path("never.dat"));
    form->p3e1->setText("1200");
    form->p3e2->setText(c.dispersion);
    form->p3e3->setText(c.noise);
    form->p5e5->setText("3");
    form->p5e6->setText("4");
    c.command(*form);
    ASSERT_FALSE(dialogs->messages.empty());
    for (const RecordedMessage& m : dialogs->messages) {
        EXPECT_EQ(m.text, "Please Set Dispersion and Noise level");
        EXPECT_EQ(m.caption, "Error in pre_calculate()!");
        EXPECT_EQ(m.icon, MessageIcon::Warning);
    }
    EXPECT_EQ(form->state.resolution_dpi, 1200.0) << "the resolution is taken before the check";
    EXPECT_EQ(form->state.smoothed_count, 0);
    EXPECT_FALSE(form->form2()->isVisible());
    EXPECT_EQ(dialogs->save_calls, 0);
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    EXPECT_FALSE(std::filesystem::exists(Path("never.dat")));
}

INSTANTIATE_TEST_SUITE_P(
    Commands, PreCalculateTest,
    ::testing::Values(
        MissingInputCase{"PreviewNoDispersion", "", "12", [](Form1& f) { f.p5b1->click(); }},
        MissingInputCase{"SaveNoNoise", "810", "", [](Form1& f) { f.p5b2->click(); }},
        MissingInputCase{"DeveloperPreviewNeither", "", "", [](Form1& f) { f.p7b1->click(); }},
        MissingInputCase{"BatchOnceForAllSections", "810", "",
                         [](Form1& f) {
                             f.p5b3->click();
                             // Checked once before the first file: one box, not one a section.
                             auto* d = static_cast<ScriptedDialogs*>(&f.dialogs());
                             EXPECT_EQ(d->messages.size(), 1u);
                         }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- graph failures

struct GraphFailureCase {
    const char* name;
    std::function<void(Form1&)> prepare;
    bool developer;
    const char* reason;  // part of the message
};

void PrintTo(const GraphFailureCase& c, std::ostream* os) {
    *os << c.name;
}

class GraphFailureTest : public MeasureTest,
                         public ::testing::WithParamInterface<GraphFailureCase> {};

// Columns 10..60 of section 2 are uniform on the plate (inside one band in both directions).
TEST_P(GraphFailureTest, ExplainsAndKeepsThePreviousGraph) {
    const GraphFailureCase& c = GetParam();
    OpenAndSubmit(MakePlate());
    TypePhotometry("810", "244.5");
    // A previous graph: the histogram.
    form->p3sp2->click();
    ASSERT_TRUE(form->form2()->isVisible());
    const QImage before = GraphPicture().copy();
    form->p5e2->setText("2");
    c.prepare(*form);
    (c.developer ? form->p7b1 : form->p5b1)->click();
    ASSERT_EQ(dialogs->messages.size(), 1u) << Messages();
    EXPECT_EQ(dialogs->messages[0].caption, "Error");
    EXPECT_NE(dialogs->messages[0].text.find(c.reason), std::string::npos)
        << dialogs->messages[0].text;
    EXPECT_TRUE(form->form2()->isVisible());
    // The state now holds the refused measurement: the earlier graph may not stay on screen as
    // if it were its result.
    EXPECT_NE(GraphPicture(), before);
    EXPECT_EQ(GraphPicture().size(), before.size());
    int ink = 0;
    for (int y = 100; y < GraphPicture().height(); ++y)
        for (int x = 0; x < GraphPicture().width(); ++x)
            ink += !IsWhite(GraphPicture().pixel(x, y));
    EXPECT_EQ(ink, 0) << "only the note at the top is left";
}

TEST_F(MeasureTest, ARefusedPreviewDoesNotLeaveTheEarlierProfileOnScreen) {
    OpenAndSubmit(MakePlate());
    TypePhotometry("810", "244.5");
    form->p5e2->setText("3");
    form->p5b1->click();
    ASSERT_TRUE(dialogs->messages.empty()) << Messages();
    const auto red_pixels = [this] {
        int red = 0;
        for (int y = 0; y < GraphPicture().height(); ++y)
            for (int x = 0; x < GraphPicture().width(); ++x)
                red += IsRed(GraphPicture().pixel(x, y));
        return red;
    };
    ASSERT_GT(red_pixels(), 200);
    // Section 2 from row -47 over 1000 rows: the measurement refuses it.
    form->p5e1->setText("-50");
    form->p5e2->setText("2");
    Retype(form->p4e3, "1000");
    Enter(form->p4e3);
    form->p5b1->click();
    ASSERT_EQ(dialogs->messages.size(), 1u) << Messages();
    EXPECT_EQ(dialogs->messages[0].caption, "Invalid section");
    EXPECT_EQ(red_pixels(), 0) << "the graph of section 3 is gone";
    int note = 0;
    for (int y = 20; y < 40; ++y)
        for (int x = 20; x < 220; ++x) note += IsBlack(GraphPicture().pixel(x, y));
    EXPECT_GT(note, 30) << "a note says why there is no graph";
}

void UniformColumns(Form1& f) {
    Retype(f.p4e1, "10");
    Enter(f.p4e1);
    Retype(f.p4e2, "60");
    Enter(f.p4e2);
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, GraphFailureTest,
    ::testing::Values(GraphFailureCase{"Flat", UniformColumns, false, "flat"},
                      GraphFailureCase{"SinglePoint",
                                       [](Form1& f) {
                                           UniformColumns(f);
                                           f.p5e3->setText("51");
                                       },
                                       false, "single point"},
                      GraphFailureCase{"Empty", [](Form1& f) { f.p5e3->setText("500"); }, false,
                                       "no points"},
                      GraphFailureCase{"NoValueAboveZero",
                                       [](Form1& f) {
                                           for (QCheckBox* box : {f.p7c2, f.p7c3, f.p7c4, f.p7c6})
                                               box->setChecked(true);
                                           f.p3e3->setText("0");
                                       },
                                       true, "above 0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MeasureTest, GraphFailureBeforeAnyGraphLeavesTheWindowHidden) {
    OpenAndSubmit(MakePlate());
    TypePhotometry("810", "244.5");
    form->p5e3->setText("500");
    form->p5b1->click();
    ASSERT_EQ(dialogs->messages.size(), 1u) << Messages();
    EXPECT_FALSE(form->form2()->isVisible());
}

// ---------------------------------------------------------------- the worked graph example

TEST_F(MeasureTest, ProfileGraphWorkedExamplePixelForPixel) {
    QImage blank(1000, 600, QImage::Format_RGB32);
    blank.fill(Qt::white);
    form->form2()->Image1->setPicture(blank);
    const double xs[] = {-8.5725, -4.28625, 0, 4.28625, 8.5725};
    const double ys[] = {0, 0.5, 1, 0.5, 0};
    for (int i = 0; i < 5; ++i) {
        form->state.smoothed_x[i] = xs[i];
        form->state.smoothed_y[i] = ys[i];
    }
    form->state.smoothed_count = 5;
    form->DrawProfileGraph();
    const QImage& pic = GraphPicture();
    ASSERT_EQ(pic.size(), QSize(1000, 600));

    // The curve's row at a column, for keeping grid checks away from it.
    const auto curve_row = [](int x) {
        const int px[] = {29, 264, 500, 736, 971};
        const int py[] = {530, 270, 10, 270, 530};
        if (x <= px[0] || x >= px[4]) return 530.0;
        int i = 0;
        while (x > px[i + 1]) ++i;
        return py[i] + (py[i + 1] - py[i]) * double(x - px[i]) / (px[i + 1] - px[i]);
    };

    // Vertical grid: columns 5, 60, ..., 995, grey one pixel wide; the one at the axis (500)
    // runs along the middle of the black axis.
    for (int i = -9; i <= 9; ++i) {
        const int x = 500 + 55 * i;
        for (int y : {100, 200, 400}) {
            if (std::abs(curve_row(x) - y) < 8 || (x >= 495 && x <= 560 && y < 30)) continue;
            EXPECT_TRUE(IsGrey(pic.pixel(x, y))) << x << "," << y;
            if (x == 500) {
                EXPECT_TRUE(IsBlack(pic.pixel(499, y)));
                EXPECT_TRUE(IsBlack(pic.pixel(501, y)));
            } else {
                EXPECT_TRUE(IsWhite(pic.pixel(x - 1, y))) << x - 1 << "," << y;
                EXPECT_TRUE(IsWhite(pic.pixel(x + 1, y))) << x + 1 << "," << y;
            }
        }
    }
    // Horizontal grid: rows 530, 478, ..., 62, 10.
    for (int j = 0; j <= 10; ++j) {
        const int y = 530 - 52 * j;
        for (int x : {200, 800}) {
            if (std::abs(curve_row(x) - y) < 8) continue;
            EXPECT_TRUE(IsGrey(pic.pixel(x, y))) << x << "," << y;
            if (y == 530) {
                EXPECT_TRUE(IsBlack(pic.pixel(x, 529)));
                EXPECT_TRUE(IsBlack(pic.pixel(x, 531)));
            } else {
                EXPECT_TRUE(IsWhite(pic.pixel(x, y - 1))) << x << "," << y - 1;
                EXPECT_TRUE(IsWhite(pic.pixel(x, y + 1))) << x << "," << y + 1;
            }
        }
    }
    // No grid line between them.
    EXPECT_TRUE(IsWhite(pic.pixel(30 + 55, 300)));
    EXPECT_TRUE(IsWhite(pic.pixel(800, 504)));
    // The curve through its five points and halfway along a segment.
    for (const QPoint p : {QPoint(29, 530), QPoint(264, 270), QPoint(500, 10), QPoint(736, 270),
                           QPoint(971, 530), QPoint(382, 140)})
        EXPECT_TRUE(IsRed(pic.pixel(p))) << p.x() << "," << p.y();
    // Labels sit below the horizontal axis and right of the vertical one.
    int label_ink = 0;
    for (int y = 535; y < 560; ++y)
        for (int x = 0; x < 20; ++x) label_ink += IsBlack(pic.pixel(x, y));
    EXPECT_GT(label_ink, 5) << "label -9 under column 5";
}

// ---------------------------------------------------------------- reference wavelength

// The CSV without its date line, which differs between two runs.
std::string WithoutDate(std::string csv) {
    const auto at = csv.find("# date_utc: ");
    if (at != std::string::npos) csv.erase(at, csv.find('\n', at) + 1 - at);
    return csv;
}

// The reference wavelength edit beside the dispersion does for Save what --reference-wavelength
// does for the command line: the CSV then gives absolute air wavelengths, the .dat stays as it is,
// and an empty edit leaves every file as before.
TEST_F(MeasureTest, TheReferenceWavelengthGoesIntoTheSavedFilesAsOnTheCommandLine) {
    OpenAndSubmit(MakePlate());
    TypePhotometry("810", "244.5");
    form->p5e2->setText("3");

    // Empty: the files of a measurement without a reference wavelength.
    const std::string plain_csv = SaveAs("plain.csv");
    const std::string plain_dat = SaveAs("plain.dat");
    EXPECT_EQ(WithoutDate(plain_csv), WithoutDate(MeasureWithCli("", "cli_plain.csv")));
    EXPECT_EQ(plain_csv.find("reference_wavelength"), std::string::npos);

    QTest::keyClicks(form->p3e4, "6562.817");
    const std::string csv = SaveAs("ref.csv");
    EXPECT_EQ(WithoutDate(csv),
              WithoutDate(MeasureWithCli(" --reference-wavelength 6562.817", "cli_ref.csv")));
    EXPECT_NE(csv.find("# reference_wavelength: 6562.817"), std::string::npos) << csv;
    EXPECT_NE(WithoutDate(csv), WithoutDate(plain_csv));
    EXPECT_EQ(form->state.measurement.settings.reference_wavelength, 6562.817);
    EXPECT_EQ(SaveAs("ref.dat"), plain_dat);

    // Emptied again, the next file has none.
    form->p3e4->clear();
    EXPECT_EQ(WithoutDate(SaveAs("again.csv")), WithoutDate(plain_csv));

    // A wavelength of 0 is refused with a message, and nothing is written.
    QTest::keyClicks(form->p3e4, "0");
    dialogs->save_answers.push_back(Path("zero.csv"));
    form->p5b2->click();
    ASSERT_EQ(dialogs->messages.size(), 1u) << Messages();
    EXPECT_EQ(dialogs->messages[0].text,
              "The reference wavelength 0 Angstrom is not a positive wavelength");
    EXPECT_FALSE(std::filesystem::exists(Path("zero.csv")));
}

// ---------------------------------------------------------------- background bands

// Picks the entry `index` of a choice box from the keyboard, as a user tabbing through does.
void Choose(QComboBox* box, int index) {
    box->setFocus(Qt::TabFocusReason);
    while (box->currentIndex() < index) QTest::keyClick(box, Qt::Key_Down);
    while (box->currentIndex() > index) QTest::keyClick(box, Qt::Key_Up);
}

// The background bands set in "Section properties" do for Save what --background and its options
// do for the command line: the same bytes in the .dat and the same CSV with the bands in its
// provenance, a profile other than with the noise level; "none" brings the noise level back, and
// a band outside the picture is refused in one line.
TEST_F(MeasureTest, TheBackgroundBandsOfSectionPropertiesMeasureAsOnTheCommandLine) {
    OpenAndSubmit(MakePlate());
    TypePhotometry("810", "244.5");
    form->p5e2->setText("3");
    const std::string plain_dat = SaveAs("plain.dat");

    QTest::mouseClick(form->p4_, Qt::LeftButton, {}, {3, 3});
    ASSERT_TRUE(form->p4cb1->isVisible());
    EXPECT_EQ(form->p4cb1->currentText(), "none");
    EXPECT_EQ(form->p4e6->text(), "10");
    EXPECT_EQ(form->p4e7->text(), "10");
    EXPECT_EQ(form->p4cb2->currentText(), "mean");
    Choose(form->p4cb1, 3);
    Retype(form->p4e6, "2");
    Enter(form->p4e6);
    Retype(form->p4e7, "3");
    Enter(form->p4e7);
    Choose(form->p4cb2, 1);
    ASSERT_TRUE(dialogs->messages.empty()) << Messages();
    EXPECT_EQ(form->state.background, "both");
    EXPECT_EQ(form->state.background_gap, 2);
    EXPECT_EQ(form->state.background_width, 3);
    EXPECT_EQ(form->state.background_estimator, "median");

    const std::string options =
        " --background both --background-gap 2 --background-width 3 --background-estimator median";
    const std::string dat = SaveAs("bands.dat");
    EXPECT_EQ(dat, MeasureWithCli(options, "cli_bands.dat"));
    EXPECT_NE(dat, plain_dat);
    const std::string csv = SaveAs("bands.csv");
    EXPECT_EQ(WithoutDate(csv), WithoutDate(MeasureWithCli(options, "cli_bands.csv")));
    EXPECT_NE(csv.find("background"), std::string::npos) << csv;

    // "none": the noise level again, as without the options.
    Choose(form->p4cb1, 0);
    EXPECT_EQ(form->state.background, "");
    EXPECT_EQ(SaveAs("none.dat"), plain_dat);

    // Bands reaching beyond the picture's last row are refused in one line; nothing is written.
    Choose(form->p4cb1, 2);
    Retype(form->p4e7, "5000");
    Enter(form->p4e7);
    dialogs->save_answers.push_back(Path("outside.dat"));
    form->p5b2->click();
    ASSERT_EQ(dialogs->messages.size(), 1u) << Messages();
    EXPECT_EQ(dialogs->messages[0].text.find('\n'), std::string::npos) << Messages();
    EXPECT_FALSE(std::filesystem::exists(Path("outside.dat")));
}

// ---------------------------------------------------------------- noise-level histogram

TEST_F(MeasureTest, HistogramBarsOfAKnownPlate) {
    OpenAndSubmit(MakePlate());
    std::vector<std::string> trace;
    const densoscan::TraceSink previous =
        densoscan::SetTraceSink([&](const std::string& line) { trace.push_back(line); });
    form->p3sp2->click();
    densoscan::SetTraceSink(previous);
    ASSERT_TRUE(dialogs->messages.empty()) << Messages();

    // 8 x 12 samples: level 60 (the dark row 100) 8, level 240 (column 40) 11, level 220 77.
    EXPECT_EQ(form->state.histogram[60], 8);
    EXPECT_EQ(form->state.histogram[240], 11);
    EXPECT_EQ(form->state.histogram[220], 77);
    ASSERT_EQ(trace.size(), 61u);
    EXPECT_EQ(trace.front(), "195   0");
    EXPECT_EQ(trace[220 - 195], "220   77");

    const QImage& pic = GraphPicture();
    ASSERT_TRUE(form->form2()->isVisible());
    // The window says what it shows, not "Preview".
    EXPECT_EQ(form->form2()->windowTitle(), "Histogram of noise levels");
    ASSERT_GE(pic.height(), 460);
    // Level 220, the tallest: rows 250..258 from 99 to 599. Level 240: 100 + 11 * 500 / 77 =
    // 171.4, so to 170. Level 230: no samples, a stub at 99.
    for (int y = 250; y <= 258; ++y) {
        EXPECT_TRUE(IsBlack(pic.pixel(99, y)));
        EXPECT_TRUE(IsBlack(pic.pixel(599, y)));
        EXPECT_TRUE(IsWhite(pic.pixel(600, y)));
    }
    EXPECT_TRUE(IsWhite(pic.pixel(300, 259)));
    EXPECT_TRUE(IsBlack(pic.pixel(170, 454)));
    EXPECT_TRUE(IsWhite(pic.pixel(171, 454)));
    EXPECT_TRUE(IsBlack(pic.pixel(99, 354)));
    EXPECT_TRUE(IsWhite(pic.pixel(100, 354)));
    int level_ink = 0;
    for (int y = 250; y < 259; ++y)
        for (int x = 80; x < 98; ++x) level_ink += !IsWhite(pic.pixel(x, y));
    EXPECT_GT(level_ink, 3) << "the level number is written at (80, top)";
}

}  // namespace
