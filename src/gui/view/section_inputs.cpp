// The section and view inputs of the measuring stage: borders, section width, gap and initial
// gap, the background bands beside the section, level, section number, smoothing and noise cut.
// Each edit filters the keys typed into it and copies its value into the program state when the
// value is taken (on Enter, on leaving the edit, or on every change for the level), then redraws
// the overlay so that the level line, the section outline and the bands follow.
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>

#include "core/platform/numbers.h"
#include "gui/app/Unit1.h"
#include "gui/app/widgets.h"
#include "gui/view/scan_view.h"

namespace {

constexpr QChar kEnter = QLatin1Char('\r');

// Integer edits: Backspace and the digits pass, everything else (Enter included, once it has
// been acted on) is discarded. The up-down spinners can still produce negative levels.
void DigitsKeyFilter(const QLineEdit& edit, QChar& key) {
    densoscan::gui::FilterNumberKey(densoscan::NumberKeys::Digits, edit, key);
}

std::int32_t EditInt(const QLineEdit& edit) {
    return densoscan::ParseInt(edit.text().toStdString());
}

// Runs take_value when the key is Enter. The filter runs first, so that Enter is already
// discarded if taking the value fails and the error box ends the command.
template <typename TakeValue>
void IntegerEditKey(const QLineEdit& edit, QChar& key, TakeValue take_value,
                    densoscan::NumberKeys kind = densoscan::NumberKeys::Digits) {
    const bool enter = key == kEnter;
    densoscan::gui::FilterNumberKey(kind, edit, key);
    if (enter) take_value();
}

}  // namespace

// ---- Section properties: borders, width, gap, initial gap (taken on Enter or leaving the edit)

void Form1::p4e1Exit(QObject*) {
    state.left_border = EditInt(*p4e1);
    DrawOverlay();
}

void Form1::p4e1KeyPress(QObject* Sender, QChar& Key) {
    IntegerEditKey(*p4e1, Key, [&] { p4e1Exit(Sender); });
}

void Form1::p4e2Exit(QObject*) {
    std::int32_t value = EditInt(*p4e2);
    // The right border cannot pass the last column but one of the straightened scan.
    if (value > state.max_border) {
        value = state.max_border;
        p4e2->setText(QString::fromStdString(densoscan::FormatInt(value)));
    }
    state.right_border = value;
    DrawOverlay();
}

void Form1::p4e2KeyPress(QObject* Sender, QChar& Key) {
    IntegerEditKey(*p4e2, Key, [&] { p4e2Exit(Sender); });
}

void Form1::p4e3Exit(QObject*) {
    // A width of 0 is accepted here; the measurement refuses it with its own message.
    state.section_width = EditInt(*p4e3);
    DrawOverlay();
}

void Form1::p4e3KeyPress(QObject* Sender, QChar& Key) {
    IntegerEditKey(*p4e3, Key, [&] { p4e3Exit(Sender); });
}

void Form1::p4e4Exit(QObject*) {
    state.section_gap = EditInt(*p4e4);
    DrawOverlay();
}

void Form1::p4e4KeyPress(QObject* Sender, QChar& Key) {
    IntegerEditKey(*p4e4, Key, [&] { p4e4Exit(Sender); });
}

void Form1::p4e5Exit(QObject*) {
    state.initial_gap = EditInt(*p4e5);
    DrawOverlay();
}

void Form1::p4e5KeyPress(QObject* Sender, QChar& Key) {
    IntegerEditKey(*p4e5, Key, [&] { p4e5Exit(Sender); });
}

// ---- Background bands: rows beside the section whose fog, per column, replaces the noise level.
// Their settings are checked by the measurement, which refuses a width of 0 or a band outside the
// picture with its own message.

void Form1::p4cb1Change(QObject*) {
    // The first choice, "none", keeps the noise level.
    state.background =
        p4cb1->currentIndex() == 0 ? std::string() : p4cb1->currentText().toStdString();
    DrawOverlay();
}

void Form1::p4e6Exit(QObject*) {
    state.background_gap = EditInt(*p4e6);
    DrawOverlay();
}

void Form1::p4e6KeyPress(QObject* Sender, QChar& Key) {
    IntegerEditKey(*p4e6, Key, [&] { p4e6Exit(Sender); });
}

void Form1::p4e7Exit(QObject*) {
    state.background_width = EditInt(*p4e7);
    DrawOverlay();
}

void Form1::p4e7KeyPress(QObject* Sender, QChar& Key) {
    IntegerEditKey(*p4e7, Key, [&] { p4e7Exit(Sender); });
}

void Form1::p4cb2Change(QObject*) {
    state.background_estimator = p4cb2->currentText().toStdString();
}

// ---- Border picking with the mouse: the next button release on the scan sets the border.

void Form1::p4sp1Click(QObject*) {
    state.mouse_mode = densoscan::kPickLeftBorder;
    SetStatus(QStringLiteral("Click on the scan to set the left boundary."));
}

void Form1::p4sp2Click(QObject*) {
    state.mouse_mode = densoscan::kPickRightBorder;
    SetStatus(QStringLiteral("Click on the scan to set the right boundary."));
}

// ---- The two "Show  sections" boxes always show the same state. Setting the other box raises
// its handler once, which finds the first box already in that state, so the exchange ends there.

void Form1::p4c1Click(QObject*) {
    p5c1->setChecked(p4c1->isChecked());
    DrawOverlay();
}

void Form1::p5c1Click(QObject*) {
    p4c1->setChecked(p5c1->isChecked());
    DrawOverlay();
}

// ---- View and Save: level, section number, smoothing, centre of gravity and noise cut

void Form1::p5c3Click(QObject*) {
    p5e4->setEnabled(p5c3->isChecked());
}

void Form1::p5e1Change(QObject*) {
    // Typed, stepped, or written by the mouse or by Submit: the level follows every change.
    state.level = EditInt(*p5e1);
    DrawOverlay();
}

void Form1::p5e1KeyPress(QObject* Sender, QChar& Key) {
    IntegerEditKey(*p5e1, Key, [&] { p5e1Change(Sender); });
}

void Form1::p5e2Change(QObject*) {
    // The overlay reads the section number straight from the edit, so the outline follows at
    // once; the number itself is stored on Enter and by every measurement.
    DrawOverlay();
}

void Form1::p5e2KeyPress(QObject*, QChar& Key) {
    // Sections above the first one have negative numbers: one leading minus sign is accepted.
    IntegerEditKey(
        *p5e2, Key,
        [&] {
            state.section_index = EditInt(*p5e2);
            DrawOverlay();
        },
        densoscan::NumberKeys::SignedInteger);
}

void Form1::p5e3KeyPress(QObject*, QChar& Key) {
    // The smoothing window is read by every measurement, not here.
    DigitsKeyFilter(*p5e3, Key);
}

void Form1::p5e4Exit(QObject*) {
    state.noise_cut_percent = densoscan::ParseReal(p5e4->text().toStdString());
}

void Form1::p5e4KeyPress(QObject* Sender, QChar& Key) {
    const bool enter = Key == kEnter;
    densoscan::gui::FilterNumberKey(densoscan::NumberKeys::SignedReal, *p5e4, Key);
    if (enter) p5e4Exit(Sender);
}

namespace {

// Up and Down typed in the edit of an up-down control step it by 1 within its range, exactly
// as its arrows do (the change reaches the edit's change handler like typing).
class UpDownKeys final : public QObject {
public:
    explicit UpDownKeys(densoscan::gui::UpDown* spinner) : QObject(spinner), spinner_(spinner) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress) {
            const auto* key = static_cast<QKeyEvent*>(event);
            const int delta = key->key() == Qt::Key_Up ? 1 : key->key() == Qt::Key_Down ? -1 : 0;
            if (delta != 0 && spinner_->isEnabled()) {
                spinner_->stepBy(delta);
                return true;
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    densoscan::gui::UpDown* spinner_;
};

}  // namespace

namespace densoscan::gui {

void ConnectUpDownKeys(Form1& form) {
    for (UpDown* spinner : form.findChildren<UpDown*>()) {
        if (QLineEdit* edit = spinner->buddy()) edit->installEventFilter(new UpDownKeys(spinner));
    }
}

}  // namespace densoscan::gui
