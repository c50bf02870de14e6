// "Move and scale": moving the displayed scan by 100 pixels, back to its home position, zooming
// by 1.5 and a typed display scale. Zooming keeps the picture's top-left corner in place.
#include <QLineEdit>

#include "app/Unit1.h"
#include "app/widgets.h"
#include "core/platform/errors.h"
#include "core/platform/numbers.h"
#include "view/scan_view.h"

namespace {

constexpr int kStep = 100;

void MoveImage(Form1& form, int dx, int dy) {
    form.Image->move(form.Image->x() + dx, form.Image->y() + dy);
    form.DrawOverlay();
}

// Shows the scan at a new display scale. A scale that cannot be shown (not positive, or a
// picture that would vanish or be too large to hold) is refused and the previous one kept.
void ApplyScale(Form1& form, double scale) {
    densoscan::gui::CheckScaleIsPositive(scale);
    const double previous = form.state.view_scale;
    form.state.view_scale = scale;
    try {
        form.Refresh();
    } catch (const densoscan::ConversionError&) {
        // Raised while redrawing the overlay, after the picture was rebuilt at the new scale.
        throw;
    } catch (...) {
        // Everything else stops the refresh before the picture changes.
        form.state.view_scale = previous;
        throw;
    }
}

}  // namespace

void Form1::p8sp1Click(QObject* /*Sender*/) {
    MoveImage(*this, 0, -kStep);
}
void Form1::p8sp2Click(QObject* /*Sender*/) {
    MoveImage(*this, -kStep, 0);
}
void Form1::p8sp4Click(QObject* /*Sender*/) {
    MoveImage(*this, kStep, 0);
}
void Form1::p8sp5Click(QObject* /*Sender*/) {
    MoveImage(*this, 0, kStep);
}

void Form1::p8sp3Click(QObject* /*Sender*/) {
    Image->move(205, 5);
    DrawOverlay();
}

void Form1::p8sp6Click(QObject* /*Sender*/) {
    ApplyScale(*this, state.view_scale / 1.5);
}
void Form1::p8sp7Click(QObject* /*Sender*/) {
    ApplyScale(*this, state.view_scale * 1.5);
}

void Form1::p8e1KeyPress(QObject* /*Sender*/, QChar& Key) {
    if (Key == QChar('\r')) {
        Key = QChar();  // Enter never reaches the edit
        const double scale = densoscan::ParseReal(p8e1->text().toStdString());
        try {
            ApplyScale(*this, scale);
        } catch (const densoscan::ComputationError&) {
            // Refused: the edit goes back to the scale in use.
            p8e1->setText(QString::fromStdString(densoscan::FormatReal(state.view_scale)));
            throw;
        }
        return;
    }
    // The scale key filter: Backspace and digits pass, a full stop only while the text has
    // none; everything else (comma and minus sign included) is swallowed.
    if (Key == QChar('\b') || (Key >= QChar('0') && Key <= QChar('9'))) return;
    if (Key == QChar('.') && !p8e1->text().contains(Key)) return;
    Key = QChar();
}
