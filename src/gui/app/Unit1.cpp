/*
 * Builds the main window in code and routes what the user does to the window's handler methods.
 * The constructor creates the controls, connects them and then runs FormCreate to set the starting
 * state; WireEvents copies control pointers, so it must come after BuildControls. Signals, resizes
 * and filtered edit events all reach their handlers through RunHandler, which turns an exception
 * into an error message. Edits need more than signals: an EditEvents child holds the key, enter
 * and exit callbacks of an edit, and eventFilter looks it up when an event arrives.
 */
#include "gui/app/Unit1.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFocusEvent>
#include <QFont>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>
#include <QPushButton>
#include <QResizeEvent>
#include <QStatusBar>
#include <QStyle>
#include <QToolButton>
#include <exception>
#include <tuple>
#include <utility>

#include "core/photometry/curves.h"
#include "core/platform/numbers.h"
#include "core/state/program_state.h"
#include "gui/app/Unit2.h"
#include "gui/app/keyboard.h"
#include "gui/app/qt_dialogs.h"
#include "gui/app/widgets.h"
#include "gui/photometry/curve_window.h"
#include "gui/photometry/wavelength_window.h"
#include "gui/view/scan_view.h"
#include "gui/view/scan_widgets.h"

using densoscan::gui::GroupBox;
using densoscan::gui::InnerPanel;
using densoscan::gui::OverlayBox;
using densoscan::gui::Panel;
using densoscan::gui::ScanPicture;
using densoscan::gui::UpDown;

namespace {

// Shared by BuildControls and PlaceStatusBar, so the bar keeps one height from its creation
// through later resizes.
constexpr int kStatusBarHeight = 19;

// ---- control factories: each control gets its member name as object name, its design
// geometry, and is raised so that creation order is stacking order.

template <class W>
W* Placed(W* w, const char* name, int left, int top, int width, int height) {
    w->setObjectName(QString::fromLatin1(name));
    // A negative width or height, the default in MakeStatic, means the control takes the size its
    // own content asks for. In that case only the position comes from the caller.
    if (width >= 0 && height >= 0) {
        w->setGeometry(left, top, width, height);
    } else {
        w->move(left, top);
        w->adjustSize();
    }
    // Raising puts the control above the siblings that share its parent, so of two overlapping
    // siblings the one created later is on top.
    w->raise();
    return w;
}

Panel* MakePanel(QWidget* parent, const char* name, int left, int top, int width, int height) {
    return Placed(new Panel(parent), name, left, top, width, height);
}

GroupBox* MakeGroup(QWidget* parent, const char* name, const char* caption, int left, int top,
                    int width, int height) {
    return Placed(new GroupBox(QString::fromLatin1(caption), parent), name, left, top, width,
                  height);
}

InnerPanel* MakeInner(QWidget* parent, const char* name, int left, int top, int width, int height) {
    return Placed(new InnerPanel(parent), name, left, top, width, height);
}

// The text is read as Latin-1, one character per byte. A caption with other characters has to be
// set afterwards from UTF-8 and the label sized again, as BuildControls does for p3s6.
QLabel* MakeStatic(QWidget* parent, const char* name, const char* text, int left, int top,
                   int width = -1, int height = -1) {
    return Placed(new QLabel(QString::fromLatin1(text), parent), name, left, top, width, height);
}

QLineEdit* MakeEdit(QWidget* parent, const char* name, const char* text, int left, int top,
                    int width, int height, bool enabled = true) {
    auto* e =
        Placed(new QLineEdit(QString::fromLatin1(text), parent), name, left, top, width, height);
    e->setEnabled(enabled);
    densoscan::gui::ShowStartOfText(e);
    return e;
}

QPushButton* MakeButton(QWidget* parent, const char* name, const char* caption, int left, int top,
                        int width, int height) {
    return Placed(new QPushButton(QString::fromLatin1(caption), parent), name, left, top, width,
                  height);
}

// The starting state is set here, before WireEvents connects the toggled signal, so building a box
// that starts checked does not run its Click handler.
QCheckBox* MakeCheck(QWidget* parent, const char* name, const char* caption, bool checked, int left,
                     int top, int width, int height, bool enabled = true) {
    auto* c =
        Placed(new QCheckBox(QString::fromLatin1(caption), parent), name, left, top, width, height);
    c->setChecked(checked);
    c->setEnabled(enabled);
    return c;
}

QToolButton* MakeSpeed(QWidget* parent, const char* name, int left, int top, int width, int height,
                       const char* tooltip) {
    auto* b = Placed(new QToolButton(parent), name, left, top, width, height);
    // The glyph alone does not say what the button does.
    b->setToolTip(QString::fromLatin1(tooltip));
    // Clicking a speed button does not take the focus, so it does not end the editing of an
    // edit; the Tab key still reaches it, and Space or Return presses it.
    b->setFocusPolicy(Qt::TabFocus);
    b->setAutoRaise(false);
    return b;
}

// The buddy edit is handed to the constructor, so it must be created before its UpDown. Callers
// give the edit's text and the position the same starting number.
UpDown* MakeUpDown(QWidget* parent, const char* name, QLineEdit* buddy, int minimum, int maximum,
                   int position, int left, int top, int width, int height) {
    return Placed(new UpDown(buddy, minimum, maximum, position, parent), name, left, top, width,
                  height);
}

// ---- glyphs of the speed buttons

// A mouse pointer: the classic slanted arrow, black with a white outline.
QIcon PointerGlyph() {
    QPixmap pm(16, 16);
    // A new pixmap has undefined content, so it is cleared before painting; what the arrow leaves
    // uncovered then shows the button behind it.
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath arrow;
    arrow.moveTo(3, 1);
    arrow.lineTo(3, 14);
    arrow.lineTo(6, 11);
    arrow.lineTo(8.5, 15);
    arrow.lineTo(10.5, 14);
    arrow.lineTo(8, 10);
    arrow.lineTo(12, 10);
    arrow.closeSubpath();
    p.setPen(QPen(Qt::white, 1));
    p.setBrush(Qt::black);
    p.drawPath(arrow);
    return QIcon(pm);
}

// A ring: back to the home position.
QIcon HomeGlyph() {
    QPixmap pm(24, 24);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Qt::black, 2.5));
    p.setBrush(Qt::NoBrush);
    // The ring is centred in the 24 pixel square: its box runs from 5 to 19, and half the 2.5 pen
    // width on each side makes it reach from 3.75 to 20.25, so nothing is cut off.
    p.drawEllipse(QRectF(5, 5, 14, 14));
    return QIcon(pm);
}

void SetArrowGlyph(QToolButton* b, Qt::ArrowType arrow) {
    // The arrow is drawn by the style rather than from an icon, so only the size has to be given;
    // 24 matches the icon size of the home button in the middle.
    b->setArrowType(arrow);
    b->setIconSize(QSize(24, 24));
}

void SetTextGlyph(QToolButton* b, const char* text) {
    b->setText(QString::fromLatin1(text));
    // The button's current font is copied and changed, so the family stays as it was and only size
    // and weight differ.
    QFont f = b->font();
    f.setPointSize(16);
    f.setBold(true);
    b->setFont(f);
}

// ---- edit events delivered through Form1::eventFilter

// The key-press, enter and exit handlers of one edit; a child of the edit, found by name.
class EditEvents : public QObject {
public:
    // The object name is the only mark by which FindEvents recognises this object, so it must be
    // set before the first lookup. The parent is the edit itself, which therefore also deletes it.
    explicit EditEvents(QObject* parent) : QObject(parent) { setObjectName(kName); }
    static constexpr const char* kName = "densoscan_edit_events";
    // The character is passed by reference: a handler may leave it, replace it or set it to a null
    // character to drop the key. An unset callback means the edit has no handler of that kind.
    std::function<void(QObject*, QChar&)> key_press;
    std::function<void(QObject*)> enter;
    std::function<void(QObject*)> exit;
};

// Returns null when the edit has no such child. The cast is unchecked, because the class has no Qt
// meta-object of its own to test against; it rests on no other direct child of an edit using this
// name.
EditEvents* FindEvents(QObject* edit) {
    return static_cast<EditEvents*>(edit->findChild<QObject*>(
        QString::fromLatin1(EditEvents::kName), Qt::FindDirectChildrenOnly));
}

// Gets the edit's callbacks, creating them on the first call. The form is installed as event
// filter only at that moment, so an edit that appears in several of the WireEvents tables still
// has one EditEvents object and one filter.
EditEvents& EventsOf(QLineEdit* edit, Form1* form) {
    if (EditEvents* found = FindEvents(edit)) return *found;
    auto* events = new EditEvents(edit);
    edit->installEventFilter(form);
    return *events;
}

// The character a key press hands to a KeyPress handler, or a null character for keys that are
// not typed characters (arrows, Delete, Tab, Escape, shortcuts with Ctrl), which pass untouched.
QChar TypedCharacter(const QKeyEvent* event) {
    // These keys are settled by key code before the text is looked at, since their text is a
    // control character or may be empty. Return and the keypad's Enter both become '\r', so a
    // handler has one value to compare with.
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            return QChar('\r');
        case Qt::Key_Backspace:
            return QChar('\b');
        case Qt::Key_Tab:
        case Qt::Key_Backtab:
        case Qt::Key_Delete:
        case Qt::Key_Escape:
            return QChar();
        default:
            break;
    }
    const QString text = event->text();
    // Arrow keys, function keys and lone modifiers carry no text.
    if (text.isEmpty()) return QChar();
    const QChar c = text.at(0);
    // Ctrl with a letter gives a control code, for example 0x03 for Ctrl+C. Such keys are reported
    // as not typed, so copy, paste and the like never reach a KeyPress handler.
    if (c.unicode() < 0x20 || c.unicode() == 0x7f) return QChar();
    return c;
}

// Puts the status bar at the bottom of the window, across its whole width.
void PlaceStatusBar(Form1& form) {
    // The bar sits in no layout, so it has to be placed by hand. In a window 746 pixels high its
    // top is at 746 - 19 = 727.
    form.sb1->setGeometry(0, form.height() - kStatusBarHeight, form.width(), kStatusBarHeight);
}

}  // namespace

// The order of the steps matters. The dialogs come first, because RunHandler needs them to report
// a failure, and the size is set before BuildControls, which reads it to place the status bar.
// FormCreate runs after the controls exist and are connected, since it writes to the status label
// and moves the panels.
Form1::Form1(QWidget* parent) : QWidget(parent) {
    setObjectName("Form1");
    setWindowTitle("Densoscan (v1.5 Linux edition)");
    dialogs_ = std::make_unique<densoscan::gui::QtDialogs>(this);

    densoscan::gui::ApplyWindowLook(this);

    resize(773, 746);
    BuildControls();
    WireEvents();
    densoscan::gui::ConnectScanView(*this);
    densoscan::gui::ConnectKeyboard(*this);
    densoscan::gui::DescribeControls(*this);
    RunHandler([this] { FormCreate(this); });
    // Qt holds back the resize event of a window that is not yet shown, so the work of resizeEvent
    // is done once here by hand. That way the layout is in place before the first show.
    PlaceStatusBar(*this);
    RunHandler([this] { FormResize(this); });

    form2_ = new Form2(this);
    form2_->hide();
    densoscan::gui::InstallCurveWindow(*this);
    densoscan::gui::InstallWavelengthWindow(*this);
}

// The search goes through all levels of children, since the edits sit inside nested panels. It may
// also find an edit that never had the filter, such as the one inside the editable p5cb1; removing
// it there does nothing.
Form1::~Form1() {
    // Destroying the controls moves the focus; no handler may run on a half-destroyed window.
    for (QLineEdit* edit : findChildren<QLineEdit*>()) edit->removeEventFilter(this);
}

// Takes ownership of the new dialogs and destroys the former ones. A null pointer is ignored, so
// dialogs_ keeps a usable object for ShowError.
void Form1::SetDialogs(std::unique_ptr<densoscan::Dialogs> dialogs) {
    if (dialogs) dialogs_ = std::move(dialogs);
}

// Runs a handler and shows what it throws as an error message, because an exception must not
// travel through Qt's event delivery. What the handler did before it threw stays done, and the
// caller carries on as if it had returned. Only exceptions derived from std::exception are caught.
void Form1::RunHandler(const std::function<void()>& handler) {
    try {
        handler();
    } catch (const std::exception& e) {
        ShowError(e.what());
    }
}

void Form1::ShowError(const std::string& message) {
    dialogs().Message(message, "Error", densoscan::MessageIcon::Error);
}

// A new message also clears the verdicts at the right end of the bar, so they cannot remain beside
// a message they do not belong to.
void Form1::SetStatus(const QString& text) {
    sb1_panel0->setText(text);
    sb1_verdicts->clear();
}

QString Form1::StatusText() const {
    return sb1_panel0->text();
}

// Creates the controls, parent before child, and stores their pointers in the members; Qt's parent
// links own them. Coordinates count from the parent's corner, so a control in an inner panel and
// one in the group around it use different origins. Since Placed raises each control, moving a
// line can change what covers what.
void Form1::BuildControls() {
    // The scan and its overlay lie beneath every panel of the left column.
    Image = Placed(new ScanPicture(this), "Image", 205, 5, 26, 26);
    // Created after the picture at the same corner, so it lies on top of it and is the one that
    // receives the mouse.
    Image_over = Placed(new OverlayBox(this), "Image_over", 205, 5, 27, 26);

    sb1 = new QStatusBar(this);
    sb1->setObjectName("sb1");
    sb1->setSizeGripEnabled(false);
    sb1->setGeometry(0, height() - kStatusBarHeight, width(), kStatusBarHeight);
    sb1_panel0 = new QLabel(sb1);
    sb1_panel0->setObjectName("sb1_panel0");
    // The stretch of 1 gives the message label the spare width, while the verdicts, added as a
    // permanent widget, keep to the right end.
    sb1->addWidget(sb1_panel0, 1);
    sb1_verdicts = new QLabel(sb1);
    sb1_verdicts->setObjectName("sb1_verdicts");
    sb1->addPermanentWidget(sb1_verdicts);
    sb1->raise();

    // p1: the Open button.
    p1 = MakePanel(this, "p1", 0, 2, 200, 46);
    p1b1 = MakeButton(p1, "p1b1", "Open *.bmp scan", 48, 11, 100, 25);

    // p2: rotation controls.
    p2 = MakePanel(this, "p2", 0, 0, 200, 147);
    p2c1 = MakeCheck(p2, "p2c1", "Flip horizontally", true, 7, 7, 97, 17);
    p2s1 = MakeStatic(p2, "p2s1", "Rotate", 26, 47, 37, 17);
    p2e1 = MakeEdit(p2, "p2e1", "", 69, 30, 51, 21);
    p2s2 = MakeStatic(p2, "p2s2", "rad", 125, 34);
    p2e2 = MakeEdit(p2, "p2e2", "", 69, 57, 51, 21);
    p2s3 = MakeStatic(p2, "p2s3", "deg", 125, 61);
    p2b2 = MakeButton(p2, "p2b2", "From Line", 48, 84, 100, 25);
    p2b1 = MakeButton(p2, "p2b1", "Submit", 48, 113, 100, 25);

    // p3: photometric properties.
    p3 = MakePanel(this, "p3", 0, 0, 200, 160);
    p3g1 = MakeGroup(p3, "p3g1", "Photometric properties", 8, 8, 185, 145);
    // The inner panel is created before the labels and edits of the group. They are its siblings,
    // so this order stacks them above it; created later, it would cover them.
    p3p1 = MakeInner(p3g1, "p3p1", 3, 16, 179, 126);
    p3c1 = MakeCheck(p3g1, "p3c1", "Reflective Scan", false, 11, 17, 97, 17, false);
    p3s1 = MakeStatic(p3g1, "p3s1", "Resolution", 13, 39);
    p3e1 = MakeEdit(p3g1, "p3e1", "", 73, 35, 51, 21);
    p3s2 = MakeStatic(p3g1, "p3s2", "dpi", 130, 39);
    p3s3 = MakeStatic(p3g1, "p3s3", "Dispersion", 14, 66);
    p3e2 = MakeEdit(p3g1, "p3e2", "", 73, 62, 29, 21);
    p3s4 = MakeStatic(p3g1, "p3s4", "mA/mm", 130, 66);
    // The reference wavelength, below the dispersion: together they make the wavelength axis.
    p3s6 = MakeStatic(p3g1, "p3s6", "", 14, 92);
    // Set from UTF-8 because MakeStatic would read the two bytes of the letter as two Latin-1
    // characters. The label was sized for an empty text, so it must be sized again.
    p3s6->setText(QString::fromUtf8("Ref. λ"));
    p3s6->adjustSize();
    p3e4 = MakeEdit(p3g1, "p3e4", "", 73, 88, 51, 21);
    p3s7 = MakeStatic(p3g1, "p3s7", "", 130, 92);
    p3s7->setText(QString::fromUtf8("Å at 0"));
    p3s7->adjustSize();
    p3s5 = MakeStatic(p3g1, "p3s5", "Noise level", 12, 118);
    p3e3 = MakeEdit(p3g1, "p3e3", "", 73, 114, 29, 21);
    // A child of the inner panel, which starts at (3, 16) in the group, so the button stands at
    // (101, 62) in the group's terms. That is in line with the top of p3e2, at its right end.
    p3sp1 = MakeSpeed(p3p1, "p3sp1", 98, 46, 23, 22, "Typical dispersion values");
    p3sp1->setIcon(style()->standardIcon(QStyle::SP_MessageBoxQuestion));
    p3sp2 = MakeSpeed(p3p1, "p3sp2", 98, 98, 23, 22,
                      "Histogram of the bright levels, to read the noise level from");
    p3sp2->setIcon(PointerGlyph());

    // p4: section properties.
    p4 = MakePanel(this, "p4", 0, 0, 200, 300);
    p4g1 = MakeGroup(p4, "p4g1", "Section properties", 8, 8, 185, 285);
    p4p1 = MakeInner(p4g1, "p4p1", 3, 16, 179, 261);
    p4c1 = MakeCheck(p4g1, "p4c1", "Show  sections", false, 11, 16, 97, 17);
    p4s1 = MakeStatic(p4g1, "p4s1", "Left border", 9, 40);
    p4e1 = MakeEdit(p4g1, "p4e1", "", 73, 36, 29, 21);
    p4s2 = MakeStatic(p4g1, "p4s2", "pixels", 130, 40);
    // In the group's terms this is (101, 35), beside p4e1, which spans 73 to 102 from top 36.
    // Moving the inner panel would move the button away from its edit.
    p4sp1 = MakeSpeed(p4p1, "p4sp1", 98, 19, 23, 22, "Pick the left border on the scan");
    p4sp1->setIcon(PointerGlyph());
    p4s3 = MakeStatic(p4g1, "p4s3", "Right border", 3, 67);
    p4e2 = MakeEdit(p4g1, "p4e2", "", 73, 63, 29, 21);
    p4s4 = MakeStatic(p4g1, "p4s4", "pixels", 130, 67);
    p4sp2 = MakeSpeed(p4p1, "p4sp2", 98, 47, 23, 22, "Pick the right border on the scan");
    p4sp2->setIcon(PointerGlyph());
    p4s5 = MakeStatic(p4g1, "p4s5", "Width", 35, 94);
    p4e3 = MakeEdit(p4g1, "p4e3", "", 73, 90, 51, 21);
    p4s6 = MakeStatic(p4g1, "p4s6", "pixels", 130, 94);
    p4s7 = MakeStatic(p4g1, "p4s7", "Gap", 44, 121);
    p4e4 = MakeEdit(p4g1, "p4e4", "", 73, 117, 51, 21);
    p4s8 = MakeStatic(p4g1, "p4s8", "pixels", 130, 121);
    p4s9 = MakeStatic(p4g1, "p4s9", "Initial gap", 16, 148);
    p4e5 = MakeEdit(p4g1, "p4e5", "", 73, 144, 51, 21);
    p4s10 = MakeStatic(p4g1, "p4s10", "pixels", 130, 148);
    // The background bands, below the section's own rows; their captions end where those of the
    // rows above end.
    const auto caption = [this](const char* name, const char* text, int top) {
        QLabel* label = MakeStatic(p4g1, name, text, 0, top);
        // A QRect's right() is its last pixel, hence the + 1. With p4s3 at 3 and 60 pixels wide,
        // right() is 62 and the captions end at 63, so one that is 50 wide starts at 13. The label
        // must already have its size, which MakeStatic gave it.
        label->move(p4s3->geometry().right() + 1 - label->width(), top);
        return label;
    };
    p4s11 = caption("p4s11", "Background", 175);
    p4cb1 = Placed(new QComboBox(p4g1), "p4cb1", 73, 171, 65, 21);
    // Filling an empty list selects its first entry, so the box starts at "none". No handler runs,
    // as nothing is connected yet.
    p4cb1->addItems({QStringLiteral("none"), QStringLiteral("above"), QStringLiteral("below"),
                     QStringLiteral("both")});
    p4s12 = caption("p4s12", "Band gap", 202);
    // The number's text is a temporary that lives until the end of this statement; MakeEdit copies
    // it into the edit before then.
    p4e6 =
        MakeEdit(p4g1, "p4e6", densoscan::FormatInt(state.background_gap).c_str(), 73, 198, 51, 21);
    p4s13 = MakeStatic(p4g1, "p4s13", "pixels", 130, 202);
    p4s14 = caption("p4s14", "Band width", 229);
    p4e7 = MakeEdit(p4g1, "p4e7", densoscan::FormatInt(state.background_width).c_str(), 73, 225, 51,
                    21);
    p4s15 = MakeStatic(p4g1, "p4s15", "pixels", 130, 229);
    p4s16 = caption("p4s16", "Estimator", 256);
    p4cb2 = Placed(new QComboBox(p4g1), "p4cb2", 73, 252, 72, 21);
    p4cb2->addItems({QStringLiteral("mean"), QStringLiteral("median"), QStringLiteral("clipped")});
    // Picks the entry whose text equals the stored name. With a name that is not in the list, the
    // box would stay on its first entry, "mean".
    p4cb2->setCurrentText(QString::fromStdString(state.background_estimator));

    // p5: view and save.
    p5 = MakePanel(this, "p5", 0, 0, 200, 280);
    p5g1 = MakeGroup(p5, "p5g1", "View and Save", 8, 6, 185, 264);
    p5p1 = MakeInner(p5g1, "p5p1", 3, 17, 179, 244);
    p5c1 = MakeCheck(p5g1, "p5c1", "Show  sections", false, 11, 17, 97, 17);
    p5s1 = MakeStatic(p5g1, "p5s1", "Level", 38, 44);
    p5e1 = MakeEdit(p5g1, "p5e1", "100", 73, 40, 30, 21);
    // Placed against the edit: p5e1 starts at 73 and is 30 wide, so the arrows begin at 103. The
    // other pairs of edit and arrows in this group follow the same rule.
    p5ud1 = MakeUpDown(p5g1, "p5ud1", p5e1, -100, 100000, 100, 103, 40, 17, 21);
    p5s2 = MakeStatic(p5g1, "p5s2", "Section", 28, 72);
    p5e2 = MakeEdit(p5g1, "p5e2", "1", 73, 67, 30, 21);
    p5ud2 = MakeUpDown(p5g1, "p5ud2", p5e2, -100, 100, 1, 103, 67, 17, 21);
    p5s3 = MakeStatic(p5g1, "p5s3", "Smoothing", 13, 98);
    p5e3 = MakeEdit(p5g1, "p5e3", "1", 73, 94, 30, 21);
    p5ud3 = MakeUpDown(p5g1, "p5ud3", p5e3, 1, 500, 1, 103, 94, 17, 21);
    p5c2 = MakeCheck(p5g1, "p5c2", "Gauss", false, 130, 98, 97, 17);
    p5c3 = MakeCheck(p5g1, "p5c3", "Center of gravity", false, 11, 123, 113, 17);
    p5s4 = MakeStatic(p5g1, "p5s4", "Noise cut", 19, 150);
    p5e4 = MakeEdit(p5g1, "p5e4", "10", 73, 146, 51, 21, false);
    p5s5 = MakeStatic(p5g1, "p5s5", "%", 130, 150);
    p5b1 = MakeButton(p5g1, "p5b1", "Preview", 17, 178, 75, 25);
    p5b2 = MakeButton(p5g1, "p5b2", "Save", 98, 178, 75, 25);
    // The two small captions are children of the inner panel at (3, 17), so top 195 here is 212 in
    // the group, beside the edits at 209.
    Label1 = MakeStatic(p5p1, "Label1", "From", 7, 195);
    p5e5 = MakeEdit(p5g1, "p5e5", "3", 40, 209, 33, 21);
    p5ud4 = MakeUpDown(p5g1, "p5ud4", p5e5, 0, 100, 3, 73, 209, 16, 21);
    Label2 = MakeStatic(p5p1, "Label2", "to", 103, 195);
    p5e6 = MakeEdit(p5g1, "p5e6", "26", 124, 209, 33, 21);
    p5ud5 = MakeUpDown(p5g1, "p5ud5", p5e6, 0, 100, 26, 157, 209, 16, 21);
    p5cb1 = Placed(new QComboBox(p5p1), "p5cb1", 10, 221, 40, 21);
    // Being editable, the box accepts typed text besides its two entries, so code that reads it
    // cannot count on getting one of them.
    p5cb1->setEditable(true);
    p5cb1->addItems({QStringLiteral("n"), QStringLiteral("v")});
    p5cb1->setCurrentIndex(0);
    p5b3 = MakeButton(p5g1, "p5b3", "Save batch", 63, 236, 102, 25);

    // p8: move and scale.
    p8 = MakePanel(this, "p8", 0, 0, 200, 221);
    p8g1 = MakeGroup(p8, "p8g1", "Move and scale", 8, 15, 185, 206);
    p8p1 = MakeInner(p8g1, "p8p1", 3, 16, 179, 187);
    // The direction buttons form a cross on a 47 pixel step, 41 for the button and 6 for the
    // space: columns at 24, 71 and 118, rows at 1, 48 and 95. The zoom buttons reuse the outer
    // columns.
    p8sp1 = MakeSpeed(p8p1, "p8sp1", 71, 1, 41, 41, "Move the scan up");
    SetArrowGlyph(p8sp1, Qt::UpArrow);
    p8sp2 = MakeSpeed(p8p1, "p8sp2", 24, 48, 41, 41, "Move the scan left");
    SetArrowGlyph(p8sp2, Qt::LeftArrow);
    p8sp3 = MakeSpeed(p8p1, "p8sp3", 71, 48, 41, 41, "Back to the home position");
    p8sp3->setIcon(HomeGlyph());
    p8sp3->setIconSize(QSize(24, 24));
    p8sp4 = MakeSpeed(p8p1, "p8sp4", 118, 48, 41, 41, "Move the scan right");
    SetArrowGlyph(p8sp4, Qt::RightArrow);
    p8sp5 = MakeSpeed(p8p1, "p8sp5", 71, 95, 41, 41, "Move the scan down");
    SetArrowGlyph(p8sp5, Qt::DownArrow);
    p8sp6 = MakeSpeed(p8p1, "p8sp6", 24, 137, 41, 41, "Zoom out");
    SetTextGlyph(p8sp6, "-");
    p8sp7 = MakeSpeed(p8p1, "p8sp7", 118, 137, 41, 41, "Zoom in");
    SetTextGlyph(p8sp7, "+");
    p8e1 = MakeEdit(p8p1, "p8e1", "1", 71, 155, 41, 19);

    // The filler below the column and the collapsed headers.
    p0 = MakePanel(this, "p0", 0, 46, 200, 29);
    // Makes the low panel that stands for a tool panel when it is folded up, 30 pixels high with a
    // group box reduced to its caption line. Panel and box are returned together so that std::tie
    // can store both members in one statement.
    const auto header = [this](const char* name, const char* group, const char* caption) {
        Panel* p = MakePanel(this, name, 0, 0, 200, 30);
        GroupBox* g = MakeGroup(p, group, caption, 8, 8, 185, 15);
        g->setOpenMark(true);
        return std::pair{p, g};
    };
    std::tie(p3_, p3_g1) = header("p3_", "p3_g1", "Photometric properties");
    std::tie(p4_, p4_g1) = header("p4_", "p4_g1", "Section properties");
    std::tie(p5_, p5_g1) = header("p5_", "p5_g1", "View and Save");
    std::tie(p8_, p8_g1) = header("p8_", "p8_g1", "Move and scale");

    // p7: developer tools, and its header.
    p7 = MakePanel(this, "p7", 0, 0, 200, 200);
    p7g1 = MakeGroup(p7, "p7g1", "Developer Tools", 8, 8, 185, 185);
    p7p1 = MakeInner(p7g1, "p7p1", 3, 16, 179, 166);
    // Starts disabled, so the user cannot change it unless other code enables it.
    p7c1 = MakeCheck(p7g1, "p7c1", "Char_rt", false, 11, 24, 73, 17, false);
    p7c2 = MakeCheck(p7g1, "p7c2", "Char_1", false, 11, 47, 73, 17);
    p7c3 = MakeCheck(p7g1, "p7c3", "Char_2", false, 11, 70, 81, 17);
    // Wider than its design width of 81, so that the caption is whole next to the style's
    // indicator; it still ends left of "[Preview]".
    p7c4 = MakeCheck(p7g1, "p7c4", "Retract Noise", false, 11, 93, 86, 17);
    p7c5 = MakeCheck(p7g1, "p7c5", "Normalize", false, 11, 116, 70, 17);
    p7c6 = MakeCheck(p7g1, "p7c6", "Dispersion", false, 11, 139, 70, 17);
    p7c7 = MakeCheck(p7g1, "p7c7", "Center of gravity", false, 11, 162, 110, 17);
    p7c8 = MakeCheck(p7g1, "p7c8", "Custom koef", false, 92, 24, 90, 17);
    p7e1 = MakeEdit(p7g1, "p7e1", "", 114, 47, 54, 21, false);
    p7b1 = MakeButton(p7g1, "p7b1", "[Preview]", 98, 100, 75, 25);
    p7b2 = MakeButton(p7g1, "p7b2", "[Save]", 98, 131, 75, 25);
    std::tie(p7_, p7_g1) = header("p7_", "p7_g1", "Developer Tools");

    // Hidden until their stage; FormCreate repeats this for the tool panels.
    for (QWidget* w :
         {static_cast<QWidget*>(p2), static_cast<QWidget*>(p3), static_cast<QWidget*>(p4),
          static_cast<QWidget*>(p5), static_cast<QWidget*>(p8), static_cast<QWidget*>(p3_),
          static_cast<QWidget*>(p4_), static_cast<QWidget*>(p5_), static_cast<QWidget*>(p8_),
          static_cast<QWidget*>(p7), static_cast<QWidget*>(p7_)})
        w->hide();
}

// Connects the controls to the handlers, with tables of pairs so that adding a control means
// adding a row. It must run once only: a second run would connect the signals twice and make those
// handlers run twice per event.
void Form1::WireEvents() {
    using Handler = void (Form1::*)(QObject*);
    // Connects any signal to a handler that takes just the sender, and drops the signal's own
    // arguments. The outer lambda copies sender and handler, because it outlives this call; the
    // inner one may refer to them, because RunHandler calls it at once. Despite its name it also
    // serves toggled, textChanged and currentIndexChanged.
    const auto on_click = [this](auto* sender, auto signal, Handler handler) {
        connect(sender, signal, this,
                [this, sender, handler] { RunHandler([&] { (this->*handler)(sender); }); });
    };

    // Panels and group boxes of the tool column.
    const struct {
        Panel* panel;
        Handler panel_click;
        GroupBox* group;
        Handler group_click;
    } column[] = {
        {p3, &Form1::p3Click, p3g1, &Form1::p3g1Click},
        {p3_, &Form1::p3_Click, p3_g1, &Form1::p3_g1Click},
        {p4, &Form1::p4Click, p4g1, &Form1::p4g1Click},
        {p4_, &Form1::p4_Click, p4_g1, &Form1::p4_g1Click},
        {p5, &Form1::p5Click, p5g1, &Form1::p5g1Click},
        {p5_, &Form1::p5_Click, p5_g1, &Form1::p5_g1Click},
        {p7, &Form1::p7Click, p7g1, &Form1::p7g1Click},
        {p7_, &Form1::p7_Click, p7_g1, &Form1::p7_g1Click},
        {p8, &Form1::p8Click, p8g1, &Form1::p8g1Click},
        {p8_, &Form1::p8_Click, p8_g1, &Form1::p8_g1Click},
    };
    // A panel and the group box inside it are separate widgets with their own clicked signals, so
    // each gets its own connection and handler.
    for (const auto& c : column) {
        on_click(c.panel, &Panel::clicked, c.panel_click);
        on_click(c.group, &GroupBox::clicked, c.group_click);
    }

    // Buttons.
    const std::pair<QPushButton*, Handler> buttons[] = {
        {p1b1, &Form1::p1b1Click}, {p2b2, &Form1::p2b2Click}, {p2b1, &Form1::p2b1Click},
        {p5b1, &Form1::p5b1Click}, {p5b2, &Form1::p5b2Click}, {p5b3, &Form1::p5b3Click},
        {p7b1, &Form1::p7b1Click}, {p7b2, &Form1::p7b2Click},
    };
    for (const auto& [b, h] : buttons) on_click(b, &QPushButton::clicked, h);

    // Check boxes: their Click handler runs whenever the state changes, also from code.
    const std::pair<QCheckBox*, Handler> checks[] = {
        {p2c1, &Form1::p2c1Click}, {p4c1, &Form1::p4c1Click}, {p5c1, &Form1::p5c1Click},
        {p5c3, &Form1::p5c3Click}, {p7c8, &Form1::p7c8Click},
    };
    // Setting a box to the state it already has emits no signal, so the handler does not run then.
    for (const auto& [c, h] : checks) on_click(c, &QCheckBox::toggled, h);

    // Speed buttons.
    const std::pair<QToolButton*, Handler> speeds[] = {
        {p3sp1, &Form1::p3sp1Click}, {p3sp2, &Form1::p3sp2Click}, {p4sp1, &Form1::p4sp1Click},
        {p4sp2, &Form1::p4sp2Click}, {p8sp1, &Form1::p8sp1Click}, {p8sp2, &Form1::p8sp2Click},
        {p8sp3, &Form1::p8sp3Click}, {p8sp4, &Form1::p8sp4Click}, {p8sp5, &Form1::p8sp5Click},
        {p8sp6, &Form1::p8sp6Click}, {p8sp7, &Form1::p8sp7Click},
    };
    for (const auto& [s, h] : speeds) on_click(s, &QToolButton::clicked, h);

    // Edits: key presses, focus in and out (through eventFilter), text changes.
    using KeyHandler = void (Form1::*)(QObject*, QChar&);
    // The edits p5e5, p5e6 and p7e1 are not listed here or in the tables below, so they get no
    // event filter and take typed text as plain edits.
    const std::pair<QLineEdit*, KeyHandler> key_presses[] = {
        {p2e1, &Form1::p2e1KeyPress}, {p2e2, &Form1::p2e2KeyPress}, {p3e1, &Form1::p3e1KeyPress},
        {p3e2, &Form1::p3e2KeyPress}, {p3e4, &Form1::p3e4KeyPress}, {p3e3, &Form1::p3e3KeyPress},
        {p4e1, &Form1::p4e1KeyPress}, {p4e2, &Form1::p4e2KeyPress}, {p4e3, &Form1::p4e3KeyPress},
        {p4e4, &Form1::p4e4KeyPress}, {p4e5, &Form1::p4e5KeyPress}, {p5e1, &Form1::p5e1KeyPress},
        {p5e2, &Form1::p5e2KeyPress}, {p5e3, &Form1::p5e3KeyPress}, {p5e4, &Form1::p5e4KeyPress},
        {p8e1, &Form1::p8e1KeyPress}, {p4e6, &Form1::p4e6KeyPress}, {p4e7, &Form1::p4e7KeyPress},
    };
    // The callback copies the handler pointer out of the table, which is gone once WireEvents
    // returns. It does not go through RunHandler itself; eventFilter does that around the call.
    for (const auto& [e, h] : key_presses)
        EventsOf(e, this).key_press = [this, h](QObject* s, QChar& key) { (this->*h)(s, key); };

    const std::pair<QLineEdit*, Handler> enters[] = {
        {p3e2, &Form1::p3e2Enter},
        {p3e3, &Form1::p3e3Enter},
    };
    for (const auto& [e, h] : enters)
        EventsOf(e, this).enter = [this, h](QObject* s) { (this->*h)(s); };

    const std::pair<QLineEdit*, Handler> exits[] = {
        {p4e1, &Form1::p4e1Exit}, {p4e2, &Form1::p4e2Exit}, {p4e3, &Form1::p4e3Exit},
        {p4e4, &Form1::p4e4Exit}, {p4e5, &Form1::p4e5Exit}, {p5e4, &Form1::p5e4Exit},
        {p4e6, &Form1::p4e6Exit}, {p4e7, &Form1::p4e7Exit},
    };
    for (const auto& [e, h] : exits)
        EventsOf(e, this).exit = [this, h](QObject* s) { (this->*h)(s); };

    const std::pair<QLineEdit*, Handler> changes[] = {
        {p5e1, &Form1::p5e1Change},
        {p5e2, &Form1::p5e2Change},
    };
    // The signal comes for text set by code as well as for typing, so a handler that writes to its
    // own edit is entered again if the text differs.
    for (const auto& [e, h] : changes) on_click(e, &QLineEdit::textChanged, h);

    // Choice boxes: their Change handler runs whenever the choice changes.
    const std::pair<QComboBox*, Handler> choices[] = {
        {p4cb1, &Form1::p4cb1Change},
        {p4cb2, &Form1::p4cb2Change},
    };
    for (const auto& [c, h] : choices) on_click(c, &QComboBox::currentIndexChanged, h);

    // The overlay's mouse events.
    connect(Image_over, &OverlayBox::mouseDown, this,
            [this](Qt::MouseButton b, Qt::KeyboardModifiers m, int x, int y) {
                // Connected by hand because on_click would drop the button, modifiers and position
                // that these handlers need.
                RunHandler([&] { Image_overMouseDown(Image_over, b, m, x, y); });
            });
    // A move carries no button, so its handler has one parameter fewer than those for press and
    // release.
    connect(Image_over, &OverlayBox::mouseMove, this,
            [this](Qt::KeyboardModifiers m, int x, int y) {
                RunHandler([&] { Image_overMouseMove(Image_over, m, x, y); });
            });
    connect(Image_over, &OverlayBox::mouseUp, this,
            [this](Qt::MouseButton b, Qt::KeyboardModifiers m, int x, int y) {
                RunHandler([&] { Image_overMouseUp(Image_over, b, m, x, y); });
            });
}

// Sees the events of an edit before the edit does. Returning true ends the event here; passing it
// to the base class lets the edit handle it as usual. Key presses may be changed or dropped, while
// focus changes are only observed.
bool Form1::eventFilter(QObject* watched, QEvent* event) {
    auto* edit = qobject_cast<QLineEdit*>(watched);
    EditEvents* events = edit ? FindEvents(edit) : nullptr;
    // Leaves anything that is not an edit with registered callbacks to the base class.
    if (!events) return QWidget::eventFilter(watched, event);

    switch (event->type()) {
        case QEvent::KeyPress: {
            // An edit may be registered with only some of its callbacks, and calling an empty
            // std::function would throw.
            if (!events->key_press) break;
            const QChar typed = TypedCharacter(static_cast<QKeyEvent*>(event));
            if (typed.isNull()) break;  // not a typed character: the edit handles it as usual
            // The handler works on a copy, so that the result can be compared with what was typed.
            QChar key = typed;
            // RunHandler swallows the exception after showing it, so this flag, set as the
            // handler's last step, is the only sign here that the handler ran to its end.
            bool finished = false;
            RunHandler([&] {
                events->key_press(edit, key);
                finished = true;
            });
            // A handler that failed ends the key press: the key is dropped.
            if (!finished || key.isNull()) return true;
            // An unchanged character goes on to the edit as the original event, which keeps the
            // edit's normal treatment of it, such as reporting Return.
            if (key == typed) break;
            // The handler replaced the character (',' becomes '.'): type the new one instead.
            if (key == QChar('\b')) {
                edit->backspace();
            } else if (key.unicode() >= 0x20) {
                // For a typed ',' that became '.', this inserts "." over any selected text, and
                // the return below keeps the ',' from being typed too. A replacement by another
                // control character types nothing.
                edit->insert(QString(key));
            }
            return true;
        }
        case QEvent::FocusIn:
        case QEvent::FocusOut: {
            // Only a focus move between controls of the window is an Enter or an Exit; the
            // window itself losing or regaining activation (or a popup) is not.
            const auto reason = static_cast<QFocusEvent*>(event)->reason();
            // Without this test, switching to another program and back, or opening the edit's
            // context menu, would run the exit handler in the middle of typing.
            if (reason == Qt::ActiveWindowFocusReason || reason == Qt::PopupFocusReason) break;
            // One branch serves both directions. An edit with only an exit handler has an empty
            // enter callback, hence the test on the next line.
            const auto& handler = event->type() == QEvent::FocusIn ? events->enter : events->exit;
            if (handler) RunHandler([&] { handler(edit); });
            // The event goes on to the edit even if the handler failed, since the edit needs it to
            // show or hide its cursor.
            break;
        }
        default:
            break;
    }
    return QWidget::eventFilter(watched, event);
}

// The status bar is placed before FormResize runs, and outside RunHandler, so it is in position
// even when FormResize fails.
void Form1::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    PlaceStatusBar(*this);
    RunHandler([this] { FormResize(this); });
}

// Sets the window's starting state: no scan, the Open panel in view and the tool panels hidden.
// The parameter is the sender that handlers receive; it is not used here.
void Form1::FormCreate(QObject*) {
    state.stage = densoscan::kNoScan;
    SetStatus("Click \"Open\" to open the scan file.");
    p1->show();
    p2->hide();
    p0->move(p0->x(), p1->height());
    // These flags record which panels are unfolded, not which are visible: the two set to true
    // belong to panels that are hidden below like the rest.
    state.panel_open[densoscan::kPhotometricPanel] = true;
    state.panel_open[densoscan::kSectionPanel] = false;
    state.panel_open[densoscan::kViewSavePanel] = false;
    state.panel_open[densoscan::kDeveloperPanel] = false;
    state.panel_open[densoscan::kMoveScalePanel] = true;
    // Only the left edge is set; each panel keeps the top it has.
    for (Panel* p : {p0, p3, p4, p5, p7, p8, p3_, p4_, p5_, p7_, p8_}) p->move(0, p->y());
    // The same panels without p0, which stays visible as the filler below the Open panel. Hiding a
    // panel also hides the controls inside it, so they need no calls of their own.
    for (Panel* p : {p3, p4, p5, p7, p8, p3_, p4_, p5_, p7_, p8_}) p->hide();
    // Every real shown in or read from an edit goes through densoscan::FormatReal and
    // densoscan::ParseReal, whose decimal separator is always ".", whatever the locale; there is
    // no program-wide number format to set.
    densoscan::ApplyStartupDefaults(state);
    densoscan::InitChar2Table();
}
