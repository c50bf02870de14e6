// The graph window as the user handles it: resizing draws the same graph again at the new size,
// the context menu copies and saves the picture, and hovering over the curve reads a point off.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <string>

#include "app/Unit1.h"
#include "app/Unit2.h"
#include "app/widgets.h"
#include "core/output/graph.h"
#include "form_fixture.h"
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

}  // namespace
