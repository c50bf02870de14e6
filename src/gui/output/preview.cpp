// "Preview": measures the current section and draws its smoothed profile as a line graph in the
// graph window, with axes, a grey grid with labels, the red curve and the intensity report.
// The geometry of the graph comes from the engine; this file only paints it.
#include <QPainter>
#include <QPen>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "app/Unit1.h"
#include "app/Unit2.h"
#include "app/widgets.h"
#include "core/output/graph.h"
#include "output/graph_painting.h"
#include "output/measure_command.h"

namespace {

QPoint ToQt(const densoscan::GraphPoint& p) {
    return {p.x, p.y};
}

// Axes, grid, labels and curve of n points onto a picture of the given size.
densoscan::ProfileGraph PaintProfileGraph(QPainter& painter, const QSize& size, const double* xs,
                                          const double* ys, int n) {
    const densoscan::ProfileGraph graph =
        densoscan::ComputeProfileGraph(size.width(), size.height(), xs, ys, n);

    // Axes through the value 0 and the abscissa 0.
    painter.setPen(QPen(Qt::black, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    for (const densoscan::GraphLine& line : graph.axes)
        painter.drawLine(ToQt(line.from), ToQt(line.to));

    // Grid lines leave their end point undrawn, like every line of the picture's canvas.
    painter.setPen(QPen(QColor(150, 150, 150), 1, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
    densoscan::gui::SetFontPoints(painter, 12);
    for (std::size_t i = 0; i < graph.vertical_grid.size(); ++i) {
        painter.drawLine(ToQt(graph.vertical_grid[i].from), ToQt(graph.vertical_grid[i].to));
        if (i < graph.x_labels.size()) {
            const densoscan::GraphLabel& label = graph.x_labels[i];
            densoscan::gui::DrawTextAt(painter, label.top_left.x, label.top_left.y,
                                       QString::fromStdString(label.text));
        }
    }
    for (std::size_t j = 0; j < graph.horizontal_grid.size(); ++j) {
        painter.drawLine(ToQt(graph.horizontal_grid[j].from), ToQt(graph.horizontal_grid[j].to));
        if (j < graph.y_labels.size()) {
            const densoscan::GraphLabel& label = graph.y_labels[j];
            densoscan::gui::DrawTextAt(painter, label.top_left.x, label.top_left.y,
                                       QString::fromStdString(label.text));
        }
    }

    // The curve over grid and labels, red at width 3.
    painter.setPen(QPen(QColor(255, 0, 0), 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    QPolygon curve;
    curve.reserve(static_cast<int>(graph.curve.size()));
    for (const densoscan::GraphPoint& point : graph.curve) curve.append(ToQt(point));
    painter.drawPolyline(curve);
    return graph;
}

// One drawn profile: its points, copied when it was measured, so that a redraw at another size
// shows the same graph whatever was measured since; and where its points were last painted, for
// the readout under the pointer.
struct DrawnProfile {
    std::vector<double> xs, ys;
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
    return QStringLiteral("x = %1   value = %2")
        .arg(QString::number(profile.xs[best_index], 'g', 7),
             QString::number(profile.ys[best_index], 'g', 7));
}

}  // namespace

void Form1::PrepareGraphWindow() {
    form2()->PrepareGraph();
}

void Form1::DrawProfileGraph() {
    auto profile = std::make_shared<DrawnProfile>();
    const int n = std::max(0, state.smoothed_count);
    profile->xs.assign(state.smoothed_x.begin(), state.smoothed_x.begin() + n);
    profile->ys.assign(state.smoothed_y.begin(), state.smoothed_y.begin() + n);
    form2()->AddToGraph(
        [profile](QPainter& painter, const QSize& size) {
            const densoscan::ProfileGraph graph =
                PaintProfileGraph(painter, size, profile->xs.data(), profile->ys.data(),
                                  static_cast<int>(profile->xs.size()));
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
            if (!densoscan::ComputeProfile(state, densoscan::gui::kStraightenedFile,
                                           densoscan::gui::StandardFlags(*this), dialogs()))
                return false;
        }
        densoscan::gui::RequireDrawableProfile(state);
        PrepareGraphWindow();
        DrawProfileGraph();
        // The report in the 12-point font the graph's labels use, over everything else.
        const QString report = QString::fromStdString(state.intensity_report);
        form2()->AddToGraph([report](QPainter& painter, const QSize&) {
            densoscan::gui::SetFontPoints(painter, 12);
            densoscan::gui::DrawTextAt(painter, 20, 20, report);
        });
        return true;
    });
}
