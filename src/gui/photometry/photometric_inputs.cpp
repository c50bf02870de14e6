// The photometric inputs of the measuring stage: resolution, dispersion, reference wavelength and
// noise level, their key filters and hints, and pre_calculate, which copies the measuring inputs
// into the program state before every measurement.
#include "gui/photometry/photometric_inputs.h"

#include <QLineEdit>
#include <QPalette>

#include "core/platform/errors.h"
#include "core/platform/numbers.h"
#include "gui/app/Unit1.h"
#include "gui/app/widgets.h"

namespace densoscan::gui {

void PaintEditBase(QLineEdit* edit, const QColor& colour) {
    QPalette palette = edit->palette();
    palette.setColor(QPalette::Base, colour);
    edit->setPalette(palette);
}

}  // namespace densoscan::gui

namespace {

std::string EditText(const QLineEdit& edit) {
    return edit.text().toStdString();
}

}  // namespace

bool Form1::pre_calculate() {
    // The resolution is taken before the check, so it is stored even when the call refuses.
    state.resolution_dpi = densoscan::ParseReal(EditText(*p3e1));
    if (p3e2->text().isEmpty() || p3e3->text().isEmpty()) {
        dialogs().Message("Please Set Dispersion and Noise level", "Error in pre_calculate()!",
                          densoscan::MessageIcon::Warning);
        return false;
    }
    state.dispersion = densoscan::ParseReal(EditText(*p3e2));
    state.section_index = densoscan::ParseInt(EditText(*p5e2));
    state.noise_level = densoscan::ParseReal(EditText(*p3e3));
    state.smoothing = densoscan::ParseInt(EditText(*p5e3));
    // The reference wavelength, as --reference-wavelength gives it; an empty edit gives none.
    const std::string reference = p3e4->text().trimmed().toStdString();
    state.reference_wavelength = reference.empty() ? 0.0 : densoscan::ParseReal(reference);
    if (!reference.empty() && !(state.reference_wavelength > 0.0))
        throw densoscan::ConversionError("The reference wavelength " + reference +
                                         " Angstrom is not a positive wavelength");
    return true;
}

void Form1::p3e1KeyPress(QObject*, QChar& Key) {
    densoscan::gui::FilterNumberKey(densoscan::NumberKeys::Real, *p3e1, Key);
}

void Form1::p3e2KeyPress(QObject*, QChar& Key) {
    densoscan::gui::FilterNumberKey(densoscan::NumberKeys::SignedReal, *p3e2, Key);
}

void Form1::p3e3KeyPress(QObject*, QChar& Key) {
    densoscan::gui::FilterNumberKey(densoscan::NumberKeys::Real, *p3e3, Key);
}

void Form1::p3e4KeyPress(QObject*, QChar& Key) {
    densoscan::gui::FilterNumberKey(densoscan::NumberKeys::Real, *p3e4, Key);
}

void Form1::p3e2Enter(QObject*) {
    SetStatus(
        QStringLiteral("Dispersion values: Ha->810; 4471HeI->555; D3->730; Hb->610; "
                       "Hg->540; Hd->505; HCaII->480; KCaII->480"));
    densoscan::gui::PaintEditBase(p3e2, densoscan::gui::kEditNormalColour);
}

void Form1::p3e3Enter(QObject*) {
    densoscan::gui::PaintEditBase(p3e3, densoscan::gui::kEditNormalColour);
}

void Form1::p3sp1Click(QObject*) {
    dialogs().Message(
        "Ha->810  Hb->610\n"
        "Hg->540  Hd->505\n"
        "4471HeI->555  D3->730\n"
        "HCaII->480  KCaII->480",
        "Dispersion values:", densoscan::MessageIcon::None);
}
