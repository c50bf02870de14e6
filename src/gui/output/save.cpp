// "Save" and "Save batch": the current section, or a run of sections, is measured exactly as the
// preview measures it and written as profile files. The batch writes one file per section into a
// folder the user picks, named after the section number, and never replaces a file.
#include <QComboBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLineEdit>
#include <QProgressDialog>
#include <QStatusBar>
#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

#include "core/output/batch.h"
#include "core/output/profile_file.h"
#include "core/output/profile_formats.h"
#include "core/platform/bitmap.h"
#include "core/platform/numbers.h"
#include "core/platform/safe_file.h"
#include "gui/app/Unit1.h"
#include "gui/app/qt_dialogs.h"
#include "gui/output/measure_command.h"

void Form1::SaveProfile() {
    // The text file stays the default; CSV and FITS add uncertainties, flags and provenance.
    // The dialog suggests the name the batch would give the section.
    const QString suggested =
        QStringLiteral("s%1%2.dat")
            .arg(QString::fromStdString(densoscan::FormatInt(state.section_index)),
                 p5cb1->currentText());
    const std::optional<std::string> name = densoscan::gui::SaveFileSuggesting(
        dialogs(), densoscan::SaveDialogFilter(), "dat", suggested.toStdString());
    if (!name) return;
    // None of the working files, whichever of them this scan uses.
    densoscan::RequireOutputIsNotInput(
        *name, {densoscan::gui::kScanFile, densoscan::gui::kStraightenedFile,
                densoscan::gui::kDeepStraightenedFile});
    const densoscan::ProfileWriter& writer = densoscan::ProfileWriterForPath(*name);
    densoscan::InputFileInfo input;
    if (writer.needs_input) {
        input = densoscan::DescribeInputFile(StraightenedFile());
        input.wavelengths = applied_wavelengths;
        input.wavelengths_path = applied_wavelengths_file;
    }
    densoscan::WriteProfileAs(writer, *name, state.measurement, input);
}

namespace {

// Passes every question on to the window's dialogs and remembers the name the save dialog
// answered, so that the command can say what it wrote.
class RememberSaveName : public densoscan::Dialogs, public densoscan::gui::SaveNameSuggestions {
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
    std::optional<std::string> SaveFileNamed(const std::string& filter,
                                             const std::string& default_suffix,
                                             const std::string& suggested_name) override {
        answer_ =
            densoscan::gui::SaveFileSuggesting(*inner_, filter, default_suffix, suggested_name);
        return answer_;
    }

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
        SetStatus(QStringLiteral("Not saved."));
        throw;
    }
    const std::optional<std::string> name = names.Answer();
    dialogs_ = names.Release();
    if (!name) {
        SetStatus(QStringLiteral("Not saved: no file was chosen."));
        return;
    }
    // A smoothing window longer than the profile leaves no point (the count is then below 1).
    SetStatus(QStringLiteral("Saved %1: %2 points")
                  .arg(QFileInfo(QString::fromStdString(*name)).fileName())
                  .arg(std::max(0, state.smoothed_count)));
}

namespace densoscan::gui {

void ForgetSavedStatus(Form1& form) {
    if (form.StatusText().startsWith(QStringLiteral("Saved "))) form.SetStatus(QString());
}

}  // namespace densoscan::gui

void Form1::p5b2Click(QObject*) {
    densoscan::gui::ForgetSavedStatus(*this);
    if (!pre_calculate()) return;
    {
        densoscan::gui::BusyCursor busy;
        if (!densoscan::ComputeProfile(state, StraightenedFile(),
                                       densoscan::gui::StandardFlags(*this), dialogs()))
            return;
    }
    // The dialog opens only after the measurement: cancelling it writes nothing, but the arrays
    // and the intensity report already hold the new measurement.
    SaveProfileAndReport();
}

namespace {

// How long a batch runs before its progress dialog shows.
constexpr int kProgressDelayMs = 800;

// Shows the batch as it runs: the section being measured in the section edit and outlined on
// the scan, the progress in the status bar and, for a batch that takes a while, in a progress
// dialog whose Cancel ends the batch after the section being measured. The dialog is shown
// between sections only, never while a message box of the batch is up (it would cover the box
// and block its button), and hides while one is.
class WindowBatchObserver : public densoscan::BatchObserver {
public:
    WindowBatchObserver(Form1& form, QProgressDialog& progress) : form_(form), progress_(progress) {
        started_.start();
    }

    void SectionStarting(std::int64_t section, std::int64_t position, std::int64_t total) override {
        const QString text =
            QStringLiteral("Saving section %1 (%2 of %3)...").arg(section).arg(position).arg(total);
        form_.SetStatus(text);
        progress_.setLabelText(text);
        // The edit's change handler redraws the overlay with the section outlined.
        form_.p5e2->setText(QString::fromStdString(densoscan::FormatInt(section)));
        form_.DrawOverlay();
        progress_.setValue(static_cast<int>(position - 1));
        if (!progress_.isVisible() && started_.elapsed() >= kProgressDelayMs) progress_.show();
        // Paints the window and, once the dialog is up, lets Cancel be clicked; the dialog is
        // modal, so nothing else of the program takes input meanwhile.
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    }
    void SectionWritten(std::int64_t, const std::string&,
                        const densoscan::Measurement& m) override {
        ++written_;
        const std::string& report = m.report;
        const std::string::size_type verdict = report.rfind("=>");
        if (verdict != std::string::npos &&
            report.compare(verdict + 2, std::string::npos, "RELIABLE") == 0)
            ++reliable_;
    }
    bool CancelRequested() override { return progress_.wasCanceled(); }

    long long written() const { return written_; }
    long long reliable() const { return reliable_; }

private:
    Form1& form_;
    QProgressDialog& progress_;
    QElapsedTimer started_;
    long long written_ = 0;
    long long reliable_ = 0;
};

// The window's dialogs for the length of a batch: the progress dialog steps aside for a
// message box.
class BatchDialogs : public densoscan::Dialogs {
public:
    BatchDialogs(densoscan::Dialogs& inner, QProgressDialog& progress)
        : inner_(inner), progress_(progress) {}
    void Message(const std::string& text, const std::string& caption,
                 densoscan::MessageIcon icon) override {
        // The next section shows the dialog again.
        progress_.hide();
        inner_.Message(text, caption, icon);
    }
    std::optional<std::string> OpenFile(const std::string& filter) override {
        return inner_.OpenFile(filter);
    }
    std::optional<std::string> SaveFile(const std::string& filter,
                                        const std::string& default_suffix) override {
        return inner_.SaveFile(filter, default_suffix);
    }
    std::optional<std::string> PickFolder() override { return inner_.PickFolder(); }

private:
    densoscan::Dialogs& inner_;
    QProgressDialog& progress_;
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
        densoscan::OpenRowSource(StraightenedFile());
    const long long total = request.to - request.from + 1;
    QProgressDialog progress(QStringLiteral("Saving sections..."), QStringLiteral("Cancel"), 0,
                             static_cast<int>(std::min<long long>(total, 1 << 30)), this);
    progress.setWindowTitle(QStringLiteral("Save batch"));
    progress.setWindowModality(Qt::ApplicationModal);
    progress.setAutoClose(false);
    progress.setAutoReset(false);
    // Only a batch that lasts shows the dialog, and only the observer shows it: the dialog's own
    // timer would open it in the middle of a message box.
    progress.setMinimumDuration(std::numeric_limits<int>::max());
    WindowBatchObserver observer(*this, progress);
    BatchDialogs batch_dialogs(dialogs(), progress);

    densoscan::BatchResult result;
    try {
        result = densoscan::RunBatch(state, *picture, densoscan::gui::StandardFlags(*this), request,
                                     batch_dialogs, observer);
    } catch (const std::exception&) {
        // The error's own box follows; the status bar keeps what was done.
        SetStatus(QStringLiteral("Save batch stopped by an error after %1 files written")
                      .arg(observer.written()));
        throw;
    }
    progress.close();
    SetStatus(QStringLiteral("Save batch: ") + QString::fromStdString(result.Summary()));
    // Beside it, how many of the profiles written have an intensity range rated RELIABLE.
    sb1_verdicts->setText(
        QStringLiteral("%1 of %2 files RELIABLE").arg(observer.reliable()).arg(observer.written()));
}
