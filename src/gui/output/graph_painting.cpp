#include "gui/output/graph_painting.h"

#include <algorithm>
#include <cstdlib>

namespace densoscan::gui {

namespace {

// Pixels kept free on either side of a grid label.
constexpr int kLabelSpace = 3;

bool Overlaps(const QRect& r, const std::vector<QRect>& taken) {
    return std::any_of(taken.begin(), taken.end(), [&](const QRect& t) { return r.intersects(t); });
}

// r shifted left as little as needed to end inside a picture of the given width.
QRect EndingInside(QRect r, int width) {
    if (r.right() >= width) r.moveRight(width - 1);
    return r;
}

// Whether the red curve, drawn 3 pixels wide, touches r.
bool CurveTouches(const QRect& r, const std::vector<GraphPoint>& curve) {
    const QRect near = r.adjusted(-2, -2, 2, 2);
    const auto inside = [&](double x, double y) {
        return x >= near.left() && x <= near.right() + 1 && y >= near.top() &&
               y <= near.bottom() + 1;
    };
    for (std::size_t i = 0; i < curve.size(); ++i) {
        const GraphPoint a = curve[i];
        const GraphPoint b = i + 1 < curve.size() ? curve[i + 1] : a;
        // Walk the segment in steps of at most one pixel.
        const int steps = std::max({std::abs(b.x - a.x), std::abs(b.y - a.y), 1});
        for (int k = 0; k <= steps; ++k) {
            const double t = static_cast<double>(k) / steps;
            if (inside(a.x + t * (b.x - a.x), a.y + t * (b.y - a.y))) return true;
        }
    }
    return false;
}

// The first candidate that lies inside the picture and is free of the curve and of taken.
std::optional<QRect> FirstFree(const std::vector<QRect>& candidates, const QSize& size,
                               const std::vector<GraphPoint>& curve,
                               const std::vector<QRect>& taken) {
    const QRect picture(QPoint(0, 0), size);
    for (const QRect& c : candidates) {
        if (picture.contains(c) && !Overlaps(c, taken) && !CurveTouches(c, curve)) return c;
    }
    return std::nullopt;
}

}  // namespace

QRect TextRect(const QFontMetrics& metrics, int x, int y, const QString& text) {
    return {x, y, metrics.horizontalAdvance(text), metrics.height()};
}

GraphTextLayout LayOutGraphTexts(const ProfileGraph& graph, const QSize& size,
                                 const QFontMetrics& metrics, const GraphTexts& texts) {
    GraphTextLayout layout;
    std::vector<QRect> taken;
    if (!texts.report.isEmpty()) {
        layout.report = TextRect(metrics, 20, 20, texts.report);
        taken.push_back(*layout.report);
    }
    const auto place = [&](const GraphLabel& label) -> std::optional<QRect> {
        const QRect r = EndingInside(TextRect(metrics, label.top_left.x, label.top_left.y,
                                              QString::fromStdString(label.text)),
                                     size.width());
        // Labels side by side need a little room between them to be read as two numbers.
        if (Overlaps(r.adjusted(-kLabelSpace, 0, kLabelSpace, 0), taken)) return std::nullopt;
        taken.push_back(r);
        return r;
    };
    // The last abscissa label, the end of the range, goes first: its neighbour gives way to it.
    layout.x_labels.resize(graph.x_labels.size());
    if (!graph.x_labels.empty()) layout.x_labels.back() = place(graph.x_labels.back());
    for (std::size_t i = 0; i + 1 < graph.x_labels.size(); ++i)
        layout.x_labels[i] = place(graph.x_labels[i]);
    for (const GraphLabel& label : graph.y_labels) layout.y_labels.push_back(place(label));

    // The abscissa's name below its labels, at the right end or else at the left; the value's
    // name at the top, right of its labels, or in the top right corner, or else below the
    // abscissa's labels at the left end.
    const int gap = 6;
    const int below_labels = graph.y_origin + 5 + metrics.height() + 2;
    if (!texts.x_name.isEmpty()) {
        const int w = metrics.horizontalAdvance(texts.x_name);
        layout.x_name =
            FirstFree({TextRect(metrics, size.width() - gap - w, below_labels, texts.x_name),
                       TextRect(metrics, gap, below_labels, texts.x_name)},
                      size, graph.curve, taken);
        if (layout.x_name) taken.push_back(*layout.x_name);
    }
    if (!texts.y_name.isEmpty()) {
        const int w = metrics.horizontalAdvance(texts.y_name);
        int labels_right = graph.x_origin;
        for (const auto& r : layout.y_labels)
            if (r) labels_right = std::max(labels_right, r->right());
        layout.y_name = FirstFree({TextRect(metrics, labels_right + 2 * gap, 2, texts.y_name),
                                   TextRect(metrics, size.width() - gap - w, 2, texts.y_name),
                                   TextRect(metrics, gap, below_labels, texts.y_name)},
                                  size, graph.curve, taken);
    }
    return layout;
}

}  // namespace densoscan::gui
