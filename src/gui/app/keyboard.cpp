/*
 * Makes the main window usable without the mouse and explains its controls. ConnectKeyboard chains
 * the controls into a Tab order, puts one shared event filter on the buttons that Tab can reach,
 * and creates command shortcuts that check the window's stage before they act. DescribeControls
 * works apart from it, walking two fixed tables and attaching a text to the controls named there.
 * Both use the control pointers held by Form1, so those controls must exist before either is
 * called. The key list is fixed text that the F1 shortcut shows through the window's dialogs.
 */
#include "gui/app/keyboard.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QToolButton>
#include <initializer_list>

#include "core/state/modes.h"
#include "gui/app/Unit1.h"
#include "gui/app/widgets.h"

namespace densoscan::gui {

namespace {

// Return or Enter on a focused button presses it, as Space does.
class ReturnPressesButton final : public QObject {
public:
    explicit ReturnPressesButton(QObject* parent) : QObject(parent) {}

protected:
    // Runs before the watched button sees the event. Returning false lets the event continue to
    // the button as usual; returning true ends it here, so the key that caused a click is not
    // handled a second time.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress) return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) return false;
        // The Enter key of the numeric keypad arrives with KeypadModifier set, so that bit is
        // masked out and the key still counts as plain Enter. With Ctrl, Shift or Alt held a bit
        // remains, and the key is passed on.
        if (key->modifiers() & ~Qt::KeypadModifier) return false;
        auto* button = qobject_cast<QAbstractButton*>(watched);
        // A watched object that is not a button gives a null pointer from the cast. For it, and
        // for a disabled button, the key is left to normal handling.
        if (!button || !button->isEnabled()) return false;
        button->click();
        return true;
    }
};

// Links neighbours in pairs: for {a, b, c} it calls setTabOrder(a, b), then setTabOrder(b, c). The
// pairs must be linked from front to back, because each call places its second widget directly
// after its first. A list of one widget or none links nothing.
void SetTabOrder(std::initializer_list<QWidget*> order) {
    QWidget* previous = nullptr;
    for (QWidget* w : order) {
        if (previous) QWidget::setTabOrder(previous, w);
        previous = w;
    }
}

}  // namespace

// The text is written by hand and not derived from the shortcuts, so a key changed in
// ConnectKeyboard has to be changed here as well.
QString KeysText() {
    return QStringLiteral(
        "Ctrl+O: open a scan\n"
        "F5 or Ctrl+P: preview the current section\n"
        "Ctrl+S: save the current section\n"
        "Ctrl+K: the Characteristic curve window (fixed tables, a curve file, or a wedge's fit)\n"
        "Ctrl+L: the Wavelength solution window (lines of a comparison spectrum)\n"
        "+ and -: zoom in and out\n"
        "Enter in an edit: apply its value (angle, scale, border, level, section)\n"
        "Up and Down in an edit with arrows: step its number\n"
        "Tab and Shift+Tab: next and previous control\n"
        "Space or Return: press the focused button, open or close the focused panel\n"
        "F1: this list\n"
        "\n"
        "In the graph window:\n"
        "Escape or Ctrl+W: close it\n"
        "Right mouse button: copy or save the picture\n"
        "Pointer on the curve: read a point off");
}

// The two captions of a tool panel stand side by side in the Tab list, the header's (p3_g1) before
// the open panel's (p3g1). UpdatePanels shows one of the two at a time, so the caption keeps its
// place in the order whether the panel is open or collapsed.
void ConnectKeyboard(Form1& form) {
    Form1& f = form;
    // Down the column as it is seen: the Open button, the rotation panel, then each tool panel
    // from its caption through its controls. Hidden and disabled controls are passed over.
    SetTabOrder({f.p1b1,  f.p2c1,  f.p2e1,  f.p2e2,  f.p2b2, f.p2b1,  f.p3_g1, f.p3g1,  f.p3c1,
                 f.p3e1,  f.p3e2,  f.p3sp1, f.p3e4,  f.p3e3, f.p3sp2, f.p4_g1, f.p4g1,  f.p4c1,
                 f.p4e1,  f.p4sp1, f.p4e2,  f.p4sp2, f.p4e3, f.p4e4,  f.p4e5,  f.p4cb1, f.p4e6,
                 f.p4e7,  f.p4cb2, f.p5_g1, f.p5g1,  f.p5c1, f.p5e1,  f.p5e2,  f.p5e3,  f.p5c2,
                 f.p5c3,  f.p5e4,  f.p5b1,  f.p5b2,  f.p5e5, f.p5e6,  f.p5cb1, f.p5b3,  f.p7_g1,
                 f.p7g1,  f.p7c1,  f.p7c8,  f.p7c2,  f.p7e1, f.p7c3,  f.p7c4,  f.p7b1,  f.p7c5,
                 f.p7b2,  f.p7c6,  f.p7c7,  f.p8_g1, f.p8g1, f.p8sp1, f.p8sp2, f.p8sp3, f.p8sp4,
                 f.p8sp5, f.p8sp6, f.p8e1,  f.p8sp7});

    // One filter object serves all the buttons, since it keeps no state and learns the button from
    // the watched argument. The form is its parent and deletes it.
    auto* returns = new ReturnPressesButton(&f);
    for (QAbstractButton* b : f.findChildren<QAbstractButton*>()) {
        // Check boxes are QAbstractButtons too, so findChildren returns them. The two casts keep
        // just push buttons and tool buttons, and Return on a check box keeps its usual effect.
        const bool button = qobject_cast<QPushButton*>(b) || qobject_cast<QToolButton*>(b);
        // TabFocus is one bit of the focus policy: StrongFocus contains it, ClickFocus does not.
        // The search runs once, so a button added to the form later gets no filter.
        if (button && (b->focusPolicy() & Qt::TabFocus)) b->installEventFilter(returns);
    }

    Form1* window = &f;
    // Creates one shortcut tied to one stage and one click handler. The inner lambda copies
    // window, stage and handler, because it is called long after this function has returned.
    const auto shortcut = [window](const QKeySequence& keys, int stage,
                                   void (Form1::*handler)(QObject*)) {
        auto* s = new QShortcut(keys, window);
        s->setContext(Qt::WindowShortcut);
        QObject::connect(s, &QShortcut::activated, window, [window, stage, handler] {
            // The stage is read at the key press, not when the shortcut is made, so one set of
            // shortcuts serves the whole session. Ctrl+S pressed while the stage is still kNoScan
            // ends here without effect.
            if (window->state.stage != stage) return;
            // The handler is called directly instead of through its button's click, and receives
            // the window as its QObject argument.
            window->RunHandler([&] { (window->*handler)(window); });
        });
    };
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_O), kNoScan, &Form1::p1b1Click);
    // F5 and Ctrl+P are two shortcut objects with the same stage and handler, so a change to the
    // preview command must be made on both lines.
    shortcut(QKeySequence(Qt::Key_F5), kMeasuring, &Form1::p5b1Click);
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_P), kMeasuring, &Form1::p5b1Click);
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_S), kMeasuring, &Form1::p5b2Click);

    // Made without the helper above because it has no stage condition: the list can be opened at
    // every stage.
    auto* keys = new QShortcut(QKeySequence(Qt::Key_F1), window);
    keys->setContext(Qt::WindowShortcut);
    QObject::connect(keys, &QShortcut::activated, window, [window] {
        // dialogs() is asked at each key press and not kept from the time of connecting, as main
        // can still call SetDialogs after the form is built.
        window->dialogs().Message(KeysText().toStdString(), "Keys", MessageIcon::Information);
    });
}

// Works through two tables because edits are treated differently from the rest: buttons, check
// boxes and captions get a fixed tooltip, while edits go through SetEditMeaning.
void DescribeControls(Form1& form) {
    Form1& f = form;
    // A choice box and its caption say the same.
    const char* const kBandSides =
        "Where each column's fog is taken: bands of rows above, below or on both sides of the "
        "section (drawn in orange), subtracted in intensity instead of the noise level; none: the "
        "noise level";
    const char* const kBandEstimators =
        "How each column's band pixels are combined: mean, median or a clipped mean";
    const struct {
        QWidget* control;
        const char* tip;
    } tips[] = {
        {f.p1b1,
         "Open a scan: Windows bitmap, PNG, TIFF, PNM or FITS (Ctrl+O). F1 lists the keys."},
        {f.p2c1, "Mirror the scan left to right before it is turned"},
        {f.p2s1, "The angle to turn the scan by; press Enter in an edit to apply it"},
        {f.p2b2, "Turn the scan by the angle that lays the red reper line horizontal"},
        {f.p2b1,
         "Write the straightened scan (in_rot.bmp; in_rot.tif for a 16-bit scan) with the angle "
         "in rad and start measuring"},
        {f.p3s1, "Resolution of the scan, in dots per inch"},
        {f.p3s3, "Dispersion of the plate, in mÅ per mm (the ? button lists typical values)"},
        {f.p3s5,
         "Brightness of the plate's clear background, 0 to 255 (the pointer button shows a "
         "histogram)"},
        {f.p4s1, "First column of the sections (the pointer button picks it on the scan)"},
        {f.p4s3, "Last column of the sections (the pointer button picks it on the scan)"},
        {f.p4s5, "Rows in one section"},
        {f.p4s7, "Rows between two sections"},
        {f.p4s9, "Rows between the level line and sections 1 and 2"},
        {f.p4s11, kBandSides},
        {f.p4cb1, kBandSides},
        {f.p4s12, "Rows between the section and each background band"},
        {f.p4s14, "Rows in each background band"},
        {f.p4s16, kBandEstimators},
        {f.p4cb2, kBandEstimators},
        {f.p5s1, "Row of the level line; drag the line on the scan or type the row"},
        {f.p5s2,
         "Number of the section to measure: 2, 3, ... below the level line, 1, 0, -1, "
         "... above it"},
        {f.p5s3, "Points in the moving window that smooths the profile"},
        {f.p5c2, "Weigh the smoothing window with a Gaussian instead of evenly"},
        {f.p5c3, "Put the abscissa 0 at the profile's centre of gravity"},
        {f.p5s4, "Only points above this share of the maximum count for the centre of gravity"},
        {f.p5b1, "Measure the current section and draw its profile (F5 or Ctrl+P)"},
        {f.p5b2, "Measure the current section and save its profile (Ctrl+S)"},
        {f.Label1, "First and last section of the batch"},
        {f.p5cb1, "Text after the section number in the batch's file names"},
        {f.p5b3,
         "Measure the sections From ... to and save each as s<N><suffix>.dat into a folder; an "
         "existing file stops the batch"},
        {f.p7b1, "Measure with the conversions checked here and draw the profile"},
        {f.p7b2, "Measure with the conversions checked here and save the profile"},
    };
    // The texts contain non-ASCII letters, as in mÅ, so they are decoded explicitly as UTF-8. The
    // source file must therefore stay in UTF-8.
    for (const auto& t : tips) t.control->setToolTip(QString::fromUtf8(t.tip));

    // An edit's tooltip shows its whole number and, below it, what the number means.
    const struct {
        QLineEdit* edit;
        const char* meaning;
    } meanings[] = {
        {f.p2e1, "Angle to turn the scan by, in radians; Enter applies it, Submit uses it"},
        {f.p2e2, "Angle to turn the scan by, in degrees; Enter applies it"},
        {f.p8e1, "Display scale: screen pixels per scan pixel; Enter applies it"},
        {f.p3e1, "Resolution of the scan, in dots per inch"},
        {f.p3e2, "Dispersion of the plate, in mÅ per mm of the plate"},
        {f.p3e4,
         "Reference wavelength: the air wavelength in Å at abscissa 0 (the left border, or the "
         "centre of gravity). Saved CSV and FITS files then give absolute air wavelengths; the "
         ".dat file keeps the offsets. Empty: none"},
        {f.p3e3,
         "Noise level on the 0..255 brightness scale, at the lower side of the fog's peak in the "
         "histogram (pointer button); subtracted from the converted values"},
        {f.p4e1, "First column of the measured sections, in pixels; Enter applies it"},
        {f.p4e2, "Last column of the measured sections, in pixels; Enter applies it"},
        {f.p4e3, "Rows in one section; Enter applies it"},
        {f.p4e4, "Rows between two neighbouring sections; Enter applies it"},
        {f.p4e5, "Rows between the level line and sections 1 and 2; Enter applies it"},
        {f.p4e6, "Rows between the section and each background band; Enter applies it"},
        {f.p4e7, "Rows in each background band; Enter applies it"},
        {f.p5e1, "Row of the level line; Enter applies it"},
        {f.p5e2,
         "Section to measure: 2, 3, ... below the level line, 1, 0, -1, ... above it; Enter "
         "applies it"},
        {f.p5e3, "Points in the moving window that smooths the profile"},
        {f.p5e4, "Share of the maximum, in %, above which points count for the centre of gravity"},
        {f.p5e5, "First section of the batch"},
        {f.p5e6, "Last section of the batch"},
        {f.p7e1, "Trial coefficient of the Char_2 characteristic curve"},
    };
    for (const auto& m : meanings) SetEditMeaning(m.edit, QString::fromUtf8(m.meaning));
}

}  // namespace densoscan::gui
