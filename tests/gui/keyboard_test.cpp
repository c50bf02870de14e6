// The window from the keyboard alone, as a user without a mouse works it: typing over a
// selection, the Tab order, the panel captions, Return on buttons and the shortcuts.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QTest>
#include <QToolButton>
#include <ostream>
#include <string>
#include <vector>

#include "core/state/modes.h"
#include "gui/app/Unit1.h"
#include "gui/app/Unit2.h"
#include "gui/app/widgets.h"
#include "plate_fixture.h"

namespace {

using densoscan::kMeasuring;
using densoscan::kStraightening;

class KeyboardTest : public densoscan::testing::PlateFixture {
protected:
    void SetUp() override {
        PlateFixture::SetUp();
        if (!HasFatalFailure()) ShowForm(1000, 700);
    }

    // The control that has the focus now, by name.
    static std::string Focused() {
        QWidget* w = QApplication::focusWidget();
        return w ? w->objectName().toStdString() : "(none)";
    }
    // A key typed into the window as it is: to the focused control, or to the window itself.
    void Press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QWidget* w = QApplication::focusWidget();
        QTest::keyClick(w ? w : form.get(), key, modifiers);
    }
    // The main window in front again, as after a click into it.
    void BackToTheMainWindow() {
        form->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    }
    // The names Tab passes through from the focused control until it comes back.
    std::vector<std::string> TabCycle() {
        std::vector<std::string> names;
        const std::string start = Focused();
        for (int i = 0; i < 100; ++i) {
            Press(Qt::Key_Tab);
            names.push_back(Focused());
            if (names.back() == start) break;
        }
        return names;
    }
};

// ---------------------------------------------------------------- typing over a selection

struct OverTypeCase {
    int stage;
    const char* edit;
    const char* start;
    const char* typed;
    const char* shown;
};

void PrintTo(const OverTypeCase& c, std::ostream* os) {
    *os << c.edit << " '" << c.start << "' all selected, typed '" << c.typed << "'";
}

class OverTypeTest : public KeyboardTest, public ::testing::WithParamInterface<OverTypeCase> {};

TEST_P(OverTypeTest, AMinusTypedOverTheSelectionStays) {
    const OverTypeCase& c = GetParam();
    if (c.stage == kStraightening) {
        OpenPlate();
    } else {
        OpenAndSubmit();
    }
    form->p5c3->setChecked(true);  // the noise cut edit takes keys only while enabled
    auto* edit = form->findChild<QLineEdit*>(c.edit);
    ASSERT_NE(edit, nullptr);
    for (QWidget* w = edit; w && w != form.get(); w = w->parentWidget()) w->show();
    edit->setText(c.start);
    edit->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(edit->hasFocus());
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    ASSERT_EQ(edit->selectedText(), edit->text());
    QTest::keyClicks(edit, c.typed);
    EXPECT_EQ(edit->text().toStdString(), c.shown);
    EXPECT_TRUE(dialogs->messages.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Edits, OverTypeTest,
    ::testing::Values(OverTypeCase{kStraightening, "p2e1", "-1.5", "-1.55", "-1.55"},
                      OverTypeCase{kStraightening, "p2e2", "-91.4", "-90", "-90"},
                      OverTypeCase{kMeasuring, "p3e2", "-810", "-800", "-800"},
                      OverTypeCase{kMeasuring, "p5e4", "-10", "-2.5", "-2.5"},
                      // Section numbers above the level line are negative.
                      OverTypeCase{kMeasuring, "p5e2", "1", "-4", "-4"},
                      OverTypeCase{kMeasuring, "p5e2", "-2", "-3-", "-3"},
                      OverTypeCase{kMeasuring, "p5e5", "3", "-4", "-4"},
                      OverTypeCase{kMeasuring, "p5e6", "26", "-1", "-1"}));

TEST_F(KeyboardTest, ATypedNegativeAngleTurnsTheScanThatWay) {
    OpenPlate();
    form->p2e1->setFocus(Qt::TabFocusReason);
    QTest::keyClick(form->p2e1, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(form->p2e1, "-1.55");
    QTest::keyClick(form->p2e1, Qt::Key_Return);
    EXPECT_EQ(form->state.rotation_angle, -1.55);
    form->p2e2->setFocus(Qt::TabFocusReason);
    QTest::keyClick(form->p2e2, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(form->p2e2, "-90");
    QTest::keyClick(form->p2e2, Qt::Key_Return);
    EXPECT_DOUBLE_EQ(form->state.rotation_angle, -90 / 180.0 * 3.1415926536);
    EXPECT_TRUE(dialogs->messages.empty());
}

TEST_F(KeyboardTest, ANegativeSectionTypedAndEnteredIsMeasured) {
    OpenAndSubmit();
    Form1& f = *form;
    f.p5_g1Click(nullptr);
    f.p5e2->setFocus(Qt::TabFocusReason);
    QTest::keyClick(f.p5e2, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(f.p5e2, "-2");
    QTest::keyClick(f.p5e2, Qt::Key_Return);
    EXPECT_EQ(f.state.section_index, -2);
}

// ---------------------------------------------------------------- Tab order

TEST_F(KeyboardTest, TabReachesEveryControlDownTheColumn) {
    // Before a scan is open there is only the Open button.
    form->setFocus();
    Press(Qt::Key_Tab);
    EXPECT_EQ(Focused(), "p1b1");

    // Straightening: the rotation panel, then "Move and scale".
    OpenPlate();
    form->p2c1->setFocus(Qt::TabFocusReason);
    EXPECT_EQ(TabCycle(), (std::vector<std::string>{"p2e1", "p2e2", "p2b2", "p2b1", "p8g1", "p8sp1",
                                                    "p8sp2", "p8sp3", "p8sp4", "p8sp5", "p8sp6",
                                                    "p8e1", "p8sp7", "p2c1"}));

    // Measuring, with panels 3 and 8 open: captions, edits, buttons, in the order seen.
    form->p2b1->click();
    ASSERT_EQ(form->state.stage, kMeasuring);
    form->p3g1->setFocus(Qt::TabFocusReason);
    EXPECT_EQ(TabCycle(),
              (std::vector<std::string>{"p3e1", "p3e2", "p3sp1", "p3e4", "p3e3", "p3sp2", "p4_g1",
                                        "p5_g1", "p7_g1", "p8g1", "p8sp1", "p8sp2", "p8sp3",
                                        "p8sp4", "p8sp5", "p8sp6", "p8e1", "p8sp7", "p3g1"}));

    // "View and Save" opened from its caption: Preview, Save and Save batch are reached.
    form->p5_g1->setFocus(Qt::TabFocusReason);
    Press(Qt::Key_Space);
    ASSERT_TRUE(form->state.panel_open[densoscan::kViewSavePanel]);
    EXPECT_EQ(Focused(), "p5g1");
    const std::vector<std::string> cycle = TabCycle();
    const std::vector<std::string> panel5(cycle.begin(), cycle.begin() + 14);
    EXPECT_EQ(panel5,
              (std::vector<std::string>{"p5c1", "p5e1", "p5e2", "p5e3", "p5c2", "p5c3", "p5b1",
                                        "p5b2", "p5e5", "p5e6", "p5cb1", "p5b3", "p7_g1", "p8g1"}));
}

TEST_F(KeyboardTest, SpaceAndReturnOpenAndCloseThePanelOfTheFocusedCaption) {
    OpenAndSubmit();
    Form1& f = *form;
    f.p4_g1->setFocus(Qt::TabFocusReason);
    Press(Qt::Key_Space);
    EXPECT_TRUE(f.state.panel_open[densoscan::kSectionPanel]);
    EXPECT_FALSE(f.state.panel_open[densoscan::kPhotometricPanel]) << "one of 3, 4, 5, 7 is open";
    // The open panel's caption takes the focus: the next key closes it again.
    EXPECT_EQ(Focused(), "p4g1");
    Press(Qt::Key_Return);
    EXPECT_FALSE(f.state.panel_open[densoscan::kSectionPanel]);
    EXPECT_EQ(Focused(), "p4_g1");
    Press(Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_TRUE(f.state.panel_open[densoscan::kSectionPanel]);
}

// ---------------------------------------------------------------- Return and the shortcuts

TEST_F(KeyboardTest, ReturnPressesTheFocusedButton) {
    OpenAndSubmit();
    Form1& f = *form;
    // A speed button: the left border is picked with the mouse next.
    f.p4_g1Click(nullptr);
    f.p4sp1->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(f.p4sp1->hasFocus());
    Press(Qt::Key_Return);
    EXPECT_EQ(f.state.mouse_mode, densoscan::kPickLeftBorder);
    // Preview.
    TypePhotometry();
    f.p5_g1Click(nullptr);
    f.p5b1->setFocus(Qt::TabFocusReason);
    Press(Qt::Key_Return);
    EXPECT_TRUE(dialogs->messages.empty()) << dialogs->messages.front().text;
    EXPECT_TRUE(f.form2()->isVisible());
    EXPECT_EQ(f.form2()->windowTitle(), QString::fromUtf8("Preview — section 1"));
}

TEST_F(KeyboardTest, ShortcutsRunTheUsualCommands) {
    Form1& f = *form;
    // Ctrl+O opens a scan.
    densoscan::SaveBitmap24(Path("plate.bmp"), Plate());
    dialogs->open_answers.push_back(Path("plate.bmp"));
    Press(Qt::Key_O, Qt::ControlModifier);
    ASSERT_EQ(f.state.stage, kStraightening);
    f.p2b1->click();
    ASSERT_EQ(f.state.stage, kMeasuring);
    TypePhotometry();

    // Ctrl+S saves the current section; the dialog suggests the batch's name of the section.
    BackToTheMainWindow();
    f.p5e2->setText("3");
    f.p3e1->setFocus(Qt::TabFocusReason);
    Press(Qt::Key_S, Qt::ControlModifier);
    ASSERT_EQ(dialogs->save_calls, 1);
    EXPECT_EQ(dialogs->suggested_names.back(), "s3n.dat");

    // F1 lists the keys.
    Press(Qt::Key_F1);
    ASSERT_EQ(dialogs->messages.size(), 1u);
    EXPECT_EQ(dialogs->messages[0].caption, "Keys");
    EXPECT_NE(dialogs->messages[0].text.find("Ctrl+O"), std::string::npos);
    EXPECT_NE(dialogs->messages[0].text.find("Escape or Ctrl+W"), std::string::npos);

    // Ctrl+P previews it, wherever the focus is.
    Press(Qt::Key_P, Qt::ControlModifier);
    EXPECT_TRUE(f.form2()->isVisible());
    EXPECT_EQ(f.form2()->windowTitle(), QString::fromUtf8("Preview — section 3"));
}

// Every command key of the main window (Ctrl and a letter, a function key), Ctrl+K of the
// characteristic curve window among them, is in the list F1 shows. The zoom keys are "+ and -".
TEST_F(KeyboardTest, F1ListsEveryCommandKeyOfTheWindow) {
    form->setFocus();
    Press(Qt::Key_F1);
    ASSERT_EQ(dialogs->messages.size(), 1u);
    const std::string keys = dialogs->messages[0].text;
    int commands = 0;
    for (const QShortcut* shortcut :
         form->findChildren<QShortcut*>(QString(), Qt::FindDirectChildrenOnly)) {
        const std::string key = shortcut->key().toString(QKeySequence::PortableText).toStdString();
        if (key == "+" || key == "-" || key.rfind("Num+", 0) == 0) continue;
        ++commands;
        // Listed at the start of a line, alone or as "F5 or Ctrl+P".
        const bool listed = keys.rfind(key + ":", 0) == 0 || keys.rfind(key + " or ", 0) == 0 ||
                            keys.find("\n" + key + ":") != std::string::npos ||
                            keys.find("\n" + key + " or ") != std::string::npos ||
                            keys.find(" or " + key + ":") != std::string::npos;
        EXPECT_TRUE(listed) << key << " is missing from the keys:\n" << keys;
    }
    EXPECT_GE(commands, 6);
}

TEST_F(KeyboardTest, F5Previews) {
    OpenAndSubmit();
    TypePhotometry();
    form->p5e2->setText("4");
    form->setFocus();
    Press(Qt::Key_F5);
    EXPECT_TRUE(dialogs->messages.empty());
    EXPECT_TRUE(form->form2()->isVisible());
    EXPECT_EQ(form->form2()->windowTitle(), QString::fromUtf8("Preview — section 4"));
}

TEST_F(KeyboardTest, EscapeOrCtrlWClosesTheGraphWindow) {
    Form2* graph = form->form2();
    for (const QKeySequence& keys :
         {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)}) {
        SCOPED_TRACE(keys.toString().toStdString());
        form->PrepareGraphWindow();
        graph->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(graph));
        QTest::keySequence(graph, keys);
        EXPECT_FALSE(graph->isVisible());
    }
    EXPECT_TRUE(form->isVisible()) << "the main window stays";
}

}  // namespace
