// Opening a scan, the working files and the rebuilding of the displayed picture.
//
// Refresh does not build the displayed picture: it hands the picture control a source from which
// any part of it is rendered when that part is painted. In the straightening stage the part is
// computed straight from the unrotated scan at the display scale, so a zoom step or a new angle
// costs in proportion to the pixels on screen; the scan is read once and kept by the window while
// "in.bmp" is unchanged. In the measuring stage only the rows of the straightened scan
// ("in_rot.bmp", or the 16-bit "in_rot.tif", shown at 8 bits) that are on screen are read from the
// file.
#include <QApplication>
#include <QCheckBox>
#include <QCursor>
#include <QLineEdit>
#include <QPushButton>
#include <QStatusBar>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <opencv2/imgproc.hpp>
#include <system_error>
#include <utility>
#include <vector>

#include "core/platform/bitmap.h"
#include "core/platform/errors.h"
#include "core/platform/numbers.h"
#include "core/platform/safe_file.h"
#include "core/view/display_geometry.h"
#include "core/view/reper_line.h"
#include "core/view/rotate.h"
#include "core/view/thumbnail.h"
#include "gui/app/Unit1.h"
#include "gui/app/widgets.h"
#include "gui/view/scan_view.h"
#include "gui/view/scan_widgets.h"

namespace densoscan::gui {

namespace {

QString Text(const std::string& s) {
    return QString::fromStdString(s);
}

// Copies the chosen scan to the working file "in.bmp", replacing it. The copy is written whole
// before it takes the name, so a failure (a full disk) leaves the previous "in.bmp" as it was.
// Choosing "in.bmp" of the current directory itself leaves it as it is.
void CopyToScanFile(const std::string& source) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (fs::equivalent(fs::path(source), fs::path(kScanFile), ec) && !ec) return;
    RequireRegularFileForReading(source, "picture");
    std::ifstream in(source, std::ios::binary);
    if (!in) {
        throw FileError("Cannot copy the scan '" + source + "' to the working file '" +
                        std::string(kScanFile) + "': " + SystemReason(errno) + ".");
    }
    SafeFile out(kScanFile, WriteMode::Replace);
    std::vector<char> chunk(1 << 20);
    while (in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        if (in.gcount() > 0) out.Write(chunk.data(), static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) {
        throw FileError("Cannot copy the scan '" + source + "' to the working file '" +
                        std::string(kScanFile) + "': reading it failed.");
    }
    out.Commit();
}

}  // namespace

std::string FileKey(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path absolute = fs::absolute(fs::path(path), ec);
    if (ec) return {};
    const auto size = fs::file_size(absolute, ec);
    if (ec) return {};
    const auto time = fs::last_write_time(absolute, ec);
    if (ec) return {};
    return absolute.string() + '|' + std::to_string(size) + '|' +
           std::to_string(time.time_since_epoch().count());
}

const cv::Mat& CachedPicture::Load(const std::string& path) {
    const std::string key = FileKey(path);
    if (key.empty() || key != key_ || picture_.empty()) {
        Forget();
        BusyCursor busy;
        picture_ = LoadBitmap(path);
        key_ = key;
    }
    return picture_;
}

void CachedPicture::Remember(const std::string& path, const cv::Mat& picture) {
    picture_ = picture;
    key_ = FileKey(path);
    if (key_.empty()) picture_.release();
}

void CachedPicture::Forget() {
    key_.clear();
    picture_.release();
}

namespace {

// The straightening stage: the mirrored and rotated scan as displayed, computed from the
// unrotated scan for the part being painted.
class StraighteningView final : public ViewSource {
public:
    StraighteningView(cv::Mat scan, bool flip, double angle, double scale)
        : scan_(std::move(scan)), flip_(flip), angle_(angle), scale_(scale) {}
    cv::Mat Render(const cv::Rect& area) const override {
        return RenderStraightenedViewPart(scan_, flip_, angle_, scale_, area);
    }

private:
    cv::Mat scan_;  // shares the pixels the window keeps
    bool flip_;
    double angle_;
    double scale_;
};

// The measuring stage: the straightened scan as written, reading only the rows on screen.
class StraightenedFileView final : public ViewSource {
public:
    StraightenedFileView(std::unique_ptr<RowSource> rows, double scale)
        : rows_(std::move(rows)), scale_(scale) {}
    cv::Mat Render(const cv::Rect& area) const override {
        return ScaleNearestPart(*rows_, scale_, area);
    }

private:
    // Reading a row is not a const operation of a row source, but it changes nothing a reader
    // sees: rows are read at their offsets, and any number of readers may read at once.
    mutable std::unique_ptr<RowSource> rows_;
    double scale_;
};

}  // namespace

QImage ToScreenImage(const cv::Mat& picture) {
    if (picture.empty()) return {};
    QImage image(picture.cols, picture.rows, QImage::Format_RGB32);
    if (image.isNull()) {
        throw ComputationError("Not enough memory to show a picture of " + FormatInt(picture.cols) +
                               " x " + FormatInt(picture.rows) + " pixels.");
    }
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
    // A 32-bit screen pixel is stored as blue, green, red, 255 on this byte order.
    cv::Mat target(picture.rows, picture.cols, CV_8UC4, image.bits(),
                   static_cast<size_t>(image.bytesPerLine()));
    const int code = picture.channels() == 1   ? cv::COLOR_GRAY2BGRA
                     : picture.channels() == 4 ? cv::COLOR_BGRA2BGR
                                               : cv::COLOR_BGR2BGRA;
    if (picture.channels() == 4) {
        cv::Mat bgr;
        cv::cvtColor(picture, bgr, code);
        cv::cvtColor(bgr, target, cv::COLOR_BGR2BGRA);
    } else {
        cv::cvtColor(picture, target, code);
    }
#else
    cv::Mat bgr = picture;
    if (picture.channels() == 1) cv::cvtColor(picture, bgr, cv::COLOR_GRAY2BGR);
    if (picture.channels() == 4) cv::cvtColor(picture, bgr, cv::COLOR_BGRA2BGR);
    image = QImage(bgr.data, bgr.cols, bgr.rows, static_cast<qsizetype>(bgr.step),
                   QImage::Format_BGR888)
                .convertToFormat(QImage::Format_RGB32);
#endif
    return image;
}

BusyCursor::BusyCursor() {
    QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
}
BusyCursor::~BusyCursor() {
    QApplication::restoreOverrideCursor();
}

}  // namespace densoscan::gui

using densoscan::gui::BusyCursor;

void Form1::p1b1Click(QObject* /*Sender*/) {
    const auto chosen = dialogs().OpenFile(densoscan::gui::kOpenPictureFilter);
    if (!chosen) return;
    BusyCursor busy;
    // The chosen file is read before anything changes, so that a file that is not a picture is
    // refused under its own name and the working file keeps what it held.
    {
        cv::Mat chosen_scan = densoscan::LoadBitmap(*chosen);
        densoscan::gui::CopyToScanFile(*chosen);
        loaded_scan_.Remember(densoscan::gui::kScanFile, chosen_scan);
    }
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(*chosen, ec);
    opened_scan_ = ec ? *chosen : absolute.lexically_normal().string();
    opened_scan_key_ = densoscan::gui::FileKey(opened_scan_);

    state.stage = densoscan::kStraightening;
    Image->move(205, 5);

    // Fit the straightened scan into the window. Its full size follows from the scan's size and
    // the angle alone, so it is not rendered at full size just to be measured.
    const cv::Mat& scan = LoadedScan();
    const auto canvas = densoscan::RotatedCanvasFor(
        scan.cols, scan.rows, densoscan::StraightenDegrees(state.rotation_angle));
    state.view_scale = densoscan::FitScale(width(), height(), canvas.width, canvas.height);
    Refresh();

    p2e1->setText(densoscan::gui::Text(densoscan::FormatReal(state.rotation_angle)));
    p2e2->setText(densoscan::gui::Text(
        densoscan::FormatReal(densoscan::DegreesFromRadians(state.rotation_angle))));
    densoscan::gui::MarkAngleEdits(*this);

    // The column of the straightening stage: rotation panel, "Move and scale", filler.
    p2->move(0, 0);
    p8->move(p8->x(), p2->height());
    p0->move(p0->x(), p8->y() + p8->height());
    p0->resize(p0->width(), std::max(0, height() - p0->y() - sb1->height()));

    p1->hide();
    p2->show();
    p8->show();
    SetStatus("Use the line to get the best rotation angle.");
}

const cv::Mat& Form1::LoadedScan() {
    return loaded_scan_.Load(densoscan::gui::kScanFile);
}

void Form1::Refresh() {
    using namespace densoscan;
    BusyCursor busy;
    const double scale = state.view_scale;
    CheckScaleIsPositive(scale);

    // Everything that can fail comes before the picture control changes.
    std::shared_ptr<const gui::ViewSource> source;
    QSize size;
    try {
        if (state.stage == kStraightening) {
            const cv::Mat& scan = LoadedScan();
            const float degs = StraightenDegrees(state.rotation_angle);
            if (!std::isfinite(degs)) {
                throw ComputationError("The rotation angle " + FormatReal(state.rotation_angle) +
                                       " is too large.");
            }
            const auto canvas = RotatedCanvasFor(scan.cols, scan.rows, degs);
            CheckDisplayScale(scale, canvas.width, canvas.height);
            size = QSize(ScaledLength(canvas.width, scale), ScaledLength(canvas.height, scale));
            source = std::make_shared<gui::StraighteningView>(scan, p2c1->isChecked(),
                                                              state.rotation_angle, scale);
        } else {
            auto rows = OpenRowSource(StraightenedFile());
            CheckDisplayScale(scale, rows->Width(), rows->Height());
            size = QSize(ScaledLength(rows->Width(), scale), ScaledLength(rows->Height(), scale));
            source = std::make_shared<gui::StraightenedFileView>(std::move(rows), scale);
        }
    } catch (const std::bad_alloc&) {
        throw ComputationError("Not enough memory to show the scan at scale " + FormatReal(scale) +
                               ".");
    }

    Image->Show(std::move(source), size);
    DrawOverlay();
    p8e1->setText(gui::Text(FormatReal(state.view_scale)));
}
