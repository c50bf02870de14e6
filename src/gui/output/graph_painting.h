#pragma once
// Painting helpers shared by the profile graph and the histogram in the graph window.
#include <QFont>
#include <QPainter>
#include <QString>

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

}  // namespace densoscan::gui
