// The straightening stage on the real main window: opening a scan, the rotated view, the
// overlay, the mouse, the rotation controls, Submit, pan and zoom.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QLocale>
#include <QPainter>
#include <QPushButton>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QWheelEvent>
#include <array>
#include <clocale>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/platform/bitmap.h"
#include "core/platform/errors.h"
#include "core/platform/numbers.h"
#include "core/view/rotate.h"
#include "form_fixture.h"
#include "gui/app/Unit1.h"
#include "gui/app/qt_dialogs.h"
#include "gui/app/widgets.h"
#include "gui/photometry/photometric_inputs.h"
#include "gui/view/scan_view.h"
#include "gui/view/scan_widgets.h"
#include "scripted_dialogs.h"

namespace {

using densoscan::FormatReal;
using Rgb = std::array<int, 3>;

constexpr int kScanW = 120;  // portrait scan, straightened to about 200 x 120
constexpr int kScanH = 200;

// Alpha is dropped, so pictures with and without an alpha channel compare by colour alone.
Rgb PixelAt(const QImage& image, int x, int y) {
    const QRgb p = image.pixel(x, y);
    return {qRed(p), qGreen(p), qBlue(p)};
}

const Rgb kBlack{0, 0, 0}, kRed{255, 0, 0}, kDarkGreen{0, 96, 0}, kBlue{0, 0, 255};

// Pixels of a screen picture that differ from an 8-bit BGR picture (-1: sizes differ).
int CountDiffering(const QImage& shown, const cv::Mat& expected) {
    // The size check comes first because the loop indexes the shown picture by the expected size.
    // The callers compare with 0, so -1 fails them just as a differing pixel does.
    if (shown.width() != expected.cols || shown.height() != expected.rows) return -1;
    int differing = 0;
    for (int y = 0; y < expected.rows; ++y)
        for (int x = 0; x < expected.cols; ++x) {
            // OpenCV stores blue, green, red; the channels are swapped here to match the red,
            // green, blue order of PixelAt.
            const cv::Vec3b e = expected.at<cv::Vec3b>(y, x);
            if (PixelAt(shown, x, y) != Rgb{e[2], e[1], e[0]}) ++differing;
        }
    return differing;
}

// Files are read in binary mode because the tests compare them byte for byte.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ViewTest : public densoscan::testing::FormFixture {
protected:
    // A fatal failure in the base SetUp returns from that function only, hence the check before
    // the form is used. The size 1280 x 1000 is what the fitted scales in the tests rest on: 1280
    // - 210 = 1070 and 1000 - 200 = 800.
    void SetUp() override {
        FormFixture::SetUp();
        if (HasFatalFailure()) return;
        form->show();
        form->resize(1280, 1000);
        QCoreApplication::processEvents();
    }

    // A scan whose every pixel differs from its neighbours, written outside "in.bmp".
    std::string MakeScan(const std::string& name = "scan.bmp") {
        // Blue is twice the column, at most 238, and green is the row, at most 199, so neither
        // wraps and no two pixels are equal. A picture that is shifted, mirrored or turned wrongly
        // therefore shows up in a comparison. Red stays 200, so no scan pixel is black.
        cv::Mat scan(kScanH, kScanW, CV_8UC3);
        for (int y = 0; y < kScanH; ++y)
            for (int x = 0; x < kScanW; ++x)
                scan.at<cv::Vec3b>(y, x) =
                    cv::Vec3b(static_cast<uchar>(x * 2), static_cast<uchar>(y), 200);
        const std::string path = dir_.filePath(QString::fromStdString(name)).toStdString();
        densoscan::SaveBitmap24(path, scan);
        return path;
    }

    // The answer must be queued before the click, since an empty queue answers as a cancelled
    // dialog.
    void Open(const std::string& path) {
        dialogs->open_answers.push_back(path);
        QTest::mouseClick(form->p1b1, Qt::LeftButton);
    }

    // The assertions leave only this helper when they fail. They also require an empty message
    // list, so a test that provoked a message has to clear it before calling this.
    void OpenScan() {
        Open(MakeScan());
        ASSERT_EQ(form->state.stage, 1);
        ASSERT_TRUE(dialogs->messages.empty()) << dialogs->messages.front().text;
    }

    // The keys go through the edit's own key handling, which setText would bypass; the key filter
    // and the change handlers therefore act as for a user.
    static void Type(QLineEdit* edit, const QString& keys) {
        edit->clear();
        QTest::keyClicks(edit, keys);
    }
    // Return is what applies an angle or a scale; Type alone leaves the text unapplied.
    static void TypeAndEnter(QLineEdit* edit, const QString& keys) {
        Type(edit, keys);
        QTest::keyClick(edit, Qt::Key_Return);
    }
    void SetScale(const QString& scale) { TypeAndEnter(form->p8e1, scale); }

    // The straightened size of the test scan at the start-up angle.
    static densoscan::RotatedCanvas Canvas() {
        // The angle must stay equal to the start-up text of p2e1, "-1.57", or the expected sizes
        // no longer fit the window's.
        return densoscan::RotatedCanvasFor(kScanW, kScanH, densoscan::StraightenDegrees(-1.57));
    }

    QImage Layer() const { return form->Image_over->picture(); }
};

// A view source whose pixel (x, y) is (x, y, x + y) modulo 256 as blue, green, red, which counts
// its renders; it fails while told to.
class CountingView final : public densoscan::gui::ViewSource {
public:
    // The shade is added to red alone. Two views with different shades differ at each pixel, so a
    // control that kept the old picture is found out.
    explicit CountingView(int shade) : shade_(shade) {}
    // The call is counted before it can fail, so failed attempts count too. The area's offset is
    // added to each pixel position, which makes a part equal to the same part of the whole.
    cv::Mat Render(const cv::Rect& area) const override {
        ++renders;
        if (failing) throw densoscan::ComputationError("the scan cannot be read");
        cv::Mat m(area.height, area.width, CV_8UC3);
        for (int y = 0; y < area.height; ++y)
            for (int x = 0; x < area.width; ++x)
                m.at<cv::Vec3b>(y, x) = Pixel(area.x + x, area.y + y);
        return m;
    }
    cv::Vec3b Pixel(int x, int y) const {
        return cv::Vec3b(static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y),
                         static_cast<std::uint8_t>(x + y + shade_));
    }
    // Mutable because Render is const in the interface but still has to count.
    mutable int renders = 0;
    bool failing = false;

private:
    int shade_;
};

// Whether the control shows view's pixels everywhere.
bool ShowsView(densoscan::gui::ScanPicture& control, const CountingView& view) {
    // Grabbing makes the control paint itself, so this checks the paint path and what it keeps
    // between paints, not the source directly.
    const QImage shown = control.grab().toImage();
    for (int y = 0; y < shown.height(); ++y)
        for (int x = 0; x < shown.width(); ++x) {
            const cv::Vec3b e = view.Pixel(x, y);
            if (PixelAt(shown, x, y) != Rgb{e[2], e[1], e[0]}) return false;
        }
    return true;
}

TEST(ScanPictureTest, RepaintsDrawWhatWasRenderedUntilAnotherPictureIsShown) {
    QWidget window;
    window.resize(400, 300);
    auto* control = new densoscan::gui::ScanPicture(&window);
    // The test shares ownership with the control, so it can still read the render count after
    // another picture has replaced this one.
    const auto first = std::make_shared<CountingView>(0);
    control->Show(first, QSize(300, 200));
    window.show();
    ASSERT_TRUE(ShowsView(*control, *first));
    // Showing the window and grabbing the control may paint more than once, yet the source is
    // asked a single time.
    EXPECT_EQ(first->renders, 1);

    // Parts painted over and over (the overlay redrawn, a status shown) read nothing again.
    for (const QRect part :
         {QRect(10, 10, 50, 40), QRect(200, 150, 100, 50), QRect(0, 0, 300, 200)}) {
        // Position (3, 2) of the grabbed part is (part.x + 3, part.y + 2) of the picture. For the
        // first part that is (13, 12), which gives blue 13, green 12 and red 25.
        const QImage shown = control->grab(part).toImage();
        ASSERT_EQ(shown.size(), part.size());
        const cv::Vec3b e = first->Pixel(part.x() + 3, part.y() + 2);
        EXPECT_EQ(PixelAt(shown, 3, 2), (Rgb{e[2], e[1], e[0]}));
    }
    EXPECT_EQ(first->renders, 1);

    // Another picture is rendered from its own source.
    const auto second = std::make_shared<CountingView>(100);
    // With shade 100 the top-left pixel has red 100 where the first view had 0, so pixels left
    // over from the first picture fail at once.
    control->Show(second, QSize(300, 200));
    EXPECT_TRUE(ShowsView(*control, *second));
    EXPECT_EQ(second->renders, 1);

    // A paint that fails shows grey and says why; the next paint tries again and shows the scan.
    const auto third = std::make_shared<CountingView>(7);
    // The source throws ComputationError while it renders. The control has to catch it during the
    // paint, fill itself with grey and keep the text for PaintFailure.
    third->failing = true;
    control->Show(third, QSize(300, 200));
    EXPECT_EQ(PixelAt(control->grab().toImage(), 5, 5), (Rgb{128, 128, 128}));
    EXPECT_EQ(control->PaintFailure(), QStringLiteral("the scan cannot be read"));
    // Show is not called again: the failed picture must not have been kept as a rendered one, and
    // a later success must clear the failure text.
    third->failing = false;
    EXPECT_TRUE(ShowsView(*control, *third));
    EXPECT_TRUE(control->PaintFailure().isEmpty());
}

// The layer's pixels for a scene, black where nothing is drawn.
QImage LayerOf(const densoscan::gui::OverlayScene& scene, const QSize& size) {
    // The layer starts black and the scenes draw in other colours, so "not black" can stand for
    // "drawn" in the tests that use this.
    QImage layer(size, QImage::Format_RGB32);
    layer.fill(QColor(0, 0, 0));
    QPainter painter(&layer);
    densoscan::gui::PaintOverlay(painter, scene, size);
    return layer;
}

TEST(OverlayRepaint, WhatASceneDrawsAndWhatAChangeAltersLieInsideTheirBounds) {
    using densoscan::gui::OverlayScene;
    const QSize size(300, 200);
    const auto level = [](double y) {
        OverlayScene s;
        s.kind = OverlayScene::Kind::LevelLine;
        s.level_y = y;
        return s;
    };
    // Band 0 lies above the section and band 1 below it, each 3 pixels away and 6.5 high. With top
    // 50 and bottom 62.5 they span 40.5 to 47 and 65.5 to 72. The fractional edges test that the
    // bounds are rounded outwards far enough.
    const auto section = [&](double y, double top, double bottom, int bands) {
        OverlayScene s = level(y);
        s.section = true;
        s.left = 10.4;
        s.right = 287.6;
        s.top = top;
        s.bottom = bottom;
        s.bands = bands;
        for (int b = 0; b < bands; ++b) {
            s.band_top[b] = b == 0 ? top - 9.5 : bottom + 3;
            s.band_bottom[b] = b == 0 ? top - 3 : bottom + 9.5;
        }
        return s;
    };
    // A slanted line, so its bounds have to cover a range of both rows and columns.
    OverlayScene reper;
    reper.kind = OverlayScene::Kind::ReperLine;
    reper.first = QPointF(20, 30);
    reper.second = QPointF(250, 170);
    // Each pair is a step the window takes: the next section of a batch, a level row moved, a
    // section over the level row, one partly outside the layer, one a pixel high, bands added,
    // a change of stage.
    const std::vector<std::pair<OverlayScene, OverlayScene>> steps = {
        {section(40, 50, 62.5, 0), section(40, 63.5, 76, 0)},
        {level(40), level(41.7)},
        {section(40, 30, 60, 0), section(40, 61, 91, 0)},
        {section(-5, -20, 8, 0), section(-5, 190, 230, 0)},
        {section(100, 120, 121, 0), section(100, 122.9, 123.2, 0)},
        {section(40, 50, 62.5, 0), section(40, 50, 62.5, 2)},
        {OverlayScene{}, section(40, 50, 62.5, 2)},
        {section(40, 50, 62.5, 2), reper},
    };
    for (std::size_t k = 0; k < steps.size(); ++k) {
        SCOPED_TRACE("step " + std::to_string(k));
        const auto& [before, after] = steps[k];
        const QImage a = LayerOf(before, size), b = LayerOf(after, size);
        const QRect bounds_a = densoscan::gui::SceneBounds(before, size);
        const QRect bounds_b = densoscan::gui::SceneBounds(after, size);
        // A repaint limited to the union of both bounds is enough only if no pixel outside it
        // changes: the old scene has to be erased and the new one drawn. Bounds that are too small
        // would leave remains on screen.
        const QRect changed = bounds_a | bounds_b;
        int drawn = 0, outside = 0, changed_outside = 0;
        for (int y = 0; y < size.height(); ++y)
            for (int x = 0; x < size.width(); ++x) {
                const bool in_a = qRgb(0, 0, 0) != a.pixel(x, y);
                // Drawn pixels are counted as well, so that a scene which paints nothing cannot
                // pass the bounds checks for that reason alone.
                drawn += in_a ? 1 : 0;
                if (in_a && !bounds_a.contains(x, y)) ++outside;
                if (a.pixel(x, y) != b.pixel(x, y) && !changed.contains(x, y)) ++changed_outside;
            }
        EXPECT_EQ(outside, 0);
        EXPECT_EQ(changed_outside, 0);
        // The bounds are the strips drawn on, not the whole layer, for a level line.
        if (before.kind == OverlayScene::Kind::LevelLine && before.level_y >= 0) {
            // Bounds covering the whole layer would satisfy the two checks above but save no
            // painting. The limit here is 100 of the 200 rows; the level rows below zero are left
            // out because that line is off the layer.
            EXPECT_LT(bounds_a.height(), size.height() / 2);
        }
        if (before.kind != OverlayScene::Kind::Nothing && before.level_y >= 0) {
            EXPECT_GT(drawn, 0);
        }
    }
}

// Fitting, panel layout, mirroring and angle texts are checked together right after opening,
// before the user has changed a setting.
TEST_F(ViewTest, OpeningShowsTheRotatedScanFittedWithTheStraighteningColumn) {
    OpenScan();
    Form1& f = *form;
    EXPECT_TRUE(QFile::exists("in.bmp"));
    EXPECT_TRUE(f.p1->isHidden());
    EXPECT_FALSE(f.p2->isHidden());
    EXPECT_FALSE(f.p8->isHidden());
    EXPECT_EQ(f.p2->pos(), QPoint(0, 0));
    EXPECT_EQ(f.p8->y(), 147);
    EXPECT_EQ(f.p0->y(), 368);
    EXPECT_EQ(f.StatusText(), "Use the line to get the best rotation angle.");
    EXPECT_EQ(f.p2e1->text(), "-1.57");
    // The conversion to degrees uses 3.1415926536 for pi. The full value of pi would give
    // -89.9543738355392, so the last digits of this text depend on that constant.
    EXPECT_EQ(f.p2e2->text(), "-89.954373835247");

    // Fitted: min(|1280 - 210| / W, |1000 - 200| / H) of the straightened size.
    const auto c = Canvas();
    // The straightened scan is about 200 x 120, so the width decides: 1070 / 200 is about 5.35,
    // while 800 / 120 is about 6.67. This is why the gap of 5 pixels is checked at the right edge:
    // 1280 - 205 - 1070 = 5.
    const double fit = std::min(1070.0 / c.width, 800.0 / c.height);
    EXPECT_DOUBLE_EQ(f.state.view_scale, fit);
    EXPECT_EQ(f.p8e1->text().toStdString(), FormatReal(fit));
    EXPECT_EQ(f.Image->geometry(), QRect(205, 5, densoscan::ScaledLength(c.width, fit),
                                         densoscan::ScaledLength(c.height, fit)));
    // The whole scan is inside the window, 5 pixels from its right edge.
    EXPECT_EQ(f.width() - (f.Image->x() + f.Image->width()), 5);
    EXPECT_EQ(f.Image_over->geometry(), f.Image->geometry());

    // The picture is the straightened scan (mirrored: the box is checked) scaled nearest.
    const cv::Mat expected = densoscan::ScaleNearest(
        densoscan::StraightenScan(densoscan::LoadBitmap("in.bmp"), true, -1.57), fit);
    EXPECT_EQ(CountDiffering(f.Image->picture(), expected), 0);

    // Unchecking "Flip horizontally" shows the scan unmirrored at once.
    QTest::mouseClick(f.p2c1, Qt::LeftButton);
    ASSERT_FALSE(f.p2c1->isChecked());
    const cv::Mat unmirrored = densoscan::ScaleNearest(
        densoscan::StraightenScan(densoscan::LoadBitmap("in.bmp"), false, -1.57), fit);
    EXPECT_EQ(CountDiffering(f.Image->picture(), unmirrored), 0);
    // The two expected pictures must really differ, or the checks before and after the click could
    // both pass with the box having no effect.
    EXPECT_GT(CountDiffering(f.Image->picture(), expected), 0);
}

TEST_F(ViewTest, BeforeAScanIsOpenThePictureControlShowsTheWindowThrough) {
    QApplication::processEvents();
    const QImage screen = form->grab().toImage();
    const QPoint inside = form->Image->geometry().center();
    // Without a picture the control must not fill its area, so its centre has the window's own
    // background colour.
    EXPECT_EQ(screen.pixelColor(inside), form->palette().color(QPalette::Window));
}

TEST_F(ViewTest, CancelledOpenChangesNothing) {
    // No answer was queued, so the dialog returns "cancelled". The call is still counted, which
    // shows that the dialog was really asked.
    QTest::mouseClick(form->p1b1, Qt::LeftButton);
    EXPECT_EQ(dialogs->open_calls, 1);
    EXPECT_EQ(form->state.stage, 0);
    EXPECT_FALSE(form->p1->isHidden());
    EXPECT_FALSE(QFile::exists("in.bmp"));
}

TEST_F(ViewTest, AFileThatIsNoBitmapIsReportedAndAnotherCanBeOpened) {
    const std::string bad = dir_.filePath("bad.bmp").toStdString();
    std::ofstream(bad) << "this is not a picture";
    // A refused file must leave the window in its first stage with the opening controls still
    // there, since the same form is used for a second attempt below.
    Open(bad);
    ASSERT_EQ(dialogs->messages.size(), 1u);
    EXPECT_EQ(dialogs->messages[0].caption, "Error");
    EXPECT_FALSE(form->p1->isHidden());
    EXPECT_TRUE(form->p2->isHidden());
    EXPECT_TRUE(form->p8->isHidden());

    // OpenScan requires an empty message list, so the expected error has to be removed first.
    dialogs->messages.clear();
    OpenScan();
    EXPECT_TRUE(form->p1->isHidden());
    EXPECT_FALSE(form->p2->isHidden());
    EXPECT_EQ(form->p2e1->text(), "-1.57");
}

TEST_F(ViewTest, OpeningTheWorkingFileItselfKeepsIt) {
    // The chosen scan and the target of the working copy are the same file here. Emptying the
    // target before reading the source would destroy the user's scan.
    const std::string in = MakeScan("in.bmp");
    const std::string before = ReadAll(in);
    Open(in);
    EXPECT_TRUE(dialogs->messages.empty());
    EXPECT_EQ(form->state.stage, 1);
    EXPECT_EQ(ReadAll("in.bmp"), before);
}

TEST_F(ViewTest, FitNeverGivesAVanishingScale) {
    // A client width of exactly 210 pixels: the shorter side shows one pixel.
    EXPECT_DOUBLE_EQ(densoscan::FitScale(210, 1000, 200, 120), 1.0 / 120);
    EXPECT_DOUBLE_EQ(densoscan::FitScale(150, 1000, 200, 100), 0.3);  // |150 - 210| / 200
    // The smaller ratio wins: 1070 / 5002 is about 0.214, against 800 / 3004, about 0.266.
    EXPECT_DOUBLE_EQ(densoscan::FitScale(1280, 1000, 5002, 3004), 1070.0 / 5002);
}

// In this stage state.level holds the row of the line's first endpoint. The line starts as (10,
// 100) to (800, 100), so releasing the first end at row 90 leaves a rise of 10 over a run of 790,
// whose angle is subtracted from the current one.
TEST_F(ViewTest, DraggingTheFirstEndpointSuggestsAnAngle) {
    OpenScan();
    SetScale("1");
    ASSERT_EQ(form->state.view_scale, 1.0);
    auto* over = form->Image_over;
    QTest::mousePress(over, Qt::LeftButton, {}, QPoint(10, 100));
    EXPECT_EQ(form->state.mouse_mode, 1);
    QTest::mouseMove(over, QPoint(10, 95));
    EXPECT_EQ(form->state.level, 95);
    QTest::mouseRelease(over, Qt::LeftButton, {}, QPoint(10, 90));
    EXPECT_EQ(form->state.mouse_mode, 0);
    EXPECT_EQ(form->state.level, 90);
    EXPECT_EQ(form->StatusText().toStdString(),
              "Suggested angle = " + FormatReal(-1.57 - std::atan2(10.0, 790.0)));
}

// The press is in display pixels, while the line's endpoints are kept in picture pixels. Mode 1 is
// the first endpoint, 2 the second and 3 the whole line.
struct PressCase {
    double scale;
    QPoint press;
    int mode;
};

TEST_F(ViewTest, APressGrabsAnEndpointWithinFivePixelsOrElseTheWholeLine) {
    OpenScan();
    // The distance is measured on the display. At scale 1 the press (13, 104) is 3 and 4 away from
    // (10, 100), distance 5, and grabs the end; (14, 104) is about 5.7 away and takes the line. At
    // scale 2 the end is shown at (20, 200), so (23, 204) is again 5 away, while (12, 102) is far
    // off.
    const PressCase cases[] = {
        {1.0, {13, 104}, 1}, {1.0, {14, 104}, 3}, {2.0, {23, 204}, 1},
        {2.0, {12, 102}, 3}, {1.0, {800, 95}, 2},
    };
    for (const PressCase& c : cases) {
        form->state.view_scale = c.scale;
        form->state.mouse_mode = 0;
        // The handler is called directly so that the scale can be set without a redraw and a press
        // can lie outside the layer. The mode is reset before each press because the previous one
        // leaves it set.
        form->Image_overMouseDown(nullptr, Qt::LeftButton, {}, c.press.x(), c.press.y());
        EXPECT_EQ(form->state.mouse_mode, c.mode) << c.press.x() << "," << c.press.y();
    }
}

TEST_F(ViewTest, AWholeLineDragKeepsTheLinesVectorAtAnOddScale) {
    OpenScan();
    form->state.view_scale = 0.7;
    // Seen at scale 0.7 the ends are at (7, 70) and (560, 70), both far from this press, so the
    // whole line is taken.
    form->Image_overMouseDown(nullptr, Qt::LeftButton, {}, 100, 40);
    ASSERT_EQ(form->state.mouse_mode, 3);
    form->Image_overMouseMove(nullptr, {}, 133, 29);
    form->Image_overMouseUp(nullptr, Qt::LeftButton, {}, 137, 27);
    const auto& s = form->state;
    // Display positions divided by 0.7 are not whole numbers. Rounding each endpoint by itself
    // could change the line's length or slope by a pixel during a drag, so both must move by the
    // same amount.
    EXPECT_EQ(s.line_x2 - s.line_x1, 790);
    EXPECT_EQ(s.line_y2 - s.level, 0);
    // The line must have moved, or the two checks above would hold trivially.
    EXPECT_NE(s.line_x1, 10);
}

TEST_F(ViewTest, FromLineAppliesTheSuggestedAngleAndLevelsTheLine) {
    OpenScan();
    auto& s = form->state;
    s.line_x1 = 10;
    s.level = 100;
    s.line_x2 = 800;
    s.line_y2 = 90;
    QTest::mouseClick(form->p2b2, Qt::LeftButton);
    ASSERT_TRUE(dialogs->messages.empty());
    // The line's own angle is subtracted from the angle in use. Its length, the root of 790 * 790
    // + 10 * 10, is 790.06 and rounds to 790, so the levelled line ends at 10 + 790 = 800 on the
    // first endpoint's row.
    const double expected = -1.57 - std::atan2(-10.0, 790.0);
    EXPECT_DOUBLE_EQ(s.rotation_angle, expected);
    EXPECT_EQ(form->p2e1->text().toStdString(), FormatReal(expected));
    EXPECT_EQ(form->p2e2->text().toStdString(), FormatReal(expected * 180 / 3.1415926536));
    EXPECT_EQ(s.line_x2, 800);
    EXPECT_EQ(s.line_y2, 100);

    // A line pointing left turns by -pi and then points right with the same length.
    s.line_x1 = 800;
    s.level = 100;
    s.line_x2 = 10;
    s.line_y2 = 100;
    QTest::mouseClick(form->p2b2, Qt::LeftButton);
    // atan2(0, -790) is pi, so a line drawn from right to left turns the scan by half a turn. The
    // end is then set to the right of the start: 800 + 790 = 1590.
    EXPECT_DOUBLE_EQ(s.rotation_angle, expected - std::atan2(0.0, -790.0));
    EXPECT_EQ(s.line_x2, 1590);

    // A line far longer than 32-bit squares allow still keeps its rounded length.
    s.line_x1 = -2000000000;
    s.level = 0;
    s.line_x2 = 2000000000;
    s.line_y2 = 3;
    QTest::mouseClick(form->p2b2, Qt::LeftButton);
    EXPECT_EQ(s.line_x2, 2000000000);
    EXPECT_EQ(s.line_y2, 0);
}

// The edit is given by object name, followed by the keys pressed and the text that must remain.
struct KeyCase {
    const char* edit;
    const char* typed;
    const char* shown;
};

TEST_F(ViewTest, NumberEditsFilterTheTypedKeys) {
    OpenScan();
    // In the angle edits a comma becomes a full stop, a second separator is dropped, and a minus
    // is accepted while the text has none: "12-" keeps it, "-1-2" loses the second. The scale edit
    // drops commas and minus signs, so "1,5" becomes "15".
    const KeyCase cases[] = {
        {"p2e1", "1,5", "1.5"},    {"p2e1", "1.5.2", "1.52"}, {"p2e1", "1,5,2", "1.52"},
        {"p2e1", "-1-2", "-12"},   {"p2e1", "12-", "12-"},    {"p2e1", "a1 b+2", "12"},
        {"p2e2", "-9,5x", "-9.5"}, {"p8e1", "1,5", "15"},     {"p8e1", "1.5.5", "1.55"},
        {"p8e1", "-2", "2"},       {"p8e1", "0.5e3", "0.53"},
    };
    for (const KeyCase& c : cases) {
        auto* edit = form->findChild<QLineEdit*>(c.edit);
        // The lookup is by name at run time; a renamed edit must stop the test here and not be
        // dereferenced as null.
        ASSERT_NE(edit, nullptr) << c.edit;
        Type(edit, c.typed);
        EXPECT_EQ(edit->text().toStdString(), c.shown) << c.edit << " typed " << c.typed;
    }
    // Backspace is always accepted.
    Type(form->p2e1, "12");
    QTest::keyClick(form->p2e1, Qt::Key_Backspace);
    EXPECT_EQ(form->p2e1->text(), "1");
}

TEST_F(ViewTest, EnterInTheAngleEditsAppliesTheAngle) {
    OpenScan();
    auto& s = form->state;
    s.line_x1 = 10;
    s.level = 100;
    s.line_x2 = 13;
    s.line_y2 = 104;
    TypeAndEnter(form->p2e2, "90");
    // The same shortened pi converts back: 90 / 180 * 3.1415926536 is 1.5707963268, which is why
    // the radians text is so short.
    EXPECT_DOUBLE_EQ(s.rotation_angle, 90 / 180.0 * 3.1415926536);
    EXPECT_EQ(form->p2e1->text(), "1.5707963268");
    EXPECT_EQ(form->p2e2->text(), "90");
    EXPECT_EQ(s.line_x2, 15);  // length 5, now pointing right
    EXPECT_EQ(s.line_y2, 100);

    TypeAndEnter(form->p2e1, "0");
    EXPECT_EQ(s.rotation_angle, 0.0);
    EXPECT_EQ(form->p2e2->text(), "0");
    // At angle 0 the straightened scan is the scan itself.
    EXPECT_EQ(form->Image->width(), densoscan::ScaledLength(kScanW, s.view_scale));

    // A lone minus sign is no number: reported, nothing changes.
    TypeAndEnter(form->p2e1, "-");
    ASSERT_EQ(dialogs->messages.size(), 1u);
    EXPECT_EQ(s.rotation_angle, 0.0);
}

TEST_F(ViewTest, SubmitWritesTheStraightenedScanAndStartsMeasuring) {
    OpenScan();
    QTest::mouseClick(form->p2b1, Qt::LeftButton);
    ASSERT_TRUE(dialogs->messages.empty()) << dialogs->messages.front().text;
    const auto& s = form->state;
    const auto c = Canvas();
    const cv::Mat written = densoscan::LoadBitmap("in_rot.bmp");
    EXPECT_EQ(written.cols, c.width);
    EXPECT_EQ(written.rows, c.height);
    EXPECT_EQ(s.stage, 2);
    // One column at each side of the picture is left out: columns run from 0 to width - 1, and the
    // borders start at 1 and width - 2. The same right value is kept as max_border, the limit for
    // later picks.
    EXPECT_EQ(s.left_border, 1);
    EXPECT_EQ(s.right_border, c.width - 2);
    EXPECT_EQ(s.max_border, c.width - 2);
    EXPECT_EQ(s.level, 100);
    EXPECT_EQ(form->p4e1->text(), "1");
    EXPECT_EQ(form->p4e2->text().toStdString(), std::to_string(c.width - 2));
    EXPECT_EQ(form->p5e1->text(), "100");
    // Submit leaves this edit empty for the user to fill in, and the base colour checked below
    // marks it as still missing.
    EXPECT_EQ(form->p3e2->text(), "");
    EXPECT_EQ(form->StatusText(), "Use your mouse to position the reper line.");
    EXPECT_EQ(form->p3e2->palette().color(QPalette::Base), QColor(255, 221, 221));
    const double fit = std::min(1070.0 / c.width, 800.0 / c.height);
    EXPECT_DOUBLE_EQ(s.view_scale, fit);
    EXPECT_EQ(form->Image->pos(), QPoint(205, 5));
    EXPECT_EQ(form->Image->width(), densoscan::ScaledLength(c.width, fit));
    EXPECT_EQ(form->width() - (form->Image->x() + form->Image->width()), 5);

    // Byte for byte what the command line's straighten writes.
    const cv::Mat straightened =
        densoscan::StraightenScan(densoscan::LoadBitmap("in.bmp"), true, -1.57);
    // The expected file is written by the same function from the same straightened picture, so
    // headers and row padding are compared as well as pixels.
    densoscan::SaveBitmap24("expected.bmp", straightened);
    EXPECT_EQ(ReadAll("in_rot.bmp"), ReadAll("expected.bmp"));
}

TEST_F(ViewTest, SubmitThatCannotWriteKeepsTheStage) {
    OpenScan();
    // A file cannot be written where a folder of that name exists, which makes the write fail
    // whatever the user's rights are.
    ASSERT_TRUE(QDir().mkdir("in_rot.bmp"));  // a folder where the file should go
    const double scale = form->state.view_scale;
    QTest::mouseClick(form->p2b1, Qt::LeftButton);
    ASSERT_EQ(dialogs->messages.size(), 1u);
    EXPECT_EQ(form->state.stage, 1);
    // The scale must be unchanged too: the switch to measuring may touch the view only after the
    // file has been written.
    EXPECT_EQ(form->state.view_scale, scale);
}

TEST_F(ViewTest, PanAndZoom) {
    OpenScan();
    Form1& f = *form;
    SetScale("1");
    QTest::mouseClick(f.p8sp6, Qt::LeftButton);
    // The edit shows 15 digits, but the next step has to start from the exact scale in the state.
    // Multiplying the shown 0.666666666666667 by 1.5 would not give exactly 1.
    EXPECT_EQ(f.p8e1->text(), "0.666666666666667");
    QTest::mouseClick(f.p8sp7, Qt::LeftButton);
    EXPECT_EQ(f.p8e1->text(), "1");
    EXPECT_EQ(f.state.view_scale, 1.0);
    QTest::mouseClick(f.p8sp7, Qt::LeftButton);
    QTest::mouseClick(f.p8sp7, Qt::LeftButton);
    EXPECT_EQ(f.p8e1->text(), "2.25");
    EXPECT_EQ(f.Image->width(), densoscan::ScaledLength(Canvas().width, 2.25));

    // The positions build on each other, so the order of the rows matters. Each step moves the
    // picture by 100 pixels from (205, 5): up to y = -95, left to x = 105, right again, down
    // again, right to 305, and p8sp3 returns to the start.
    const std::pair<QToolButton*, QPoint> moves[] = {
        {f.p8sp1, {205, -95}}, {f.p8sp2, {105, -95}}, {f.p8sp4, {205, -95}},
        {f.p8sp5, {205, 5}},   {f.p8sp4, {305, 5}},   {f.p8sp3, {205, 5}},
    };
    for (const auto& [button, at] : moves) {
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_EQ(f.Image->pos(), at) << button->objectName().toStdString();
        // The overlay has to follow each move, since mouse positions on it are read as positions
        // on the picture.
        EXPECT_EQ(f.Image_over->geometry(), f.Image->geometry());
    }
    // Zooming after a move keeps the moved top-left corner.
    QTest::mouseClick(f.p8sp4, Qt::LeftButton);
    QTest::mouseClick(f.p8sp6, Qt::LeftButton);
    EXPECT_EQ(f.Image->pos(), QPoint(305, 5));
    EXPECT_TRUE(dialogs->messages.empty());
}

TEST_F(ViewTest, UnusableScalesAreRefusedAndThePreviousOneKept) {
    OpenScan();
    SetScale("1.5");
    ASSERT_EQ(form->state.view_scale, 1.5);
    // 0 is no scale, 0.0001 would shrink the roughly 200 pixels of width to a fiftieth of a pixel,
    // and 99999 would make the picture too large.
    const char* refused[] = {"0", "0.0001", "99999"};
    for (const char* typed : refused) {
        dialogs->messages.clear();
        SetScale(typed);
        ASSERT_EQ(dialogs->messages.size(), 1u) << typed;
        EXPECT_EQ(dialogs->messages[0].caption, "Error");
        EXPECT_FALSE(dialogs->messages[0].text.empty());
        EXPECT_EQ(form->state.view_scale, 1.5) << typed;
        // The edit goes back to the scale in use, so the text never disagrees with the picture
        // after a refusal.
        EXPECT_EQ(form->p8e1->text(), "1.5") << typed;
    }
    // The list is cleared at the start of each round, so this is the message for the last scale,
    // 99999.
    EXPECT_NE(dialogs->messages[0].text.find("megapixels"), std::string::npos);
}

TEST_F(ViewTest, TheStraighteningOverlayShowsTheReperLineAndItsMarkers) {
    OpenScan();
    SetScale("1");
    // Second endpoint inside the picture, dragged there with the mouse.
    // (800, 100) lies outside the layer at this scale: the handlers take it as it comes.
    form->Image_overMouseDown(nullptr, Qt::LeftButton, {}, 800, 100);
    form->Image_overMouseUp(nullptr, Qt::LeftButton, {}, 150, 100);
    ASSERT_EQ(form->state.line_x2, 150);
    // Layer returns a picture by value; binding it to a const reference keeps that copy alive to
    // the end of the test.
    const QImage& layer = Layer();
    ASSERT_EQ(layer.size(), form->Image->size());
    EXPECT_EQ(PixelAt(layer, 80, 100), kRed);
    EXPECT_EQ(PixelAt(layer, 80, 99), kBlack);
    EXPECT_EQ(PixelAt(layer, 80, 101), kBlack);
    // The markers fill the 6 x 6 box from (x - 3, y - 3), rim coloured, red inside.
    for (const auto& [x, rim] : {std::pair{10, kDarkGreen}, std::pair{150, kBlue}}) {
        // The box runs from x - 3 to x + 2 and from row 97 to 102, so it is not symmetric about
        // the endpoint. The black checks further down lie one pixel outside it; at the left they
        // use row 99 because the red line itself runs along row 100.
        EXPECT_EQ(PixelAt(layer, x - 3, 100), rim) << x;
        EXPECT_EQ(PixelAt(layer, x + 2, 99), rim) << x;
        EXPECT_EQ(PixelAt(layer, x, 97), rim) << x;
        EXPECT_EQ(PixelAt(layer, x, 102), rim) << x;
        EXPECT_EQ(PixelAt(layer, x - 1, 99), kRed) << x;
        EXPECT_EQ(PixelAt(layer, x - 4, 99), kBlack) << x;
        EXPECT_EQ(PixelAt(layer, x - 1, 96), kBlack) << x;
        EXPECT_EQ(PixelAt(layer, x - 1, 103), kBlack) << x;
    }
    EXPECT_EQ(PixelAt(layer, 154, 98), kBlack);
}

// The text typed as the section number, and the first and last row of its outline at scale 1 with
// the level at row 100.
struct SectionCase {
    const char* section;
    int first;
    int last;
};

TEST_F(ViewTest, TheMeasuringOverlayShowsTheLevelLineAndTheSectionOutline) {
    OpenScan();
    QTest::mouseClick(form->p2b1, Qt::LeftButton);
    ASSERT_EQ(form->state.stage, 2);
    SetScale("1");
    const int right = form->state.right_border;  // width - 2
    EXPECT_EQ(PixelAt(Layer(), 5, 100), kRed);
    EXPECT_EQ(PixelAt(Layer(), Layer().width() - 1, 100), kRed);
    EXPECT_EQ(PixelAt(Layer(), 5, 99), kBlack);

    form->p5c1->setChecked(true);
    // Section 1 lies just above the level row and section 2 just below it, while 0 comes above
    // section 1. The outline's rows are part of the section's range: for section 1, rows 83 and 97
    // are blue and 82 and 98 are not.
    const SectionCase cases[] = {{"1", 83, 97}, {"2", 103, 117}, {"0", 67, 81}};
    for (const SectionCase& c : cases) {
        form->p5e2->setText(c.section);
        form->DrawOverlay();
        const QImage& layer = Layer();
        EXPECT_EQ(PixelAt(layer, 50, c.first), kBlue) << c.section;
        EXPECT_EQ(PixelAt(layer, 50, c.last), kBlue) << c.section;
        EXPECT_EQ(PixelAt(layer, 50, c.first - 1), kBlack) << c.section;
        EXPECT_EQ(PixelAt(layer, 50, c.last + 1), kBlack) << c.section;
        EXPECT_EQ(PixelAt(layer, 50, c.first + 1), kBlack) << c.section;  // filled transparent
        EXPECT_EQ(PixelAt(layer, 1, c.first + 5), kBlue) << c.section;
        EXPECT_EQ(PixelAt(layer, right - 1, c.first + 5), kBlue) << c.section;
        // The right edge is drawn one column before right_border, while the left edge is drawn on
        // column 1, the left border itself.
        EXPECT_EQ(PixelAt(layer, right, c.first + 5), kBlack) << c.section;
        EXPECT_EQ(PixelAt(layer, 0, c.first + 5), kBlack) << c.section;
    }
    ASSERT_TRUE(dialogs->messages.empty()) << dialogs->messages.front().text;

    // A section text that is no number: reported, the level line stays, no outline.
    dialogs->messages.clear();
    // With the signals blocked, the edit's change handler does not run. The single message counted
    // below then comes from the DrawOverlay call and not from the text change.
    form->p5e2->blockSignals(true);
    form->p5e2->setText("");
    form->p5e2->blockSignals(false);
    form->RunHandler([&] { form->DrawOverlay(); });
    ASSERT_EQ(dialogs->messages.size(), 1u);
    // The level line has to be in the layer even though reading the section failed, so a bad
    // section text does not take the reper line off the screen.
    EXPECT_EQ(PixelAt(Layer(), 50, 100), kRed);
    EXPECT_EQ(PixelAt(Layer(), 50, 103), kBlack);
}

TEST_F(ViewTest, MeasuringStageMouseDragsTheLevelAndPicksBorders) {
    OpenScan();
    QTest::mouseClick(form->p2b1, Qt::LeftButton);
    SetScale("1");
    auto& s = form->state;
    auto* over = form->Image_over;
    // A press 10 pixels below the level line, then 10 pixels up: the line moves up 10 rows.
    QTest::mousePress(over, Qt::LeftButton, {}, QPoint(40, 110));
    EXPECT_EQ(s.level, 100);
    QTest::mouseMove(over, QPoint(40, 100));
    EXPECT_EQ(s.level, 90);
    QTest::mouseRelease(over, Qt::LeftButton, {}, QPoint(40, 100));
    EXPECT_EQ(s.mouse_mode, 0);
    EXPECT_EQ(form->StatusText(), "Current level = 90");
    EXPECT_EQ(form->p5e1->text(), "90");

    const int width = Canvas().width;
    // The mode is set directly to wait for a border pick: 5 for the right border, 4 for the left.
    // The click is on the last column, width - 1, which the right border limits to width - 2.
    s.mouse_mode = 5;
    QTest::mouseClick(over, Qt::LeftButton, {}, QPoint(width - 1, 10));
    EXPECT_EQ(s.right_border, width - 2);
    EXPECT_EQ(form->p4e2->text().toStdString(), std::to_string(width - 2));
    EXPECT_EQ(form->StatusText(), "Right boundary set successfully");
    s.mouse_mode = 4;
    QTest::mouseClick(over, Qt::LeftButton, {}, QPoint(width - 1, 10));
    EXPECT_EQ(s.left_border, width - 1);  // not limited
    EXPECT_EQ(form->p4e1->text().toStdString(), std::to_string(width - 1));
    EXPECT_EQ(form->StatusText(), "Left boundary set successfully");
}

TEST_F(ViewTest, RealsUseAFullStopUnderACommaLocale) {
    const QLocale previous_locale;
    // setlocale returns a pointer to storage that a later call may overwrite, so the name is
    // copied before the locale is changed.
    const std::string previous_c_locale = std::setlocale(LC_ALL, nullptr);
    QLocale::setDefault(QLocale(QLocale::German));
    // Where the German C locale is not installed the call fails and changes nothing; the test then
    // still covers numbers formatted or read through the Qt default locale.
    const bool c_locale_set = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    if (!c_locale_set) std::printf("de_DE.UTF-8 is not installed; only the Qt locale is German\n");

    OpenScan();
    EXPECT_EQ(form->p2e1->text(), "-1.57");
    EXPECT_EQ(form->p2e2->text(), "-89.954373835247");
    TypeAndEnter(form->p2e1, "1,5");
    EXPECT_EQ(form->state.rotation_angle, 1.5);
    EXPECT_TRUE(dialogs->messages.empty());
    SetScale("0.5");
    EXPECT_EQ(form->state.view_scale, 0.5);
    EXPECT_EQ(form->p8e1->text(), "0.5");

    // Both locales belong to the whole process, so they are put back for the tests that run
    // afterwards.
    std::setlocale(LC_ALL, previous_c_locale.c_str());
    QLocale::setDefault(previous_locale);
}

// ---- painting: only what is exposed, the same pixels as the whole picture

TEST_F(ViewTest, EveryPartOfTheViewIsThePartOfTheWholePicture) {
    // Painting asks for exposed parts alone. If a part were scaled with rounding that depends on
    // where it starts, seams would appear between neighbouring repaints, so each part is compared
    // with a cut from the whole.
    OpenScan();
    Form1& f = *form;
    const auto check_parts = [&](const char* stage) {
        const QImage whole = f.Image->picture();
        ASSERT_FALSE(whole.isNull()) << stage;
        for (const QRect& r : {QRect(0, 0, 7, 5), QRect(13, 21, 40, 33), QRect(50, 3, 1, 1),
                               QRect(whole.width() - 9, whole.height() - 4, 30, 30)}) {
            // The last rectangle starts 9 columns and 4 rows before the corner but is 30 x 30, so
            // Render has to clip it to 9 x 4 instead of reading past the picture.
            const QRect inside = r.intersected(whole.rect());
            EXPECT_EQ(f.Image->Render(r), whole.copy(inside)) << stage << " " << r.x();
        }
    };
    SetScale("2.25");
    check_parts("straightening");
    QTest::mouseClick(f.p2b1, Qt::LeftButton);
    ASSERT_EQ(f.state.stage, 2);
    // A reduced, an unchanged and an enlarged view are each compared with the file on disk, and
    // then in parts.
    for (const char* scale : {"0.7", "1", "3.5"}) {
        SetScale(scale);
        // The measuring stage shows "in_rot.bmp" as written, scaled nearest.
        const cv::Mat expected =
            densoscan::ScaleNearest(densoscan::LoadBitmap("in_rot.bmp"), f.state.view_scale);
        EXPECT_EQ(CountDiffering(f.Image->picture(), expected), 0) << scale;
        check_parts(scale);
    }
    ASSERT_TRUE(dialogs->messages.empty()) << dialogs->messages.front().text;
}

TEST_F(ViewTest, OnScreenTheOverlayCoversTheScanOnlyWhereItDraws) {
    OpenScan();
    QTest::mouseClick(form->p2b1, Qt::LeftButton);
    SetScale("1");
    form->p5c1->setChecked(true);
    form->p5e2->setText("2");  // rows 103 to 117, below the level row 100
    QApplication::processEvents();
    // The whole window is grabbed, so the result is the scan with the overlay lying over it as the
    // user sees them. Positions in the picture are shifted by the control's place in the window.
    const QImage screen = form->grab().toImage();
    const QImage scan = form->Image->picture();
    const QPoint at = form->Image->pos();
    EXPECT_EQ(PixelAt(screen, at.x() + 30, at.y() + 100), kRed);   // the level line
    EXPECT_EQ(PixelAt(screen, at.x() + 30, at.y() + 103), kBlue);  // the outline's top
    EXPECT_EQ(PixelAt(screen, at.x() + 30, at.y() + 110), PixelAt(scan, 30, 110));  // inside
    EXPECT_EQ(PixelAt(screen, at.x() + 30, at.y() + 60), PixelAt(scan, 30, 60));    // elsewhere
}

// ---- navigation

void Wheel(QWidget* target, QPoint at, int notches) {
    // Qt reports one notch of a common wheel as an angle of 120; positive values turn away from
    // the user and zoom in. sendEvent handles the event before it returns, so the tests can check
    // the result at once.
    QWheelEvent event(QPointF(at), QPointF(target->mapToGlobal(at)), QPoint(),
                      QPoint(0, 120 * notches), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                      false);
    QApplication::sendEvent(target, &event);
}

// The picture pixel (column or row) painted at display position d.
int ShownAt(int d, double scale) {
    // The pixel's centre is used, hence the half. At scale 1.5 display column 37 gives 37.5 / 1.5
    // = 25, so picture column 25.
    return static_cast<int>(std::floor((d + 0.5) / scale));
}

// The pointer is given relative to the picture's top-left corner; negative notches zoom out.
struct WheelCase {
    const char* scale;
    QPoint pointer;  // on the picture
    int notches;
};

TEST_F(ViewTest, TheWheelZoomsByTheButtonsStepAboutThePointer) {
    OpenScan();
    Form1& f = *form;
    const WheelCase cases[] = {
        {"1", {37, 22}, 1},  {"1.5", {101, 60}, 1}, {"0.8", {10, 90}, 2},
        {"2", {77, 41}, -1}, {"3", {300, 200}, 1},
    };
    for (const WheelCase& c : cases) {
        SetScale(c.scale);
        // The earlier cases moved the picture to hold the point under the pointer, so each case
        // starts again from the home position.
        f.p8sp3->click();  // home
        const double before = f.state.view_scale;
        const QPoint on_window = f.Image->pos() + c.pointer;
        const int column = ShownAt(c.pointer.x(), before);
        const int row = ShownAt(c.pointer.y(), before);
        Wheel(f.Image_over, c.pointer, c.notches);
        double expected = before;
        // Only the loop matching the sign runs. The factor is applied step by step, as in the
        // window, so that the rounding agrees and the scales can be compared exactly: 0.8 with two
        // notches is 0.8 * 1.5 * 1.5.
        for (int i = 0; i < c.notches; ++i) expected *= 1.5;
        for (int i = 0; i > c.notches; --i) expected /= 1.5;
        EXPECT_EQ(f.state.view_scale, expected) << c.scale;
        EXPECT_EQ(f.p8e1->text().toStdString(), FormatReal(expected));
        // The same picture pixel under the pointer; exactly when zooming in, within what the
        // coarser display can show when zooming out.
        const QPoint now = on_window - f.Image->pos();
        // Zooming out from 2 gives about 1.33, and 1 / 1.33 rounds up to a tolerance of one
        // picture pixel.
        const int slack = c.notches > 0 ? 0 : static_cast<int>(std::ceil(1 / expected));
        EXPECT_NEAR(ShownAt(now.x(), expected), column, slack) << c.scale;
        EXPECT_NEAR(ShownAt(now.y(), expected), row, slack) << c.scale;
        EXPECT_EQ(f.Image_over->geometry(), f.Image->geometry());
    }
    EXPECT_TRUE(dialogs->messages.empty());

    // A refused zoom changes nothing, neither the scale nor the position.
    SetScale("1");
    const QPoint pos = f.Image->pos();
    // Thirty notches ask for 1.5 to the power of 30, about 190,000. They arrive as one event and
    // must give one message, with the picture still in place.
    Wheel(f.Image_over, {10, 10}, 30);
    ASSERT_EQ(dialogs->messages.size(), 1u);
    EXPECT_EQ(f.state.view_scale, 1.0);
    EXPECT_EQ(f.Image->pos(), pos);
}

TEST_F(ViewTest, TheMiddleButtonDragsTheViewAndNothingElse) {
    OpenScan();
    Form1& f = *form;
    SetScale("1");
    const auto& s = f.state;
    const QPoint start = f.Image->pos();
    // The four numbers that describe the reper line, copied so that a middle-button drag can be
    // shown to leave it alone.
    const auto line = std::array{s.line_x1, s.level, s.line_x2, s.line_y2};
    QTest::mousePress(f.Image_over, Qt::MiddleButton, {}, QPoint(50, 50));
    QTest::mouseMove(f.Image_over, QPoint(80, 70));
    EXPECT_EQ(f.Image->pos(), start + QPoint(30, 20));
    // The layer has moved with the picture: (60, 45) on it is (90, 65) of where it started.
    QTest::mouseMove(f.Image_over, QPoint(60, 45));
    QTest::mouseRelease(f.Image_over, Qt::MiddleButton, {}, QPoint(60, 45));
    // Positions are relative to the layer, which itself moves during the drag. Taking (60, 45) at
    // face value would give a shift of (10, -5); adding the (30, 20) already moved gives the right
    // (40, 15).
    EXPECT_EQ(f.Image->pos(), start + QPoint(40, 15));
    EXPECT_EQ(f.Image_over->geometry(), f.Image->geometry());
    EXPECT_EQ(s.mouse_mode, 0);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ((std::array{s.line_x1, s.level, s.line_x2, s.line_y2}), line);
    // The left button still drags the reper line.
    QTest::mousePress(f.Image_over, Qt::LeftButton, {}, QPoint(10, 100));
    EXPECT_EQ(s.mouse_mode, 1);
}

TEST_F(ViewTest, PlusAndMinusKeysZoomAsTheButtonsUnlessAnEditTakesThem) {
    OpenScan();
    Form1& f = *form;
    SetScale("1");
    // The button has no use for plus or minus itself, so the keys have to reach the window's zoom
    // from there.
    f.p2b2->setFocus();
    QTest::keyClick(f.p2b2, Qt::Key_Plus);
    EXPECT_EQ(f.state.view_scale, 1.5);
    QTest::keyClick(f.p2b2, Qt::Key_Minus);
    EXPECT_EQ(f.state.view_scale, 1.0);
    QTest::keyClick(f.p2b2, Qt::Key_Plus, Qt::KeypadModifier);
    EXPECT_EQ(f.state.view_scale, 1.5);
    EXPECT_EQ(f.Image->pos(), QPoint(205, 5));  // as the buttons: the corner stays

    // In an angle edit the minus sign is typed, not a zoom.
    f.p2e1->setFocus();
    f.p2e1->clear();
    // The edit has the focus and takes the key for its text; a zoom here would make negative
    // angles impossible to type.
    QTest::keyClick(f.p2e1, Qt::Key_Minus);
    EXPECT_EQ(f.p2e1->text(), "-");
    EXPECT_EQ(f.state.view_scale, 1.5);
}

// The mouse mode in force, the position the pointer moves to, and the shape it must then have.
struct ShapeCase {
    int stage;
    int mode;
    QPoint at;
    Qt::CursorShape shape;
};

TEST_F(ViewTest, ThePointerShowsWhatCanBeDragged) {
    OpenScan();
    Form1& f = *form;
    SetScale("1");
    // The reper line runs from (10, 100) to (800, 100); the level line, later, is row 100.
    const ShapeCase straightening[] = {
        {1, 0, {12, 102}, Qt::SizeAllCursor},
        {1, 0, {50, 102}, Qt::OpenHandCursor},
        {1, 0, {50, 120}, Qt::ArrowCursor},
    };
    for (const ShapeCase& c : straightening) {
        f.Image_overMouseMove(nullptr, {}, c.at.x(), c.at.y());
        EXPECT_EQ(f.Image_over->cursor().shape(), c.shape) << c.at.x() << "," << c.at.y();
    }
    QTest::mouseClick(f.p2b1, Qt::LeftButton);
    // Submit fits the view again, so the scale has to be set back to 1 for the rows below to be
    // display rows too.
    SetScale("1");
    // While a border is being picked the cross has priority, even at row 100 where the level line
    // could otherwise be dragged.
    const ShapeCase measuring[] = {
        {2, 0, {50, 98}, Qt::SizeVerCursor},
        {2, 0, {50, 60}, Qt::ArrowCursor},
        {2, 4, {50, 60}, Qt::CrossCursor},
        {2, 5, {50, 100}, Qt::CrossCursor},
    };
    for (const ShapeCase& c : measuring) {
        f.state.mouse_mode = c.mode;
        f.Image_overMouseMove(nullptr, {}, c.at.x(), c.at.y());
        EXPECT_EQ(f.Image_over->cursor().shape(), c.shape) << c.mode << " " << c.at.y();
    }
}

// The edit by object name, the text it starts with, the key pressed and the text expected after
// one step.
struct StepCase {
    const char* edit;
    const char* start;
    Qt::Key key;
    const char* shown;
};

TEST_F(ViewTest, UpAndDownKeysStepTheEditsWithUpDownControlsWithinTheirRange) {
    OpenScan();
    QTest::mouseClick(form->p2b1, Qt::LeftButton);
    ASSERT_EQ(form->state.stage, 2);
    // Steps at a limit leave the text as it is: p5e1 stops at -100, p5e2 at 100, and p5e3 stays at
    // 1 when stepped down. Section numbers go below zero, so p5e2 steps from 0 to -1.
    const StepCase cases[] = {
        {"p5e1", "100", Qt::Key_Up, "101"},     {"p5e1", "100", Qt::Key_Down, "99"},
        {"p5e1", "-100", Qt::Key_Down, "-100"}, {"p5e2", "1", Qt::Key_Down, "0"},
        {"p5e2", "0", Qt::Key_Down, "-1"},      {"p5e2", "100", Qt::Key_Up, "100"},
        {"p5e3", "1", Qt::Key_Down, "1"},       {"p5e3", "499", Qt::Key_Up, "500"},
        {"p5e5", "3", Qt::Key_Up, "4"},         {"p5e6", "26", Qt::Key_Down, "25"},
    };
    for (const StepCase& c : cases) {
        auto* edit = form->findChild<QLineEdit*>(c.edit);
        ASSERT_NE(edit, nullptr) << c.edit;
        edit->setText(c.start);
        QTest::keyClick(edit, c.key);
        EXPECT_EQ(edit->text().toStdString(), c.shown) << c.edit << " from " << c.start;
    }
    // The change reaches the level's change handler at once, as typing does.
    form->p5e1->setText("100");
    QTest::keyClick(form->p5e1, Qt::Key_Up);
    EXPECT_EQ(form->state.level, 101);
    EXPECT_TRUE(dialogs->messages.empty());
}

TEST_F(ViewTest, AnAngleEditNotYetAppliedIsMarkedUntilEnter) {
    OpenScan();
    Form1& f = *form;
    const auto base = [](QLineEdit* e) { return e->palette().color(QPalette::Base); };
    EXPECT_EQ(base(f.p2e1), densoscan::gui::kEditNormalColour);
    EXPECT_EQ(base(f.p2e2), densoscan::gui::kEditNormalColour);

    // Only the edit being typed in is marked, not its partner in the other unit. Enter then
    // applies the angle and clears the mark.
    Type(f.p2e2, "-80");
    EXPECT_EQ(base(f.p2e2), densoscan::gui::kEditPendingColour);
    EXPECT_EQ(base(f.p2e1), densoscan::gui::kEditNormalColour);
    QTest::keyClick(f.p2e2, Qt::Key_Return);
    EXPECT_EQ(base(f.p2e2), densoscan::gui::kEditNormalColour);
    EXPECT_EQ(base(f.p2e1), densoscan::gui::kEditNormalColour);

    // Typing the value in use again is not a change; a text that is no number is one.
    Type(f.p2e1, f.p2e1->text() + "0");
    EXPECT_EQ(base(f.p2e1), densoscan::gui::kEditNormalColour);
    Type(f.p2e1, "-");
    EXPECT_EQ(base(f.p2e1), densoscan::gui::kEditPendingColour);
    Type(f.p2e1, "-1.4");
    EXPECT_EQ(base(f.p2e1), densoscan::gui::kEditPendingColour);

    // Submit still takes the angle from the radians edit, typed or not.
    Type(f.p2e2, "10");
    QTest::mouseClick(f.p2b1, Qt::LeftButton);
    ASSERT_EQ(f.state.stage, 2);
    EXPECT_EQ(f.state.rotation_angle, -1.4);
}

TEST_F(ViewTest, ARefusedOpenNamesTheChosenFileAndKeepsTheWorkingFile) {
    const std::string in = MakeScan("in.bmp");
    const std::string before = ReadAll(in);
    const std::string bad = dir_.filePath("not a scan.bmp").toStdString();
    std::ofstream(bad) << "this is not a picture";
    Open(bad);
    ASSERT_EQ(dialogs->messages.size(), 1u);
    const std::string& text = dialogs->messages[0].text;
    EXPECT_NE(text.find("not a scan.bmp"), std::string::npos) << text;
    // The message must speak of the file the user chose, not of the working copy. The chosen name
    // must itself not contain "in.bmp", or this check would fail on a correct message.
    EXPECT_EQ(text.find("in.bmp"), std::string::npos) << text;
    EXPECT_EQ(ReadAll("in.bmp"), before);
    EXPECT_EQ(form->state.stage, 0);
}

TEST_F(ViewTest, TheOpenDialogPreviewShowsAThumbnailAndThePictureSize) {
    densoscan::gui::PicturePreview preview;
    // A good picture is shown first, so the loop below also proves that the old thumbnail and size
    // are dropped.
    preview.ShowFile(QString::fromStdString(MakeScan()));
    EXPECT_EQ(preview.SizeText(), QString("%1 x %2 pixels").arg(kScanW).arg(kScanH));
    ASSERT_FALSE(preview.pixmap().isNull());
    EXPECT_LE(preview.pixmap().width(), densoscan::gui::PicturePreview::kSide);

    const std::string bad = dir_.filePath("bad.bmp").toStdString();
    std::ofstream(bad) << "this is not a picture";
    // A file that is no picture, a folder and an empty path all end the same way: no size, no
    // thumbnail, but a text in their place.
    for (const QString& path : {QString::fromStdString(bad), dir_.path(), QString()}) {
        preview.ShowFile(path);
        EXPECT_TRUE(preview.SizeText().isEmpty()) << path.toStdString();
        EXPECT_TRUE(preview.pixmap().isNull()) << path.toStdString();
        EXPECT_FALSE(preview.text().isEmpty()) << path.toStdString();
    }
}

// ---- Submit happens once; the keyboard reaches only what can be seen

// Whether the user can see w: shown, inside the window above the status bar, and the control
// that the window shows at its centre (not covered by a panel lying over it).
bool UserCanSee(Form1& form, QWidget* w) {
    if (!w->isVisible()) return false;
    const QPoint centre = w->mapTo(&form, w->rect().center());
    // The status bar covers the bottom of the window, so a control whose centre lies there does
    // not count as visible.
    if (!QRect(0, 0, form.width(), form.height() - form.sb1->height()).contains(centre))
        return false;
    // childAt gives the topmost child at that point. It may be a part inside w, which counts as
    // seeing w; where there is none, the null pointer makes both tests false.
    QWidget* top = form.childAt(centre);
    return top == w || w->isAncestorOf(top);
}

TEST_F(ViewTest, AfterSubmitTheRotationPanelTakesNoKeysAndTabReachesOnlyVisibleControls) {
    OpenScan();
    Form1& f = *form;
    f.p2b1->setFocus();
    QTest::keyClick(f.p2b1, Qt::Key_Space);  // Submit from the keyboard
    ASSERT_EQ(f.state.stage, 2);
    ASSERT_TRUE(dialogs->messages.empty()) << dialogs->messages.front().text;
    EXPECT_FALSE(f.p2b1->isEnabled());
    EXPECT_FALSE(f.p2c1->isEnabled());
    // The button that had the focus is now disabled. If the focus stayed inside the covered panel,
    // the next keys would go to controls the user cannot see.
    EXPECT_FALSE(f.p2->isAncestorOf(f.focusWidget()));

    // What the user typed after Submit survives whatever the keyboard does.
    f.p3e2->setText("810");
    f.p5e1->setText("150");
    const bool flipped = f.p2c1->isChecked();
    f.activateWindow();
    // focusWidget returns null while no window of the program is active, so the window is
    // activated before Tab is tried.
    QApplication::setActiveWindow(&f);
    // Every panel open in turn, Tab through the whole window and back.
    for (QWidget* header : {static_cast<QWidget*>(f.p4_g1), static_cast<QWidget*>(f.p5_g1),
                            static_cast<QWidget*>(f.p7_g1), static_cast<QWidget*>(f.p3_g1)}) {
        if (header->isVisible()) QTest::mouseClick(header, Qt::LeftButton, {}, QPoint(20, 5));
        for (int i = 0; i < 60; ++i) {
            // Forty presses of Tab go forward and the remaining twenty go back, because the two
            // directions can reach a hidden control by different ways.
            const bool back = i >= 40;
            QWidget* before = QApplication::focusWidget();
            QTest::keyClick(before ? before : &f, back ? Qt::Key_Backtab : Qt::Key_Tab);
            QWidget* now = QApplication::focusWidget();
            if (!now) continue;
            ASSERT_TRUE(UserCanSee(f, now))
                << now->objectName().toStdString() << " after " << i << " Tab presses";
            ASSERT_FALSE(f.p2->isAncestorOf(now)) << now->objectName().toStdString();
            // Space operates a button or check box, so each control reached is really used. Line
            // edits are left out because the space would be typed into them.
            if (qobject_cast<QLineEdit*>(now) == nullptr) QTest::keyClick(now, Qt::Key_Space);
        }
    }
    EXPECT_EQ(f.state.stage, 2);
    EXPECT_EQ(f.p3e2->text(), "810");
    EXPECT_EQ(f.p2c1->isChecked(), flipped);
    // Clicks on the covered panel's controls do nothing either.
    f.p2b1->click();
    EXPECT_EQ(f.p3e2->text(), "810");
}

// ---- the open command's copy never loses data

TEST_F(ViewTest, TheWorkingCopyIsWrittenWholeOrNotAtAll) {
    const std::string old_copy = MakeScan("in.bmp");
    const std::string before = ReadAll(old_copy);
    // A scan that differs from the copy already there.
    cv::Mat other(kScanH, kScanW, CV_8UC3, cv::Scalar(1, 2, 3));
    const std::string scan = dir_.filePath("other.bmp").toStdString();
    densoscan::SaveBitmap24(scan, other);

    // A file size limit below the scan's size stands in for a full disk.
    rlimit previous{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    // Going over the limit raises SIGXFSZ, which by default ends the process. With the signal
    // ignored, the write returns an error that the open command can report.
    const auto handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = previous;
    // Only the soft limit is lowered, so it can be raised again without special rights. The scan
    // holds 120 * 200 * 3 = 72,000 bytes of pixels, so the copy breaks off after it has begun.
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    Open(scan);
    // Limit and handler are restored before the first assertion, which could leave the test and
    // let the limit affect the others.
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, handler);
    ASSERT_EQ(dialogs->messages.size(), 1u);
    EXPECT_EQ(ReadAll("in.bmp"), before) << "the previous copy stays whole";
    EXPECT_EQ(form->state.stage, 0);
    // The two files are the old copy and the chosen scan. Hidden files are listed too, since a
    // temporary file may have a name starting with a dot.
    EXPECT_EQ(QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden).size(), 2)
        << "no temporary file is left: "
        << QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden).join(" ").toStdString();

    // Without the limit the copy replaces it, byte for byte.
    dialogs->messages.clear();
    // The same scan is opened by the same form, so the failed attempt must not have blocked a
    // later one.
    Open(scan);
    ASSERT_TRUE(dialogs->messages.empty()) << dialogs->messages.front().text;
    EXPECT_EQ(ReadAll("in.bmp"), ReadAll(scan));
}

TEST_F(ViewTest, TheWorkingCopyGoesThroughALinkAndNeverOverAFolder) {
    const std::string scan = MakeScan();
    ASSERT_TRUE(QDir().mkdir("elsewhere"));
    const std::string target = dir_.filePath("elsewhere/kept.bmp").toStdString();
    std::ofstream(target) << "old";
    // The working file is a link to a file in another folder. Replacing it by renaming a new file
    // over its name would remove the link and leave the target old, so the copy has to be written
    // to what the link points to.
    ASSERT_TRUE(QFile::link(QString::fromStdString(target), "in.bmp"));
    Open(scan);
    ASSERT_TRUE(dialogs->messages.empty()) << dialogs->messages.front().text;
    EXPECT_TRUE(QFileInfo("in.bmp").isSymLink());
    EXPECT_EQ(ReadAll(target), ReadAll(scan));

    // A folder named "in.bmp" is refused by name and left alone.
    auto second = std::make_unique<Form1>();
    auto* dialogs = new densoscan::testing::ScriptedDialogs;
    second->SetDialogs(std::unique_ptr<densoscan::Dialogs>(dialogs));
    // Removing the link leaves its target alone and frees the name for the folder.
    ASSERT_TRUE(QFile::remove("in.bmp"));
    ASSERT_TRUE(QDir().mkdir("in.bmp"));
    dialogs->open_answers.push_back(scan);
    QTest::mouseClick(second->p1b1, Qt::LeftButton);
    ASSERT_EQ(dialogs->messages.size(), 1u);
    // The chosen scan is called "scan.bmp", so "in.bmp" in the text can only mean the folder in
    // the way.
    EXPECT_NE(dialogs->messages[0].text.find("in.bmp"), std::string::npos)
        << dialogs->messages[0].text;
    EXPECT_TRUE(QFileInfo("in.bmp").isDir());
    EXPECT_EQ(second->state.stage, 0);
}

}  // namespace
