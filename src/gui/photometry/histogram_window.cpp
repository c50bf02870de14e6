// The noise-level histogram: the scan "in.bmp" is sampled on a coarse grid, the samples' grey
// values on the 0..255 scale (at any depth) are counted at the nearest level, and the bright end
// of the histogram (levels 195 to 255) is drawn as horizontal bars in the graph window, with two
// lines telling how to read the noise level off it. The tool changes no setting.
#include <QPainter>
#include <memory>

#include "core/photometry/histogram.h"
#include "core/platform/bitmap.h"
#include "core/platform/numbers.h"
#include "core/platform/trace.h"
#include "gui/app/Unit1.h"
#include "gui/app/Unit2.h"
#include "gui/app/widgets.h"
#include "gui/output/graph_painting.h"
#include "gui/output/measure_command.h"

void Form1::p3sp2Click(QObject*) {
    {
        densoscan::gui::BusyCursor busy;
        // Read row by row at the scan's own depth: a 16-bit scan's brightness v / 257 is a
        // fraction on the 0..255 scale, counted at the nearest level.
        const std::unique_ptr<densoscan::RowSource> scan =
            densoscan::OpenRowSource(densoscan::gui::kScanFile);
        densoscan::CountHistogram(*scan, state.histogram);
    }
    const std::vector<densoscan::HistogramBar> bars = densoscan::HistogramBars(state.histogram);

    for (const densoscan::HistogramBar& bar : bars)
        densoscan::Trace(densoscan::FormatInt(bar.level) + "   " + densoscan::FormatInt(bar.count));

    PrepareGraphWindow();
    form2()->setWindowTitle(QStringLiteral("Histogram of noise levels"));
    // The bars stand at fixed places: a redraw at another window size repeats them unchanged.
    form2()->AddToGraph(
        [bars](QPainter& painter, const QSize&) {
            densoscan::gui::SetFontPoints(painter, 5);
            painter.setPen(QPen(Qt::black, 1));
            for (const densoscan::HistogramBar& bar : bars) {
                // Nine one-pixel lines from x = 99 up to, not including, end_x: a level without
                // samples keeps a stub one pixel wide.
                painter.fillRect(QRect(99, bar.top, std::max(1, bar.end_x - 99), 9), Qt::black);
                densoscan::gui::DrawTextAt(painter, 80, bar.top,
                                           QString::fromStdString(densoscan::FormatInt(bar.level)));
            }
            densoscan::gui::SetFontPoints(painter, 10);
            densoscan::gui::DrawTextAt(painter, 650, 20,
                                       QStringLiteral("Brightness increases downward, Number of "
                                                      "occurrences increases to the right."));
            densoscan::gui::DrawTextAt(painter, 650, 40,
                                       QStringLiteral("The noise level is approx. at the lower "
                                                      "side of the steep lower peak."));
        },
        [bars](const QPoint& at, const QSize&) {
            for (const densoscan::HistogramBar& bar : bars)
                if (at.y() >= bar.top && at.y() < bar.top + 9 && at.x() >= 80)
                    return QStringLiteral("level %1: %2 samples").arg(bar.level).arg(bar.count);
            return QString();
        });
}
