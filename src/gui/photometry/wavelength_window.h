#pragma once
// The "Wavelength solution" window: the current section of the straightened scan measured as a
// comparison (arc) spectrum, with the same rows, borders and characteristic curves as the star's
// sections; its emission lines found and identified against a lamp's line list, automatically
// from a first guess or line by line by clicking them on the graph; a dispersion solution fitted
// to them with its residual table and plot, saved as a .wcal file and, when the user chooses,
// applied to the CSV and FITS profiles the main window saves (as --wavelengths does for the
// command line). Dialogs and message boxes go through the Dialogs interface.
#include <QWidget>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/calibration/arc_lines.h"
#include "core/calibration/arc_profile.h"
#include "core/calibration/line_list.h"
#include "core/calibration/wavelength_solution.h"

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSpinBox;
class QTableWidget;
class Form1;

namespace densoscan::gui {

// What the graph of the comparison spectrum shows.
struct ArcScene {
    double first_column = 0.0;
    std::vector<double> values;
    std::vector<ArcLine> lines;
    std::vector<Identification> identified;
    std::optional<std::size_t> selected;  // index into lines
};

// The comparison profile against column, each found line marked by a tick above it, the
// identified ones labelled with their wavelength, the selected one in red. A click selects the
// found line nearest the pointer; the mouse wheel zooms about the pointer, so that lines a few
// columns apart on a plate of many thousand columns can be told apart.
class ArcPlot : public QWidget {
    Q_OBJECT
public:
    explicit ArcPlot(QWidget* parent = nullptr);
    void setScene(ArcScene scene);
    void showWhole();
    // Where a column is drawn, in the widget's pixels, and the column drawn at a position.
    double XOfColumn(double column) const;
    double ColumnOfX(double x) const;
    // The columns in view.
    double ViewFirst() const { return view_first_; }
    double ViewLast() const { return view_last_; }

signals:
    void lineClicked(std::size_t index);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    double LastColumn() const;
    ArcScene scene_;
    double view_first_ = 0.0;
    double view_last_ = 1.0;
};

// Each line's residual (laboratory minus fitted, Å) against its column: the used lines in blue
// with their centroid errors as bars, the rejected ones as red crosses.
class ResidualPlot : public QWidget {
    Q_OBJECT
public:
    explicit ResidualPlot(QWidget* parent = nullptr);
    void setSolution(std::shared_ptr<const WavelengthSolution> solution);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::shared_ptr<const WavelengthSolution> solution_;
};

class WavelengthWindow : public QWidget {
    Q_OBJECT
public:
    explicit WavelengthWindow(Form1& form, QWidget* parent = nullptr);

    // The choices of the model box, in its order.
    enum ModelChoice { kLegendre = 0, kPolynomial = 1, kHartmann = 2 };

    const std::vector<ArcLine>& Lines() const { return lines_; }
    const IdentificationList& Identifications() const { return identified_; }
    const WavelengthSolution* Solution() const { return solution_.get(); }

private:
    void Measure();
    void ChooseLineList(int index);
    void Identify();
    void SelectLine(std::size_t index);
    void ShowCandidates();
    void Assign(double wavelength, const std::string& label);
    void AssignTyped();
    void RemoveIdentification();
    void Fit();
    void Save();
    void Load();
    void Apply(bool on);
    void IdentificationsChanged();
    void ShowSpectrum();
    void ShowSolution();
    void ShowApplied();
    // Runs a command; an error ends it with a message box captioned with the window's title.
    void Run(const std::function<void()>& command);

    FirstGuess TypedGuess() const;
    WavelengthFitSettings FitSettings() const;
    // The wavelength expected at a column: from the fit, else from the two identified lines
    // nearest it, else from the typed guess; none without any of them.
    std::optional<double> Predict(double column, double& angstrom_per_column) const;

    Form1& form_;
    std::optional<ArcProfile> profile_;
    std::string picture_;  // the straightened scan the profile was measured on
    double threshold_used_ = 0.0;
    std::vector<ArcLine> lines_;
    IdentificationList identified_;
    std::set<double> by_hand_;  // columns of the identifications made by hand
    std::optional<FirstGuess> guess_used_;
    std::optional<LineList> list_;
    std::optional<std::size_t> selected_;
    std::shared_ptr<const WavelengthSolution> solution_;
    // The solution last saved or loaded, and its file: what "Apply" applies.
    std::shared_ptr<const WavelengthSolution> saved_;
    std::string saved_path_;

    QPushButton* measure_button_ = nullptr;
    QDoubleSpinBox* threshold_ = nullptr;
    QLabel* arc_summary_ = nullptr;
    QComboBox* line_list_ = nullptr;
    QLineEdit* guess_wavelength_ = nullptr;
    QLineEdit* guess_column_ = nullptr;
    QLineEdit* guess_dispersion_ = nullptr;
    QDoubleSpinBox* tolerance_ = nullptr;
    QPushButton* identify_button_ = nullptr;
    ArcPlot* arc_plot_ = nullptr;
    QLabel* selected_line_ = nullptr;
    QListWidget* candidates_ = nullptr;
    QLineEdit* typed_wavelength_ = nullptr;
    QPushButton* remove_button_ = nullptr;
    QComboBox* model_ = nullptr;
    QSpinBox* order_ = nullptr;
    QDoubleSpinBox* clip_ = nullptr;
    QPushButton* fit_button_ = nullptr;
    QLabel* fit_summary_ = nullptr;
    QTableWidget* residual_table_ = nullptr;
    ResidualPlot* residual_plot_ = nullptr;
    QPushButton* save_button_ = nullptr;
    QPushButton* load_button_ = nullptr;
    QCheckBox* apply_ = nullptr;
    QLabel* applied_label_ = nullptr;
};

// The folders of the line lists the program ships, where they exist: the installed one and, for
// a program inside the build tree, the source tree's.
std::vector<std::string> ShippedLineListFolders();

// Opens (creating it on first use) the window of the main window, for Ctrl+L.
void InstallWavelengthWindow(Form1& form);

}  // namespace densoscan::gui
