// "Preview": measures the current section and draws its smoothed profile as a line graph in the
// graph window, with axes, a grey grid with labels, the red curve, the axes' names and the
// intensity report; the window is titled with the section's number.
// The geometry of the graph comes from the engine; this file only paints it.
#include <QPainter>
#include <QPen>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "core/output/graph.h"
#include "core/platform/numbers.h"
#include "gui/app/Unit1.h"
#include "gui/app/Unit2.h"
#include "gui/app/widgets.h"
#include "gui/output/graph_painting.h"
#include "gui/output/measure_command.h"

namespace {

QPoint ToQt(const densoscan::GraphPoint& p) {
    return {p.x, p.y};
}

// Axes, grid, labels, curve and texts of n points onto a picture of the given size.
densoscan::ProfileGraph PaintProfileGraph(QPainter& painter, const QSize& size, const double* xs,
                                          const double* ys, int n,
                                          const densoscan::gui::GraphTexts& texts) {
    const densoscan::ProfileGraph graph =
        densoscan::ComputeProfileGraph(size.width(), size.height(), xs, ys, n);

    // Axes through the value 0 and the abscissa 0.
    painter.setPen(QPen(Qt::black, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    for (const densoscan::GraphLine& line : graph.axes)
        painter.drawLine(ToQt(line.from), ToQt(line.to));

    // Grid lines leave their end point undrawn, like every line of the picture's canvas.
    painter.setPen(QPen(QColor(150, 150, 150), 1, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
    densoscan::gui::SetFontPoints(painter, 12);
    const densoscan::gui::GraphTextLayout layout =
        densoscan::gui::LayOutGraphTexts(graph, size, painter.fontMetrics(), texts);
    const auto draw_label = [&](const std::optional<QRect>& place,
                                const densoscan::GraphLabel& label) {
        if (place)
            densoscan::gui::DrawTextAt(painter, place->x(), place->y(),
                                       QString::fromStdString(label.text));
    };
    for (std::size_t i = 0; i < graph.vertical_grid.size(); ++i) {
        painter.drawLine(ToQt(graph.vertical_grid[i].from), ToQt(graph.vertical_grid[i].to));
        if (i < graph.x_labels.size()) draw_label(layout.x_labels[i], graph.x_labels[i]);
    }
    for (std::size_t j = 0; j < graph.horizontal_grid.size(); ++j) {
        painter.drawLine(ToQt(graph.horizontal_grid[j].from), ToQt(graph.horizontal_grid[j].to));
        if (j < graph.y_labels.size()) draw_label(layout.y_labels[j], graph.y_labels[j]);
    }

    // The curve over grid and labels, red at width 3.
    painter.setPen(QPen(QColor(255, 0, 0), 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    QPolygon curve;
    curve.reserve(static_cast<int>(graph.curve.size()));
    for (const densoscan::GraphPoint& point : graph.curve) curve.append(ToQt(point));
    painter.drawPolyline(curve);

    // The axes' names where they hide nothing, then the report over everything else.
    if (layout.x_name)
        densoscan::gui::DrawTextAt(painter, layout.x_name->x(), layout.x_name->y(), texts.x_name);
    if (layout.y_name)
        densoscan::gui::DrawTextAt(painter, layout.y_name->x(), layout.y_name->y(), texts.y_name);
    if (layout.report) densoscan::gui::DrawTextAt(painter, 20, 20, texts.report);
    return graph;
}

// One drawn profile: its points, copied when it was measured, so that a redraw at another size
// shows the same graph whatever was measured since; and where its points were last painted, for
// the readout under the pointer.
struct DrawnProfile {
    std::vector<double> xs, ys;
    densoscan::gui::GraphTexts texts;
    QString x_unit, y_unit;  // after the numbers of the readout; empty when not known
    QSize painted_size;
    std::vector<densoscan::GraphPoint> curve;
};

// The readout reaches this far from the pointer, in pixels.
constexpr int kReadoutReach = 20;

QString DescribeNearestPoint(const DrawnProfile& profile, const QPoint& at, const QSize& size) {
    if (size != profile.painted_size || profile.curve.empty()) return {};
    long long best = std::numeric_limits<long long>::max();
    std::size_t best_index = 0;
    for (std::size_t i = 0; i < profile.curve.size(); ++i) {
        const long long dx = profile.curve[i].x - at.x();
        const long long dy = profile.curve[i].y - at.y();
        const long long d2 = dx * dx + dy * dy;
        if (d2 < best) {
            best = d2;
            best_index = i;
        }
    }
    if (best > static_cast<long long>(kReadoutReach) * kReadoutReach) return {};
    // Seven significant digits read a line's position off the graph; the files keep all of them.
    return QStringLiteral("x = %1%2   value = %3%4")
        .arg(QString::number(profile.xs[best_index], 'g', 7), profile.x_unit,
             QString::number(profile.ys[best_index], 'g', 7), profile.y_unit);
}

}  // namespace

void Form1::PrepareGraphWindow() {
    form2()->PrepareGraph();
}

void Form1::DrawProfileGraph(const QString& report) {
    auto profile = std::make_shared<DrawnProfile>();
    const int n = std::max(0, state.smoothed_count);
    profile->xs.assign(state.smoothed_x.begin(), state.smoothed_x.begin() + n);
    profile->ys.assign(state.smoothed_y.begin(), state.smoothed_y.begin() + n);
    profile->texts.report = report;
    // The units are those of the measurement that made the profile.
    if (state.measurement.valid) {
        const densoscan::ProfileFlags& flags = state.measurement.flags;
        profile->texts.x_name = flags.use_dispersion ? QStringLiteral("Wavelength offset (mÅ)")
                                                     : QStringLiteral("Position (pixels)");
        profile->texts.y_name = flags.normalize ? QStringLiteral("Intensity (relative)")
                                                : QStringLiteral("Intensity (arbitrary units)");
        profile->x_unit = flags.use_dispersion ? QStringLiteral(" mÅ") : QStringLiteral(" px");
        profile->y_unit = flags.normalize ? QStringLiteral(" (relative)") : QString();
    }
    form2()->setWindowTitle(
        QStringLiteral("Preview — section %1")
            .arg(QString::fromStdString(densoscan::FormatInt(state.section_index))));
    form2()->AddToGraph(
        [profile](QPainter& painter, const QSize& size) {
            const densoscan::ProfileGraph graph =
                PaintProfileGraph(painter, size, profile->xs.data(), profile->ys.data(),
                                  static_cast<int>(profile->xs.size()), profile->texts);
            profile->painted_size = size;
            profile->curve = graph.curve;
        },
        [profile](const QPoint& at, const QSize& size) {
            return DescribeNearestPoint(*profile, at, size);
        });
}

void Form1::p5b1Click(QObject*) {
    if (!pre_calculate()) return;
    densoscan::gui::DrawOrClearGraph(*this, [this] {
        {
            densoscan::gui::BusyCursor busy;
            if (!densoscan::ComputeProfile(state, StraightenedFile(),
                                           densoscan::gui::StandardFlags(*this), dialogs()))
                return false;
        }
        densoscan::gui::RequireDrawableProfile(state);
        PrepareGraphWindow();
        // The report in the 12-point font the graph's labels use, over everything else.
        DrawProfileGraph(QString::fromStdString(state.intensity_report));
        return true;
    });
}
