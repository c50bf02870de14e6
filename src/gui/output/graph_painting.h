#pragma once
// Painting helpers shared by the profile graph and the histogram in the graph window, and the
// placing of the profile graph's texts.
#include <QFont>
#include <QFontMetrics>
#include <QPainter>
#include <QPoint>
#include <QRect>
#include <QString>
#include <optional>
#include <vector>

#include "core/output/graph.h"

namespace densoscan::gui {

// Writes text in black with its top-left corner at (x, y), opaquely on white, in the painter's
// font. The text colour is independent of the pen the lines are drawn with, which stays as it was.
inline void DrawTextAt(QPainter& painter, int x, int y, const QString& text) {
    const QPen line_pen = painter.pen();
    painter.setPen(Qt::black);
    painter.setBackgroundMode(Qt::OpaqueMode);
    painter.setBackground(QBrush(Qt::white));
    painter.drawText(QPoint(x, y + painter.fontMetrics().ascent()), text);
    painter.setPen(line_pen);
}

inline void SetFontPoints(QPainter& painter, double points) {
    QFont font = painter.font();
    font.setPointSizeF(points);
    painter.setFont(font);
}

// The rectangle DrawTextAt paints text into at (x, y).
QRect TextRect(const QFontMetrics& metrics, int x, int y, const QString& text);

// The texts of a profile graph beyond its grid and curve.
struct GraphTexts {
    QString report;  // the intensity report at (20, 20); empty for none
    QString x_name;  // the axes' names with their units; empty for none
    QString y_name;
};

// Where the texts of a profile graph go on a picture of the given size, in the 12-point font
// whose metrics are given. A grid label that would stick out at the right edge is moved inside;
// a label that would overprint another label (the last abscissa label has the first place) or
// the report is left out. Where nothing collides the labels stand where the graph's geometry
// puts them. An axis name is placed only where it covers neither the curve, nor a label, nor
// the report.
struct GraphTextLayout {
    std::vector<std::optional<QRect>> x_labels;  // one per label of the graph; empty: left out
    std::vector<std::optional<QRect>> y_labels;
    std::optional<QRect> report;
    std::optional<QRect> x_name;
    std::optional<QRect> y_name;
};
GraphTextLayout LayOutGraphTexts(const ProfileGraph& graph, const QSize& size,
                                 const QFontMetrics& metrics, const GraphTexts& texts);

}  // namespace densoscan::gui
