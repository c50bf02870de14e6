// The rotation panel: the angle typed in radians or degrees, "From Line", the mirror check box
// and "Submit", which fixes the straightened scan as "in_rot.bmp" and starts the measuring stage.
#include <QCheckBox>
#include <QLineEdit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "app/Unit1.h"
#include "app/widgets.h"
#include "core/platform/errors.h"
#include "core/platform/numbers.h"
#include "core/view/rotate.h"
#include "core/view/straighten_file.h"
#include "photometry/photometric_inputs.h"
#include "view/scan_view.h"
#include "view/scan_widgets.h"

namespace {

// The constant the angle edits convert degrees and radians with.
constexpr double kPi10 = 3.1415926536;

QString Text(const std::string& s) {
    return QString::fromStdString(s);
}

std::string TextOf(const QLineEdit* edit) {
    return edit->text().toStdString();
}

// Refuses an angle the view cannot be rotated by (its degrees overflow single precision).
void CheckAngle(double radians) {
    const double degrees = radians * 180.0 / kPi10;
    if (!std::isfinite(degrees) || !std::isfinite(densoscan::StraightenDegrees(radians))) {
        throw densoscan::ComputationError("The rotation angle " + densoscan::FormatReal(radians) +
                                          " rad is too large to rotate by.");
    }
}

// The key filter of the signed angle edits: a comma becomes a full stop; Backspace and digits
// pass; a minus sign or a full stop passes only while the text has none; everything else,
// Enter included, is swallowed.
void SignedNumberKeyFilter(const QLineEdit* edit, QChar& key) {
    if (key == QChar(',')) key = QChar('.');
    if (key == QChar('\b') || (key >= QChar('0') && key <= QChar('9'))) return;
    if ((key == QChar('-') || key == QChar('.')) && !edit->text().contains(key)) return;
    key = QChar();
}

__extension__ typedef unsigned __int128 Wide;

// Nearest integer to the square root of n, ties to even (an integer's square root is never
// exactly half-way, so this is the plain nearest integer), computed exactly.
std::uint64_t RoundedSqrt(Wide n) {
    std::uint64_t r = static_cast<std::uint64_t>(std::sqrt(static_cast<long double>(n)));
    auto sq = [](std::uint64_t v) { return static_cast<Wide>(v) * v; };
    while (r > 0 && sq(r) > n) --r;
    while (sq(r + 1) <= n) ++r;
    // sqrt(n) > r + 1/2  <=>  n > r^2 + r (n an integer).
    if (n > sq(r) + r) ++r;
    return r;
}

// Makes the reper line horizontal: it keeps its first endpoint and its rounded length and now
// points to the right. Worked in wide integers, so no reper line overflows.
void MakeReperLineHorizontal(densoscan::ProgramState& st) {
    const std::int64_t dx = static_cast<std::int64_t>(st.line_x2) - st.line_x1;
    const std::int64_t dy = static_cast<std::int64_t>(st.line_y2) - st.level;
    const Wide ax = static_cast<Wide>(dx < 0 ? -dx : dx);
    const Wide ay = static_cast<Wide>(dy < 0 ? -dy : dy);
    const Wide sum = ax * ax + ay * ay;
    const std::int64_t x2 = st.line_x1 + static_cast<std::int64_t>(RoundedSqrt(sum));
    st.line_x2 = x2 > std::numeric_limits<std::int32_t>::max()
                     ? std::numeric_limits<std::int32_t>::max()
                     : static_cast<std::int32_t>(x2);
    st.line_y2 = st.level;
}

}  // namespace

void Form1::p2e1KeyPress(QObject* /*Sender*/, QChar& Key) {
    if (Key == QChar('\r')) {
        Key = QChar();  // Enter never reaches the edit
        const double angle = densoscan::ParseReal(TextOf(p2e1));
        CheckAngle(angle);
        state.rotation_angle = angle;
        p2e2->setText(Text(densoscan::FormatReal(state.rotation_angle * 180.0 / kPi10)));
        densoscan::gui::MarkAngleEdits(*this);
        MakeReperLineHorizontal(state);
        Refresh();
        return;
    }
    SignedNumberKeyFilter(p2e1, Key);
}

void Form1::p2e2KeyPress(QObject* /*Sender*/, QChar& Key) {
    if (Key == QChar('\r')) {
        Key = QChar();
        const double angle = densoscan::ParseReal(TextOf(p2e2)) / 180.0 * kPi10;
        CheckAngle(angle);
        state.rotation_angle = angle;
        p2e1->setText(Text(densoscan::FormatReal(state.rotation_angle)));
        densoscan::gui::MarkAngleEdits(*this);
        MakeReperLineHorizontal(state);
        Refresh();
        return;
    }
    SignedNumberKeyFilter(p2e2, Key);
}

void Form1::p2b2Click(QObject* /*Sender*/) {
    const double angle = densoscan::gui::SuggestedAngle(state);
    CheckAngle(angle);
    state.rotation_angle = angle;
    p2e1->setText(Text(densoscan::FormatReal(state.rotation_angle)));
    p2e2->setText(Text(densoscan::FormatReal(state.rotation_angle * 180.0 / kPi10)));
    densoscan::gui::MarkAngleEdits(*this);
    MakeReperLineHorizontal(state);
    Refresh();
}

void Form1::p2c1Click(QObject* /*Sender*/) {
    Refresh();
}

void Form1::p2b1Click(QObject* /*Sender*/) {
    using densoscan::FormatInt;
    using densoscan::FormatReal;
    const double angle = densoscan::ParseReal(TextOf(p2e1));
    CheckAngle(angle);
    state.rotation_angle = angle;

    // The straightened scan at full size, computed once and written as it is; a failure to
    // write it stops here with the stage and the view unchanged.
    densoscan::StraightenedSize straightened;
    {
        densoscan::gui::BusyCursor busy;
        straightened = densoscan::StraightenToFile(LoadedScan(), densoscan::gui::kStraightenedFile,
                                                   p2c1->isChecked(), state.rotation_angle);
    }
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

    state.view_scale = densoscan::gui::FitScale(this->width(), this->height(), width, height);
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
    const std::pair<QLineEdit*, double> edits[] = {{form.p2e1, radians},
                                                   {form.p2e2, radians * 180.0 / kPi10}};
    for (const auto& [edit, applied] : edits) {
        // Before a scan is open the edits are empty and nothing is in use yet.
        const bool pending = form.state.stage == 1 && !ShowsAppliedAngle(edit, applied);
        PaintEditBase(edit, pending ? kEditPendingColour : kEditNormalColour);
        // The tooltip keeps showing the whole value, with the note below it.
        edit->setToolTip(
            pending ? edit->text() + QStringLiteral("\nNot applied yet: press Enter to rotate "
                                                    "by this angle. Submit uses the angle in rad.")
                    : edit->text());
    }
}

void ConnectAngleEditMarks(Form1& form) {
    Form1* f = &form;
    for (QLineEdit* edit : {form.p2e1, form.p2e2})
        QObject::connect(edit, &QLineEdit::textChanged, f, [f] { MarkAngleEdits(*f); });
}

}  // namespace densoscan::gui
