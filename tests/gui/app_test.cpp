// The application shell: the control tree at start-up, the program defaults, the tool column of
// the measuring stage (accordion and automatic collapsing), the resize handler, the error path of
// every command and the delivery of key and focus events to the edit handlers.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/platform/trace.h"
#include "form_fixture.h"
#include "gui/app/Unit1.h"
#include "gui/app/Unit2.h"
#include "gui/app/qt_dialogs.h"
#include "gui/app/widgets.h"
#include "scripted_dialogs.h"

using densoscan::gui::Panel;

namespace {

// Fixture for the tests that need the whole window. It collects the program's trace lines in
// traces_ and adds helpers that size the window, force the measuring stage and check the tool
// column. OpenPanels reads the flags in the state while ExpectColumn reads the widgets, so a test
// that uses both notices when the two disagree.
class AppTest : public densoscan::testing::FormFixture {
protected:
    void SetUp() override {
        FormFixture::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so the failure has
        // to be asked for here before the sink is replaced.
        if (HasFatalFailure()) return;
        previous_sink_ =
            densoscan::SetTraceSink([this](const std::string& line) { traces_.push_back(line); });
    }
    // The sink's lambda holds this fixture's address, so the previous sink goes back first.
    // Otherwise a line traced while the base class tears down, or in a later test, would be
    // written through that address.
    void TearDown() override {
        densoscan::SetTraceSink(previous_sink_);
        FormFixture::TearDown();
    }

    // Shows the window with the given height available to the column (client height minus the
    // status bar).
    void ShowWithAvailableHeight(int available) {
        Form1& f = *form;
        f.show();
        // The window's height includes the status bar, so its height is added to what the column
        // should get: 471 available with a bar of 19 means a window of 490. The assertion below
        // catches a window system that grants another size, which would spoil the sums of the
        // column tests.
        f.resize(900, available + f.sb1->height());
        QApplication::processEvents();
        ASSERT_EQ(f.height() - f.sb1->height(), available);
    }

    // Moves the window into the measuring stage and lays the column out with the given flags.
    void EnterMeasuringStage(int available, std::set<int> open_panels) {
        // The window gets its size while the stage is still the one from start-up, so this resize
        // does not yet fit the column. Only then are the stage and the flags set, and
        // UpdatePanels(0) lays the column out from them.
        ShowWithAvailableHeight(available);
        Form1& f = *form;
        f.state.stage = 2;
        // The flags are indexed by panel number. There is no panel 6, hence the written-out list,
        // which OpenPanels and ExpectColumn repeat in the same order.
        for (int i : {3, 4, 5, 7, 8}) f.state.panel_open[i] = open_panels.count(i) > 0;
        f.UpdatePanels(0);
        QApplication::processEvents();
        // Cleared last, so that a test sees only the lines its own action causes and none from the
        // layout above.
        traces_.clear();
    }

    std::set<int> OpenPanels() const {
        std::set<int> open;
        for (int i : {3, 4, 5, 7, 8})
            if (form->state.panel_open[i]) open.insert(i);
        return open;
    }

    // Checks that the column shows exactly the open panels and the headers of the others,
    // stacked from the top without gaps, followed by p0.
    void ExpectColumn(const std::set<int>& open, int available) {
        Form1& f = *form;
        // Pairs each panel number with its full panel and the header that stands in for it when
        // collapsed. Exactly one of the two may be visible.
        const std::map<int, std::pair<Panel*, Panel*>> panels = {{3, {f.p3, f.p3_}},
                                                                 {4, {f.p4, f.p4_}},
                                                                 {5, {f.p5, f.p5_}},
                                                                 {7, {f.p7, f.p7_}},
                                                                 {8, {f.p8, f.p8_}}};
        // Running top edge of the next panel. With only 5 open it goes 30, 60, 340, 370, 400, so
        // p0 must begin at 400, and with 500 available it must be 100 high.
        int y = 0;
        for (int i : {3, 4, 5, 7, 8}) {
            const bool is_open = open.count(i) > 0;
            auto [full, header] = panels.at(i);
            SCOPED_TRACE("panel " + std::to_string(i));
            EXPECT_EQ(full->isVisible(), is_open);
            EXPECT_EQ(header->isVisible(), !is_open);
            Panel* shown = is_open ? full : header;
            EXPECT_EQ(shown->y(), y);
            EXPECT_EQ(shown->x(), 0);
            y += shown->height();
        }
        EXPECT_EQ(f.p0->y(), y);
        // The column may be taller than the window: with only 7 open it takes 4 * 30 + 200 = 320,
        // so with 150 available the filler's height is held at 0 instead of going negative.
        EXPECT_EQ(f.p0->height(), std::max(0, available - y));
        EXPECT_TRUE(f.p0->isVisible());
    }

    std::vector<std::string> traces_;
    densoscan::TraceSink previous_sink_;
};

// Every control member, paired with the name it must carry.
std::vector<std::pair<QObject*, std::string>> ControlMembers(Form1& f) {
// Builds the pair from one token, so the expected object name cannot differ from the member's
// spelling. A new control has to be added to the list by hand to be covered.
#define M(x) \
    { f.x, #x }
    return {
        M(Image), M(Image_over), M(sb1),    M(sb1_panel0), M(p0),    M(p1),    M(p2),    M(p3),
        M(p4),    M(p5),         M(p7),     M(p8),         M(p3_),   M(p4_),   M(p5_),   M(p7_),
        M(p8_),   M(p3g1),       M(p4g1),   M(p5g1),       M(p7g1),  M(p8g1),  M(p3_g1), M(p4_g1),
        M(p5_g1), M(p7_g1),      M(p8_g1),  M(p3p1),       M(p4p1),  M(p5p1),  M(p7p1),  M(p8p1),
        M(p1b1),  M(p2c1),       M(p2s1),   M(p2s2),       M(p2s3),  M(p2e1),  M(p2e2),  M(p2b1),
        M(p2b2),  M(p3c1),       M(p3s1),   M(p3s2),       M(p3s3),  M(p3s4),  M(p3s5),  M(p3s6),
        M(p3s7),  M(p3e1),       M(p3e2),   M(p3e3),       M(p3e4),  M(p3sp1), M(p3sp2), M(p4c1),
        M(p4s1),  M(p4s2),       M(p4s3),   M(p4s4),       M(p4s5),  M(p4s6),  M(p4s7),  M(p4s8),
        M(p4s9),  M(p4s10),      M(p4e1),   M(p4e2),       M(p4e3),  M(p4e4),  M(p4e5),  M(p4sp1),
        M(p4sp2), M(p5c1),       M(p5c2),   M(p5c3),       M(p5s1),  M(p5s2),  M(p5s3),  M(p5s4),
        M(p5s5),  M(Label1),     M(Label2), M(p5e1),       M(p5e2),  M(p5e3),  M(p5e4),  M(p5e5),
        M(p5e6),  M(p5ud1),      M(p5ud2),  M(p5ud3),      M(p5ud4), M(p5ud5), M(p5cb1), M(p5b1),
        M(p5b2),  M(p5b3),       M(p7c1),   M(p7c2),       M(p7c3),  M(p7c4),  M(p7c5),  M(p7c6),
        M(p7c7),  M(p7c8),       M(p7e1),   M(p7b1),       M(p7b2),  M(p8sp1), M(p8sp2), M(p8sp3),
        M(p8sp4), M(p8sp5),      M(p8sp6),  M(p8sp7),      M(p8e1)};
#undef M
}

// Checks the members from both sides: each pointer is set, carries its own name and appears once,
// and a search of the tree by that name finds exactly one object. A control created twice or given
// a copied name fails here.
TEST_F(AppTest, EveryControlExistsOnceUnderItsMemberName) {
    std::set<QObject*> seen;
    for (const auto& [control, name] : ControlMembers(*form)) {
        SCOPED_TRACE(name);
        ASSERT_NE(control, nullptr);
        EXPECT_EQ(control->objectName().toStdString(), name);
        EXPECT_TRUE(seen.insert(control).second) << "two members point to one control";
        // Found by name from the window, so the name is unique in the tree.
        EXPECT_EQ(form->findChildren<QObject*>(QString::fromStdString(name)).size(), 1);
    }
    // The graph window is a form of its own and its image is not in the list above, so it is
    // checked separately. The assertion is fatal because the next line goes through the pointer.
    ASSERT_NE(form->form2(), nullptr);
    EXPECT_EQ(form->form2()->Image1->objectName(), "Image1");
}

TEST_F(AppTest, StartsInStageZeroWithOnlyTheOpenButtonAndTheFiller) {
    Form1& f = *form;
    EXPECT_EQ(f.windowTitle(), "Densoscan (v1.5 Linux edition)");
    EXPECT_EQ(f.StatusText(), "Click \"Open\" to open the scan file.");
    EXPECT_EQ(f.size(), QSize(773, 746));
    // isVisibleTo tells whether a panel would show once the window does, so this works without
    // showing it. The names come in child order, which is why p1 stands before p0.
    std::vector<std::string> visible;
    for (auto* panel : f.findChildren<Panel*>(QString(), Qt::FindDirectChildrenOnly))
        if (panel->isVisibleTo(&f)) visible.push_back(panel->objectName().toStdString());
    EXPECT_EQ(visible, (std::vector<std::string>{"p1", "p0"}));
    // The filler reaches from y = 46 down to the status bar: 746 - 46 - 19 = 681 pixels.
    EXPECT_EQ(f.p0->geometry(), QRect(0, 46, 200, 746 - 46 - 19));
    EXPECT_EQ(f.sb1->geometry(), QRect(0, 746 - 19, 773, 19));
    EXPECT_TRUE(f.Image->picture().isNull());
    EXPECT_TRUE(f.Image_over->picture().isNull());
    EXPECT_FALSE(f.form2()->isVisible());
    EXPECT_EQ(f.form2()->windowTitle(), "Preview");
    EXPECT_EQ(f.form2()->Image1->geometry(), QRect(8, 8, 179, 147));
}

// EXPECT_EQ compares the doubles exactly, so a default that came from arithmetic instead of the
// plain literal could fail by its last bit. Panels 3 and 8 are already flagged open here, although
// neither is visible before the measuring stage.
TEST_F(AppTest, ProgramDefaultsAfterStartUp) {
    const densoscan::ProgramState& s = form->state;
    EXPECT_EQ(s.stage, 0);
    EXPECT_EQ(s.view_scale, 1.0);
    EXPECT_EQ(s.rotation_angle, -1.57);
    EXPECT_TRUE(s.overlay_enabled);
    EXPECT_EQ(s.line_x1, 10);
    EXPECT_EQ(s.level, 100);
    EXPECT_EQ(s.line_x2, 800);
    EXPECT_EQ(s.line_y2, 100);
    EXPECT_EQ(s.section_width, 15);
    EXPECT_EQ(s.section_gap, 1);
    EXPECT_EQ(s.initial_gap, 3);
    EXPECT_EQ(s.smoothing, 1);
    EXPECT_EQ(s.resolution_dpi, 4800.0);
    EXPECT_EQ(s.dispersion, 1.0);
    EXPECT_EQ(s.noise_level, 255.0);
    EXPECT_EQ(s.noise_cut_percent, 10.0);
    EXPECT_EQ(s.custom_koef, 7.9);
    EXPECT_EQ(s.left_border, 0);
    EXPECT_EQ(s.right_border, 0);
    EXPECT_EQ(s.profile_count, 0);
    EXPECT_EQ(s.smoothed_count, 0);
    EXPECT_TRUE(s.intensity_report.empty());
    EXPECT_EQ(std::set<int>(OpenPanels()), (std::set<int>{3, 8}));
}

TEST_F(AppTest, ControlsSitWhereTheLayoutPutsThem) {
    // Each rectangle is relative to the control's own parent, so the parent is checked along with
    // it. For example p3p1 at (3, 16) in p3g1, itself at (8, 8) in p3, lies at (11, 24) in p3. The
    // row for p3_ takes its y from the control and so checks only x and the size.
    Form1& f = *form;
    const struct {
        QWidget* control;
        QWidget* parent;
        QRect geometry;
    } cases[] = {
        {f.p1, &f, {0, 2, 200, 46}},           {f.p1b1, f.p1, {48, 11, 100, 25}},
        {f.p2c1, f.p2, {7, 7, 97, 17}},        {f.p2s1, f.p2, {26, 47, 37, 17}},
        {f.p3g1, f.p3, {8, 8, 185, 145}},      {f.p3p1, f.p3g1, {3, 16, 179, 126}},
        {f.p3e4, f.p3g1, {73, 88, 51, 21}},    {f.p3e3, f.p3g1, {73, 114, 29, 21}},
        {f.p3e2, f.p3g1, {73, 62, 29, 21}},    {f.p3sp1, f.p3p1, {98, 46, 23, 22}},
        {f.p4sp2, f.p4p1, {98, 47, 23, 22}},   {f.p4e5, f.p4g1, {73, 144, 51, 21}},
        {f.p5g1, f.p5, {8, 6, 185, 264}},      {f.p5p1, f.p5g1, {3, 17, 179, 244}},
        {f.p5ud1, f.p5g1, {103, 40, 17, 21}},  {f.p5ud4, f.p5g1, {73, 209, 16, 21}},
        {f.p5cb1, f.p5p1, {10, 221, 40, 21}},  {f.p5b3, f.p5g1, {63, 236, 102, 25}},
        {f.p7c7, f.p7g1, {11, 162, 110, 17}},  {f.p7e1, f.p7g1, {114, 47, 54, 21}},
        {f.p8g1, f.p8, {8, 15, 185, 206}},     {f.p8sp7, f.p8p1, {118, 137, 41, 41}},
        {f.p8e1, f.p8p1, {71, 155, 41, 19}},   {f.p7_g1, f.p7_, {8, 8, 185, 15}},
        {f.p3_, &f, {0, f.p3_->y(), 200, 30}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.control->objectName().toStdString());
        EXPECT_EQ(c.control->parentWidget(), c.parent);
        EXPECT_EQ(c.control->geometry(), c.geometry);
    }
    EXPECT_EQ(f.Label1->parentWidget(), f.p5p1);
    EXPECT_EQ(f.Label1->pos(), QPoint(7, 195));
    EXPECT_EQ(f.p3s2->pos(), QPoint(130, 39));
    // Static texts without a design size are as large as their text.
    EXPECT_GT(f.p3s1->width(), 0);

    // The column tests add up these heights, for example 160 + 3 * 30 + 221 = 471 with panels 3
    // and 8 open. Changing a height here means working out those cases again.
    const std::map<Panel*, int> heights = {{f.p3, 160}, {f.p4, 300}, {f.p5, 280}, {f.p7, 200},
                                           {f.p8, 221}, {f.p2, 147}, {f.p3_, 30}, {f.p4_, 30},
                                           {f.p5_, 30}, {f.p7_, 30}, {f.p8_, 30}};
    for (const auto& [panel, height] : heights) {
        EXPECT_EQ(panel->width(), 200) << panel->objectName().toStdString();
        EXPECT_EQ(panel->height(), height) << panel->objectName().toStdString();
    }
}

TEST_F(AppTest, CreationOrderIsStackingOrder) {
    Form1& f = *form;
    const std::vector<QWidget*> order = {f.Image, f.Image_over, f.sb1, f.p1, f.p2,  f.p3,
                                         f.p4,    f.p5,         f.p8,  f.p0, f.p3_, f.p4_,
                                         f.p5_,   f.p8_,        f.p7,  f.p7_};
    // Qt keeps children in the order they were added and paints later ones over earlier ones.
    // Keeping just the widgets named in the expected order lets other children of the window exist
    // without failing the test.
    std::vector<QObject*> stack;
    for (QObject* child : f.children())
        if (std::find(order.begin(), order.end(), child) != order.end()) stack.push_back(child);
    EXPECT_EQ(stack, std::vector<QObject*>(order.begin(), order.end()));
    // Inside a group box the inner panel lies beneath the group's controls.
    const QObjectList group = f.p3g1->children();
    const auto inner = std::find(group.begin(), group.end(), f.p3p1);
    const auto edit = std::find(group.begin(), group.end(), f.p3e1);
    // The panel must come before the edit in the child list, or it would be painted over it and
    // take its clicks.
    EXPECT_LT(inner, edit);
}

// Captions are compared character by character, including the two spaces in "Show  sections". The
// numbers in the p5 edits must agree with the positions that the next test expects from the
// up-downs bound to them.
TEST_F(AppTest, InitialTextsStatesAndChoices) {
    Form1& f = *form;
    const struct {
        QLineEdit* edit;
        const char* text;
        bool enabled;
    } edits[] = {
        {f.p2e1, "", true},    {f.p2e2, "", true},   {f.p3e1, "", true},  {f.p3e2, "", true},
        {f.p3e3, "", true},    {f.p3e4, "", true},   {f.p4e1, "", true},  {f.p4e5, "", true},
        {f.p5e1, "100", true}, {f.p5e2, "1", true},  {f.p5e3, "1", true}, {f.p5e4, "10", false},
        {f.p5e5, "3", true},   {f.p5e6, "26", true}, {f.p7e1, "", false}, {f.p8e1, "1", true}};
    for (const auto& e : edits) {
        SCOPED_TRACE(e.edit->objectName().toStdString());
        EXPECT_EQ(e.edit->text(), e.text);
        EXPECT_EQ(e.edit->isEnabled(), e.enabled);
    }
    const struct {
        QCheckBox* box;
        const char* caption;
        bool checked;
        bool enabled;
    } checks[] = {{f.p2c1, "Flip horizontally", true, true},
                  {f.p3c1, "Reflective Scan", false, false},
                  {f.p4c1, "Show  sections", false, true},
                  {f.p5c1, "Show  sections", false, true},
                  {f.p5c2, "Gauss", false, true},
                  {f.p5c3, "Center of gravity", false, true},
                  {f.p7c1, "Char_rt", false, false},
                  {f.p7c4, "Retract Noise", false, true},
                  {f.p7c8, "Custom koef", false, true}};
    for (const auto& c : checks) {
        SCOPED_TRACE(c.box->objectName().toStdString());
        EXPECT_EQ(c.box->text(), c.caption);
        EXPECT_EQ(c.box->isChecked(), c.checked);
        EXPECT_EQ(c.box->isEnabled(), c.enabled);
    }
    EXPECT_EQ(f.p1b1->text(), "Open *.bmp scan");
    EXPECT_EQ(f.p5b3->text(), "Save batch");
    EXPECT_EQ(f.p7b1->text(), "[Preview]");
    EXPECT_EQ(f.p4s9->text(), "Initial gap");
    EXPECT_EQ(f.p3g1->title(), "Photometric properties");
    EXPECT_EQ(f.p3_g1->title(), "Photometric properties");
    EXPECT_EQ(f.p8_g1->title(), "Move and scale");
    EXPECT_EQ(f.p7_g1->title(), "Developer Tools");
    EXPECT_TRUE(f.p5cb1->isEditable());
    ASSERT_EQ(f.p5cb1->count(), 2);
    EXPECT_EQ(f.p5cb1->itemText(0), "n");
    EXPECT_EQ(f.p5cb1->itemText(1), "v");
    EXPECT_EQ(f.p5cb1->currentText(), "n");
}

// The numbering of up-downs and edits shifts after the third pair: p5ud4 belongs to p5e5 and p5ud5
// to p5e6, while p5e4 has none in this table.
TEST_F(AppTest, UpDownsAreBoundToTheirEditsWithTheirRanges) {
    Form1& f = *form;
    const struct {
        densoscan::gui::UpDown* spin;
        QLineEdit* buddy;
        int minimum, maximum, position;
    } cases[] = {{f.p5ud1, f.p5e1, -100, 100000, 100},
                 {f.p5ud2, f.p5e2, -100, 100, 1},
                 {f.p5ud3, f.p5e3, 1, 500, 1},
                 {f.p5ud4, f.p5e5, 0, 100, 3},
                 {f.p5ud5, f.p5e6, 0, 100, 26}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spin->objectName().toStdString());
        EXPECT_EQ(c.spin->buddy(), c.buddy);
        EXPECT_EQ(c.spin->minimum(), c.minimum);
        EXPECT_EQ(c.spin->maximum(), c.maximum);
        EXPECT_EQ(c.spin->position(), c.position);
    }
}

// A step starts from the number in the edit, not from the position the up-down last held, so typed
// values count. Only text that is not a number falls back to that position: after 99, "abc" and a
// step down give 98.
TEST_F(AppTest, UpDownStepsTheEditsNumberWithinItsRange) {
    Form1& f = *form;
    f.show();
    QApplication::processEvents();
    auto* spin = f.p5ud4;  // 0 ... 100, bound to p5e5
    QTest::mouseClick(spin->upButton(), Qt::LeftButton);
    EXPECT_EQ(f.p5e5->text(), "4");
    f.p5e5->setText("100");
    QTest::mouseClick(spin->upButton(), Qt::LeftButton);
    EXPECT_EQ(f.p5e5->text(), "100");  // held at the maximum
    QTest::mouseClick(spin->downButton(), Qt::LeftButton);
    EXPECT_EQ(f.p5e5->text(), "99");
    f.p5e5->setText("abc");  // not a number: steps from the last position
    QTest::mouseClick(spin->downButton(), Qt::LeftButton);
    EXPECT_EQ(f.p5e5->text(), "98");
    f.p5e5->setText("0");
    QTest::mouseClick(spin->downButton(), Qt::LeftButton);
    EXPECT_EQ(f.p5e5->text(), "0");  // held at the minimum
    // Large values are written without thousands separators.
    f.p5ud1->stepBy(0);
    // One below the value expected and two below the maximum of 100000, so the step is not cut off
    // by the range and only the formatting is tested.
    f.p5e1->setText("99998");
    f.p5ud1->stepBy(1);
    EXPECT_EQ(f.p5e1->text(), "99999");
}

// ---- the tool column

enum class Action {
    Relayout,
    ClickP5Header,
    ClickP8Header,
    ClickP7HeaderCaption,
    ClickP3Margin,
    ShrinkTo300
};

// One row of the column test: the layout to start from, one action, and the trace lines, open
// panels and available height expected after it. The available height changes only for the action
// that resizes the window. The name becomes part of the test's name, so it must be unique and made
// of letters and digits.
struct ColumnCase {
    const char* name;
    int available;
    std::set<int> open_before;
    Action action;
    std::vector<std::string> traces;
    std::set<int> open_after;
    int available_after;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ColumnCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const ColumnCase& c, std::ostream* os) {
    *os << c.name;
}

// Adds only the parameter interface, because AppTest already brings the test base class.
// TestWithParam would bring it in a second time.
class ColumnTest : public AppTest, public ::testing::WithParamInterface<ColumnCase> {};

TEST_P(ColumnTest, AccordionAndFit) {
    const ColumnCase& c = GetParam();
    // The starting layout must itself fit the height, or the fit would collapse panels before the
    // action. The tightest rows fit exactly, such as {5} in 400: 280 + 4 * 30.
    EnterMeasuringStage(c.available, c.open_before);
    Form1& f = *form;
    switch (c.action) {
        case Action::Relayout:
            f.UpdatePanels(0);
            break;
        // The headers' margin (outside their group box) and the caption strip of a group box.
        case Action::ClickP5Header:
            QTest::mouseClick(f.p5_, Qt::LeftButton, {}, {3, 3});
            break;
        case Action::ClickP8Header:
            QTest::mouseClick(f.p8_, Qt::LeftButton, {}, {100, 27});
            break;
        case Action::ClickP7HeaderCaption:
            // This click lands on the group box inside the header, not on the header itself, and
            // must open the panel all the same.
            QTest::mouseClick(f.p7_g1, Qt::LeftButton, {}, {90, 7});
            break;
        case Action::ClickP3Margin:
            QTest::mouseClick(f.p3, Qt::LeftButton, {}, {3, 3});
            break;
        case Action::ShrinkTo300:
            f.resize(900, 300 + f.sb1->height());
            QApplication::processEvents();
            break;
    }
    QApplication::processEvents();
    // The order of the lines matters as well as their content, since the comparison is of whole
    // vectors.
    EXPECT_EQ(traces_, c.traces);
    EXPECT_EQ(OpenPanels(), c.open_after);
    ExpectColumn(c.open_after, c.available_after);
    // An exception in a command ends in a message box, so an empty list also shows that no handler
    // failed along the way.
    EXPECT_TRUE(dialogs->messages.empty());
}

// The rows fix where the fit begins: 471 in 471 closes nothing. Opening 8 beside 5 needs 3 * 30 +
// 280 + 221 = 591, more than 400; closing 5 brings it to 341. Shrinking to 300 closes 3 first,
// which still leaves 341, so 8 goes too and five headers of 30 remain.
INSTANTIATE_TEST_SUITE_P(
    ToolPanels, ColumnTest,
    ::testing::Values(
        // The first layout of the measuring stage when everything fits: 160 + 3 * 30 + 221.
        ColumnCase{"SubmitLayoutFits", 471, {3, 8}, Action::Relayout, {}, {3, 8}, 471},
        ColumnCase{"SubmitLayoutRoomLeft", 600, {3, 8}, Action::Relayout, {}, {3, 8}, 600},
        // Opening 5 closes 3 by the accordion; the fit traces 3 and 4 (already closed), skips
        // 5, 6 and 7 and closes 8: 30 + 30 + 280 + 30 + 30 = 400.
        ColumnCase{"OpenFiveWith500",
                   500,
                   {3, 8},
                   Action::ClickP5Header,
                   {"upclose 3", "upclose 4", "upclose 8"},
                   {5},
                   500},
        // Opening 8 closes nothing by the accordion; the fit closes 5 and keeps 8 open.
        ColumnCase{"OpenEightTooTall",
                   400,
                   {5},
                   Action::ClickP8Header,
                   {"upclose 3", "upclose 4", "upclose 5"},
                   {8},
                   400},
        // Panel 7 is never closed by the fit; the column runs under the status bar.
        ColumnCase{"SevenStaysOpenWithLittleRoom",
                   150,
                   {},
                   Action::ClickP7HeaderCaption,
                   {"upclose 3", "upclose 4", "upclose 5", "upclose 8"},
                   {7},
                   150},
        // Collapsing opens nothing and leaves the others as they were.
        ColumnCase{"CollapseThree", 700, {3, 8}, Action::ClickP3Margin, {}, {8}, 700},
        // A resize in the measuring stage repeats the fit.
        ColumnCase{"ShrinkingCollapses",
                   700,
                   {3, 8},
                   Action::ShrinkTo300,
                   {"upclose 3", "upclose 4", "upclose 5", "upclose 8"},
                   {},
                   300}),
    [](const ::testing::TestParamInfo<ColumnCase>& info) { return info.param.name; });

// Qt offers a mouse press that a widget ignores, as a plain label does, to its parent. A click on
// p3s1 could thus pass for one on the group box and collapse panel 3, which the form has to
// prevent.
TEST_F(AppTest, ClicksOnControlsInsideAnOpenPanelDoNotCollapseIt) {
    EnterMeasuringStage(700, {3, 8});
    Form1& f = *form;
    // An edit, a static text on the group box, a disabled check box, the inner panel.
    for (QWidget* w : {static_cast<QWidget*>(f.p3e1), static_cast<QWidget*>(f.p3s1),
                       static_cast<QWidget*>(f.p3c1), static_cast<QWidget*>(f.p3p1)}) {
        SCOPED_TRACE(w->objectName().toStdString());
        QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(2, w->height() / 2));
        QApplication::processEvents();
        EXPECT_TRUE(f.state.panel_open[3]);
        EXPECT_TRUE(f.p3->isVisible());
    }
    // The panel's own margin does collapse it.
    QTest::mouseClick(f.p3g1, Qt::LeftButton, {}, QPoint(60, 4));
    // The click at (60, 4) falls on the group box's own caption strip, above the inner panel that
    // begins at y = 16.
    EXPECT_FALSE(f.state.panel_open[3]);
    EXPECT_TRUE(f.p3_->isVisible());
}

// The handler is called directly and p8 is shown by hand, because the panel is not laid out in
// stage 1. The flag starts as true and must flip, while both widgets stay as they were until a
// layout in stage 2 applies it.
TEST_F(AppTest, PanelClicksBeforeTheMeasuringStageOnlyRecordTheFlag) {
    ShowWithAvailableHeight(700);
    Form1& f = *form;
    f.state.stage = 1;
    f.p8->show();
    f.p8Click(f.p8);
    EXPECT_FALSE(f.state.panel_open[8]);
    EXPECT_TRUE(f.p8->isVisible());
    EXPECT_FALSE(f.p8_->isVisible());
}

TEST_F(AppTest, ResizeBeforeTheMeasuringStageOnlyStretchesTheFiller) {
    ShowWithAvailableHeight(600);
    Form1& f = *form;
    const QRect image = f.Image->geometry();
    for (int stage : {0, 1}) {
        SCOPED_TRACE(stage);
        f.state.stage = stage;
        // A lower top edge makes the second resize cover the clamp: 300 - 368 - 19 is negative, so
        // the height must be 0. In stage 0, with the top at 46, the same resize leaves 235.
        if (stage == 1) f.p0->move(0, 368);
        const int top = f.p0->y();
        f.resize(640, 480);
        QApplication::processEvents();
        EXPECT_EQ(f.p0->geometry(), QRect(0, top, 200, 480 - top - 19));
        EXPECT_EQ(f.sb1->geometry(), QRect(0, 480 - 19, 640, 19));
        EXPECT_EQ(f.Image->geometry(), image);
        EXPECT_FALSE(f.p3->isVisible());
        EXPECT_FALSE(f.p3_->isVisible());
        f.resize(900, 300);
        QApplication::processEvents();
        EXPECT_EQ(f.p0->height(), std::max(0, 300 - top - 19));
    }
    EXPECT_TRUE(traces_.empty());
}

TEST_F(AppTest, AFailingCommandShowsTheStandardErrorBox) {
    bool after = false;
    // Stands in for a command that fails. The exception must stop inside RunHandler, since Qt does
    // not support exceptions passing through its event loop, and its what() text must reach the
    // user unchanged.
    form->RunHandler([&] {
        throw std::runtime_error("'abc' is not a valid floating point value");
        after = true;
    });
    EXPECT_FALSE(after);
    // Fatal, because the lines below read the first element.
    ASSERT_EQ(dialogs->messages.size(), 1u);
    EXPECT_EQ(dialogs->messages[0].text, "'abc' is not a valid floating point value");
    EXPECT_EQ(dialogs->messages[0].caption, "Error");
    EXPECT_EQ(dialogs->messages[0].icon, densoscan::MessageIcon::Error);
}

TEST_F(AppTest, KeyPressHandlersFilterAndReplaceTypedCharacters) {
    // Panel 3 has to be open for this, as an edit in a hidden panel cannot receive the focus.
    EnterMeasuringStage(700, {3, 8});
    Form1& f = *form;
    f.activateWindow();
    f.p3e1->setFocus();
    QApplication::processEvents();
    // The resolution filter turns ',' into '.', drops letters and a second '.'.
    QTest::keyClicks(f.p3e1, "0,5a.");
    // Of the five keys typed, "0" and "5" pass, "," arrives as ".", and "a" and the second "." are
    // dropped.
    EXPECT_EQ(f.p3e1->text(), "0.5");
    // Keys without a character (arrows) reach the edit untouched; Backspace reaches the filter
    // as a character and is kept.
    QTest::keyClick(f.p3e1, Qt::Key_Left);
    QTest::keyClicks(f.p3e1, "7");
    // Left moved the cursor between "." and "5", so the 7 lands there. The Backspace below then
    // removes that 7 and not the 5.
    EXPECT_EQ(f.p3e1->text(), "0.75");
    QTest::keyClick(f.p3e1, Qt::Key_Backspace);
    EXPECT_EQ(f.p3e1->text(), "0.5");
}

TEST_F(AppTest, FocusEnteringAnEditRunsItsEnterHandler) {
    EnterMeasuringStage(700, {3, 8});
    Form1& f = *form;
    // A marker text: p3e1 must leave it alone when it gets the focus, whereas entering p3e2 must
    // replace it. Only the change is checked, not the new wording.
    f.SetStatus("before");
    f.activateWindow();
    f.p3e1->setFocus(Qt::MouseFocusReason);
    QApplication::processEvents();
    EXPECT_EQ(f.StatusText(), "before");
    f.p3e2->setFocus(Qt::MouseFocusReason);
    QApplication::processEvents();
    EXPECT_NE(f.StatusText(), "before");
}

TEST_F(AppTest, GraphWindowCloseOnlyHidesIt) {
    // A QPointer turns null when its object is destroyed, so the assertion further down can tell a
    // hidden window from a deleted one before the pointer is used again.
    QPointer<Form2> graph = form->form2();
    graph->show();
    QApplication::processEvents();
    EXPECT_TRUE(graph->isVisible());
    EXPECT_TRUE(graph->close());
    QApplication::processEvents();
    ASSERT_FALSE(graph.isNull());
    EXPECT_FALSE(graph->isVisible());
}

// Built without the fixture, so no scripted dialogs have been installed and the form still has
// those it was constructed with.
TEST(Form1DialogsTest, RealQtDialogsUntilATestInstallsItsOwn) {
    Form1 form;
    EXPECT_NE(dynamic_cast<densoscan::gui::QtDialogs*>(&form.dialogs()), nullptr);
}

TEST(Form1DialogsTest, AMessageBoxIsWideEnoughForItsCaption) {
    // A short text under a longer caption: the window manager would shorten the title.
    densoscan::gui::QtDialogs dialogs(nullptr);
    int width = 0;
    QString title;
    // Message does not return until the box is closed, so the look at the box is queued beforehand
    // and runs from the box's own event loop. Width and title are read first, as the Return key
    // then closes the box and lets Message return.
    QTimer::singleShot(0, [&] {
        QWidget* box = QApplication::activeModalWidget();
        ASSERT_NE(box, nullptr);
        width = box->width();
        title = box->windowTitle();
        QTest::keyClick(box, Qt::Key_Return);
    });
    dialogs.Message("Ha->810", "Dispersion values:", densoscan::MessageIcon::None);
    EXPECT_EQ(title, "Dispersion values:");
    QFont bold = QFontDatabase::systemFont(QFontDatabase::TitleFont);
    bold.setBold(true);
    // The caption is measured in the bold title font, and the box must be at least 100 pixels
    // wider than that. "Ha->810" alone would need far less.
    EXPECT_GE(width, QFontMetrics(bold).horizontalAdvance(title) + 100);
}

TEST(OverlayBoxTest, UndrawnIsTransparentAndMovesArriveWithoutAButton) {
    QWidget host;
    host.resize(40, 40);
    // A known background colour lets a pixel of the host be told from one the overlay painted.
    QPalette pal = host.palette();
    pal.setColor(QPalette::Window, QColor(10, 200, 30));
    host.setPalette(pal);
    host.setAutoFillBackground(true);
    auto* overlay = new densoscan::gui::OverlayBox(&host);
    overlay->setGeometry(0, 0, 20, 20);
    densoscan::gui::OverlayScene scene;
    // A horizontal line from x = 2 to 15 at y = 6. Of the two pixels read below, (8, 6) lies on it
    // and (1, 1) lies off it but still within the 20 x 20 overlay.
    scene.kind = densoscan::gui::OverlayScene::Kind::ReperLine;
    scene.first = QPointF(2, 6);
    scene.second = QPointF(15, 6);
    overlay->setScene(scene);
    host.show();
    QApplication::processEvents();
    // Grabbing the host renders it together with its children, so the picture shows the overlay
    // blended over the background.
    const QImage shot = host.grab().toImage();
    EXPECT_EQ(QColor(shot.pixel(1, 1)), QColor(10, 200, 30));  // undrawn: the host shows
    EXPECT_EQ(QColor(shot.pixel(8, 6)), QColor(255, 0, 0));    // the line covers it

    std::vector<QPoint> moves;
    QObject::connect(overlay, &densoscan::gui::OverlayBox::mouseMove,
                     [&](Qt::KeyboardModifiers, int x, int y) {
                         moves.push_back({x, y});
                     });
    // No button is held. A Qt widget reports such moves only with mouse tracking on, so this fails
    // if the overlay loses it.
    QTest::mouseMove(overlay, QPoint(7, 9));
    QApplication::processEvents();
    // Fatal, since back() on an empty vector is undefined. Only the last position is compared, so
    // extra moves before it do no harm.
    ASSERT_FALSE(moves.empty());
    EXPECT_EQ(moves.back(), QPoint(7, 9));
}

}  // namespace
