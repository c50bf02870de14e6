/*
 * Turns a measured comparison spectrum into a relation between scan columns and air wavelengths.
 * Data moves one way: Measure fills the profile and its lines, Identify or a choice by hand gives
 * lines their wavelengths, Fit makes a solution from them, and Save or Load turns a solution into
 * the saved one that Apply hands to the main window. A step called too early throws, and Run shows
 * the reason in a message box. The window holds this state, while the two plots draw what they are
 * handed. A new measurement drops the identifications and the fit, and a changed identification
 * drops the fit.
 */
#include "gui/photometry/wavelength_window.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QShortcut>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <utility>

#include "core/output/provenance.h"
#include "core/platform/bitmap.h"
#include "core/platform/errors.h"
#include "core/platform/numbers.h"
#include "core/platform/plugin_loader.h"
#include "gui/app/Unit1.h"
#include "gui/output/measure_command.h"
#include "gui/view/scan_view.h"

namespace densoscan::gui {
namespace {

constexpr const char* kCaption = "Wavelength solution";
constexpr const char* kSolutionFilter = "Wavelength solutions (*.wcal)";
constexpr const char* kLineListFilter = "Line lists (*.dat *.txt)";
// A click picks the found line nearest the pointer when it is at most this many pixels away.
constexpr double kClickReach = 8.0;
// The choice of wavelengths for a line: the listed lines within this many columns of the
// expected wavelength (more when none lies there), nearest first, at most kCandidates of them.
constexpr double kCandidateColumns = 100.0;
constexpr int kCandidates = 20;

// "1234.567" with a fixed number of decimals, for tables and labels.
QString Fixed(double value, int decimals) {
    return QString::number(value, 'f', decimals);
}

// The plotting area of a graph: margins for the scale on the left and the labels above.
QRect PlotArea(const QRect& widget, int top) {
    // The 60 pixels on the left hold the scale labels, which are drawn 56 wide from x = 0. The 26
    // below hold the column labels, 16 high and starting 4 under the frame.
    return widget.adjusted(60, top, -14, -26);
}

constexpr int kArcTop = 70;  // room above the profile for the lines' ticks and labels
// The fewest columns the graph of the spectrum zooms in to.
constexpr double kMinimumSpan = 20.0;

}  // namespace

// Gives the compiled-in list folders that exist on this machine, possibly none. The order counts:
// the constructor keeps the first file of a given name, so a list in the source tree hides an
// installed one of the same name.
std::vector<std::string> ShippedLineListFolders() {
    std::vector<std::string> folders;
#ifdef DENSOSCAN_LINELISTS_SOURCE_DIR
    // Only a program that is itself in the build tree offers the source tree's lists: an
    // installed copy offers the installed ones.
    if (densoscan::ProgramIsInside(DENSOSCAN_BUILD_TREE "/"))
        folders.push_back(DENSOSCAN_LINELISTS_SOURCE_DIR);
#endif
#ifdef DENSOSCAN_LINELISTS_INSTALL_DIR
    folders.push_back(DENSOSCAN_LINELISTS_INSTALL_DIR);
#endif
    // The overload with an error code returns false for a path that cannot be examined, so such a
    // folder is dropped like a missing one instead of throwing while the window is being built.
    std::erase_if(folders, [](const std::string& f) {
        std::error_code error;
        return !std::filesystem::is_directory(f, error);
    });
    return folders;
}

// ---------------------------------------------------------------- the graph of the spectrum

ArcPlot::ArcPlot(QWidget* parent) : QWidget(parent) {
    setMinimumSize(560, 260);
    setCursor(Qt::CrossCursor);
    setToolTip(
        QStringLiteral("Click a line to identify it; the mouse wheel zooms in and out about the "
                       "pointer"));
}

// New identifications or another selection keep the zoom; a spectrum of other columns is shown
// whole.
void ArcPlot::setScene(ArcScene scene) {
    // Has to be worked out before the move below replaces scene_. Two spectra count as having the
    // same columns when the first column and the number of values agree, whatever the values are.
    const bool same_columns =
        scene.first_column == scene_.first_column && scene.values.size() == scene_.values.size();
    scene_ = std::move(scene);
    if (!same_columns) showWhole();
    update();
}

// Sets the view to the full range of the scene, which also gives view_first_ and view_last_ the
// distinct values that the conversions between columns and pixels divide by.
void ArcPlot::showWhole() {
    view_first_ = scene_.first_column;
    view_last_ = LastColumn();
    update();
}

// The last column is inclusive: 1200 values from column 100 end at 1299. Counting at least two
// values keeps the range one column wide for an empty or single-valued scene, so that a view of
// the whole has no zero width.
double ArcPlot::LastColumn() const {
    return scene_.first_column +
           static_cast<double>(std::max<std::size_t>(scene_.values.size(), 2)) - 1.0;
}

// Linear map from the view to the plotting area. With columns 100 to 300 in view and an area 400
// pixels wide starting at x = 60, column 150 lands at 60 + 50 / 200 * 400 = 160. Columns out of
// view give positions outside the area.
double ArcPlot::XOfColumn(double column) const {
    const QRect area = PlotArea(rect(), kArcTop);
    return area.left() + (column - view_first_) / (view_last_ - view_first_) * area.width();
}

// The inverse of XOfColumn. The width is taken as at least 1, so a widget squeezed to less than
// its margins does not divide by zero.
double ArcPlot::ColumnOfX(double x) const {
    const QRect area = PlotArea(rect(), kArcTop);
    return view_first_ + (x - area.left()) / std::max(area.width(), 1) * (view_last_ - view_first_);
}

// Finds the line nearest the pointer and reports it when it is within reach. The distance is
// measured in pixels, so zooming in separates lines that lie too close together to be told apart
// in the whole view. The index sent refers to the scene's lines, which ShowSpectrum copies in the
// order of the window's own list, so SelectLine can use it directly.
void ArcPlot::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || scene_.lines.empty()) return;
    const double x = event->position().x();
    std::size_t best = 0;
    for (std::size_t i = 1; i < scene_.lines.size(); ++i)
        if (std::fabs(XOfColumn(scene_.lines[i].column) - x) <
            std::fabs(XOfColumn(scene_.lines[best].column) - x))
            best = i;
    if (std::fabs(XOfColumn(scene_.lines[best].column) - x) <= kClickReach) emit lineClicked(best);
}

// Each step of the wheel shows 1.5 times fewer (or more) columns, the column under the pointer
// staying where it is; never fewer than kMinimumSpan columns, never more than the spectrum.
void ArcPlot::wheelEvent(QWheelEvent* event) {
    // Qt counts 120 units for one notch of an ordinary wheel, positive when turned away from the
    // user, which zooms in here.
    const int steps = event->angleDelta().y() / 120;
    if (steps == 0 || scene_.values.empty()) return;
    const double full = LastColumn() - scene_.first_column;
    const double anchor = ColumnOfX(event->position().x());
    // The pointer's place as a fraction of the view is what has to survive the zoom. With columns
    // 0 to 900 in view and the pointer at 300 the share is 1/3; one notch in gives a span of 600
    // and a view from 300 - 200 = 100 to 700, where column 300 is again a third of the way along.
    const double share = (anchor - view_first_) / (view_last_ - view_first_);
    // The lower limit is the smaller of kMinimumSpan and the full width: a spectrum of 12 columns
    // would otherwise hand std::clamp a lower bound above its upper one, which is undefined.
    const double span = std::clamp((view_last_ - view_first_) * std::pow(1.5, -steps),
                                   std::min(kMinimumSpan, full), full);
    // Near an end of the spectrum this limit wins over the fixed pointer: the view stops at the
    // first or last column, and the column under the pointer shifts.
    view_first_ = std::clamp(anchor - share * span, scene_.first_column, LastColumn() - span);
    view_last_ = view_first_ + span;
    update();
    event->accept();
}

// Draws from the scene and the view alone and changes neither. The frame and scales come first,
// then the profile clipped to the frame, then the ticks and labels in the room above it.
void ArcPlot::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
    p.setPen(Qt::black);
    if (scene_.values.empty()) {
        p.drawText(rect(), Qt::AlignCenter,
                   QStringLiteral("Measure a section of the comparison spectrum"));
        return;
    }
    const QRect area = PlotArea(rect(), kArcTop);
    // The values in view, from the point left of the view's first column to the one right of its
    // last, so that the profile reaches both edges.
    const std::size_t count = scene_.values.size();
    // Turns a column into an index of the values, dropping the fraction and limiting it to the
    // first and last value, so a column beyond either end still gives a valid index.
    const auto index_of = [&](double column) {
        return static_cast<std::size_t>(
            std::clamp(column - scene_.first_column, 0.0, static_cast<double>(count - 1)));
    };
    // With a first column of 100 and a view from 150.4 to 200.2, from is 50 and to is 201 - 100 +
    // 1 = 102, one past the last value used. The range holds at least one value, as the search for
    // the extremes below needs.
    const std::size_t from = index_of(std::floor(view_first_));
    const std::size_t to = index_of(std::ceil(view_last_)) + 1;
    // The vertical scale follows the values in view rather than the whole spectrum, so zooming in
    // on weak lines also stretches them to the full height.
    const auto [low_it, high_it] =
        std::minmax_element(scene_.values.begin() + from, scene_.values.begin() + to);
    const double low = *low_it;
    // A flat stretch has no range of its own; giving it a height of 1 keeps py from dividing by
    // zero and draws it along the bottom.
    const double high = *high_it > low ? *high_it : low + 1.0;
    const auto py = [&](double v) {
        // Widget y grows downward, so the highest value maps to the top of the area.
        return area.bottom() - (v - low) / (high - low) * area.height();
    };
    p.drawRect(area);
    p.drawText(QRect(0, area.top(), 56, 16), Qt::AlignRight, Fixed(high, 3));
    p.drawText(QRect(0, area.bottom() - 14, 56, 16), Qt::AlignRight, Fixed(low, 3));
    p.drawText(QRect(area.left(), area.bottom() + 4, 100, 16), Qt::AlignLeft,
               Fixed(view_first_, 0));
    p.drawText(QRect(area.right() - 100, area.bottom() + 4, 100, 16), Qt::AlignRight,
               Fixed(view_last_, 0));
    p.drawText(QRect(area.left(), area.bottom() + 4, area.width(), 16), Qt::AlignHCenter,
               QStringLiteral("column"));

    // The profile: with more columns than pixels, each pixel column shows the range of the
    // values that fall in it, so that no line disappears between pixels.
    p.save();
    // The profile runs one point past either edge of the view, and the clip cuts off what sticks
    // out. The save and restore around it matter, since the ticks and labels drawn afterwards lie
    // outside this rectangle.
    p.setClipRect(area);
    p.setPen(QPen(Qt::black, 1));
    // Columns per pixel decide how the profile is drawn: 1200 columns on 600 pixels give 2, so
    // vertical strokes are used; 300 columns on the same width give 0.5, so the points are joined.
    const double per_pixel = (view_last_ - view_first_) / std::max(area.width(), 1);
    if (per_pixel <= 1.0) {
        QPainterPath path;
        for (std::size_t i = from; i < to; ++i) {
            const QPointF point(XOfColumn(scene_.first_column + static_cast<double>(i)),
                                py(scene_.values[i]));
            if (i == from)
                path.moveTo(point);
            else
                path.lineTo(point);
        }
        p.drawPath(path);
    } else {
        for (int x = 0; x < area.width(); ++x) {
            // The values from a up to, not including, b belong to this pixel. At 3 columns per
            // pixel the first pixel takes values 0 to 2 and the next begins with 3, so none is
            // left out between neighbours.
            const std::size_t a = index_of(ColumnOfX(area.left() + x));
            // At least one value is kept even where both edges of the pixel fall on the same
            // index, because the extremes of an empty range could not be dereferenced below.
            const std::size_t b = std::max(a + 1, index_of(ColumnOfX(area.left() + x + 1)));
            const auto [lo, hi] = std::minmax_element(scene_.values.begin() + a,
                                                      scene_.values.begin() + std::min(b, count));
            p.drawLine(QPointF(area.left() + x + 0.5, py(*lo)),
                       QPointF(area.left() + x + 0.5, py(*hi)));
        }
    }
    p.restore();

    // The found lines' ticks; the identified ones green and labelled with their wavelength.
    const auto identified = [&](double column) -> const Identification* {
        // Lines and identifications are linked by column, not by index. Half a column is the same
        // distance that Assign and RemoveIdentification use, so the graph agrees with them on
        // which line is identified.
        for (const Identification& id : scene_.identified)
            if (std::fabs(id.column - column) <= 0.5) return &id;
        return nullptr;
    };
    for (std::size_t i = 0; i < scene_.lines.size(); ++i) {
        const double column = scene_.lines[i].column;
        if (column < view_first_ || column > view_last_) continue;
        const double x = XOfColumn(column);
        const Identification* id = identified(column);
        // An empty selection compares unequal to any index, so no tick is then drawn as selected.
        const bool selected = scene_.selected == i;
        // Selection takes precedence over identification: a selected line is red even when it is
        // identified, and its label takes the same red.
        const QColor colour = selected ? QColor(220, 0, 0)
                              : id     ? QColor(0, 140, 0)
                                       : QColor(0, 0, 200);
        p.setPen(QPen(colour, selected ? 2 : 1));
        p.drawLine(QPointF(x, area.top() - 12), QPointF(x, area.top() - 2));
        if (selected) {
            p.setPen(QPen(colour, 1, Qt::DashLine));
            p.drawLine(QPointF(x, area.top()), QPointF(x, area.bottom()));
        }
        if (!id) continue;
        p.save();
        p.setPen(colour);
        // Moving the origin before turning makes the line's own position the centre of the
        // rotation. The wavelength then reads upward from the tick, so labels of neighbouring
        // lines take little width. The save and restore keep the turned axes from reaching the
        // next line.
        p.translate(x + 4, area.top() - 14);
        p.rotate(-90);
        p.drawText(QPointF(0, 0), Fixed(id->wavelength, 2));
        p.restore();
    }
}

// ---------------------------------------------------------------- the residual plot

ResidualPlot::ResidualPlot(QWidget* parent) : QWidget(parent) {
    setMinimumSize(560, 160);
}

// Shares the solution with the window rather than copying it. A null pointer is valid and makes
// the plot say that there is no fit.
void ResidualPlot::setSolution(std::shared_ptr<const WavelengthSolution> solution) {
    solution_ = std::move(solution);
    update();
}

// Draws the residuals on a scale symmetric about zero, so that a trend with column, which a higher
// order might remove, shows as a curve around the dashed line.
void ResidualPlot::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
    p.setPen(Qt::black);
    if (!solution_) {
        p.drawText(rect(), Qt::AlignCenter, QStringLiteral("No fit: no residuals"));
        return;
    }
    const WavelengthSolution& s = *solution_;
    const QRect area = PlotArea(rect(), 10);
    // The position error in columns becomes one in wavelength through the local dispersion: 0.05
    // columns at 0.4 Å per column is 0.02 Å. The absolute value is needed because the dispersion
    // is negative when wavelengths fall to the right.
    const auto error_angstrom = [&s](const FittedLine& f) {
        return f.identification.column_error * std::fabs(s.Dispersion(f.identification.column));
    };
    // Starting from a tiny positive value keeps py from dividing by zero when the fit passes
    // exactly through its lines.
    double r_max = 1e-6;
    // Rejected lines count too, so their crosses stay inside the frame, but without an error,
    // since no bar is drawn for them. A used line with residual -0.03 and error 0.01 asks for
    // 0.04, which the margin below widens to 0.044.
    for (const FittedLine& f : s.Lines())
        r_max = std::max(r_max, std::fabs(f.residual) + (f.used ? error_angstrom(f) : 0.0));
    r_max *= 1.1;
    const double x0 = s.FirstColumn(), x1 = s.LastColumn();
    const auto px = [&](double x) { return area.left() + (x - x0) / (x1 - x0) * area.width(); };
    // Zero lies at the middle of the area and r_max at its upper edge, so a positive residual, a
    // laboratory wavelength above the fitted one, is drawn above the dashed line.
    const auto py = [&](double r) { return area.center().y() - r / r_max * (area.height() / 2.0); };
    p.drawRect(area);
    p.drawText(QRect(0, area.top(), 56, 16), Qt::AlignRight, QString::number(r_max, 'g', 3));
    p.drawText(QRect(0, area.center().y() - 8, 56, 16), Qt::AlignRight, QString::fromUtf8("0 Å"));
    p.drawText(QRect(0, area.bottom() - 14, 56, 16), Qt::AlignRight,
               QString::number(-r_max, 'g', 3));
    p.drawText(QRect(area.left(), area.bottom() + 4, 100, 16), Qt::AlignLeft, Fixed(x0, 0));
    p.drawText(QRect(area.right() - 100, area.bottom() + 4, 100, 16), Qt::AlignRight, Fixed(x1, 0));
    p.drawText(QRect(area.left(), area.bottom() + 4, area.width(), 16), Qt::AlignHCenter,
               QString::fromUtf8("residual (laboratory − fitted, Å) against column"));
    p.setPen(QPen(Qt::gray, 1, Qt::DashLine));
    p.drawLine(QPointF(area.left(), py(0)), QPointF(area.right(), py(0)));
    p.setRenderHint(QPainter::Antialiasing, true);
    for (const FittedLine& f : s.Lines()) {
        const double x = px(f.identification.column);
        const double y = py(f.residual);
        // A line that took part in the fit is a blue dot with its error bar; one that was rejected
        // is a red cross without a bar, matching the red rows of the table.
        if (f.used) {
            const QColor blue(0, 0, 200);
            p.setPen(QPen(blue, 1));
            p.setBrush(blue);
            const double e = error_angstrom(f);
            p.drawLine(QPointF(x, py(f.residual - e)), QPointF(x, py(f.residual + e)));
            p.drawEllipse(QPointF(x, y), 3, 3);
        } else {
            p.setPen(QPen(QColor(220, 0, 0), 1.5));
            p.drawLine(QPointF(x - 4, y - 4), QPointF(x + 4, y + 4));
            p.drawLine(QPointF(x - 4, y + 4), QPointF(x + 4, y - 4));
        }
    }
}

// ---------------------------------------------------------------- the window

WavelengthWindow::WavelengthWindow(Form1& form, QWidget* parent)
    : QWidget(parent, Qt::Window), form_(form) {
    // InstallWavelengthWindow looks the window up by this name. If the two differ, each use of the
    // shortcut creates another window.
    setObjectName(QStringLiteral("wavelength_window"));
    setWindowTitle(QString::fromUtf8(kCaption));
    // Returns the widget it names, with its own type, so that creating, naming and storing a
    // widget fit in one expression.
    const auto named = [](auto* widget, const char* name) {
        widget->setObjectName(QString::fromUtf8(name));
        return widget;
    };
    auto* layout = new QVBoxLayout(this);

    // The comparison spectrum and the line list with the first guess, side by side.
    auto* top = new QHBoxLayout;
    auto* arc_box = new QGroupBox(QStringLiteral("Comparison spectrum"), this);
    auto* arc_layout = new QFormLayout(arc_box);
    threshold_ = named(new QDoubleSpinBox(arc_box), "line_threshold");
    threshold_->setRange(1.0, 1000.0);
    threshold_->setDecimals(1);
    // The starting value comes from the line finder's own default settings, so the window follows
    // a change made there. The order and the clipping limit of the fit below are set in the same
    // way.
    threshold_->setValue(ArcLineSettings{}.threshold);
    threshold_->setToolTip(
        QStringLiteral("A line's peak stands this many local noise units above the background"));
    measure_button_ =
        named(new QPushButton(QStringLiteral("Measure section"), arc_box), "measure_button");
    measure_button_->setToolTip(
        QStringLiteral("Measure the current section (the section edit of the main window) as a "
                       "comparison spectrum, with the star's rows, borders and curves, and find "
                       "its emission lines"));
    arc_summary_ = named(new QLabel(arc_box), "arc_summary");
    arc_summary_->setWordWrap(true);
    arc_layout->addRow(QStringLiteral("Threshold (noise units)"), threshold_);
    arc_layout->addRow(measure_button_);
    arc_layout->addRow(arc_summary_);
    top->addWidget(arc_box, 1);

    auto* guess_box = new QGroupBox(QStringLiteral("Identification"), this);
    auto* guess_layout = new QFormLayout(guess_box);
    line_list_ = named(new QComboBox(guess_box), "line_list");
    // Each entry carries a file path as its data, and ChooseLineList relies on the order: the
    // first entry has an empty path and stands for no list, and the last one opens a file dialog.
    line_list_->addItem(QStringLiteral("No line list"), QString());
    for (const std::string& folder : ShippedLineListFolders()) {
        std::vector<std::filesystem::path> files;
        std::error_code unreadable;  // a folder that cannot be read offers nothing
        for (const auto& entry : std::filesystem::directory_iterator(folder, unreadable))
            if (entry.path().extension() == ".dat") files.push_back(entry.path());
        // Directory iteration has no defined order, so the files are sorted to give the same
        // sequence on each start.
        std::sort(files.begin(), files.end());
        for (const auto& file : files)
            if (line_list_->findText(QString::fromStdString(file.filename().string())) < 0)
                line_list_->addItem(QString::fromStdString(file.filename().string()),
                                    QString::fromStdString(file.string()));
    }
    line_list_->addItem(QStringLiteral("Other list..."), QString());
    guess_wavelength_ = named(new QLineEdit(guess_box), "guess_wavelength");
    guess_wavelength_->setToolTip(
        QString::fromUtf8("The air wavelength in Å at the column below: Ref. λ of the main window "
                          "at its abscissa 0 (the left border) unless retyped. Empty: the first "
                          "guess is two lines identified by hand"));
    guess_column_ = named(new QLineEdit(guess_box), "guess_column");
    guess_dispersion_ = named(new QLineEdit(guess_box), "guess_dispersion");
    guess_dispersion_->setToolTip(
        QString::fromUtf8("mÅ per mm of the plate, negative when wavelengths fall to the right; "
                          "with the resolution of the main window"));
    tolerance_ = named(new QDoubleSpinBox(guess_box), "match_tolerance");
    tolerance_->setRange(0.5, 1000.0);
    tolerance_->setDecimals(1);
    tolerance_->setValue(5.0);
    identify_button_ =
        named(new QPushButton(QStringLiteral("Identify"), guess_box), "identify_button");
    identify_button_->setToolTip(
        QStringLiteral("Match the found lines to the list from the first guess; identifications "
                       "made by hand are kept"));
    guess_layout->addRow(QStringLiteral("Line list"), line_list_);
    guess_layout->addRow(QString::fromUtf8("Ref. λ (Å)"), guess_wavelength_);
    guess_layout->addRow(QStringLiteral("at column"), guess_column_);
    guess_layout->addRow(QString::fromUtf8("Dispersion (mÅ/mm)"), guess_dispersion_);
    guess_layout->addRow(QStringLiteral("Match within (columns)"), tolerance_);
    guess_layout->addRow(identify_button_);
    top->addWidget(guess_box, 1);
    layout->addLayout(top);

    // The graph, and beside it the choice for the selected line.
    auto* middle = new QHBoxLayout;
    arc_plot_ = named(new ArcPlot(this), "arc_plot");
    middle->addWidget(arc_plot_, 3);
    auto* pick = new QVBoxLayout;
    selected_line_ =
        named(new QLabel(QStringLiteral("Click a line on the graph"), this), "selected_line");
    selected_line_->setWordWrap(true);
    candidates_ = named(new QListWidget(this), "line_candidates");
    candidates_->setToolTip(
        QStringLiteral("Listed wavelengths near the expected one, nearest first: double-click or "
                       "Return identifies the line"));
    typed_wavelength_ = named(new QLineEdit(this), "typed_wavelength");
    typed_wavelength_->setPlaceholderText(QString::fromUtf8("or type λ (Å), Return"));
    remove_button_ =
        named(new QPushButton(QStringLiteral("Remove identification"), this), "remove_button");
    pick->addWidget(selected_line_);
    pick->addWidget(candidates_, 1);
    pick->addWidget(typed_wavelength_);
    pick->addWidget(remove_button_);
    middle->addLayout(pick, 1);
    layout->addLayout(middle, 3);

    // The fit.
    auto* fit_box = new QGroupBox(QStringLiteral("Fit"), this);
    auto* fit_layout = new QVBoxLayout(fit_box);
    auto* fit_row = new QHBoxLayout;
    model_ = named(new QComboBox(fit_box), "fit_model");
    // The order of the entries is part of the logic: FitSettings compares the chosen index with
    // kPolynomial and kHartmann and takes any other index for Legendre.
    model_->addItems({QStringLiteral("Legendre polynomial"), QStringLiteral("Plain polynomial"),
                      QStringLiteral("Hartmann (prism)")});
    order_ = named(new QSpinBox(fit_box), "fit_order");
    order_->setRange(1, 5);
    order_->setValue(WavelengthFitSettings{}.order);
    clip_ = named(new QDoubleSpinBox(fit_box), "clip_sigma");
    clip_->setRange(0.0, 100.0);
    clip_->setDecimals(1);
    clip_->setValue(WavelengthFitSettings{}.clip_sigma);
    clip_->setToolTip(
        QStringLiteral("Reject lines beyond this many standard deviations; 0: no clipping"));
    fit_button_ = named(new QPushButton(QStringLiteral("Fit"), fit_box), "fit_button");
    fit_row->addWidget(model_);
    fit_row->addWidget(new QLabel(QStringLiteral("order"), fit_box));
    fit_row->addWidget(order_);
    fit_row->addWidget(new QLabel(QString::fromUtf8("clip at σ"), fit_box));
    fit_row->addWidget(clip_);
    fit_row->addWidget(fit_button_);
    fit_row->addStretch(1);
    fit_layout->addLayout(fit_row);
    fit_summary_ = named(new QLabel(fit_box), "fit_summary");
    fit_summary_->setWordWrap(true);
    fit_summary_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    fit_layout->addWidget(fit_summary_);
    auto* results = new QHBoxLayout;
    // The nine columns have to match the header labels below and the cells that ShowSolution fills
    // in, in number and in order.
    residual_table_ = named(new QTableWidget(0, 9, fit_box), "residual_table");
    residual_table_->setHorizontalHeaderLabels(
        {QStringLiteral("Column"), QStringLiteral("Error"), QString::fromUtf8("λ lab (Å)"),
         QString::fromUtf8("λ fit (Å)"), QString::fromUtf8("Res. (Å)"),
         QStringLiteral("Res. (km/s)"), QStringLiteral("Res. (col)"), QStringLiteral("State"),
         QStringLiteral("Label")});
    residual_table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    residual_table_->verticalHeader()->hide();
    residual_plot_ = named(new ResidualPlot(fit_box), "residual_plot");
    results->addWidget(residual_table_, 1);
    results->addWidget(residual_plot_, 1);
    fit_layout->addLayout(results, 1);
    layout->addWidget(fit_box, 2);

    // The solution's file and its use.
    auto* use_row = new QHBoxLayout;
    save_button_ =
        named(new QPushButton(QStringLiteral("Save solution..."), this), "save_solution_button");
    load_button_ =
        named(new QPushButton(QStringLiteral("Load solution..."), this), "load_solution_button");
    apply_ =
        named(new QCheckBox(QStringLiteral("Apply to saved profiles"), this), "apply_solution");
    apply_->setToolTip(
        QString::fromUtf8("Save in the main window then writes the air wavelengths of the saved "
                          "solution into CSV and FITS profiles, in place of Ref. λ (as "
                          "--wavelengths does); the .dat file keeps the offsets"));
    applied_label_ = named(new QLabel(this), "applied_solution");
    use_row->addWidget(save_button_);
    use_row->addWidget(load_button_);
    use_row->addWidget(apply_);
    use_row->addWidget(applied_label_, 1);
    layout->addLayout(use_row);

    // The commands of the buttons run inside Run, because Qt does not support an exception that
    // leaves a slot. A command added here that can throw needs the same wrapping.
    connect(measure_button_, &QPushButton::clicked, this, [this] { Run([this] { Measure(); }); });
    // The signal activated comes from the user's choice alone, not from setCurrentIndex.
    // ChooseLineList can therefore set the box itself without being called again.
    connect(line_list_, &QComboBox::activated, this,
            [this](int index) { Run([this, index] { ChooseLineList(index); }); });
    connect(identify_button_, &QPushButton::clicked, this, [this] { Run([this] { Identify(); }); });
    connect(arc_plot_, &ArcPlot::lineClicked, this, [this](std::size_t i) { SelectLine(i); });
    // The wavelength and the label are copied out of the item before Assign runs. That matters
    // because Assign ends in ShowCandidates, which clears the list and deletes the very item that
    // was activated.
    connect(candidates_, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) {
        Run([this, item] {
            Assign(item->data(Qt::UserRole).toDouble(),
                   item->data(Qt::UserRole + 1).toString().toStdString());
        });
    });
    connect(typed_wavelength_, &QLineEdit::returnPressed, this,
            [this] { Run([this] { AssignTyped(); }); });
    connect(remove_button_, &QPushButton::clicked, this,
            [this] { Run([this] { RemoveIdentification(); }); });
    // The Hartmann model is not described by an order, so the box is disabled for it, and
    // ShowSolution leaves the order out of its summary.
    connect(model_, &QComboBox::currentIndexChanged, this,
            [this](int index) { order_->setEnabled(index != kHartmann); });
    connect(fit_button_, &QPushButton::clicked, this, [this] { Run([this] { Fit(); }); });
    connect(save_button_, &QPushButton::clicked, this, [this] { Run([this] { Save(); }); });
    connect(load_button_, &QPushButton::clicked, this, [this] { Run([this] { Load(); }); });
    // The signal toggled also fires when the program sets the box, which is why ShowApplied blocks
    // signals while it does so.
    connect(apply_, &QCheckBox::toggled, this, [this](bool on) { Apply(on); });

    // Fills the labels, plots and buttons for the starting state, in which nothing is measured or
    // fitted. The last call shows the solution the main window may already be applying.
    ShowSpectrum();
    ShowSolution();
    ShowApplied();
}

// Runs one command and turns an exception into an error box. Nothing is rolled back here, so a
// command has to compute first and store its results last; Measure, Identify, Fit, Save and Load
// are built that way.
void WavelengthWindow::Run(const std::function<void()>& command) {
    try {
        command();
    } catch (const std::exception& e) {
        form_.dialogs().Message(e.what(), kCaption, MessageIcon::Error);
    }
}

// The current section of the straightened scan, measured as the star's sections are (without
// what would move or blur a line), and its lines. What was identified on another spectrum is
// forgotten.
void WavelengthWindow::Measure() {
    // Works on a copy of the program state, so the section number and the cleared reference
    // wavelength set below do not reach the main window's own measurements.
    ProgramState settings = form_.state;
    // Read from the edit itself, because the program state receives the section number only when
    // pre_calculate runs before a measurement in the main window.
    settings.section_index = ParseInt(form_.p5e2->text().trimmed().toStdString());
    // The abscissae of an arc profile are columns: no wavelength at abscissa 0.
    settings.reference_wavelength = 0.0;
    const std::string picture = form_.StraightenedFile();
    // The results stay in local variables until the measurement and the line search have both
    // succeeded. An exception or an empty profile then leaves the previous spectrum and its
    // identifications as they were.
    std::optional<ArcProfile> profile;
    std::vector<ArcLine> lines;
    ArcLineSettings finder;
    finder.threshold = threshold_->value();
    {
        BusyCursor busy;
        const std::unique_ptr<RowSource> rows = OpenRowSource(picture);
        profile = MeasureArcProfile(settings, *rows, StandardFlags(form_), form_.dialogs());
        if (!profile) return;
        lines =
            FindArcLines(profile->values, profile->uncertainties, profile->first_column, finder);
    }
    // From here on the new spectrum replaces the old one. The selection and the identifications go
    // with it because they refer to lines of the old list. What was saved or is being applied is
    // left alone.
    profile_ = std::move(profile);
    picture_ = picture;
    // Kept apart from the spin box, which the user may change before saving: the file is to record
    // the threshold these lines were found with.
    threshold_used_ = finder.threshold;
    lines_ = std::move(lines);
    identified_ = IdentificationList();
    by_hand_.clear();
    guess_used_.reset();
    selected_.reset();
    solution_.reset();
    // The first guess as the main window has it, where the window has none of its own.
    if (guess_wavelength_->text().trimmed().isEmpty())
        guess_wavelength_->setText(form_.p3e4->text().trimmed());
    // An edit that already holds text is left as it is, so a guess typed here survives measuring
    // another section.
    if (guess_column_->text().trimmed().isEmpty())
        guess_column_->setText(QString::fromStdString(FormatInt(form_.state.left_border)));
    if (guess_dispersion_->text().trimmed().isEmpty())
        guess_dispersion_->setText(form_.p3e2->text().trimmed());
    ShowSpectrum();
    // setScene keeps the zoom when the columns are unchanged, as they are when another section of
    // equal length is measured. A fresh measurement is to be seen whole all the same.
    arc_plot_->showWhole();
    ShowCandidates();
    ShowSolution();
    // Finding no line is not an error: the spectrum stays on show, so the user can judge it and
    // measure again with a lower threshold.
    if (lines_.empty())
        form_.dialogs().Message("No emission line stands " + FormatReal(finder.threshold) +
                                    " local noise units above the background in section " +
                                    FormatInt(settings.section_index),
                                kCaption, MessageIcon::Warning);
}

// Handles a choice in the line list box: an entry with a path, the empty entry for no list, or the
// last entry, which asks for a file. Identifications and the fit are kept; what changes at once is
// the choice of wavelengths for the selected line.
void WavelengthWindow::ChooseLineList(int index) {
    // Sets the box to the entry whose data equals the name of the list in use, or to the first
    // entry when there is no list. Without it a cancelled dialog would leave the box standing on
    // "Other list...".
    const auto restore = [this] {
        const int current = list_ ? line_list_->findData(QString::fromStdString(list_->Name())) : 0;
        line_list_->setCurrentIndex(std::max(current, 0));
    };
    std::string path = line_list_->itemData(index).toString().toStdString();
    // The entry for another file is recognised by being the last one, whatever number of lists
    // stands before it.
    if (index == line_list_->count() - 1) {
        const std::optional<std::string> chosen = form_.dialogs().OpenFile(kLineListFilter);
        if (!chosen) return restore();
        path = *chosen;
    }
    if (path.empty()) {
        list_.reset();
    } else {
        try {
            // When reading throws, the assignment does not take place and list_ still holds the
            // former list. The box is set back to it, and the exception goes on to Run, which
            // shows the message.
            list_ = LineList::Read(path);
        } catch (...) {
            restore();
            throw;
        }
    }
    // A file from the dialog is added once, so it can be chosen again without the dialog. It goes
    // in before the last entry, because the test above needs "Other list..." to remain last.
    if (list_ && line_list_->findData(QString::fromStdString(path)) < 0)
        line_list_->insertItem(line_list_->count() - 1,
                               QFileInfo(QString::fromStdString(path)).fileName(),
                               QString::fromStdString(path));
    restore();
    ShowCandidates();
}

// Builds the first guess from this window's three edits and the resolution edit of the main
// window. A text that is no number raises an error naming the field, since the parser's own
// message could not tell which of the four was meant. Identify lets that error reach the user,
// while Predict takes it to mean that there is no guess yet.
FirstGuess WavelengthWindow::TypedGuess() const {
    const auto real = [](const QLineEdit* edit, const char* what) {
        const std::string text = edit->text().trimmed().toStdString();
        try {
            return ParseReal(text);
        } catch (const ConversionError&) {
            throw ConversionError(std::string("The first guess's ") + what + " '" + text +
                                  "' is not a number");
        }
    };
    return FirstGuess::FromDispersion(
        real(guess_dispersion_, "dispersion"), real(form_.p3e1, "resolution"),
        real(guess_wavelength_, "reference wavelength"), real(guess_column_, "reference column"));
}

// Collects the model, the order and the clipping limit as the window shows them now. Identify and
// Fit both use it, so lines are matched with the settings they are later fitted with.
WavelengthFitSettings WavelengthWindow::FitSettings() const {
    WavelengthFitSettings settings;
    settings.model = model_->currentIndex() == kHartmann     ? WavelengthModel::Hartmann
                     : model_->currentIndex() == kPolynomial ? WavelengthModel::Polynomial
                                                             : WavelengthModel::Legendre;
    settings.order = order_->value();
    settings.clip_sigma = clip_->value();
    return settings;
}

// Matches the found lines to the list from the typed guess, or through the first and last lines
// identified by hand when no reference wavelength is typed.
void WavelengthWindow::Identify() {
    if (!profile_) throw ComputationError("Measure the comparison section first");
    if (!list_) throw ComputationError("Choose the line list of the comparison lamp first");
    FirstGuess guess;
    // A typed reference wavelength decides for the typed guess, even when two lines are identified
    // by hand. The other fields of the guess must then be numbers as well.
    if (!guess_wavelength_->text().trimmed().isEmpty()) {
        guess = TypedGuess();
    } else {
        std::vector<Identification> hand;
        // by_hand_ holds the columns of found lines exactly as Assign passed them on, so the exact
        // comparison of floating-point columns finds them again.
        for (const Identification& id : identified_.Items())
            if (by_hand_.count(id.column)) hand.push_back(id);
        if (hand.size() < 2)
            throw ComputationError(
                "The first guess needs Ref. λ at a column with the dispersion, or two lines "
                "identified by hand");
        // The first and last lines are used because the longest baseline carries the smallest
        // error into the slope.
        guess = FirstGuess::FromTwoLines(hand.front().column, hand.front().wavelength,
                                         hand.back().column, hand.back().wavelength);
    }
    IdentificationList matched =
        IdentifyLines(lines_, *list_, guess, FitSettings(), tolerance_->value());
    // The matched list starts afresh, so identifications from an earlier matching are dropped and
    // those made by hand are carried over here. This has to come before the assignment below,
    // which overwrites the list being read.
    for (const Identification& id : identified_.Items())
        if (by_hand_.count(id.column)) matched.Add(id, 0.5);
    identified_ = std::move(matched);
    // Remembered so that Save can record the guess that led to these identifications, even after
    // the edits have changed.
    guess_used_ = guess;
    IdentificationsChanged();
}

// Rebuilds the scene so that the graph marks the line; the zoom is kept, because the columns are
// the same. The choice of wavelengths beside it then follows the new selection.
void WavelengthWindow::SelectLine(std::size_t index) {
    selected_ = index;
    ShowSpectrum();
    ShowCandidates();
}

// Estimates the wavelength at a column from the best source at hand: the fit, else two identified
// lines, else the typed guess. On success it also sets angstrom_per_column, which ShowCandidates
// needs to turn columns into a range of wavelengths. With no source it returns nothing and leaves
// that argument untouched.
std::optional<double> WavelengthWindow::Predict(double column, double& angstrom_per_column) const {
    if (solution_) {
        angstrom_per_column = solution_->Dispersion(column);
        return solution_->Evaluate(column);
    }
    // The two identified lines nearest the column, other than the line itself.
    std::vector<Identification> near;
    // The line itself is left out so that a mistaken identification does not confirm itself: the
    // estimate then comes from its neighbours.
    for (const Identification& id : identified_.Items())
        if (std::fabs(id.column - column) > 0.5) near.push_back(id);
    if (near.size() >= 2) {
        std::partial_sort(near.begin(), near.begin() + 2, near.end(),
                          [column](const Identification& a, const Identification& b) {
                              return std::fabs(a.column - column) < std::fabs(b.column - column);
                          });
        // Two lines with the same wavelength would give a dispersion of zero and no usable
        // estimate, so the typed guess is tried instead.
        if (near[0].wavelength != near[1].wavelength) {
            // A straight line through the two neighbours: with 4000 Å at column 100 and 4080 Å at
            // column 300 the slope is 0.4 Å per column, and column 150 is expected at 4020 Å.
            const FirstGuess g = FirstGuess::FromTwoLines(near[0].column, near[0].wavelength,
                                                          near[1].column, near[1].wavelength);
            angstrom_per_column = g.angstrom_per_column;
            return g.reference_wavelength + (column - g.reference_column) * g.angstrom_per_column;
        }
    }
    try {
        const FirstGuess g = TypedGuess();
        angstrom_per_column = g.angstrom_per_column;
        return g.reference_wavelength + (column - g.reference_column) * g.angstrom_per_column;
    } catch (const std::exception&) {
        return std::nullopt;  // no guess typed (yet): the wavelength is typed instead
    }
}

// The selected line, what it is identified as, and the listed wavelengths near the one expected
// at its column, nearest first.
void WavelengthWindow::ShowCandidates() {
    // The list is emptied and removal disabled before any early return, so no choice made for
    // another line stays on offer.
    candidates_->clear();
    remove_button_->setEnabled(false);
    // Typing a wavelength needs a selected line and nothing more; it works without a line list and
    // without a first guess.
    typed_wavelength_->setEnabled(selected_.has_value());
    if (!selected_ || *selected_ >= lines_.size()) {
        selected_line_->setText(lines_.empty() ? QStringLiteral("No line found")
                                               : QStringLiteral("Click a line on the graph"));
        return;
    }
    const ArcLine& line = lines_[*selected_];
    QString text = QString::fromUtf8("Line at column %1 ± %2")
                       .arg(Fixed(line.column, 3), Fixed(line.column_error, 3));
    for (const Identification& id : identified_.Items())
        if (std::fabs(id.column - line.column) <= 0.5) {
            text += QString::fromUtf8(": %1 Å %2")
                        .arg(Fixed(id.wavelength, 4), QString::fromStdString(id.label));
            remove_button_->setEnabled(true);
        }
    double per_column = 0.0;
    const std::optional<double> expected = Predict(line.column, per_column);
    if (expected)
        text += QString::fromUtf8("\nexpected near %1 Å").arg(Fixed(*expected, 2));
    else
        text += QString::fromUtf8("\nno guess yet: type its wavelength");
    if (!list_) text += QStringLiteral("\nno line list chosen");
    selected_line_->setText(text);
    if (!expected || !list_) return;
    std::vector<CatalogLine> near;
    // Starts with a narrow range and widens it tenfold when the list has nothing there. At 0.4 Å
    // per column that is 40 Å to either side, then 400 Å. If both are empty, the list stays empty.
    for (double columns : {kCandidateColumns, 10 * kCandidateColumns}) {
        // The dispersion is taken without its sign, so the lower limit stays below the upper one
        // when wavelengths fall to the right. The tiny minimum keeps the range from closing where
        // the dispersion is zero.
        const double half = columns * std::max(std::fabs(per_column), 1e-6);
        near = list_->Between(*expected - half, *expected + half);
        if (!near.empty()) break;
    }
    // Sorted before the list is cut, so the nearest lines are the ones kept. The stable sort
    // leaves equally distant lines in the order of the line list.
    std::stable_sort(near.begin(), near.end(), [&](const CatalogLine& a, const CatalogLine& b) {
        return std::fabs(a.wavelength - *expected) < std::fabs(b.wavelength - *expected);
    });
    if (near.size() > static_cast<std::size_t>(kCandidates)) near.resize(kCandidates);
    for (const CatalogLine& c : near) {
        auto* item = new QListWidgetItem(
            QString::fromUtf8("%1  %2  (%3%4 Å)")
                .arg(Fixed(c.wavelength, 4), QString::fromStdString(c.label),
                     c.wavelength >= *expected ? QStringLiteral("+") : QString(),
                     Fixed(c.wavelength - *expected, 3)),
            candidates_);
        // The full value goes with the item, because its text is rounded to four decimals. The
        // double-click handler assigns this stored value, not the text.
        item->setData(Qt::UserRole, c.wavelength);
        item->setData(Qt::UserRole + 1, QString::fromStdString(c.label));
    }
    // The nearest wavelength is preselected, so pressing Return in the list accepts the most
    // likely one.
    candidates_->setCurrentRow(0);
}

// Gives the selected line a wavelength chosen by the user. Without a valid selection it does
// nothing. The line's column error goes along, since the identification is what the fit and the
// residual plot see of the line.
void WavelengthWindow::Assign(double wavelength, const std::string& label) {
    if (!selected_ || *selected_ >= lines_.size()) return;
    const ArcLine& line = lines_[*selected_];
    identified_.Add({line.column, line.column_error, wavelength, label}, 0.5);
    // Marks the line as identified by hand, which makes Identify carry it over and lets it serve
    // as one of the two lines of a first guess.
    by_hand_.insert(line.column);
    IdentificationsChanged();
}

// A typed wavelength takes the label of a listed line at the same wavelength.
void WavelengthWindow::AssignTyped() {
    const std::string text = typed_wavelength_->text().trimmed().toStdString();
    double wavelength = 0.0;
    try {
        wavelength = ParseReal(text);
    } catch (const ConversionError&) {
        throw ConversionError("The wavelength '" + text + "' is not a number of Å");
    }
    std::string label;
    if (list_) {
        const CatalogLine& nearest = list_->Lines()[list_->NearestIndex(wavelength)];
        // The match has to be closer than 0.0005 Å, half a unit of the third decimal: a typed
        // 5000.123 takes the label of a listed 5000.1234, 0.0004 away, but not that of 5000.124,
        // 0.001 away. Without a match the label stays empty.
        if (std::fabs(nearest.wavelength - wavelength) < 0.0005) label = nearest.label;
    }
    Assign(wavelength, label);
    // Cleared last, so a text that could not be read stays in the edit to be corrected.
    typed_wavelength_->clear();
}

// Takes the wavelength from the selected line, whether it was matched or given by hand. For a
// matched line erasing from by_hand_ changes nothing. The next Identify may match the line again,
// since the removal itself is not remembered.
void WavelengthWindow::RemoveIdentification() {
    if (!selected_ || *selected_ >= lines_.size()) return;
    const double column = lines_[*selected_].column;
    identified_.Remove(column, 0.5);
    by_hand_.erase(column);
    IdentificationsChanged();
}

// A fit belongs to the identifications it was made of: after a change there is none until the
// next Fit.
void WavelengthWindow::IdentificationsChanged() {
    // Goes first, because ShowCandidates predicts from the solution as long as there is one and
    // ShowSolution displays it. A solution already saved or applied is not affected.
    solution_.reset();
    ShowSpectrum();
    ShowCandidates();
    ShowSolution();
}

// Fits the identified lines and makes the result the current solution. If the fit throws, the
// previous one stays.
void WavelengthWindow::Fit() {
    if (!profile_) throw ComputationError("Measure the comparison section first");
    // The list is required even when the wavelengths were typed by hand, because its name and
    // checksum are written into the solution below.
    if (!list_) throw ComputationError("Choose the line list the lines were identified in first");
    const double first = profile_->first_column;
    // The solution is declared for the whole profile, not just for the span between the outermost
    // identified lines: 1200 values from column 100 give the range 100 to 1299.
    const double last = first + static_cast<double>(profile_->values.size()) - 1.0;
    WavelengthSolution solution = WavelengthSolution::Fit(identified_, FitSettings(), first, last);
    solution.SetLineList(list_->Name(), list_->Sha256());
    // The finished solution is shared as a constant object. The residual plot and the main window
    // may hold the same one, so a later change makes a new object instead of altering this one
    // under them.
    solution_ = std::make_shared<const WavelengthSolution>(std::move(solution));
    // The expected wavelength of the selected line now comes from the fit, so its candidates are
    // worked out again.
    ShowCandidates();
    ShowSolution();
}

// Writes the fit with where it came from; the saved file is what "Apply" applies.
void WavelengthWindow::Save() {
    // The profile is required as well as the solution because it supplies part of the provenance.
    // A solution that was loaded without a measured spectrum can therefore not be saved again.
    if (!solution_ || !profile_) throw ComputationError("Fit a solution first");
    const std::optional<std::string> path = form_.dialogs().SaveFile(kSolutionFilter, "wcal");
    if (!path) return;
    // Provenance is added to a copy. If describing the picture or writing the file throws, the
    // solution on show and the saved one stay as they were.
    WavelengthSolution solution = *solution_;
    const InputFileInfo arc = DescribeInputFile(picture_);
    std::vector<std::pair<std::string, std::string>> provenance = {{"picture", arc.name},
                                                                   {"picture_sha256", arc.sha256}};
    provenance.insert(provenance.end(), profile_->provenance.begin(), profile_->provenance.end());
    provenance.insert(provenance.end(),
                      {{"line_threshold", FormatReal(threshold_used_)},
                       {"lines_found", FormatInt(static_cast<long long>(lines_.size()))},
                       {"identified_by_hand", FormatInt(static_cast<long long>(by_hand_.size()))}});
    // The guess is recorded only when Identify has used one; a solution identified wholly by hand
    // has no such entries.
    if (guess_used_)
        provenance.insert(
            provenance.end(),
            {{"guess", FormatReal(guess_used_->reference_wavelength) + " A at column " +
                           FormatReal(guess_used_->reference_column) + ", " +
                           FormatReal(guess_used_->angstrom_per_column) + " A per column"},
             {"match_tolerance_columns", FormatReal(tolerance_->value())}});
    // Has to come before Write, so that the file contains it.
    solution.SetArcProvenance(std::move(provenance));
    solution.Write(*path);
    // The version with its provenance becomes the current solution, so the window, the file and
    // what Apply hands over are the same object.
    solution_ = std::make_shared<const WavelengthSolution>(std::move(solution));
    saved_ = solution_;
    saved_path_ = *path;
    // When a solution is already being applied, the main window is switched to the new one at
    // once. Apply reads saved_ and saved_path_, so both have to be set before this call.
    if (apply_->isChecked()) Apply(true);
    ShowSolution();
    ShowApplied();
}

// A solution saved before, shown with its residuals and ready to be applied.
void WavelengthWindow::Load() {
    const std::optional<std::string> path = form_.dialogs().OpenFile(kSolutionFilter);
    if (!path) return;
    // Reading comes before any assignment, so a file that cannot be read leaves the current and
    // the saved solution in place. The measured spectrum and its identifications are not touched
    // by loading.
    solution_ = std::make_shared<const WavelengthSolution>(WavelengthSolution::Read(*path));
    saved_ = solution_;
    saved_path_ = *path;
    if (apply_->isChecked()) Apply(true);
    ShowSolution();
    ShowApplied();
}

// Gives the main window the saved solution and its file name, or takes both away. It uses saved_,
// not the current fit, so a new fit has no effect on saved profiles until it is saved itself. The
// two fields are set and cleared together, because ShowApplied names the file whenever there is a
// solution.
void WavelengthWindow::Apply(bool on) {
    if (on && saved_) {
        form_.applied_wavelengths = saved_;
        form_.applied_wavelengths_file = saved_path_;
    } else {
        form_.applied_wavelengths.reset();
        form_.applied_wavelengths_file.clear();
    }
    ShowApplied();
}

// Rebuilds the whole scene from the window's state and hands it to the graph, which keeps its own
// copy. It therefore has to be called after any change to the profile, the lines, the
// identifications or the selection.
void WavelengthWindow::ShowSpectrum() {
    ArcScene scene;
    if (profile_) {
        scene.first_column = profile_->first_column;
        scene.values = profile_->values;
    }
    scene.lines = lines_;
    scene.identified = identified_.Items();
    scene.selected = selected_;
    arc_plot_->setScene(std::move(scene));
    if (!profile_) {
        arc_summary_->setText(QStringLiteral("No comparison spectrum measured"));
        return;
    }
    arc_summary_->setText(
        QStringLiteral("Columns %1 to %2: %3 lines found, %4 identified (%5 by hand)")
            .arg(
                Fixed(profile_->first_column, 0),
                Fixed(profile_->first_column + static_cast<double>(profile_->values.size()) - 1, 0))
            .arg(lines_.size())
            .arg(identified_.Size())
            .arg(by_hand_.size()));
}

// The fit's summary with every coefficient and its standard deviation, exactly as the file has
// them, the residual table and plot.
void WavelengthWindow::ShowSolution() {
    residual_plot_->setSolution(solution_);
    // The same condition that Save checks, so the button is disabled where Save would refuse.
    save_button_->setEnabled(solution_ && profile_);
    // Emptied before the early return below, so the rows of a dropped fit do not stay on show.
    residual_table_->setRowCount(0);
    if (!solution_) {
        fit_summary_->setText(identified_.Size() == 0
                                  ? QStringLiteral("No line identified")
                                  : QStringLiteral("%1 lines identified: Fit to see the residuals")
                                        .arg(identified_.Size()));
        return;
    }
    const WavelengthSolution& s = *solution_;
    std::string summary = std::string(WavelengthModelName(s.Model()));
    if (s.Model() != WavelengthModel::Hartmann) summary += " order " + FormatInt(s.Order());
    summary += " over columns " + FormatReal(s.FirstColumn()) + " to " +
               FormatReal(s.LastColumn()) + ": RMS " + FormatReal(s.RmsAngstrom()) + " Å (" +
               FormatReal(s.RmsColumns()) + " columns), " + FormatInt(s.LinesUsed()) +
               " lines used, " + FormatInt(s.LinesRejected()) + " rejected\n";
    const std::vector<std::string> names = s.CoefficientNames();
    for (std::size_t k = 0; k < names.size(); ++k) {
        // The diagonal of the covariance matrix holds each coefficient's variance; a variance of
        // 0.0004 is shown as ± 0.02. Rounding can leave a tiny negative value, which is raised to
        // zero because its square root would not be a number.
        const double variance =
            s.Covariance()(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(k));
        summary += (k ? ", " : "") + names[k] + " = " + FormatReal(s.Coefficients()[k]) + " ± " +
                   FormatReal(std::sqrt(std::max(variance, 0.0)));
    }
    fit_summary_->setText(QString::fromStdString(summary));
    residual_table_->setRowCount(static_cast<int>(s.Lines().size()));
    int row = 0;
    for (const FittedLine& f : s.Lines()) {
        const Identification& id = f.identification;
        // The order of the cells has to match the header labels set in the constructor. The first
        // seven are numbers and are aligned to the right below; the state and the label stay on
        // the left.
        const QString cells[] = {Fixed(id.column, 3),
                                 Fixed(id.column_error, 4),
                                 Fixed(id.wavelength, 4),
                                 Fixed(f.fitted, 4),
                                 Fixed(f.residual, 5),
                                 Fixed(f.residual_kms, 3),
                                 Fixed(f.residual_columns, 4),
                                 f.used ? QStringLiteral("used") : QStringLiteral("rejected"),
                                 QString::fromStdString(id.label)};
        for (int c = 0; c < 9; ++c) {
            auto* item = new QTableWidgetItem(cells[c]);
            if (c < 7) item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
            if (!f.used) item->setForeground(QColor(200, 0, 0));
            // The table takes ownership of the item and deletes it when the rows are cleared, so
            // nothing is freed here.
            residual_table_->setItem(row, c, item);
        }
        ++row;
    }
    residual_table_->resizeColumnsToContents();
}

// Shows what the main window is applying rather than what was last clicked, so the box and the
// label cannot disagree with it. The box can be used once a solution has been saved or loaded in
// this window.
void WavelengthWindow::ShowApplied() {
    apply_->setEnabled(saved_ != nullptr);
    {
        // Without the blocker, setting the box would emit toggled and call Apply, which could
        // replace or clear the main window's solution during a mere refresh. The inner block ends
        // the blocking right after the box is set.
        const QSignalBlocker block(apply_);
        apply_->setChecked(form_.applied_wavelengths != nullptr);
    }
    applied_label_->setText(form_.applied_wavelengths
                                ? QString::fromUtf8("CSV and FITS profiles: air wavelengths of %1")
                                      .arg(QString::fromStdString(form_.applied_wavelengths_file))
                                : QStringLiteral("CSV and FITS profiles: no wavelength solution"));
}

// Binds Ctrl+L to opening the window. Nothing is built until the shortcut is first used.
void InstallWavelengthWindow(Form1& form) {
    auto* shortcut = new QShortcut(QKeySequence(QStringLiteral("Ctrl+L")), &form);
    shortcut->setObjectName(QStringLiteral("wavelength_window_shortcut"));
    QObject::connect(shortcut, &QShortcut::activated, &form, [&form] {
        // Later uses find the same window again by its object name. Closing it merely hides it, so
        // the measured spectrum and its identifications are still there; as a child of the main
        // window it is deleted along with it.
        auto* window = form.findChild<WavelengthWindow*>(QStringLiteral("wavelength_window"));
        if (!window) window = new WavelengthWindow(form, &form);
        window->show();
        // Brings the window to the front when it is already open behind another one.
        window->raise();
    });
}

}  // namespace densoscan::gui
