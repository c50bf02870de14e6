// The graph window as the user handles it: resizing draws the same graph again at the new size,
// the context menu copies and saves the picture, and hovering over the curve reads a point off.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/output/graph.h"
#include "form_fixture.h"
#include "gui/app/Unit1.h"
#include "gui/app/Unit2.h"
#include "gui/app/widgets.h"
#include "gui/output/graph_painting.h"
#include "scripted_dialogs.h"

namespace {

bool IsRed(QRgb c) {
    return qRed(c) == 255 && qGreen(c) == 0 && qBlue(c) == 0;
}

int CountRed(const QImage& picture) {
    int red = 0;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x) red += IsRed(picture.pixel(x, y));
    return red;
}

// The worked example's five points: a triangle from -8.5725 to 8.5725 peaking at 1.
const double kXs[] = {-8.5725, -4.28625, 0, 4.28625, 8.5725};
const double kYs[] = {0, 0.5, 1, 0.5, 0};

class GraphWindowTest : public densoscan::testing::FormFixture {
protected:
    void SetProfile(const double* xs, const double* ys, int n) {
        for (int i = 0; i < n; ++i) {
            form->state.smoothed_x[i] = xs[i];
            form->state.smoothed_y[i] = ys[i];
        }
        form->state.smoothed_count = n;
    }

    // Draws the worked example as a preview does and brings the window to the given size.
    void DrawExampleAt(const QSize& window) {
        SetProfile(kXs, kYs, 5);
        form->PrepareGraphWindow();
        form->DrawProfileGraph();
        Resize(window);
    }
    void Resize(const QSize& window) {
        Form2* graph = form->form2();
        graph->showNormal();
        graph->resize(window);
        QApplication::processEvents();
        ASSERT_EQ(graph->size(), window);
    }

    const QImage& Picture() const { return form->form2()->Image1->picture(); }
};

TEST_F(GraphWindowTest, ResizingDrawsTheSameGraphAgainAtTheNewSize) {
    DrawExampleAt({1003, 603});
    // A later measurement changes the state; the graph on screen stays the one drawn.
    const double other_ys[] = {1, 0.2, 0.1, 0.2, 1};
    SetProfile(kXs, other_ys, 5);

    for (const QSize window : {QSize(1003, 603), QSize(803, 503), QSize(640, 400)}) {
        Resize(window);
        const QSize picture = window - QSize(3, 3);
        SCOPED_TRACE(std::to_string(picture.width()) + "x" + std::to_string(picture.height()));
        EXPECT_EQ(form->form2()->Image1->geometry(), QRect(QPoint(1, 1), picture));
        ASSERT_EQ(Picture().size(), picture);
        // The example's points at this size, by the graph's own geometry.
        const densoscan::ProfileGraph expected =
            densoscan::ComputeProfileGraph(picture.width(), picture.height(), kXs, kYs, 5);
        for (const densoscan::GraphPoint& p : expected.curve)
            EXPECT_TRUE(IsRed(Picture().pixel(p.x, p.y))) << p.x << "," << p.y;
    }
    // At 1000 x 600 the worked example's published points.
    Resize({1003, 603});
    EXPECT_TRUE(IsRed(Picture().pixel(29, 530)));
    EXPECT_TRUE(IsRed(Picture().pixel(500, 10)));
    EXPECT_TRUE(IsRed(Picture().pixel(971, 530)));
}

TEST_F(GraphWindowTest, ARedrawEqualsAFreshDrawingAtThatSize) {
    DrawExampleAt({803, 503});
    const QImage redrawn = Picture().copy();
    // The same profile drawn straight into a white picture of that size.
    QImage blank(800, 500, QImage::Format_RGB32);
    blank.fill(Qt::white);
    form->form2()->Image1->setPicture(blank);
    form->DrawProfileGraph();
    EXPECT_EQ(Picture(), redrawn);
}

TEST_F(GraphWindowTest, HoverReadsTheNearestPointOff) {
    DrawExampleAt({1003, 603});
    Form2* graph = form->form2();
    EXPECT_EQ(graph->DescribeAt({500, 10}), "x = 0   value = 1");
    EXPECT_EQ(graph->DescribeAt({262, 275}), "x = -4.28625   value = 0.5");
    EXPECT_EQ(graph->DescribeAt({974, 526}), "x = 8.5725   value = 0");
    EXPECT_TRUE(graph->DescribeAt({500, 300}).isEmpty()) << "far from every point";
    // After a resize the points are found where they are now drawn.
    Resize({503, 403});
    const densoscan::ProfileGraph now = densoscan::ComputeProfileGraph(500, 400, kXs, kYs, 5);
    EXPECT_EQ(graph->DescribeAt({now.curve[2].x, now.curve[2].y}), "x = 0   value = 1");
}

TEST_F(GraphWindowTest, CopyPutsThePictureOnTheClipboard) {
    DrawExampleAt({403, 303});
    form->form2()->copyAction()->trigger();
    const QImage copied = QApplication::clipboard()->image();
    ASSERT_FALSE(copied.isNull());
    EXPECT_EQ(copied.convertToFormat(QImage::Format_RGB32), Picture());
}

TEST_F(GraphWindowTest, SavePictureWritesPngOrSvg) {
    DrawExampleAt({403, 303});
    const QString png = QDir::current().filePath("graph.png");
    const QString svg = QDir::current().filePath("graph.svg");
    dialogs->save_answers.push_back(png.toStdString());
    dialogs->save_answers.push_back(svg.toStdString());
    form->form2()->savePictureAction()->trigger();
    ASSERT_TRUE(dialogs->messages.empty());
    QImage read;
    ASSERT_TRUE(read.load(png));
    EXPECT_EQ(read.convertToFormat(QImage::Format_RGB32), Picture());
    EXPECT_EQ(form->StatusText(), "Saved the graph as " + png);

    form->form2()->savePictureAction()->trigger();
    QFile file(svg);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray content = file.readAll();
    EXPECT_TRUE(content.contains("<svg"));
    EXPECT_TRUE(content.contains("#ff0000")) << "the red curve is drawn";
    // Cancelling the dialog writes nothing.
    form->form2()->savePictureAction()->trigger();
    EXPECT_EQ(dialogs->save_calls, 3);
    EXPECT_TRUE(dialogs->messages.empty());
}

TEST_F(GraphWindowTest, ClearingReplacesTheGraphWithANote) {
    DrawExampleAt({403, 303});
    ASSERT_GT(CountRed(Picture()), 50);
    form->form2()->ClearGraph("No graph");
    EXPECT_EQ(CountRed(Picture()), 0);
    EXPECT_TRUE(form->form2()->DescribeAt({200, 10}).isEmpty());
    Resize({503, 403});
    EXPECT_EQ(CountRed(Picture()), 0) << "a resize does not bring the old graph back";
}

// The graph as it was drawn before its texts were placed: every label where the geometry puts
// it, no axis names.
QImage PaintedAsPlacedByTheGeometry(const QSize& size, const double* xs, const double* ys, int n) {
    QImage picture(size, QImage::Format_RGB32);
    picture.fill(Qt::white);
    QPainter painter(&picture);
    const densoscan::ProfileGraph graph =
        densoscan::ComputeProfileGraph(size.width(), size.height(), xs, ys, n);
    painter.setPen(QPen(Qt::black, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    for (const auto& line : graph.axes)
        painter.drawLine(line.from.x, line.from.y, line.to.x, line.to.y);
    painter.setPen(QPen(QColor(150, 150, 150), 1, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
    densoscan::gui::SetFontPoints(painter, 12);
    for (std::size_t i = 0; i < graph.vertical_grid.size(); ++i) {
        const auto& line = graph.vertical_grid[i];
        painter.drawLine(line.from.x, line.from.y, line.to.x, line.to.y);
        densoscan::gui::DrawTextAt(painter, graph.x_labels[i].top_left.x,
                                   graph.x_labels[i].top_left.y,
                                   QString::fromStdString(graph.x_labels[i].text));
    }
    for (std::size_t j = 0; j < graph.horizontal_grid.size(); ++j) {
        const auto& line = graph.horizontal_grid[j];
        painter.drawLine(line.from.x, line.from.y, line.to.x, line.to.y);
        densoscan::gui::DrawTextAt(painter, graph.y_labels[j].top_left.x,
                                   graph.y_labels[j].top_left.y,
                                   QString::fromStdString(graph.y_labels[j].text));
    }
    painter.setPen(QPen(QColor(255, 0, 0), 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    QPolygon curve;
    for (const auto& p : graph.curve) curve.append(QPoint(p.x, p.y));
    painter.drawPolyline(curve);
    return picture;
}

int CountBlack(const QImage& picture, const QRect& area) {
    int black = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            black += (picture.pixel(x, y) & 0xffffff) == 0;
    return black;
}

TEST_F(GraphWindowTest, AGraphWhereNothingCollidesIsDrawnAsTheGeometryPlacesIt) {
    DrawExampleAt({1003, 603});
    EXPECT_EQ(Picture(), PaintedAsPlacedByTheGeometry({1000, 600}, kXs, kYs, 5));
}

TEST_F(GraphWindowTest, TheLastAbscissaLabelStaysInside) {
    const double xs[] = {0, 1000, 2000, 3000, 4000};
    const double ys[] = {0.1, 0.5, 1, 0.5, 0.1};
    SetProfile(xs, ys, 5);
    form->PrepareGraphWindow();
    form->DrawProfileGraph();
    Resize({1003, 603});
    const densoscan::ProfileGraph graph = densoscan::ComputeProfileGraph(1000, 600, xs, ys, 5);
    ASSERT_EQ(graph.x_labels.back().text, "4000");
    // "4000" written alone, and what of it the graph shows at its right edge.
    QImage alone(200, 40, QImage::Format_RGB32);
    alone.fill(Qt::white);
    QRect text;
    {
        QPainter painter(&alone);
        densoscan::gui::SetFontPoints(painter, 12);
        densoscan::gui::DrawTextAt(painter, 10, 5, "4000");
        text = densoscan::gui::TextRect(painter.fontMetrics(), 10, 5, "4000");
    }
    const int ink = CountBlack(alone, text);
    ASSERT_GT(ink, 20);
    const QRect edge(1000 - text.width(), graph.x_labels.back().top_left.y, text.width(),
                     text.height());
    EXPECT_EQ(CountBlack(Picture(), edge), ink) << "the whole label is on the picture";
}

TEST_F(GraphWindowTest, LabelsThatWouldOverprintAreLeftOut) {
    // 640 x 420 with an abscissa in thousands and a report at the top left.
    const double xs[] = {-4000, -2000, 0, 2000, 4000, 6000, 8000, 10000, 12000, 14000};
    const double ys[] = {0.1, 0.3, 0.95, 0.9, 0.5, 0.2, 0.1, 0.4, 0.6, 0.2};
    const QSize size(637, 417);
    const densoscan::ProfileGraph graph =
        densoscan::ComputeProfileGraph(size.width(), size.height(), xs, ys, 10);
    QImage picture(size, QImage::Format_RGB32);
    QPainter painter(&picture);
    densoscan::gui::SetFontPoints(painter, 12);
    const densoscan::gui::GraphTexts texts{"Intensities:[60.2..240.1]=>ACCEPTABLE",
                                           "Wavelength offset (mÅ)", "Intensity (relative)"};
    const densoscan::gui::GraphTextLayout layout =
        densoscan::gui::LayOutGraphTexts(graph, size, painter.fontMetrics(), texts);
    ASSERT_EQ(layout.x_labels.size(), graph.x_labels.size());
    ASSERT_EQ(layout.y_labels.size(), graph.y_labels.size());
    std::vector<QRect> shown;
    for (const auto* labels : {&layout.x_labels, &layout.y_labels})
        for (const std::optional<QRect>& r : *labels)
            if (r) shown.push_back(*r);
    ASSERT_TRUE(layout.report);
    shown.push_back(*layout.report);
    for (const auto& name : {layout.x_name, layout.y_name})
        if (name) shown.push_back(*name);
    for (std::size_t a = 0; a < shown.size(); ++a) {
        EXPECT_LT(shown[a].right(), size.width()) << "text " << a << " sticks out at the right";
        for (std::size_t b = a + 1; b < shown.size(); ++b)
            EXPECT_FALSE(shown[a].intersects(shown[b])) << a << " overprints " << b;
    }
    // Crowded as it is, some labels stay: the first and the last, and the zero of the values.
    EXPECT_TRUE(layout.x_labels.front());
    EXPECT_TRUE(layout.x_labels.back());
    EXPECT_TRUE(layout.y_labels.front());
    EXPECT_LT(shown.size(), graph.x_labels.size() + graph.y_labels.size() + 3) << "some go";
    // Nothing is left out where nothing collides.
    const densoscan::ProfileGraph roomy = densoscan::ComputeProfileGraph(1000, 600, kXs, kYs, 5);
    const densoscan::gui::GraphTextLayout all = densoscan::gui::LayOutGraphTexts(
        roomy, {1000, 600}, painter.fontMetrics(), densoscan::gui::GraphTexts{});
    for (std::size_t i = 0; i < roomy.x_labels.size(); ++i) {
        ASSERT_TRUE(all.x_labels[i]);
        EXPECT_EQ(all.x_labels[i]->topLeft(),
                  QPoint(roomy.x_labels[i].top_left.x, roomy.x_labels[i].top_left.y));
    }
}

TEST_F(GraphWindowTest, AxisNamesCoverNeitherCurveNorLabels) {
    // A measured profile knows its units.
    SetProfile(kXs, kYs, 5);
    form->state.measurement.valid = true;
    form->state.measurement.flags.use_dispersion = true;
    form->state.measurement.flags.normalize = true;
    form->state.section_index = 7;
    form->PrepareGraphWindow();
    form->DrawProfileGraph("Intensities:[70..240]=>RELIABLE");
    Resize({1003, 603});
    EXPECT_EQ(form->form2()->windowTitle(), QString::fromUtf8("Preview — section 7"));
    // The readout has the units.
    EXPECT_EQ(form->form2()->DescribeAt({500, 10}),
              QString::fromUtf8("x = 0 mÅ   value = 1 (relative)"));
    // The names are drawn where the layout found room, and the curve is whole.
    QImage probe(1000, 600, QImage::Format_RGB32);
    QPainter painter(&probe);
    densoscan::gui::SetFontPoints(painter, 12);
    const densoscan::ProfileGraph graph = densoscan::ComputeProfileGraph(1000, 600, kXs, kYs, 5);
    const densoscan::gui::GraphTextLayout layout = densoscan::gui::LayOutGraphTexts(
        graph, {1000, 600}, painter.fontMetrics(),
        {"Intensities:[70..240]=>RELIABLE", QString::fromUtf8("Wavelength offset (mÅ)"),
         "Intensity (relative)"});
    ASSERT_TRUE(layout.x_name);
    ASSERT_TRUE(layout.y_name);
    EXPECT_GT(CountBlack(Picture(), *layout.x_name), 30);
    EXPECT_GT(CountBlack(Picture(), *layout.y_name), 30);
    for (const densoscan::GraphPoint& p : graph.curve)
        EXPECT_TRUE(IsRed(Picture().pixel(p.x, p.y)));
    // The geometry of the plot is the one without names.
    EXPECT_EQ(Picture().pixel(graph.x_origin + 1, graph.y_origin - 20), qRgb(0, 0, 0));

    // A cleared graph is titled plainly again.
    form->form2()->ClearGraph("none");
    EXPECT_EQ(form->form2()->windowTitle(), "Preview");
}

TEST_F(GraphWindowTest, TheGraphComesBackToTheFrontAfterSavePicture) {
    DrawExampleAt({403, 303});
    Form2* graph = form->form2();
    graph->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(graph));
    // The save dialog, closing, hands the activation to the main window it belongs to.
    class ActivatingDialogs : public densoscan::testing::ScriptedDialogs {
    public:
        QWidget* owner = nullptr;
        std::optional<std::string> SaveFile(const std::string& f, const std::string& s) override {
            owner->activateWindow();
            EXPECT_TRUE(QTest::qWaitForWindowActive(owner));
            return ScriptedDialogs::SaveFile(f, s);
        }
    };
    auto* activating = new ActivatingDialogs;
    activating->owner = form.get();
    activating->save_answers.push_back(QDir::current().filePath("g.png").toStdString());
    form->SetDialogs(std::unique_ptr<densoscan::Dialogs>(activating));
    graph->savePictureAction()->trigger();
    EXPECT_TRUE(QTest::qWaitForWindowActive(graph));
    EXPECT_EQ(QApplication::activeWindow(), graph);
}

// Run in a child process at double scale by the test below; at the normal scale it checks the
// same: the picture holds the screen's pixels, twice the window's pixels each way at double
// scale, so that lines and text are drawn sharp.
TEST_F(GraphWindowTest, ThePictureHoldsTheScreensPixels) {
    DrawExampleAt({403, 303});
    const qreal ratio = form->form2()->devicePixelRatioF();
    EXPECT_EQ(Picture().devicePixelRatio(), ratio);
    EXPECT_EQ(Picture().size(), QSize(400, 300) * ratio);
    EXPECT_EQ(Picture().deviceIndependentSize().toSize(), QSize(400, 300));
    // The readout still finds the points in the window's pixels.
    const densoscan::ProfileGraph graph = densoscan::ComputeProfileGraph(400, 300, kXs, kYs, 5);
    EXPECT_EQ(form->form2()->DescribeAt({graph.curve[2].x, graph.curve[2].y}), "x = 0   value = 1");
    std::printf("device pixel ratio %g\n", ratio);
}

TEST(GraphAtDoubleScale, IsDrawnAtTheScreensResolution) {
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("QT_SCALE_FACTOR", "2");
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(),
                {"--gtest_filter=GraphWindowTest.ThePictureHoldsTheScreensPixels"});
    ASSERT_TRUE(child.waitForFinished(120000));
    const QByteArray out = child.readAllStandardOutput();
    EXPECT_EQ(child.exitCode(), 0) << out.toStdString();
    EXPECT_TRUE(out.contains("device pixel ratio 2")) << out.toStdString();
}

}  // namespace
