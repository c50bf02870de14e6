// What the user reads in the main window: every caption whole in the font the window really
// uses, disabled captions readable on silver, long numbers shown from their start, tooltips on
// the buttons that only carry a glyph, and the mark that tells a collapsed panel opens.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QFontInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionGroupBox>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/platform/bitmap.h"
#include "form_fixture.h"
#include "gui/app/Unit1.h"
#include "gui/app/Unit2.h"
#include "gui/app/widgets.h"
#include "scripted_dialogs.h"

namespace {

// WCAG relative luminance and contrast ratio.
double Luminance(const QColor& c) {
    const auto channel = [](int v) {
        const double s = v / 255.0;
        return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.red()) + 0.7152 * channel(c.green()) + 0.0722 * channel(c.blue());
}
double Contrast(const QColor& a, const QColor& b) {
    const double la = Luminance(a), lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

const QColor kSilver(192, 192, 192);

// Where a control draws its caption, in its own coordinates, and how wide the caption is in the
// control's font. Empty rectangle for controls without a caption.
struct Caption {
    QString text;
    QRect room;   // the space the style gives the caption
    int advance;  // the caption's width in the control's font
};

Caption CaptionOf(QWidget* w) {
    QStyle* style = w->style();
    const QFontMetrics fm(w->font());
    if (auto* box = qobject_cast<QCheckBox*>(w)) {
        QStyleOptionButton opt;
        opt.initFrom(box);
        opt.text = box->text();
        const QRect room = style->subElementRect(QStyle::SE_CheckBoxContents, &opt, box);
        return {box->text(), room, fm.horizontalAdvance(box->text())};
    }
    if (auto* button = qobject_cast<QPushButton*>(w)) {
        QStyleOptionButton opt;
        opt.initFrom(button);
        opt.text = button->text();
        opt.features = QStyleOptionButton::None;
        const QRect room = style->subElementRect(QStyle::SE_PushButtonContents, &opt, button);
        return {button->text(), room, fm.horizontalAdvance(button->text())};
    }
    if (auto* group = qobject_cast<QGroupBox*>(w)) {
        QStyleOptionGroupBox opt;
        opt.initFrom(group);
        opt.text = group->title();
        opt.lineWidth = 1;
        opt.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
        opt.textAlignment = group->alignment();
        QRect label =
            style->subControlRect(QStyle::CC_GroupBox, &opt, QStyle::SC_GroupBoxLabel, group);
        // The caption may run to the frame's right edge, or to the open mark of a header.
        int right = group->width() - 1;
        if (auto* own = qobject_cast<densoscan::gui::GroupBox*>(group); own && own->hasOpenMark())
            right = own->openMarkRect().left() - 2;
        const QRect room(label.left(), label.top(), right - label.left() + 1, label.height());
        return {group->title(), room, fm.horizontalAdvance(group->title())};
    }
    if (auto* label = qobject_cast<QLabel*>(w)) {
        const QRect room = label->contentsRect().adjusted(label->margin(), 0, -label->margin(), 0);
        return {label->text(), room, fm.horizontalAdvance(label->text())};
    }
    return {};
}

// Every caption control of the window that the user can see now, with its caption.
std::vector<QWidget*> VisibleCaptionControls(QWidget* window) {
    std::vector<QWidget*> out;
    for (QWidget* w : window->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(window)) continue;
        if (w->objectName().startsWith("sb1")) continue;  // the status bar's message
        const bool captioned = qobject_cast<QLabel*>(w) || qobject_cast<QCheckBox*>(w) ||
                               qobject_cast<QPushButton*>(w) || qobject_cast<QGroupBox*>(w);
        if (captioned && !CaptionOf(w).text.isEmpty()) out.push_back(w);
    }
    return out;
}

// The caption fits its control, lies inside the parent, and no sibling lying above the control
// covers it.
void ExpectCaptionsWhole(QWidget* window, const std::string& when) {
    SCOPED_TRACE(when);
    const std::vector<QWidget*> controls = VisibleCaptionControls(window);
    ASSERT_FALSE(controls.empty());
    for (QWidget* w : controls) {
        const Caption c = CaptionOf(w);
        SCOPED_TRACE(w->objectName().toStdString() + " \"" + c.text.toStdString() + "\"");
        EXPECT_GE(c.room.width(), c.advance) << "the caption is cut";
        // Where the caption's ink lies, in the parent's coordinates.
        const QRect ink(w->mapToParent(c.room.topLeft()),
                        QSize(std::min(c.advance, c.room.width()), c.room.height()));
        QWidget* parent = w->parentWidget();
        EXPECT_LE(ink.right(), parent->width() - 1) << "the caption runs out of its panel";
        const QObjectList siblings = parent->children();
        const auto self = std::find(siblings.begin(), siblings.end(), w);
        for (auto it = self + 1; it != siblings.end(); ++it) {
            auto* above = qobject_cast<QWidget*>(*it);
            if (!above || !above->isVisibleTo(window)) continue;
            EXPECT_FALSE(above->geometry().intersects(ink))
                << "covered by " << above->objectName().toStdString();
        }
    }
}

cv::Mat MakePlate() {
    cv::Mat plate(240, 160, CV_8UC3, cv::Scalar(220, 220, 220));
    plate(cv::Rect(0, 100, 160, 20)).setTo(cv::Scalar(60, 60, 60));
    return plate;
}

class WindowLookTest : public densoscan::testing::FormFixture {
protected:
    void SetUp() override {
        FormFixture::SetUp();
        if (!HasFatalFailure()) ShowForm(1000, 900);
    }

    void Open() {
        const std::string plate = dir_.filePath("plate.bmp").toStdString();
        densoscan::SaveBitmap24(plate, MakePlate());
        dialogs->open_answers.push_back(plate);
        form->p1b1->click();
        ASSERT_EQ(form->state.stage, 1);
    }
    void OpenAndSubmit() {
        Open();
        form->p2b1->click();
        ASSERT_EQ(form->state.stage, 2);
        QApplication::processEvents();
    }
};

TEST_F(WindowLookTest, WindowsUseTahomaEightPointWhereItCanBeHad) {
    for (QWidget* window :
         {static_cast<QWidget*>(form.get()), static_cast<QWidget*>(form->form2())}) {
        SCOPED_TRACE(window->objectName().toStdString());
        if (QFileInfo::exists("/usr/share/wine/fonts/tahoma.ttf")) {
            EXPECT_EQ(window->font().pointSize(), 8);
            EXPECT_EQ(densoscan::gui::WindowFontFamily(), "Tahoma");
            EXPECT_EQ(QFontInfo(form->p7c4->font()).family(), "Tahoma");
        }
    }
}

TEST(WindowFontTest, AWiderFamilyIsSetSmallerToKeepTheCaptionsWidths) {
    QFont wide(QStringLiteral("DejaVu Sans"));
    wide.setPointSize(8);
    const QFont fitted = densoscan::gui::FitToTahomaWidths(wide);
    EXPECT_GE(fitted.pointSizeF(), 6.5);
    if (QFontMetrics(wide).horizontalAdvance("Retract Noise") > 64) {
        EXPECT_LT(fitted.pointSizeF(), 8.0);
        EXPECT_LE(QFontMetrics(fitted).horizontalAdvance("Retract Noise"), 64);
    }
    // A family that already fits is left as it is.
    QFont narrow = fitted;
    EXPECT_EQ(densoscan::gui::FitToTahomaWidths(narrow).pointSizeF(), narrow.pointSizeF());
}

TEST_F(WindowLookTest, EveryCaptionFitsItsControlInEveryStage) {
    ExpectCaptionsWhole(form.get(), "start-up");
    Open();
    ExpectCaptionsWhole(form.get(), "straightening");
    form->p2b1->click();
    ASSERT_EQ(form->state.stage, 2);
    // Each of the accordion's panels open in turn, panel 8 open throughout; then all headers.
    const struct {
        int panel;
        densoscan::gui::Panel* header;
    } panels[] = {{3, form->p3_}, {4, form->p4_}, {5, form->p5_}, {7, form->p7_}};
    for (const auto& p : panels) {
        if (!form->state.panel_open[p.panel])
            QTest::mouseClick(p.header, Qt::LeftButton, {}, {3, 3});
        QApplication::processEvents();
        ASSERT_TRUE(form->state.panel_open[p.panel]);
        ASSERT_TRUE(form->state.panel_open[8]);
        ExpectCaptionsWhole(form.get(), "measuring, panel " + std::to_string(p.panel) + " open");
    }
    for (int i : {3, 4, 5, 7, 8}) form->state.panel_open[i] = false;
    form->UpdatePanels(0);
    ExpectCaptionsWhole(form.get(), "measuring, every panel collapsed");
}

TEST_F(WindowLookTest, DisabledCaptionsAreReadableOnSilver) {
    OpenAndSubmit();
    QTest::mouseClick(form->p7_, Qt::LeftButton, {}, {3, 3});
    ASSERT_TRUE(form->p7c1->isVisible());
    EXPECT_GE(Contrast(densoscan::gui::DisabledTextColour(), kSilver), 3.0);
    // What is drawn: the darkest pixel of the caption against the silver around it.
    for (QCheckBox* box : {form->p3c1, form->p7c1}) {
        form->state.panel_open[box == form->p3c1 ? 3 : 7] = true;
        form->UpdatePanels(box == form->p3c1 ? 3 : 7);
        QApplication::processEvents();
        SCOPED_TRACE(box->objectName().toStdString());
        ASSERT_FALSE(box->isEnabled());
        ASSERT_TRUE(box->isVisible());
        const QImage shot = box->grab().toImage();
        QStyleOptionButton opt;
        opt.initFrom(box);
        opt.text = box->text();
        const QRect text = box->style()->subElementRect(QStyle::SE_CheckBoxContents, &opt, box);
        QColor darkest = Qt::white;
        for (int y = text.top(); y <= text.bottom(); ++y)
            for (int x = text.left(); x <= text.right() && x < shot.width(); ++x)
                if (Luminance(shot.pixelColor(x, y)) < Luminance(darkest))
                    darkest = shot.pixelColor(x, y);
        EXPECT_GE(Contrast(darkest, kSilver), 3.0) << darkest.name().toStdString();
    }
    // A disabled edit's number against the edit's own face.
    form->state.panel_open[5] = true;
    form->UpdatePanels(5);
    ASSERT_FALSE(form->p5e4->isEnabled());
    const QPalette& pal = form->p5e4->palette();
    EXPECT_GE(Contrast(pal.color(QPalette::Disabled, QPalette::Text),
                       pal.color(QPalette::Disabled, QPalette::Base)),
              3.0);
}

TEST_F(WindowLookTest, GlyphButtonsSayWhatTheyDo) {
    for (QToolButton* b :
         {form->p3sp1, form->p3sp2, form->p4sp1, form->p4sp2, form->p8sp1, form->p8sp2, form->p8sp3,
          form->p8sp4, form->p8sp5, form->p8sp6, form->p8sp7}) {
        SCOPED_TRACE(b->objectName().toStdString());
        EXPECT_FALSE(b->toolTip().isEmpty());
    }
    EXPECT_EQ(form->p8sp6->toolTip(), "Zoom out");
    EXPECT_EQ(form->p8sp7->toolTip(), "Zoom in");
    EXPECT_EQ(form->p8sp3->toolTip(), "Back to the home position");
}

TEST_F(WindowLookTest, CollapsedHeadersCarryTheOpenMark) {
    OpenAndSubmit();
    for (densoscan::gui::GroupBox* g :
         {form->p3_g1, form->p4_g1, form->p5_g1, form->p7_g1, form->p8_g1}) {
        SCOPED_TRACE(g->objectName().toStdString());
        EXPECT_TRUE(g->hasOpenMark());
    }
    for (densoscan::gui::GroupBox* g : {form->p3g1, form->p4g1, form->p5g1, form->p7g1, form->p8g1})
        EXPECT_FALSE(g->hasOpenMark()) << g->objectName().toStdString();
    ASSERT_TRUE(form->p4_g1->isVisible());
    const QImage shot = form->p4_g1->grab().toImage();
    const QRect mark = form->p4_g1->openMarkRect();
    ASSERT_TRUE(QRect(QPoint(0, 0), shot.size()).contains(mark));
    int ink = 0;
    for (int y = mark.top(); y <= mark.bottom(); ++y)
        for (int x = mark.left(); x <= mark.right(); ++x)
            ink += Luminance(shot.pixelColor(x, y)) < 0.1;
    EXPECT_GE(ink, 8) << "the mark is drawn";
    // The mark is part of the header: a click on it opens the panel.
    QTest::mouseClick(form->p4_g1, Qt::LeftButton, {}, mark.center());
    EXPECT_TRUE(form->state.panel_open[4]);
}

TEST_F(WindowLookTest, ProgramWrittenNumbersShowTheirStartAndTheWholeValueAsTooltip) {
    Open();
    // An angle the program writes after "From Line" or a typed degree value.
    const QString angle = "-89.9543738352471";
    for (QLineEdit* edit : {form->p2e1, form->p2e2, form->p8e1}) {
        SCOPED_TRACE(edit->objectName().toStdString());
        ASSERT_FALSE(edit->hasFocus());
        edit->setText(angle);
        EXPECT_EQ(edit->cursorPosition(), 0);
        // The first line is the whole value; an angle not yet applied has a note below it.
        EXPECT_EQ(edit->toolTip().section('\n', 0, 0), angle);
    }
    // The start-up angle, written by the open command.
    form->p2e1->setText("-1.57");
    EXPECT_EQ(form->p2e1->toolTip().section('\n', 0, 0), "-1.57");
    // While the user types, the caret stays at the typing.
    form->p2e1->setFocus();
    ASSERT_TRUE(form->p2e1->hasFocus());
    form->p2e1->end(false);
    QTest::keyClicks(form->p2e1, "5");
    EXPECT_EQ(form->p2e1->cursorPosition(), form->p2e1->text().size());
    EXPECT_EQ(form->p2e1->toolTip().section('\n', 0, 0), "-1.575");
}

TEST_F(WindowLookTest, AfterSubmitTheScaleAndTheEditsShowTheStartOfTheirNumbers) {
    Open();
    form->p2b1->setFocus(Qt::MouseFocusReason);
    form->p2b1->click();
    ASSERT_EQ(form->state.stage, 2);
    QApplication::processEvents();
    QWidget* focused = QApplication::focusWidget();
    EXPECT_EQ(qobject_cast<QLineEdit*>(focused), nullptr)
        << (focused ? focused->objectName().toStdString() : "");
    for (QLineEdit* edit : form->findChildren<QLineEdit*>()) {
        if (!edit->isVisibleTo(form.get())) continue;
        SCOPED_TRACE(edit->objectName().toStdString());
        EXPECT_EQ(edit->cursorPosition(), 0);
        // The whole number first, then what it means; an empty edit says only what it means.
        QString meaning = edit->toolTip();
        if (!edit->text().isEmpty()) {
            EXPECT_EQ(edit->toolTip().section('\n', 0, 0), edit->text());
            meaning = edit->toolTip().section('\n', 1);
        }
        EXPECT_FALSE(meaning.isEmpty());
    }
}

TEST_F(WindowLookTest, TooltipsSayWhatEachEditMeansAndWhatEachCommandDoes) {
    OpenAndSubmit();
    // Every edit's tooltip says what its number is, empty or not, beside the value itself.
    const std::pair<QLineEdit*, const char*> edits[] = {
        {form->p2e1, "radians"},           {form->p2e2, "degrees"},
        {form->p8e1, "Display scale"},     {form->p3e1, "dots per inch"},
        {form->p3e2, "Dispersion"},        {form->p3e3, "Noise level"},
        {form->p4e1, "First column"},      {form->p4e2, "Last column"},
        {form->p4e3, "Rows in one"},       {form->p4e4, "Rows between two"},
        {form->p4e5, "level line"},        {form->p5e1, "level line"},
        {form->p5e2, "Section"},           {form->p5e3, "smooths"},
        {form->p5e4, "centre of gravity"}, {form->p5e5, "First section"},
        {form->p5e6, "Last section"},      {form->p7e1, "Char_2"}};
    for (const auto& [edit, meaning] : edits) {
        SCOPED_TRACE(edit->objectName().toStdString());
        EXPECT_TRUE(edit->toolTip().contains(QString::fromUtf8(meaning)))
            << edit->toolTip().toStdString();
        EXPECT_NE(edit->toolTip(), edit->text());
    }
    // A number the user types keeps its meaning below it.
    form->p3e2->setText("810");
    EXPECT_EQ(form->p3e2->toolTip().section('\n', 0, 0), "810");
    EXPECT_TRUE(form->p3e2->toolTip().section('\n', 1).contains("mÅ per mm"));
    // The command buttons say what they do and which key does the same.
    const std::pair<QPushButton*, const char*> buttons[] = {{form->p2b1, "straightened scan"},
                                                            {form->p2b2, "reper line"},
                                                            {form->p5b1, "F5"},
                                                            {form->p5b2, "Ctrl+S"},
                                                            {form->p5b3, "folder"}};
    for (const auto& [button, what] : buttons) {
        SCOPED_TRACE(button->objectName().toStdString());
        EXPECT_TRUE(button->toolTip().contains(QString::fromUtf8(what)))
            << button->toolTip().toStdString();
    }
}

TEST_F(WindowLookTest, CollapsingAPanelLeavesNoEditWithTheFocus) {
    OpenAndSubmit();
    // An edit of an open panel has the focus when that panel collapses: by the accordion (another
    // panel opens) or by a click on its own margin.
    form->p3e1->setFocus();
    ASSERT_TRUE(form->p3e1->hasFocus());
    QTest::mouseClick(form->p4_, Qt::LeftButton, {}, {3, 3});
    ASSERT_FALSE(form->p3->isVisible());
    EXPECT_EQ(qobject_cast<QLineEdit*>(QApplication::focusWidget()), nullptr);

    QLineEdit* border = form->p4e1;
    border->setFocus();
    border->selectAll();
    QTest::keyClicks(border, "7");
    QTest::mouseClick(form->p4, Qt::LeftButton, {}, {3, 3});
    ASSERT_FALSE(form->p4->isVisible());
    EXPECT_EQ(qobject_cast<QLineEdit*>(QApplication::focusWidget()), nullptr);
    EXPECT_EQ(form->state.left_border, 7) << "leaving the edit still takes its value";
    // Digits typed now change no edit.
    const QString scale = form->p8e1->text();
    QTest::keyClicks(QApplication::focusWidget() ? QApplication::focusWidget() : form.get(), "12");
    EXPECT_EQ(form->p8e1->text(), scale);
}

}  // namespace
