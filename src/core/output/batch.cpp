#include "core/output/batch.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "core/output/profile_file.h"
#include "core/platform/errors.h"
#include "core/platform/numbers.h"
#include "core/platform/safe_file.h"
#include "core/view/section_rows.h"

namespace densoscan {
namespace {

SectionRows RowsOf(const MeasuringSettings& s, std::int64_t n) {
    return SectionRowRange(s.level, s.section_width, s.section_gap, s.initial_gap, n);
}

bool WhollyOutside(const SectionRows& rows, std::int64_t height) {
    return rows.last < 0 || rows.first >= height;
}

// Section n lies wholly outside the picture; returns the last section of the run, up to `to`,
// that does too. Within each branch of the row rule (sections up to 1, sections from 2) the rows
// move by one pitch per section, so the run's end follows from the distance to the picture.
std::int64_t EndOfOutsideRun(const MeasuringSettings& s, std::int64_t n, std::int64_t to,
                             std::int64_t height) {
    const std::int64_t branch_end = n <= 1 ? std::min<std::int64_t>(1, to) : to;
    const std::int64_t pitch = std::int64_t{s.section_width} + s.section_gap;
    const SectionRows rows = RowsOf(s, n);
    const bool above = rows.last < 0;
    // Standing still or moving away from the picture: the rest of the branch stays outside.
    if (pitch == 0 || (above && pitch < 0) || (!above && pitch > 0)) return branch_end;
    const std::int64_t step = std::abs(pitch);
    const std::int64_t distance = above ? -rows.last : rows.first - (height - 1);
    const std::int64_t still_outside = (distance + step - 1) / step - 1;
    return std::min(branch_end, n + still_outside);
}

void AddSkipped(BatchResult& result, std::int64_t first, std::int64_t last,
                const std::string& reason) {
    if (!result.skipped.empty()) {
        SkippedSections& previous = result.skipped.back();
        if (previous.reason == reason && previous.last + 1 == first) {
            previous.last = last;
            return;
        }
    }
    result.skipped.push_back({first, last, reason});
}

// "13, 14, 15" for a short run, "40..2000" for a long one.
std::string RunText(std::int64_t first, std::int64_t last) {
    if (last - first >= 3) return FormatInt(first) + ".." + FormatInt(last);
    std::string text;
    for (std::int64_t n = first; n <= last; ++n) text += (n == first ? "" : ", ") + FormatInt(n);
    return text;
}

std::string JoinSections(const std::vector<std::int64_t>& sections) {
    std::string text;
    for (std::size_t i = 0; i < sections.size(); ++i)
        text += (i == 0 ? "" : ", ") + FormatInt(sections[i]);
    return text;
}

bool NameTaken(const std::string& name) {
    struct stat info {};
    return ::lstat(name.c_str(), &info) == 0;
}

void ReportExisting(Dialogs& dialogs, const std::string& name) {
    dialogs.Message("File already exists" + name, "File already exists", MessageIcon::Warning);
}

// A .dat file has no place for the uncertainties: a batch writing it does not compute them.
Uncertainty UncertaintyFor(const BatchRequest& request) {
    return request.format == &kDatWriter ? Uncertainty::Omitted : Uncertainty::Propagated;
}

// One step of a batch in section order: a section to measure, or a run of sections wholly
// outside the picture, skipped without reading.
struct SectionJob {
    enum class Stage { Measuring, Measured, Building, Done };
    std::int64_t first = 0;
    std::int64_t last = 0;
    bool outside = false;
    Stage stage = Stage::Measuring;
    Measurement measurement;                       // holds just the section's points
    std::optional<InvalidSectionRange> rejection;  // shown when the section's turn comes
    std::string skip_reason;  // the section's content refused it (SectionError)
    std::string content;      // the file
    // The file written under a temporary name, waiting for its turn to take its name; or why it
    // could not be written (a FileError).
    std::unique_ptr<SafeFile> file;
    std::exception_ptr write_error;
    std::exception_ptr error;
};

// Worker threads measure the sections ahead of the calling thread, build their files' contents
// and write them under temporary names; the calling thread takes the jobs from the front, in
// section order, and gives each file its name. Writing is most of a batch's work for the system
// (each page of a file is allocated and cleared), and it is spread over the workers that way,
// while the files still appear one after the other in section order. At most a
// window of jobs is ahead, so the memory held stays bounded however long the batch is.
class SectionPipeline {
public:
    SectionPipeline(const MeasuringSettings& settings, RowSource& picture,
                    const ProfileFlags& flags, const BatchRequest& request)
        : base_(settings),
          picture_(picture),
          flags_(flags),
          request_(request),
          uncertainty_(UncertaintyFor(request)),
          next_(request.from) {
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        const int workers = static_cast<int>(std::min(cores, 8u));
        // Each worker has a job in hand, and one more is ready for the calling thread.
        // Measuring further ahead costs more in memory touched for the first time (a job holds
        // the section's measurement and its file, a megabyte or two) than it gains.
        window_ = static_cast<std::size_t>(workers + 1);
        try {
            for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
        } catch (const std::system_error&) {
            // Fewer workers only make the batch slower; without any it cannot run.
            if (threads_.empty()) throw;
        }
    }
    SectionPipeline(const SectionPipeline&) = delete;
    SectionPipeline& operator=(const SectionPipeline&) = delete;
    ~SectionPipeline() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        work_.notify_all();
        for (std::thread& t : threads_) t.join();
    }

    // The next job in section order once a worker has taken it up; nullptr after the last.
    SectionJob* Front() {
        std::unique_lock<std::mutex> lock(mutex_);
        front_.wait(lock, [&] { return !jobs_.empty() || exhausted_ || failure_; });
        if (failure_) std::rethrow_exception(failure_);
        return jobs_.empty() ? nullptr : jobs_.front().get();
    }

    // Waits until the job's file content is built, building it here when it waits only for the
    // picture's description.
    void Finish(SectionJob& job) {
        std::unique_lock<std::mutex> lock(mutex_);
        front_.wait(lock, [&] {
            return job.stage == SectionJob::Stage::Done || job.stage == SectionJob::Stage::Measured;
        });
        if (job.stage == SectionJob::Stage::Measured) Build(job, lock);
    }

    // The front job is done with; its buffers serve a later section.
    void PopFront() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            spare_.push_back(std::move(jobs_.front()));
            jobs_.pop_front();
        }
        work_.notify_one();  // the window has room for one more section
    }

private:
    bool InputReady() const {
        return !request_.format->needs_input || !request_.pending_input.valid() ||
               request_.pending_input.wait_for(std::chrono::seconds(0)) ==
                   std::future_status::ready;
    }

    const InputFileInfo& Input() const {
        return request_.pending_input.valid() ? request_.pending_input.get() : request_.input;
    }

    bool Wanted(const SectionJob& job) const {
        return !job.rejection && job.skip_reason.empty() && !job.error;
    }

    // Called with the lock held; returns with it held.
    void Build(SectionJob& job, std::unique_lock<std::mutex>& lock) {
        job.stage = SectionJob::Stage::Building;
        lock.unlock();
        try {
            // Into the string an earlier section's file was built in: its memory is reused.
            ProfileContent(*request_.format, job.measurement, Input(), job.content);
            Write(job);
        } catch (...) {
            job.error = std::current_exception();
        }
        lock.lock();
        job.stage = SectionJob::Stage::Done;
        front_.notify_one();
    }

    // Writes the job's content to a new file that takes the section's name when its turn comes.
    // A failure is kept for that turn: the sections before it are still written.
    void Write(SectionJob& job) const {
        try {
            auto file = std::make_unique<SafeFile>(BatchFileName(request_, job.first),
                                                   WriteMode::CreateNew);
            file->Write(job.content);
            job.file = std::move(file);
        } catch (const FileError&) {
            job.write_error = std::current_exception();
        }
    }

    // Measures the job's section into the job, outside the lock.
    void Measure(SectionJob& job, std::unique_lock<std::mutex>& lock) {
        lock.unlock();
        try {
            MeasuringSettings settings = base_;
            settings.section_index = static_cast<std::int32_t>(job.first);
            // The batch's last section may become the measurement the program keeps, which
            // always has its uncertainties.
            job.measurement =
                MeasureSection(settings, picture_, flags_,
                               job.first == request_.to ? Uncertainty::Propagated : uncertainty_);
        } catch (const InvalidSectionRange& e) {
            job.rejection = e;
        } catch (const SectionError& e) {
            job.skip_reason = e.Reason();
        } catch (...) {
            job.error = std::current_exception();
        }
        const bool build_now = Wanted(job) && InputReady();
        lock.lock();
        if (build_now) {
            Build(job, lock);
        } else {
            job.stage = Wanted(job) ? SectionJob::Stage::Measured : SectionJob::Stage::Done;
            front_.notify_one();
        }
    }

    // Takes up the next section, or the run of sections outside the picture starting there.
    SectionJob& Claim() {
        std::unique_ptr<SectionJob> job;
        if (spare_.empty()) {
            job = std::make_unique<SectionJob>();
        } else {
            job = std::move(spare_.back());
            spare_.pop_back();
            job->outside = false;
            job->stage = SectionJob::Stage::Measuring;
            job->rejection.reset();
            job->skip_reason.clear();
            // job->content is kept as it is: the next file is built over it.
            job->file.reset();
            job->write_error = nullptr;
            job->error = nullptr;
        }
        job->first = next_;
        const std::int64_t height = picture_.Height();
        if (WhollyOutside(RowsOf(base_, next_), height)) {
            job->outside = true;
            job->last = EndOfOutsideRun(base_, next_, request_.to, height);
            job->stage = SectionJob::Stage::Done;
        } else {
            job->last = next_;
        }
        exhausted_ = job->last >= request_.to;
        next_ = job->last + 1;
        jobs_.push_back(std::move(job));
        front_.notify_one();
        return *jobs_.back();
    }

    void Work() {
        std::unique_lock<std::mutex> lock(mutex_);
        try {
            WorkLocked(lock);
        } catch (...) {  // only taking up a job can fail here (out of memory)
            if (!failure_) failure_ = std::current_exception();
            front_.notify_one();
            work_.notify_all();
        }
    }

    void WorkLocked(std::unique_lock<std::mutex>& lock) {
        while (!stop_ && !failure_) {
            const bool can_claim = !exhausted_ && jobs_.size() < window_;
            SectionJob* waiting = nullptr;
            for (const auto& job : jobs_)
                if (job->stage == SectionJob::Stage::Measured) {
                    waiting = job.get();
                    break;
                }
            // A measured section waits for the picture's description: build it once the
            // description is there, or when there is nothing left to measure meanwhile.
            if (waiting != nullptr && (InputReady() || !can_claim)) {
                Build(*waiting, lock);
            } else if (can_claim) {
                SectionJob& job = Claim();
                if (!job.outside) Measure(job, lock);
            } else {
                // Nothing to take up until the window has room again: a worker never waits
                // while a measured section waits to be built, since it builds that one itself.
                work_.wait(lock);
            }
        }
    }

    const MeasuringSettings base_;  // as the batch began; the caller's changes as it goes on
    RowSource& picture_;
    const ProfileFlags flags_;
    const BatchRequest& request_;
    const Uncertainty uncertainty_;
    std::mutex mutex_;
    // Who waits for what, so that a change wakes only the thread that can act on it: the calling
    // thread for the front of the jobs, one worker for each place the window gains.
    std::condition_variable front_;
    std::condition_variable work_;
    std::deque<std::unique_ptr<SectionJob>> jobs_;
    std::vector<std::unique_ptr<SectionJob>> spare_;
    std::size_t window_ = 2;
    std::int64_t next_;
    bool exhausted_ = false;
    bool stop_ = false;
    std::exception_ptr failure_;
    std::vector<std::thread> threads_;
};

}  // namespace

void BatchObserver::SectionStarting(std::int64_t, std::int64_t, std::int64_t) {}
void BatchObserver::SectionWritten(std::int64_t, const std::string&, const Measurement&) {}
bool BatchObserver::CancelRequested() {
    return false;
}

std::string BatchFileName(const BatchRequest& request, std::int64_t section) {
    std::string name = "s";
    name += FormatInt(section);
    name += request.suffix;
    name += request.format->extension;
    return request.folder + "/" + RequireNamePart(name);
}

std::string BatchResult::Summary() const {
    std::string text = FormatInt(written) + " of " + FormatInt(total) + " sections written";
    if (!without_points.empty())
        text += "; " + JoinSections(without_points) + " written without points (the smoothing " +
                "window is longer than the profile)";
    if (!skipped.empty()) {
        text += "; skipped ";
        // Runs with the same reason are listed together, the reason once after them.
        for (std::size_t i = 0; i < skipped.size(); ++i) {
            text += RunText(skipped[i].first, skipped[i].last);
            const bool last_of_reason =
                i + 1 == skipped.size() || skipped[i + 1].reason != skipped[i].reason;
            if (last_of_reason) text += " (" + skipped[i].reason + ")";
            if (i + 1 < skipped.size()) text += ", ";
        }
    }
    if (!existing_file.empty()) text += "; stopped at the existing file " + existing_file;
    if (cancelled) text += "; cancelled after section " + FormatInt(last_done);
    return text;
}

namespace {

// The batch's sections in order, each measured, checked and written, with the program state
// following them as the window's measurement would.
BatchResult RunSections(ProgramState& state, RowSource& picture, const ProfileFlags& flags,
                        const BatchRequest& request, const MeasuringSettings& settings,
                        Dialogs& dialogs, BatchObserver& observer) {
    BatchResult result;
    result.total = request.to - request.from + 1;
    SectionPipeline pipeline(settings, picture, flags, request);
    for (;;) {
        if (observer.CancelRequested()) {
            result.cancelled = true;
            break;
        }
        SectionJob* job = pipeline.Front();
        if (job == nullptr) break;
        const std::int64_t n = job->first;
        if (job->outside) {
            AddSkipped(result, n, job->last, "no row inside the picture");
            result.last_done = job->last;
            pipeline.PopFront();
            continue;
        }
        observer.SectionStarting(n, n - request.from + 1, result.total);
        const std::string name = BatchFileName(request, n);
        if (NameTaken(name)) {
            ReportExisting(dialogs, name);
            result.existing_file = name;
            break;
        }
        state.section_index = static_cast<std::int32_t>(n);
        result.last_done = n;
        pipeline.Finish(*job);
        if (job->rejection) ReportInvalidSection(*job->rejection, dialogs);
        if (job->error) std::rethrow_exception(job->error);
        if (job->rejection || !job->skip_reason.empty()) {
            AddSkipped(result, n, n, job->rejection ? "invalid section" : job->skip_reason);
            pipeline.PopFront();
            continue;
        }
        StoreMeasurement(state, std::move(job->measurement));
        try {
            if (job->write_error) std::rethrow_exception(job->write_error);
            job->file->Commit();
        } catch (const FileExistsError&) {
            // Another program took the name after the check above.
            ReportExisting(dialogs, name);
            result.existing_file = name;
            break;
        } catch (const FileError& e) {  // a full disk, a removed folder: say what is done
            throw FileError(e.Kind(), std::string(e.what()) + "; " + result.Summary());
        }
        if (state.smoothed_count < 1)
            result.without_points.push_back(n);
        else
            ++result.written;
        observer.SectionWritten(n, name, state.measurement);
        pipeline.PopFront();
    }
    return result;
}

// The measurement the program keeps has its uncertainties, whatever the batch wrote: after a
// .dat batch that ended before its last section, the section it kept is measured once more.
void KeepUncertainties(ProgramState& state, const MeasuringSettings& settings, RowSource& picture,
                       const ProfileFlags& flags) {
    Measurement& kept = state.measurement;
    if (!kept.valid || kept.uncertainty.size() == kept.smoothed_y.size()) return;
    MeasuringSettings again = settings;
    again.section_index = kept.settings.section_index;
    kept.uncertainty = MeasureSection(again, picture, flags).uncertainty;
}

}  // namespace

// Within each branch of the row rule (sections up to 1, sections from 2) the rows move by one
// pitch per section, so the outermost rows belong to the end sections of the branches.
void AnnounceSectionRows(RowSource& picture, const MeasuringSettings& s, std::int64_t from,
                         std::int64_t to) {
    std::int64_t first = std::numeric_limits<std::int64_t>::max();
    std::int64_t last = std::numeric_limits<std::int64_t>::min();
    for (const std::int64_t n :
         {from, to, std::clamp<std::int64_t>(1, from, to), std::clamp<std::int64_t>(2, from, to)}) {
        const SectionRows rows = RowsOf(s, n);
        first = std::min(first, rows.first);
        last = std::max(last, rows.last);
    }
    first = std::max<std::int64_t>(first, 0);
    last = std::min<std::int64_t>(last, std::int64_t{picture.Height()} - 1);
    if (first <= last) picture.WillRead(static_cast<int>(first), static_cast<int>(last) + 1);
}

BatchResult RunBatch(ProgramState& state, RowSource& picture, const ProfileFlags& flags,
                     const BatchRequest& request, Dialogs& dialogs, BatchObserver& observer) {
    constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
    if (request.from < kMin || request.from > kMax || request.to < kMin || request.to > kMax)
        throw ComputationError("Section numbers must lie between " + FormatInt(kMin) + " and " +
                               FormatInt(kMax));
    if (request.from > request.to)
        throw ComputationError("The batch would be empty: its first section " +
                               FormatInt(request.from) + " comes after its last section " +
                               FormatInt(request.to));
    struct stat info {};
    if (::stat(request.folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        throw FileError("The batch cannot be written: \"" + request.folder + "\" is not a folder");
    const MeasuringSettings settings = MeasuringSettingsOf(state);
    ValidateMeasuringSettings(settings, flags, picture.Width());

    AnnounceSectionRows(picture, settings, request.from, request.to);
    BatchResult result;
    try {
        result = RunSections(state, picture, flags, request, settings, dialogs, observer);
    } catch (...) {
        try {
            KeepUncertainties(state, settings, picture, flags);
        } catch (...) {  // the batch's own failure is the one to report
        }
        throw;
    }
    KeepUncertainties(state, settings, picture, flags);
    return result;
}

}  // namespace densoscan
