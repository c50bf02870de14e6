#pragma once
// The "Characteristic curve" window: which curve converts brightness to intensity (the fixed
// tables, a curve file, or a curve fitted here to a wedge section of the straightened scan),
// with a plot of the wedge's steps, the fitted curve and the residuals. Every choice is written
// into the program state at once, so the next measurement uses it; dialogs and message boxes go
// through the Dialogs interface. The background bands are set in "Section properties".
#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "core/calibration/characteristic_curve.h"
#include "core/platform/dialogs.h"
#include "core/state/program_state.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class Form1;

namespace densoscan::gui {

// Density against log E: the steps with their error bars, the fitted curve over the wedge's
// range, and below it each step's residual (measured minus fitted density).
class CurvePlot : public QWidget {
    Q_OBJECT
public:
    explicit CurvePlot(QWidget* parent = nullptr);
    void setCurve(std::shared_ptr<const CharacteristicCurve> curve);
    const CharacteristicCurve* curve() const { return curve_.get(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::shared_ptr<const CharacteristicCurve> curve_;
};

class CurveWindow : public QWidget {
    Q_OBJECT
public:
    // `picture` names the straightened scan a wedge is fitted on.
    CurveWindow(ProgramState& state, Dialogs& dialogs, std::function<std::string()> picture,
                QWidget* parent = nullptr);

    // The choices of the "Characteristic curve" box, in its order.
    enum Choice { kFixedTables = 0, kCurveFile = 1, kFitWedge = 2 };

private:
    void Choose(int choice);
    void LoadCurve();
    void FitWedge();
    void UseCurve(std::shared_ptr<const CharacteristicCurve> curve, const std::string& file);
    void UseFixedTables();
    void ShowState();

    ProgramState& state_;
    Dialogs& dialogs_;
    std::function<std::string()> picture_;
    std::string steps_file_;
    QComboBox* choice_ = nullptr;
    QWidget* fit_inputs_ = nullptr;
    QLineEdit* wedge_section_ = nullptr;
    QLineEdit* wedge_columns_ = nullptr;
    QLineEdit* clear_columns_ = nullptr;
    QPushButton* steps_button_ = nullptr;
    QPushButton* fit_button_ = nullptr;
    QLabel* summary_ = nullptr;
    CurvePlot* plot_ = nullptr;
};

// Opens (creating it on first use) the window of the main window's state, for Ctrl+K.
void InstallCurveWindow(Form1& form);

}  // namespace densoscan::gui
