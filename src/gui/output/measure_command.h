#pragma once
// What the measuring commands share: the flags each command passes to the measurement and the
// check that a profile can be drawn. The working file every measurement reads (the straightened
// scan of Form1::StraightenedFile, opened afresh each time) and the busy cursor come from the scan
// view.
#include <QCheckBox>
#include <functional>

#include "core/output/graph.h"
#include "core/photometry/profile.h"
#include "core/platform/numbers.h"
#include "gui/app/Unit1.h"
#include "gui/app/Unit2.h"
#include "gui/view/scan_view.h"

namespace densoscan::gui {

// "Preview", "Save" and "Save batch": every conversion on, the reflective correction and the
// centre of gravity from their boxes, the smoothing window's shape from "Gauss".
inline ProfileFlags StandardFlags(const Form1& form) {
    ProfileFlags flags;
    flags.use_char_rt = form.p3c1->isChecked();
    flags.use_char_1 = true;
    flags.use_char_2 = true;
    flags.normalize = true;
    flags.retract_noise = true;
    flags.use_dispersion = true;
    flags.use_cog = form.p5c3->isChecked();
    flags.gauss = form.p5c2->isChecked();
    return flags;
}

// "[Preview]" and "[Save]": each conversion from its own box of the developer panel.
inline ProfileFlags DeveloperFlags(const Form1& form) {
    ProfileFlags flags;
    flags.use_char_rt = form.p7c1->isChecked();
    flags.use_char_1 = form.p7c2->isChecked();
    flags.use_char_2 = form.p7c3->isChecked();
    flags.normalize = form.p7c5->isChecked();
    flags.retract_noise = form.p7c4->isChecked();
    flags.use_dispersion = form.p7c6->isChecked();
    flags.use_cog = form.p7c7->isChecked();
    flags.gauss = form.p5c2->isChecked();
    return flags;
}

// A "Saved ..." text in the status bar belongs to the save before: a new save command clears it
// first, so that a save that is refused or cancelled does not look done.
void ForgetSavedStatus(Form1& form);

// A profile that cannot be scaled (no point, a single point, a flat profile, no value above 0)
// is reported before the graph window is touched, so the previous graph stays on screen instead
// of a cleared white window. The failure does not depend on the picture's size.
inline void RequireDrawableProfile(const ProgramState& state) {
    ComputeProfileGraph(1000, 600, state.smoothed_x.data(), state.smoothed_y.data(),
                        state.smoothed_count);
}

// Runs the measuring and drawing part of a graph command (after pre_calculate). When it ends
// without drawing (the measurement or the graph refused, or an error), the state already holds
// part of the new measurement while the graph window still shows an earlier graph and its
// intensity report: that graph is replaced by a note, so it cannot be taken for the new result.
inline void DrawOrClearGraph(Form1& form, const std::function<bool()>& measure_and_draw) {
    const auto clear = [&form] {
        form.form2()->ClearGraph(
            QStringLiteral("No graph for section %1: the last measurement was refused.")
                .arg(QString::fromStdString(FormatInt(form.state.section_index))));
    };
    bool drawn = false;
    try {
        drawn = measure_and_draw();
    } catch (...) {
        clear();
        throw;
    }
    if (!drawn) clear();
}

}  // namespace densoscan::gui
