// "Move and scale": moving the displayed scan by 100 pixels, back to its home position, zooming
// by 1.5 and a typed display scale. Zooming with the buttons keeps the picture's top-left corner
// in place. The mouse adds what people expect of a picture viewer: the wheel zooms by the same
// step about the pointer, the middle button drags the picture; the + and - keys act as the zoom
// buttons.
#include <QKeySequence>
#include <QLineEdit>
#include <QShortcut>
#include <algorithm>
#include <cmath>

#include "core/platform/errors.h"
#include "core/platform/numbers.h"
#include "core/view/display_geometry.h"
#include "gui/app/Unit1.h"
#include "gui/app/widgets.h"
#include "gui/view/scan_view.h"
#include "gui/view/scan_widgets.h"

namespace {

constexpr int kStep = 100;

void MoveImage(Form1& form, int dx, int dy) {
    form.Image->move(form.Image->x() + dx, form.Image->y() + dy);
    form.DrawOverlay();
}

// Shows the scan at a new display scale. A scale that cannot be shown (not positive, or a
// picture that would vanish or be too large to hold) is refused and the previous one kept.
void ApplyScale(Form1& form, double scale) {
    densoscan::CheckScaleIsPositive(scale);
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

// Zooms by steps of 1.5 about the display point (x, y) of the picture: the picture pixel under
// that point stays under it. A refused scale changes nothing.
void ZoomAbout(Form1& form, int steps, int x, int y) {
    const double before = form.state.view_scale;
    double scale = before;
    for (int i = 0; i < steps; ++i) scale *= 1.5;
    for (int i = 0; i > steps; --i) scale /= 1.5;
    // The point in picture pixels, at the centre of the display pixel under the pointer.
    const double u = (x + 0.5) / before;
    const double v = (y + 0.5) / before;
    ApplyScale(form, scale);
    const long long nx = densoscan::DisplayedPositionOf(u, form.state.view_scale);
    const long long ny = densoscan::DisplayedPositionOf(v, form.state.view_scale);
    const auto clamp = [](long long p) {
        return static_cast<int>(std::clamp<long long>(p, -(1LL << 30), 1LL << 30));
    };
    MoveImage(form, clamp(x - nx), clamp(y - ny));
}

}  // namespace

namespace densoscan::gui {

void ConnectScanView(Form1& form) {
    Form1* f = &form;
    QObject::connect(form.Image_over, &OverlayBox::panBy, f, [f](int dx, int dy) {
        f->RunHandler([&] {
            if (f->state.stage == densoscan::kStraightening ||
                f->state.stage == densoscan::kMeasuring)
                MoveImage(*f, dx, dy);
        });
    });
    QObject::connect(form.Image_over, &OverlayBox::wheelZoom, f, [f](int steps, int x, int y) {
        f->RunHandler([&] {
            if (f->state.stage == densoscan::kStraightening ||
                f->state.stage == densoscan::kMeasuring)
                ZoomAbout(*f, steps, x, y);
        });
    });
    // + and - as the zoom buttons. An edit that takes the character as typed text (the minus
    // sign of an angle) keeps it: a shortcut yields to the focused edit's own typing.
    const struct {
        QKeySequence keys;
        void (Form1::*handler)(QObject*);
    } zoom_keys[] = {
        {QKeySequence(Qt::Key_Plus), &Form1::p8sp7Click},
        {QKeySequence(Qt::KeypadModifier | Qt::Key_Plus), &Form1::p8sp7Click},
        {QKeySequence(Qt::Key_Minus), &Form1::p8sp6Click},
        {QKeySequence(Qt::KeypadModifier | Qt::Key_Minus), &Form1::p8sp6Click},
    };
    for (const auto& z : zoom_keys) {
        auto* shortcut = new QShortcut(z.keys, f);
        shortcut->setContext(Qt::WindowShortcut);
        const auto handler = z.handler;
        QObject::connect(shortcut, &QShortcut::activated, f, [f, handler] {
            if (f->state.stage != densoscan::kStraightening &&
                f->state.stage != densoscan::kMeasuring)
                return;
            f->RunHandler([&] { (f->*handler)(f); });
        });
    }
    ConnectUpDownKeys(form);
    ConnectAngleEditMarks(form);
}

}  // namespace densoscan::gui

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
    densoscan::gui::FilterNumberKey(densoscan::NumberKeys::Scale, *p8e1, Key);
}
