// The rotation panel: the angle typed in radians or degrees, "From Line", the mirror check box
// and "Submit", which fixes the straightened scan as "in_rot.bmp" ("in_rot.tif" for a 16-bit scan)
// and starts the measuring stage.
#include <QCheckBox>
#include <QLineEdit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "core/platform/bitmap.h"
#include "core/platform/errors.h"
#include "core/platform/numbers.h"
#include "core/view/reper_line.h"
#include "core/view/rotate.h"
#include "core/view/straighten_deep.h"
#include "core/view/straighten_file.h"
#include "gui/app/Unit1.h"
#include "gui/app/widgets.h"
#include "gui/photometry/photometric_inputs.h"
#include "gui/view/scan_view.h"
#include "gui/view/scan_widgets.h"

namespace {

QString Text(const std::string& s) {
    return QString::fromStdString(s);
}

std::string TextOf(const QLineEdit* edit) {
    return edit->text().toStdString();
}

}  // namespace

void Form1::p2e1KeyPress(QObject* /*Sender*/, QChar& Key) {
    if (Key == QChar('\r')) {
        Key = QChar();  // Enter never reaches the edit
        const double angle = densoscan::ParseReal(TextOf(p2e1));
        densoscan::CheckRotationAngle(angle);
        state.rotation_angle = angle;
        p2e2->setText(
            Text(densoscan::FormatReal(densoscan::DegreesFromRadians(state.rotation_angle))));
        densoscan::gui::MarkAngleEdits(*this);
        densoscan::MakeReperLineHorizontal(state);
        Refresh();
        return;
    }
    densoscan::gui::FilterNumberKey(densoscan::NumberKeys::SignedReal, *p2e1, Key);
}

void Form1::p2e2KeyPress(QObject* /*Sender*/, QChar& Key) {
    if (Key == QChar('\r')) {
        Key = QChar();
        const double angle = densoscan::RadiansFromDegrees(densoscan::ParseReal(TextOf(p2e2)));
        densoscan::CheckRotationAngle(angle);
        state.rotation_angle = angle;
        p2e1->setText(Text(densoscan::FormatReal(state.rotation_angle)));
        densoscan::gui::MarkAngleEdits(*this);
        densoscan::MakeReperLineHorizontal(state);
        Refresh();
        return;
    }
    densoscan::gui::FilterNumberKey(densoscan::NumberKeys::SignedReal, *p2e2, Key);
}

void Form1::p2b2Click(QObject* /*Sender*/) {
    const double angle = densoscan::SuggestedAngle(state);
    densoscan::CheckRotationAngle(angle);
    state.rotation_angle = angle;
    p2e1->setText(Text(densoscan::FormatReal(state.rotation_angle)));
    p2e2->setText(Text(densoscan::FormatReal(densoscan::DegreesFromRadians(state.rotation_angle))));
    densoscan::gui::MarkAngleEdits(*this);
    densoscan::MakeReperLineHorizontal(state);
    Refresh();
}

void Form1::p2c1Click(QObject* /*Sender*/) {
    Refresh();
}

void Form1::p2b1Click(QObject* /*Sender*/) {
    using densoscan::FormatInt;
    using densoscan::FormatReal;
    const double angle = densoscan::ParseReal(TextOf(p2e1));
    densoscan::CheckRotationAngle(angle);
    state.rotation_angle = angle;

    // The straightened scan at full size, computed once and written as it is; a failure to
    // write it stops here with the stage and the view unchanged. A scan of more than 8 bits per
    // channel keeps them in a 16-bit TIFF, which the views show at 8 bits and the measurement
    // reads at 16; any other scan gives the bitmap. The picture's record names the scan the user
    // opened (or the working copy, when that file has changed since).
    densoscan::StraightenedSize straightened;
    std::string written;
    {
        densoscan::gui::BusyCursor busy;
        const bool opened_unchanged =
            !opened_scan_.empty() && densoscan::gui::FileKey(opened_scan_) == opened_scan_key_;
        const std::string recorded_scan =
            opened_unchanged ? opened_scan_ : std::string(densoscan::gui::kScanFile);
        const bool deep = densoscan::OpenRowSource(densoscan::gui::kScanFile)->BitsPerChannel() > 8;
        if (deep) {
            written = densoscan::gui::kDeepStraightenedFile;
            straightened =
                densoscan::StraightenDeepFile(densoscan::gui::kScanFile, written, p2c1->isChecked(),
                                              state.rotation_angle, recorded_scan);
        } else {
            written = densoscan::gui::kStraightenedFile;
            straightened = densoscan::StraightenToFile(LoadedScan(), written, p2c1->isChecked(),
                                                       state.rotation_angle, recorded_scan);
        }
    }
    straightened_file_ = written;
    const int width = straightened.width;
    const int height = straightened.height;

    densoscan::ApplySubmitDefaults(state, width);

    p4e3->setText(Text(FormatInt(state.section_width)));
    p4e4->setText(Text(FormatInt(state.section_gap)));
    p4e5->setText(Text(FormatInt(state.initial_gap)));
    p4e1->setText(Text(FormatInt(state.left_border)));
    p4e2->setText(Text(FormatInt(state.right_border)));
    p5e4->setText(Text(FormatReal(state.noise_cut_percent)));
    p3e1->setText(Text(FormatReal(state.resolution_dpi)));
    p3e2->clear();
    p3e3->clear();

    p5e1->setText(Text(FormatInt(state.level)));
    p5e3->setText(Text(FormatInt(state.smoothing)));
    p7e1->setText(Text(FormatReal(state.custom_koef)));

    // Submit happens once per run: the rotation panel, now beneath the tool panels, takes no
    // click and no key any more (the focus it held goes to the window, not to some edit), and
    // the unrotated scan is no longer needed.
    if (QWidget* focused = focusWidget(); focused && p2->isAncestorOf(focused))
        setFocus(Qt::OtherFocusReason);
    p2->setEnabled(false);
    loaded_scan_.Forget();
    p3->hide();
    p4->hide();
    p5->hide();
    UpdatePanels(0);

    // Light pink marks the two values the user still has to enter.
    for (QLineEdit* edit : {p3e2, p3e3})
        densoscan::gui::PaintEditBase(edit, densoscan::gui::kEditAskColour);
    SetStatus("Use your mouse to position the reper line.");

    state.view_scale = densoscan::FitScale(this->width(), this->height(), width, height);
    Image->move(205, 5);
    Refresh();
}

namespace {

// An angle edit whose text is not the angle in use, in its own unit.
bool ShowsAppliedAngle(const QLineEdit* edit, double applied) {
    try {
        return densoscan::FormatReal(densoscan::ParseReal(TextOf(edit))) ==
               densoscan::FormatReal(applied);
    } catch (const densoscan::ConversionError&) {
        return false;
    }
}

}  // namespace

namespace densoscan::gui {

void MarkAngleEdits(Form1& form) {
    const double radians = form.state.rotation_angle;
    const std::pair<QLineEdit*, double> edits[] = {
        {form.p2e1, radians}, {form.p2e2, densoscan::DegreesFromRadians(radians)}};
    for (const auto& [edit, applied] : edits) {
        // Before a scan is open the edits are empty and nothing is in use yet.
        const bool pending =
            form.state.stage == densoscan::kStraightening && !ShowsAppliedAngle(edit, applied);
        PaintEditBase(edit, pending ? kEditPendingColour : kEditNormalColour);
        // The tooltip keeps showing the whole value and its meaning, with the note below them.
        edit->setToolTip(pending ? EditToolTip(edit) +
                                       QStringLiteral("\nNot applied yet: press Enter to "
                                                      "rotate by this angle. Submit uses the "
                                                      "angle in rad.")
                                 : EditToolTip(edit));
    }
}

void ConnectAngleEditMarks(Form1& form) {
    Form1* f = &form;
    for (QLineEdit* edit : {form.p2e1, form.p2e2})
        QObject::connect(edit, &QLineEdit::textChanged, f, [f] { MarkAngleEdits(*f); });
}

}  // namespace densoscan::gui
