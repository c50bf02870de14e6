/*
 * Builds the window in which the user picks how density relates to log exposure: the fixed tables,
 * a curve loaded from a file, or one fitted to a wedge section of the scan. The choice lives in
 * the shared program state as a curve and its file name, where a null curve stands for the fixed
 * tables. User actions change that state first, and ShowState then copies it to the summary and
 * the plot. The plot shares the immutable curve and derives its scales anew at each repaint.
 */
#include "gui/photometry/curve_window.h"

#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "core/calibration/plate_calibration.h"
#include "core/platform/bitmap.h"
#include "core/platform/numbers.h"
#include "gui/app/Unit1.h"
#include "gui/view/scan_view.h"

namespace densoscan::gui {
namespace {

constexpr const char* kCaption = "Characteristic curve";
constexpr const char* kCurveFilter = "Characteristic curves (*.curve)";

// "A:B" as two column numbers.
std::pair<std::int32_t, std::int32_t> ParseColumns(const QString& text, const char* what) {
    const QStringList parts = text.split(':');
    // "10:200" splits into two parts and passes; "10" gives one part and "1:2:3" three, so both
    // are refused with the field's name in the message. Spaces around either number are trimmed
    // before parsing.
    if (parts.size() != 2)
        throw ConversionError(std::string(what) + " '" + text.toStdString() +
                              "' is not FIRST:LAST");
    return {ParseInt(parts[0].trimmed().toStdString()), ParseInt(parts[1].trimmed().toStdString())};
}

}  // namespace

CurvePlot::CurvePlot(QWidget* parent) : QWidget(parent) {
    setMinimumSize(420, 300);
}

// Null is a valid argument and makes the plot show its text about the fixed tables. update() only
// schedules the repaint, so the shared pointer must keep the curve alive until then.
void CurvePlot::setCurve(std::shared_ptr<const CharacteristicCurve> curve) {
    curve_ = std::move(curve);
    update();
}

void CurvePlot::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
    p.setPen(Qt::black);
    if (!curve_) {
        p.drawText(rect(), Qt::AlignCenter, QStringLiteral("Fixed tables: no fitted curve"));
        return;
    }
    const CharacteristicCurve& c = *curve_;
    const std::vector<CurveStep>& steps = c.Steps();
    const double x0 = c.LowLimit(), x1 = c.HighLimit();
    double d_max = c.Density(x1);
    // The floor of 0.01 keeps the residual scale above zero when a fit passes exactly through its
    // steps, since ry divides by it.
    double r_max = 0.01;
    // Error bars count towards both scales so that their upper ends fit in the frames. Unused
    // steps count for density only, because their residuals are not drawn and would merely flatten
    // the others.
    for (const CurveStep& s : steps) {
        d_max = std::max(d_max, s.density + s.density_sigma);
        if (s.used) r_max = std::max(r_max, std::fabs(s.residual) + s.density_sigma);
    }
    // Leaves 5% of headroom, so a highest value of 2.00 gives an axis up to 2.10. The minimum of
    // 0.1 keeps py from dividing by zero.
    d_max = std::max(d_max * 1.05, 0.1);
    // The curve above, the residuals below, sharing the log E axis.
    const QRect outer = rect().adjusted(52, 10, -12, -34);
    // Seven tenths of the height go to the curve. At the minimum size of 420 by 300, outer runs
    // from y 10 to 265 and split is 10 + 179 = 189; the upper frame then covers 10 to 174 and the
    // lower 195 to 264, with 20 pixels between them.
    const int split = outer.top() + outer.height() * 7 / 10;
    const QRect top(outer.left(), outer.top(), outer.width(), split - outer.top() - 14);
    const QRect bottom(outer.left(), split + 6, outer.width(), outer.bottom() - split - 6);
    const auto px = [&](double x) { return top.left() + (x - x0) / (x1 - x0) * top.width(); };
    // Pixel y grows downwards, so values are subtracted: density 0 lies on the frame's bottom and
    // d_max at its top. In ry zero is the middle of the lower frame and a residual of r_max
    // reaches half its height.
    const auto py = [&](double d) { return top.bottom() - d / d_max * top.height(); };
    const auto ry = [&](double r) {
        return bottom.center().y() - r / r_max * (bottom.height() / 2.0);
    };
    p.drawRect(top);
    p.drawRect(bottom);
    p.drawText(QRect(0, top.top(), 48, 16), Qt::AlignRight, QString::number(d_max, 'f', 2));
    p.drawText(QRect(0, top.bottom() - 14, 48, 16), Qt::AlignRight, QStringLiteral("0 D"));
    p.drawText(QRect(0, bottom.top(), 48, 16), Qt::AlignRight, QString::number(r_max, 'f', 3));
    p.drawText(QRect(0, bottom.center().y() - 8, 48, 16), Qt::AlignRight, QStringLiteral("0 res"));
    p.drawText(QRect(top.left(), outer.bottom() + 4, 80, 16), Qt::AlignLeft,
               QString::number(x0, 'f', 2));
    p.drawText(QRect(top.right() - 80, outer.bottom() + 4, 80, 16), Qt::AlignRight,
               QString::number(x1, 'f', 2));
    p.drawText(QRect(top.left(), outer.bottom() + 4, top.width(), 16), Qt::AlignHCenter,
               QStringLiteral("log E"));
    p.setPen(QPen(Qt::gray, 1, Qt::DashLine));
    p.drawLine(QPointF(bottom.left(), ry(0)), QPointF(bottom.right(), ry(0)));
    // The dashed verticals mark the exposure range quoted in the summary; the axis itself runs
    // between the curve's limits.
    for (double x : {c.LowLogExposure(), c.HighLogExposure()}) {
        p.drawLine(QPointF(px(x), top.top()), QPointF(px(x), top.bottom()));
    }
    // The fitted curve.
    QPainterPath path;
    // 201 points make 200 segments and include both ends. Each x is computed from i rather than by
    // adding a step, so rounding does not build up and the last point falls on x1.
    for (int i = 0; i <= 200; ++i) {
        const double x = x0 + (x1 - x0) * i / 200.0;
        const QPointF point(px(x), py(c.Density(x)));
        if (i == 0)
            path.moveTo(point);
        else
            path.lineTo(point);
    }
    // Switched on only now, so the frames and dashed lines above are drawn without smoothing; it
    // stays on for the steps.
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(QPen(QColor(200, 0, 0), 1.5));
    p.drawPath(path);
    // The steps with their error bars; a step like clear plate (not used) in grey.
    for (const CurveStep& s : steps) {
        const QColor colour = s.used ? QColor(0, 0, 200) : QColor(150, 150, 150);
        p.setPen(QPen(colour, 1));
        p.setBrush(colour);
        const double x = px(s.log_exposure);
        p.drawLine(QPointF(x, py(s.density - s.density_sigma)),
                   QPointF(x, py(s.density + s.density_sigma)));
        p.drawEllipse(QPointF(x, py(s.density)), 3, 3);
        // An unused step appears in the upper frame only. Its residual was left out of r_max and
        // could fall outside the lower one.
        if (!s.used) continue;
        p.drawLine(QPointF(x, ry(s.residual - s.density_sigma)),
                   QPointF(x, ry(s.residual + s.density_sigma)));
        p.drawEllipse(QPointF(x, ry(s.residual)), 3, 3);
    }
}

// The state and dialogs are held by reference and must outlive the window's use of them. The
// picture is a function, so each fit asks for the file name afresh.
CurveWindow::CurveWindow(ProgramState& state, Dialogs& dialogs,
                         std::function<std::string()> picture, QWidget* parent)
    : QWidget(parent, Qt::Window), state_(state), dialogs_(dialogs), picture_(std::move(picture)) {
    setObjectName(QStringLiteral("curve_window"));
    setWindowTitle(QString::fromUtf8(kCaption));
    auto* layout = new QVBoxLayout(this);

    auto* curve_box = new QGroupBox(QString::fromUtf8(kCaption), this);
    auto* curve_layout = new QVBoxLayout(curve_box);
    choice_ = new QComboBox(curve_box);
    choice_->setObjectName(QStringLiteral("curve_choice"));
    // The order of the entries must match kFixedTables, kCurveFile and kFitWedge, which are
    // compared with the index of the box.
    choice_->addItems({QStringLiteral("Fixed tables"), QStringLiteral("Load a curve file"),
                       QStringLiteral("Fit from a wedge section of this scan")});
    curve_layout->addWidget(choice_);
    fit_inputs_ = new QWidget(curve_box);
    auto* fit_layout = new QFormLayout(fit_inputs_);
    wedge_section_ = new QLineEdit(QStringLiteral("1"), fit_inputs_);
    wedge_section_->setObjectName(QStringLiteral("wedge_section"));
    wedge_columns_ = new QLineEdit(fit_inputs_);
    wedge_columns_->setObjectName(QStringLiteral("wedge_columns"));
    wedge_columns_->setPlaceholderText(QStringLiteral("FIRST:LAST"));
    clear_columns_ = new QLineEdit(fit_inputs_);
    clear_columns_->setObjectName(QStringLiteral("clear_columns"));
    clear_columns_->setPlaceholderText(QStringLiteral("FIRST:LAST"));
    steps_button_ = new QPushButton(QStringLiteral("Steps file..."), fit_inputs_);
    steps_button_->setObjectName(QStringLiteral("steps_button"));
    fit_button_ = new QPushButton(QStringLiteral("Fit"), fit_inputs_);
    fit_button_->setObjectName(QStringLiteral("fit_button"));
    fit_layout->addRow(QStringLiteral("Wedge section"), wedge_section_);
    fit_layout->addRow(QStringLiteral("Wedge columns"), wedge_columns_);
    fit_layout->addRow(QStringLiteral("Clear-plate columns"), clear_columns_);
    fit_layout->addRow(steps_button_, fit_button_);
    curve_layout->addWidget(fit_inputs_);
    summary_ = new QLabel(curve_box);
    summary_->setObjectName(QStringLiteral("curve_summary"));
    summary_->setWordWrap(true);
    curve_layout->addWidget(summary_);
    plot_ = new CurvePlot(curve_box);
    plot_->setObjectName(QStringLiteral("curve_plot"));
    curve_layout->addWidget(plot_, 1);
    layout->addWidget(curve_box, 1);

    ShowState();
    // activated is emitted for the user's choices only, so setCurrentIndex in UseFixedTables does
    // not call Choose again. It is also emitted when the same entry is picked again, which lets
    // the user load another file.
    connect(choice_, &QComboBox::activated, this, [this](int choice) { Choose(choice); });
    connect(steps_button_, &QPushButton::clicked, this, [this] {
        // Cancelling keeps the steps file chosen before. Only the path is stored here; the file is
        // read at each fit, and its errors are reported then.
        if (const auto path = dialogs_.OpenFile("Steps files (*.txt)")) {
            steps_file_ = *path;
            steps_button_->setToolTip(QString::fromStdString(steps_file_));
        }
    });
    connect(fit_button_, &QPushButton::clicked, this, [this] { FitWedge(); });
}

// The widgets as the state has them.
void CurveWindow::ShowState() {
    // The fit's inputs follow the box, not the state, so they can be open while another curve is
    // still in use.
    fit_inputs_->setVisible(choice_->currentIndex() == kFitWedge);
    plot_->setCurve(state_.curve);
    if (!state_.curve) {
        summary_->setText(QStringLiteral("Char_1 and Char_2 of the photographic material"));
        return;
    }
    const CharacteristicCurve& c = *state_.curve;
    summary_->setText(QString::fromStdString(
        state_.curve_file + "\norder " + FormatInt(c.Order()) + ", RMS " +
        QString::number(c.RmsDensity(), 'f', 4).toStdString() + " D, " +
        FormatInt(static_cast<long long>(c.Steps().size())) + " steps, log E " +
        FormatReal(c.LowLogExposure()) + " to " + FormatReal(c.HighLogExposure())));
}

// Picking the fit leaves the state alone and only uncovers its inputs; the curve in use stays
// until FitWedge has saved a new one.
void CurveWindow::Choose(int choice) {
    if (choice == kFixedTables) UseFixedTables();
    if (choice == kCurveFile) LoadCurve();
    ShowState();
}

// Also moves the box back, because LoadCurve comes here after a failure with the box still on the
// file entry.
void CurveWindow::UseFixedTables() {
    state_.curve.reset();
    state_.curve_file.clear();
    choice_->setCurrentIndex(kFixedTables);
}

// Curve and file name must change together, since the summary shows them as a pair. Callers
// refresh the widgets themselves through ShowState.
void CurveWindow::UseCurve(std::shared_ptr<const CharacteristicCurve> curve,
                           const std::string& file) {
    state_.curve = std::move(curve);
    state_.curve_file = file;
}

void CurveWindow::LoadCurve() {
    const auto path = dialogs_.OpenFile(kCurveFilter);
    if (!path) {
        // Cancelling keeps a curve already in use; without one the box returns to the tables that
        // still apply.
        if (!state_.curve) choice_->setCurrentIndex(kFixedTables);
        return;
    }
    try {
        UseCurve(std::make_shared<const CharacteristicCurve>(CharacteristicCurve::Load(*path)),
                 *path);
    } catch (const std::exception& e) {
        dialogs_.Message(e.what(), kCaption, MessageIcon::Error);
        // Unlike a cancelled dialog, a file that cannot be loaded also drops the curve used
        // before.
        UseFixedTables();
    }
}

// Fits the wedge section of the straightened scan, with the section geometry of the window, and
// uses the curve once it is saved: a measurement names its curve by the file's digest.
void CurveWindow::FitWedge() {
    // Whatever throws in here does so before UseCurve has changed the state, so a failed fit
    // leaves the previous curve in place.
    try {
        if (steps_file_.empty())
            throw ConversionError("Choose the steps file of the wedge first (Steps file...)");
        WedgeFit fit;
        fit.picture = picture_();
        fit.steps = ReadStepsFile(steps_file_);
        fit.section = ParseInt(wedge_section_->text().trimmed().toStdString());
        fit.rows = SectionRowRange(state_.level, state_.section_width, state_.section_gap,
                                   state_.initial_gap, fit.section);
        std::tie(fit.first_column, fit.last_column) =
            ParseColumns(wedge_columns_->text(), "The wedge's columns");
        // The clear plate is read from the same section and rows as the wedge; only its columns
        // differ.
        fit.clear_section = fit.section;
        fit.clear_rows = fit.rows;
        std::tie(fit.clear_first_column, fit.clear_last_column) =
            ParseColumns(clear_columns_->text(), "The clear plate's columns");
        const std::unique_ptr<RowSource> picture = OpenRowSource(fit.picture);
        CharacteristicCurve curve = densoscan::FitWedge(*picture, fit);
        const auto path = dialogs_.SaveFile(kCurveFilter, "curve");
        // Without a file the new fit is discarded and the widgets need no refresh, as the state is
        // unchanged.
        if (!path) return;
        // Saving comes first: if it throws, the state never names a file that was not written. The
        // curve is also moved from on the next line.
        curve.Save(*path);
        UseCurve(std::make_shared<const CharacteristicCurve>(std::move(curve)), *path);
    } catch (const std::exception& e) {
        dialogs_.Message(e.what(), kCaption, MessageIcon::Error);
    }
    ShowState();
}

void InstallCurveWindow(Form1& form) {
    auto* shortcut = new QShortcut(QKeySequence(QStringLiteral("Ctrl+K")), &form);
    shortcut->setObjectName(QStringLiteral("curve_window_shortcut"));
    QObject::connect(shortcut, &QShortcut::activated, &form, [&form] {
        // The window is built at the first Ctrl+K and found again by the object name its
        // constructor sets, so the two names must agree. Being the form's child, it is reused with
        // its entries intact and deleted with the form.
        auto* window = form.findChild<CurveWindow*>(QStringLiteral("curve_window"));
        if (!window)
            window = new CurveWindow(
                form.state, form.dialogs(), [] { return std::string(kStraightenedFile); }, &form);
        window->show();
        window->raise();
    });
}

}  // namespace densoscan::gui
