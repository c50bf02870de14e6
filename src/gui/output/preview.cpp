// "Preview": measures the current section and draws its smoothed profile as a line graph in the
// graph window, with axes, a grey grid with labels, the red curve and the intensity report.
// The geometry of the graph comes from the engine; this file only paints it.
#include <QCoreApplication>
#include <QPainter>
#include <QPen>
#include <QVariant>

#include "app/Unit1.h"
#include "app/Unit2.h"
#include "app/widgets.h"
#include "core/output/graph.h"
#include "output/graph_painting.h"
#include "output/measure_command.h"

namespace {

// The graph window opens maximised the first time; later it keeps whatever size and state the
// user gave it.
constexpr const char* kGraphWindowShownProperty = "densoscan_graph_window_shown";

QPoint ToQt(const densoscan::GraphPoint& p) {
    return {p.x, p.y};
}

}  // namespace

void Form1::PrepareGraphWindow() {
    Form2* window = form2();
    if (!window->property(kGraphWindowShownProperty).toBool()) {
        window->setProperty(kGraphWindowShownProperty, true);
        window->showMaximized();
    } else {
        window->show();
    }
    window->raise();
    window->activateWindow();
    // The window system reports the new size through the event queue; take it before measuring
    // the client area. User input stays queued until the command has finished.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);

    const int width = std::max(1, window->width() - 3);
    const int height = std::max(1, window->height() - 3);
    window->Image1->setGeometry(1, 1, width, height);
    QImage picture(width, height, QImage::Format_RGB32);
    picture.fill(Qt::white);
    window->Image1->setPicture(std::move(picture));
}

void Form1::DrawProfileGraph() {
    densoscan::gui::PictureBox* box = form2()->Image1;
    QImage& picture = box->picture();
    const densoscan::ProfileGraph graph =
        densoscan::ComputeProfileGraph(picture.width(), picture.height(), state.smoothed_x.data(),
                                       state.smoothed_y.data(), state.smoothed_count);

    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing, false);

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

    // The curve over grid and labels. The pen stays red at width 3 and the font at 12 points
    // for the caller's own text.
    painter.setPen(QPen(QColor(255, 0, 0), 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    QPolygon curve;
    curve.reserve(static_cast<int>(graph.curve.size()));
    for (const densoscan::GraphPoint& point : graph.curve) curve.append(ToQt(point));
    painter.drawPolyline(curve);
    painter.end();
    box->update();
}

void Form1::p5b1Click(QObject*) {
    if (!pre_calculate()) return;
    {
        densoscan::gui::BusyCursor busy;
        if (!densoscan::ComputeProfile(state, densoscan::gui::kStraightenedFile,
                                       densoscan::gui::StandardFlags(*this), dialogs()))
            return;
    }
    densoscan::gui::RequireDrawableProfile(state);
    PrepareGraphWindow();
    DrawProfileGraph();

    densoscan::gui::PictureBox* box = form2()->Image1;
    QPainter painter(&box->picture());
    densoscan::gui::SetFontPoints(painter, 12);
    densoscan::gui::DrawTextAt(painter, 20, 20, QString::fromStdString(state.intensity_report));
    painter.end();
    box->update();
}
