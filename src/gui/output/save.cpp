// "Save" and "Save batch": the current section, or a run of sections, is measured exactly as the
// preview measures it and written as profile files. The batch writes one file per section into a
// folder the user picks, named after the section number, and never replaces a file.
#include <QComboBox>
#include <QCoreApplication>
#include <QFileInfo>
#include <QLineEdit>
#include <QProgressDialog>
#include <QStatusBar>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>

#include "app/Unit1.h"
#include "core/output/batch.h"
#include "core/output/profile_file.h"
#include "core/output/profile_formats.h"
#include "core/platform/bitmap.h"
#include "core/platform/numbers.h"
#include "core/platform/safe_file.h"
#include "output/measure_command.h"

void Form1::SaveProfile() {
    // The text file stays the default; CSV and FITS add uncertainties, flags and provenance.
    const std::optional<std::string> name =
        dialogs().SaveFile(densoscan::SaveDialogFilter(), "dat");
    if (!name) return;
    densoscan::RequireOutputIsNotInput(
        *name, {densoscan::gui::kScanFile, densoscan::gui::kStraightenedFile});
    const densoscan::ProfileWriter& writer = densoscan::ProfileWriterForPath(*name);
    densoscan::WriteProfileAs(writer, *name, state.measurement,
                              writer.needs_input
                                  ? densoscan::DescribeInputFile(densoscan::gui::kStraightenedFile)
                                  : densoscan::InputFileInfo{});
}

namespace {

// Passes every question on to the window's dialogs and remembers the name the save dialog
// answered, so that the command can say what it wrote.
class RememberSaveName : public densoscan::Dialogs {
public:
    explicit RememberSaveName(std::unique_ptr<densoscan::Dialogs> inner)
        : inner_(std::move(inner)) {}
    std::unique_ptr<densoscan::Dialogs> Release() { return std::move(inner_); }
    const std::optional<std::string>& Answer() const { return answer_; }

    void Message(const std::string& text, const std::string& caption,
                 densoscan::MessageIcon icon) override {
        inner_->Message(text, caption, icon);
    }
    std::optional<std::string> OpenFile(const std::string& filter) override {
        return inner_->OpenFile(filter);
    }
    std::optional<std::string> SaveFile(const std::string& filter,
                                        const std::string& default_suffix) override {
        answer_ = inner_->SaveFile(filter, default_suffix);
        return answer_;
    }
    std::optional<std::string> PickFolder() override { return inner_->PickFolder(); }

private:
    std::unique_ptr<densoscan::Dialogs> inner_;
    std::optional<std::string> answer_;
};

}  // namespace

void Form1::SaveProfileAndReport() {
    auto remember = std::make_unique<RememberSaveName>(std::move(dialogs_));
    RememberSaveName& names = *remember;
    dialogs_ = std::move(remember);
    try {
        SaveProfile();
    } catch (...) {
        dialogs_ = names.Release();
        throw;
    }
    const std::optional<std::string> name = names.Answer();
    dialogs_ = names.Release();
    if (!name) return;  // cancelled: nothing written, nothing to tell
    SetStatus(QStringLiteral("Saved %1: %2 points")
                  .arg(QFileInfo(QString::fromStdString(*name)).fileName())
                  .arg(state.smoothed_count));
}

void Form1::p5b2Click(QObject*) {
    if (!pre_calculate()) return;
    {
        densoscan::gui::BusyCursor busy;
        if (!densoscan::ComputeProfile(state, densoscan::gui::kStraightenedFile,
                                       densoscan::gui::StandardFlags(*this), dialogs()))
            return;
    }
    // The dialog opens only after the measurement: cancelling it writes nothing, but the arrays
    // and the intensity report already hold the new measurement.
    SaveProfileAndReport();
}

namespace {

// Shows the batch as it runs: the section being measured in the section edit and outlined on
// the scan, the progress in the status bar and, for a batch that takes a while, in a progress
// dialog whose Cancel ends the batch after the section being measured.
class WindowBatchObserver : public densoscan::BatchObserver {
public:
    WindowBatchObserver(Form1& form, QProgressDialog& progress)
        : form_(form), progress_(progress) {}

    void SectionStarting(std::int64_t section, std::int64_t position, std::int64_t total) override {
        const QString text =
            QStringLiteral("Saving section %1 (%2 of %3)...").arg(section).arg(position).arg(total);
        form_.SetStatus(text);
        progress_.setLabelText(text);
        // The edit's change handler redraws the overlay with the section outlined.
        form_.p5e2->setText(QString::fromStdString(densoscan::FormatInt(section)));
        form_.DrawOverlay();
        // Paints the window and, once the dialog is up, lets Cancel be clicked; the dialog is
        // modal, so nothing else of the program takes input meanwhile.
        progress_.setValue(static_cast<int>(position - 1));
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    }
    void SectionWritten(std::int64_t, const std::string&, const densoscan::Measurement&) override {
        ++written_;
    }
    bool CancelRequested() override { return progress_.wasCanceled(); }

    long long written() const { return written_; }

private:
    Form1& form_;
    QProgressDialog& progress_;
    long long written_ = 0;
};

}  // namespace

void Form1::p5b3Click(QObject*) {
    const std::optional<std::string> folder = dialogs().PickFolder();
    if (!folder) return;
    densoscan::BatchRequest request;
    request.from = densoscan::ParseInt(p5e5->text().toStdString());
    request.to = densoscan::ParseInt(p5e6->text().toStdString());
    if (request.to < request.from) return;
    request.folder = *folder;
    request.suffix = p5cb1->currentText().toStdString();

    // What cannot change between sections is checked once, before the first file: one box for
    // a missing dispersion or noise level, not one per section.
    if (!pre_calculate()) return;

    densoscan::gui::BusyCursor busy;
    const std::unique_ptr<densoscan::RowSource> picture =
        densoscan::OpenRowSource(densoscan::gui::kStraightenedFile);
    const long long total = request.to - request.from + 1;
    QProgressDialog progress(QStringLiteral("Saving sections..."), QStringLiteral("Cancel"), 0,
                             static_cast<int>(std::min<long long>(total, 1 << 30)), this);
    progress.setWindowTitle(QStringLiteral("Save batch"));
    progress.setWindowModality(Qt::ApplicationModal);
    progress.setAutoClose(false);
    progress.setAutoReset(false);
    // Only a batch that lasts shows the dialog.
    progress.setMinimumDuration(800);
    WindowBatchObserver observer(*this, progress);

    densoscan::BatchResult result;
    try {
        result = densoscan::RunBatch(state, *picture, densoscan::gui::StandardFlags(*this), request,
                                     dialogs(), observer);
    } catch (const std::exception&) {
        // The error's own box follows; the status bar keeps what was done.
        SetStatus(QStringLiteral("Save batch stopped by an error after %1 files written")
                      .arg(observer.written()));
        throw;
    }
    progress.close();
    SetStatus(QStringLiteral("Save batch: ") + QString::fromStdString(result.Summary()));
}
