// The developer panel: the same measurement as "Preview" and "Save", with every conversion
// switched by its own box and, with "Custom koef", a trial coefficient for Char2 that applies to
// exactly one measurement.
#include <QCheckBox>
#include <QLineEdit>

#include "core/platform/numbers.h"
#include "gui/app/Unit1.h"
#include "gui/output/measure_command.h"

namespace {

// Puts the coefficient back however the command ends: a refusal, a normal end or an error.
class KoefRestorer {
public:
    explicit KoefRestorer(double& koef) : koef_(koef), saved_(koef) {}
    ~KoefRestorer() { koef_ = saved_; }
    KoefRestorer(const KoefRestorer&) = delete;
    KoefRestorer& operator=(const KoefRestorer&) = delete;

private:
    double& koef_;
    double saved_;
};

// Takes the trial coefficient and the measuring inputs. False when pre_calculate refused; it has
// told the user why.
bool TakeDeveloperInputs(Form1& form) {
    if (form.p7c8->isChecked())
        form.state.custom_koef = densoscan::ParseReal(form.p7e1->text().toStdString());
    return form.pre_calculate();
}

// Measures with the developer flags. False when the measurement refused; it has told the user
// why.
bool MeasureWithDeveloperFlags(Form1& form) {
    densoscan::gui::BusyCursor busy;
    return densoscan::ComputeProfile(form.state, form.StraightenedFile(),
                                     densoscan::gui::DeveloperFlags(form), form.dialogs());
}

}  // namespace

void Form1::p7b1Click(QObject*) {
    KoefRestorer restore(state.custom_koef);
    if (!TakeDeveloperInputs(*this)) return;
    densoscan::gui::DrawOrClearGraph(*this, [this] {
        if (!MeasureWithDeveloperFlags(*this)) return false;
        densoscan::gui::RequireDrawableProfile(state);
        // Unlike "Preview", the intensity report is not written into the graph.
        PrepareGraphWindow();
        DrawProfileGraph();
        return true;
    });
}

void Form1::p7b2Click(QObject*) {
    densoscan::gui::ForgetSavedStatus(*this);
    KoefRestorer restore(state.custom_koef);
    if (!TakeDeveloperInputs(*this) || !MeasureWithDeveloperFlags(*this)) return;
    SaveProfileAndReport();
}

void Form1::p7c8Click(QObject*) {
    const bool custom = p7c8->isChecked();
    p7e1->setEnabled(custom);
    if (!custom) p7e1->setText(QString::fromStdString(densoscan::FormatReal(state.custom_koef)));
}
