#pragma once
// The main window. Every command of the program is a handler of this class, named after its
// control and event; each handler's body lives in the folder of the subsystem it belongs to
// (app/, view/, photometry/, output/). Handlers are thin: they read controls, call the engine in
// src/core and write controls back.
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <string>

#include "core/platform/dialogs.h"
#include "core/state/program_state.h"
#include "gui/view/cached_picture.h"
#include "gui/view/scan_view.h"
#include "gui/view/scan_widgets.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStatusBar;
class QToolButton;

namespace densoscan {
class WavelengthSolution;
}

namespace densoscan::gui {
class Panel;
class GroupBox;
class InnerPanel;
class UpDown;
}  // namespace densoscan::gui

class Form2;

class Form1 : public QWidget {
    Q_OBJECT
public:
    // Builds the control tree, runs FormCreate and creates the hidden graph window. Dialogs and
    // message boxes are the real Qt ones until a test installs its own with SetDialogs.
    explicit Form1(QWidget* parent = nullptr);
    ~Form1() override;

    // The program state every handler reads and writes.
    densoscan::ProgramState state;

    densoscan::Dialogs& dialogs() { return *dialogs_; }
    void SetDialogs(std::unique_ptr<densoscan::Dialogs> dialogs);

    // Runs a command; an error it does not handle ends it with the standard error box (the
    // error's own message, caption "Error", error icon). What it changed before stays changed.
    void RunHandler(const std::function<void()>& handler);
    void ShowError(const std::string& message);

    // Panel 0 of the status bar. Setting it clears the verdicts of the last batch.
    void SetStatus(const QString& text);
    QString StatusText() const;

    Form2* form2() const { return form2_; }

    // The wavelength solution Save applies to CSV and FITS profiles (their abscissae become its
    // air wavelengths, in place of Ref. λ), and the .wcal file it was saved to or read from; null:
    // none. The "Wavelength solution" window (Ctrl+L) chooses it.
    std::shared_ptr<const densoscan::WavelengthSolution> applied_wavelengths;
    std::string applied_wavelengths_file;

    // The straightened scan the measuring stage reads, as Submit wrote it: "in_rot.bmp", or
    // "in_rot.tif" for a scan of more than 8 bits per channel.
    const std::string& StraightenedFile() const { return straightened_file_; }

    // ---- start-up and tool panels
    void FormCreate(QObject* Sender);
    void FormResize(QObject* Sender);
    void UpdatePanels(int curr);
    int panelh(int i, bool p) const;
    void p3Click(QObject* Sender);
    void p3g1Click(QObject* Sender);
    void p3_Click(QObject* Sender);
    void p3_g1Click(QObject* Sender);
    void p4Click(QObject* Sender);
    void p4g1Click(QObject* Sender);
    void p4_Click(QObject* Sender);
    void p4_g1Click(QObject* Sender);
    void p5Click(QObject* Sender);
    void p5g1Click(QObject* Sender);
    void p5_Click(QObject* Sender);
    void p5_g1Click(QObject* Sender);
    void p7Click(QObject* Sender);
    void p7g1Click(QObject* Sender);
    void p7_Click(QObject* Sender);
    void p7_g1Click(QObject* Sender);
    void p8Click(QObject* Sender);
    void p8g1Click(QObject* Sender);
    void p8_Click(QObject* Sender);
    void p8_g1Click(QObject* Sender);

    // ---- scan view: opening, refreshing, overlay, mouse, rotation, pan and zoom
    void p1b1Click(QObject* Sender);
    void Refresh();
    void DrawOverlay();
    void Image_overMouseDown(QObject* Sender, Qt::MouseButton Button, Qt::KeyboardModifiers Shift,
                             int X, int Y);
    void Image_overMouseMove(QObject* Sender, Qt::KeyboardModifiers Shift, int X, int Y);
    void Image_overMouseUp(QObject* Sender, Qt::MouseButton Button, Qt::KeyboardModifiers Shift,
                           int X, int Y);
    void p2e1KeyPress(QObject* Sender, QChar& Key);
    void p2e2KeyPress(QObject* Sender, QChar& Key);
    void p2b2Click(QObject* Sender);
    void p2b1Click(QObject* Sender);
    void p2c1Click(QObject* Sender);
    void p8sp1Click(QObject* Sender);
    void p8sp2Click(QObject* Sender);
    void p8sp3Click(QObject* Sender);
    void p8sp4Click(QObject* Sender);
    void p8sp5Click(QObject* Sender);
    void p8sp6Click(QObject* Sender);
    void p8sp7Click(QObject* Sender);
    void p8e1KeyPress(QObject* Sender, QChar& Key);

    // ---- section and view inputs
    void p4c1Click(QObject* Sender);
    void p4e1Exit(QObject* Sender);
    void p4e1KeyPress(QObject* Sender, QChar& Key);
    void p4e2Exit(QObject* Sender);
    void p4e2KeyPress(QObject* Sender, QChar& Key);
    void p4e3Exit(QObject* Sender);
    void p4e3KeyPress(QObject* Sender, QChar& Key);
    void p4e4Exit(QObject* Sender);
    void p4e4KeyPress(QObject* Sender, QChar& Key);
    void p4e5Exit(QObject* Sender);
    void p4e5KeyPress(QObject* Sender, QChar& Key);
    void p4sp1Click(QObject* Sender);
    void p4sp2Click(QObject* Sender);
    void p4cb1Change(QObject* Sender);
    void p4e6Exit(QObject* Sender);
    void p4e6KeyPress(QObject* Sender, QChar& Key);
    void p4e7Exit(QObject* Sender);
    void p4e7KeyPress(QObject* Sender, QChar& Key);
    void p4cb2Change(QObject* Sender);
    void p5c1Click(QObject* Sender);
    void p5c3Click(QObject* Sender);
    void p5e1Change(QObject* Sender);
    void p5e1KeyPress(QObject* Sender, QChar& Key);
    void p5e2Change(QObject* Sender);
    void p5e2KeyPress(QObject* Sender, QChar& Key);
    void p5e3KeyPress(QObject* Sender, QChar& Key);
    void p5e4Exit(QObject* Sender);
    void p5e4KeyPress(QObject* Sender, QChar& Key);

    // ---- photometry
    bool pre_calculate();
    void p3e1KeyPress(QObject* Sender, QChar& Key);
    void p3e2KeyPress(QObject* Sender, QChar& Key);
    void p3e3KeyPress(QObject* Sender, QChar& Key);
    void p3e4KeyPress(QObject* Sender, QChar& Key);
    void p3e2Enter(QObject* Sender);
    void p3e3Enter(QObject* Sender);
    void p3sp1Click(QObject* Sender);
    void p3sp2Click(QObject* Sender);

    // ---- output: preview, save, batch, developer tools
    void p5b1Click(QObject* Sender);
    void p5b2Click(QObject* Sender);
    void p5b3Click(QObject* Sender);
    void SaveProfile();
    // SaveProfile, then the status bar tells which file it wrote and how many points it holds.
    void SaveProfileAndReport();
    void PrepareGraphWindow();
    // Draws the smoothed profile into the graph window, with report (the intensity report, or
    // nothing) in its top left corner, and titles the window with the section's number.
    void DrawProfileGraph(const QString& report = QString());
    void p7b1Click(QObject* Sender);
    void p7b2Click(QObject* Sender);
    void p7c8Click(QObject* Sender);

    // ---- controls (objectName = member name)
    densoscan::gui::ScanPicture* Image = nullptr;
    densoscan::gui::OverlayBox* Image_over = nullptr;
    QStatusBar* sb1 = nullptr;
    QLabel* sb1_panel0 = nullptr;    // the status bar's text panel
    QLabel* sb1_verdicts = nullptr;  // at its right end: the verdicts of the last batch

    densoscan::gui::Panel *p0 = nullptr, *p1 = nullptr, *p2 = nullptr, *p3 = nullptr, *p4 = nullptr,
                          *p5 = nullptr, *p7 = nullptr, *p8 = nullptr;
    densoscan::gui::Panel *p3_ = nullptr, *p4_ = nullptr, *p5_ = nullptr, *p7_ = nullptr,
                          *p8_ = nullptr;
    densoscan::gui::GroupBox *p3g1 = nullptr, *p4g1 = nullptr, *p5g1 = nullptr, *p7g1 = nullptr,
                             *p8g1 = nullptr;
    densoscan::gui::GroupBox *p3_g1 = nullptr, *p4_g1 = nullptr, *p5_g1 = nullptr, *p7_g1 = nullptr,
                             *p8_g1 = nullptr;
    densoscan::gui::InnerPanel *p3p1 = nullptr, *p4p1 = nullptr, *p5p1 = nullptr, *p7p1 = nullptr,
                               *p8p1 = nullptr;

    // p1
    QPushButton* p1b1 = nullptr;
    // p2
    QCheckBox* p2c1 = nullptr;
    QLabel *p2s1 = nullptr, *p2s2 = nullptr, *p2s3 = nullptr;
    QLineEdit *p2e1 = nullptr, *p2e2 = nullptr;
    QPushButton *p2b1 = nullptr, *p2b2 = nullptr;
    // p3
    QCheckBox* p3c1 = nullptr;
    QLabel *p3s1 = nullptr, *p3s2 = nullptr, *p3s3 = nullptr, *p3s4 = nullptr, *p3s5 = nullptr,
           *p3s6 = nullptr, *p3s7 = nullptr;
    // p3e4: the reference wavelength (Å at abscissa 0), empty for none.
    QLineEdit *p3e1 = nullptr, *p3e2 = nullptr, *p3e3 = nullptr, *p3e4 = nullptr;
    QToolButton *p3sp1 = nullptr, *p3sp2 = nullptr;
    // p4
    QCheckBox* p4c1 = nullptr;
    QLabel *p4s1 = nullptr, *p4s2 = nullptr, *p4s3 = nullptr, *p4s4 = nullptr, *p4s5 = nullptr,
           *p4s6 = nullptr, *p4s7 = nullptr, *p4s8 = nullptr, *p4s9 = nullptr, *p4s10 = nullptr;
    QLineEdit *p4e1 = nullptr, *p4e2 = nullptr, *p4e3 = nullptr, *p4e4 = nullptr, *p4e5 = nullptr;
    QToolButton *p4sp1 = nullptr, *p4sp2 = nullptr;
    // The background bands beside the section, which replace the noise level: the side (p4cb1:
    // none, above, below, both), their gap (p4e6) and width (p4e7) in rows, and how their pixels
    // are combined per column (p4cb2: mean, median, clipped).
    QLabel *p4s11 = nullptr, *p4s12 = nullptr, *p4s13 = nullptr, *p4s14 = nullptr, *p4s15 = nullptr,
           *p4s16 = nullptr;
    QComboBox *p4cb1 = nullptr, *p4cb2 = nullptr;
    QLineEdit *p4e6 = nullptr, *p4e7 = nullptr;
    // p5
    QCheckBox *p5c1 = nullptr, *p5c2 = nullptr, *p5c3 = nullptr;
    QLabel *p5s1 = nullptr, *p5s2 = nullptr, *p5s3 = nullptr, *p5s4 = nullptr, *p5s5 = nullptr;
    QLabel *Label1 = nullptr, *Label2 = nullptr;
    QLineEdit *p5e1 = nullptr, *p5e2 = nullptr, *p5e3 = nullptr, *p5e4 = nullptr, *p5e5 = nullptr,
              *p5e6 = nullptr;
    densoscan::gui::UpDown *p5ud1 = nullptr, *p5ud2 = nullptr, *p5ud3 = nullptr, *p5ud4 = nullptr,
                           *p5ud5 = nullptr;
    QComboBox* p5cb1 = nullptr;
    QPushButton *p5b1 = nullptr, *p5b2 = nullptr, *p5b3 = nullptr;
    // p7
    QCheckBox *p7c1 = nullptr, *p7c2 = nullptr, *p7c3 = nullptr, *p7c4 = nullptr, *p7c5 = nullptr,
              *p7c6 = nullptr, *p7c7 = nullptr, *p7c8 = nullptr;
    QLineEdit* p7e1 = nullptr;
    QPushButton *p7b1 = nullptr, *p7b2 = nullptr;
    // p8
    QToolButton *p8sp1 = nullptr, *p8sp2 = nullptr, *p8sp3 = nullptr, *p8sp4 = nullptr,
                *p8sp5 = nullptr, *p8sp6 = nullptr, *p8sp7 = nullptr;
    QLineEdit* p8e1 = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void BuildControls();
    void WireEvents();
    // The unrotated scan of "in.bmp", kept while the file is unchanged on disk and until Submit.
    // The window's only picture cache: the measuring stage reads the straightened scan row by
    // row.
    const cv::Mat& LoadedScan();
    densoscan::gui::CachedPicture loaded_scan_;
    std::string straightened_file_ = densoscan::gui::kStraightenedFile;
    // The scan as the user chose it (absolute) and its file's identity then (FileKey): the
    // straightening record names it while it is unchanged.
    std::string opened_scan_, opened_scan_key_;

    std::unique_ptr<densoscan::Dialogs> dialogs_;
    Form2* form2_ = nullptr;
};
