/*
 * Supplies the command-line help text and delays a button click until a window stops changing
 * size. ClickWhenWindowSettles creates a helper that watches the window's events and restarts a
 * short timer at each relevant one. That timer and a fixed deadline both lead to Fire, which
 * clicks once and disposes of the helper.
 */
#include "gui/app/startup.h"

#include <QAbstractButton>
#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <QWidget>

namespace densoscan::gui {

namespace {

// How long the window's size must stay put, and the longest wait.
constexpr int kSettledMs = 300;
constexpr int kLongestWaitMs = 3000;

class SettleThenClick final : public QObject {
public:
    SettleThenClick(QAbstractButton* button, QWidget* window)
        : QObject(window), button_(button), window_(window) {
        settle_.setSingleShot(true);
        connect(&settle_, &QTimer::timeout, this, &SettleThenClick::Fire);
        // Not restarted by events: a resize at 200 ms moves the click to 500 ms, but continual
        // resizing cannot push it past 3000 ms.
        QTimer::singleShot(kLongestWaitMs, this, &SettleThenClick::Fire);
        window->installEventFilter(this);
        settle_.start(kSettledMs);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == window_ &&
            (event->type() == QEvent::Resize || event->type() == QEvent::Show ||
             event->type() == QEvent::WindowStateChange))
            settle_.start(kSettledMs);
        // False lets the window handle the event itself.
        return false;
    }

private:
    void Fire() {
        // The other timer may still expire, for instance while click() runs a nested event loop.
        if (fired_) return;
        fired_ = true;
        window_->removeEventFilter(this);
        if (button_) button_->click();
        // Deferred because settle_, a member, may be emitting the signal that called this.
        deleteLater();
    }

    // Becomes null if the button is destroyed during the wait.
    QPointer<QAbstractButton> button_;
    QWidget* window_;
    QTimer settle_;
    bool fired_ = false;
};

}  // namespace

QString UsageText() {
    return QStringLiteral(
        "Usage: densoscan [PICTURE]\n"
        "Measures scanned photographic spectrum plates in a window.\n"
        "\n"
        "PICTURE is opened at start, as with the Open button: a Windows bitmap, PNG, TIFF,\n"
        "PNM (pbm, pgm, ppm, pnm) or FITS picture, 8 or 16 bits deep.\n"
        "\n"
        "  --help     show this text and exit\n"
        "  --version  show the version and exit\n"
        "\n"
        "The window's working files in.bmp and in_rot.bmp (in_rot.tif for a 16-bit scan)\n"
        "are written to the current folder.\n"
        "densoscan-cli measures the same way without a window.\n");
}

void ClickWhenWindowSettles(QAbstractButton* button, QWidget* window) {
    // Owned by window as its QObject parent, so closing down early deletes it too.
    new SettleThenClick(button, window);
}

}  // namespace densoscan::gui
