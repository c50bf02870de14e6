#include "core/output/batch.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/output/profile_file.h"
#include "core/photometry/curves.h"
#include "core/platform/errors.h"
#include "recording_dialogs.h"

namespace densoscan {
namespace {

namespace fs = std::filesystem;
using test_support::RecordingDialogs;

// Ten columns, 40 rows: rows 0-19 a bright band with a peak, rows 20-39 pure white (255), which
// the noise subtraction turns into nothing above 0.
cv::Mat TwoBands() {
    cv::Mat m(40, 10, CV_8UC3, cv::Scalar(255, 255, 255));
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 10; ++x) {
            const auto v = static_cast<std::uint8_t>(x == 4 ? 60 : 150);
            m.at<cv::Vec3b>(y, x) = cv::Vec3b(v, v, v);
        }
    return m;
}

// Row access that can act when a row is read: the batch measures sections on worker threads,
// ahead of its check for an existing name and its writing of the file. Like every row source it
// may be read from several threads at once.
class HookedRows : public RowSource {
public:
    explicit HookedRows(cv::Mat bgr) : bgr_(std::move(bgr)) {}
    int Width() const override { return bgr_.cols; }
    int Height() const override { return bgr_.rows; }
    void ReadRow(int y, std::uint8_t* out) override {
        ++reads;
        if (on_read) {
            const std::lock_guard<std::mutex> lock(hook_);
            on_read(y);
        }
        std::copy(bgr_.ptr<std::uint8_t>(y), bgr_.ptr<std::uint8_t>(y) + bgr_.cols * 3, out);
    }
    std::function<void(int)> on_read;
    std::atomic<int> reads{0};

private:
    cv::Mat bgr_;
    std::mutex hook_;
};

class Observer : public BatchObserver {
public:
    void SectionStarting(std::int64_t section, std::int64_t, std::int64_t) override {
        started.push_back(section);
    }
    void SectionWritten(std::int64_t section, const std::string&, const Measurement&) override {
        written.push_back(section);
    }
    bool CancelRequested() override {
        return cancel_after >= 0 && started.size() >= static_cast<std::size_t>(cancel_after);
    }
    std::vector<std::int64_t> started, written;
    int cancel_after = -1;
};

class BatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        InitChar2Table();
        dir_ = fs::temp_directory_path() /
               ("densoscan_batch_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        ApplyStartupDefaults(state_);
        ApplySubmitDefaults(state_, 10);
        // Sections of 5 rows, no gaps: section n >= 2 covers rows 5(n-2) to 5(n-2)+4.
        state_.level = 0;
        state_.initial_gap = 0;
        state_.section_gap = 0;
        state_.section_width = 5;
        state_.noise_level = 200;
        flags_.use_dispersion = false;
        request_.folder = dir_.string();
        request_.suffix = "n";
    }
    void TearDown() override { fs::remove_all(dir_); }

    BatchResult Run(RowSource& rows) {
        return RunBatch(state_, rows, flags_, request_, dialogs_, observer_);
    }
    bool Written(std::int64_t n) const { return fs::exists(BatchFileName(request_, n)); }

    fs::path dir_;
    ProgramState state_;
    ProfileFlags flags_;
    BatchRequest request_;
    RecordingDialogs dialogs_;
    Observer observer_;
};

// Sections 2-5 lie in the band, 6-9 in the white part (nothing above 0 to normalise: skipped,
// and the batch goes on), 10 onwards below the picture (skipped at once, however many).
TEST_F(BatchTest, SkipsWhatOneSectionCannotGiveAndGoesOn) {
    HookedRows rows(TwoBands());
    request_.from = 2;
    request_.to = 2147483647;
    const BatchResult result = Run(rows);
    EXPECT_EQ(result.written, 4);
    EXPECT_EQ(result.Summary(),
              "4 of 2147483646 sections written; skipped 6..9 (no value above 0), 10..2147483647 "
              "(no row inside the picture)");
    EXPECT_EQ(observer_.written, (std::vector<std::int64_t>{2, 3, 4, 5}));
    EXPECT_EQ(observer_.started.size(), 8u);  // no section below the picture was even started
    EXPECT_TRUE(dialogs_.messages.empty());
    for (int n = 2; n <= 9; ++n) EXPECT_EQ(Written(n), n <= 5) << n;
}

// Sections far above the picture are skipped arithmetically too (section numbers count down
// from 1 upwards of the level row).
TEST_F(BatchTest, RunsOfSectionsOutsideThePictureCostNothing) {
    HookedRows rows(TwoBands());
    state_.level = 20;  // section 1 covers rows 16 to 20, section 0 rows 11 to 15, ...
    request_.from = -2147483647 - 1;
    request_.to = 3;
    const BatchResult result = Run(rows);
    EXPECT_EQ(result.Summary(),
              "5 of 2147483652 sections written; skipped -2147483648..-4 (no row inside the "
              "picture), 2, 3 (no value above 0)");
    EXPECT_LT(rows.reads, 200);
}

TEST_F(BatchTest, RefusesBeforeTheFirstFileWhatNoSectionCanPass) {
    HookedRows rows(TwoBands());
    const struct {
        const char* name;
        std::function<void(ProgramState&, BatchRequest&)> change;
        const char* message;
    } cases[] = {
        {"reversed range", [](ProgramState&, BatchRequest& r) { r.from = 5, r.to = 2; },
         "The batch would be empty: its first section 5 comes after its last section 2"},
        {"not a folder", [](ProgramState&, BatchRequest& r) { r.folder += "/missing"; }, nullptr},
        {"borders beyond the picture",
         [](ProgramState& s, BatchRequest&) { s.left_border = 20, s.right_border = 30; },
         "No column lies between the left border 20 and the right border 30 (the picture is 10 "
         "columns wide)"},
        {"noise level", [](ProgramState& s, BatchRequest&) { s.noise_level = 300; },
         "Noise level 300 lies outside the brightness range 0..255"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramState saved = state_;
        BatchRequest saved_request = request_;
        request_.from = 2;
        request_.to = 5;
        c.change(state_, request_);
        try {
            Run(rows);
            ADD_FAILURE() << "not refused";
        } catch (const std::exception& e) {
            if (c.message) {
                EXPECT_STREQ(e.what(), c.message);
            }
        }
        EXPECT_TRUE(fs::is_empty(dir_));
        state_ = saved;
        request_ = saved_request;
    }
    EXPECT_EQ(rows.reads, 0);
}

// An existing name ends the batch with "File already exists", also a dangling link and a name
// another program creates while the section is being measured (before or after the batch's own
// check of the name, whichever comes first); nothing is ever replaced.
TEST_F(BatchTest, StopsAtAnExistingNameAndNeverReplaces) {
    request_.from = 2;
    request_.to = 5;
    for (const char* how : {"file", "dangling link", "created meanwhile"}) {
        SCOPED_TRACE(how);
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "outside");
        HookedRows rows(TwoBands());
        const std::string third = BatchFileName(request_, 4);
        if (std::string(how) == "file") std::ofstream(third) << "keep";
        if (std::string(how) == "dangling link") fs::create_symlink(dir_ / "outside" / "x", third);
        if (std::string(how) == "created meanwhile")
            rows.on_read = [&](int y) {  // section 4 covers rows 10 to 14
                if (y == 10 && !fs::exists(third)) std::ofstream(third) << "keep";
            };
        dialogs_.messages.clear();
        observer_ = Observer();
        const BatchResult result = Run(rows);
        EXPECT_EQ(result.existing_file, third);
        EXPECT_EQ(result.written, 2);
        ASSERT_EQ(dialogs_.messages.size(), 1u);
        EXPECT_EQ(dialogs_.messages[0].text, "File already exists" + third);
        EXPECT_EQ(dialogs_.messages[0].caption, "File already exists");
        EXPECT_TRUE(Written(2) && Written(3) && !Written(5));
        EXPECT_TRUE(fs::is_empty(dir_ / "outside"));
        if (!fs::is_symlink(third)) {
            std::ifstream in(third);
            std::string content;
            std::getline(in, content);
            EXPECT_EQ(content, "keep");
        }
    }
}

TEST_F(BatchTest, CancelStopsBeforeTheNextSectionAndKeepsWhatWasWritten) {
    HookedRows rows(TwoBands());
    request_.from = 2;
    request_.to = 5;
    observer_.cancel_after = 2;
    const BatchResult result = Run(rows);
    EXPECT_TRUE(result.cancelled);
    EXPECT_EQ(result.Summary(), "2 of 4 sections written; cancelled after section 3");
    EXPECT_TRUE(Written(2) && Written(3) && !Written(4));
}

// A smoothing window longer than the profile writes a file without points: it is said so, not
// counted as a section written.
TEST_F(BatchTest, FilesWithoutPointsAreNamedInTheSummary) {
    HookedRows rows(TwoBands());
    request_.from = 2;
    request_.to = 3;
    state_.smoothing = 20;
    flags_.normalize = false;
    const BatchResult result = Run(rows);
    EXPECT_EQ(result.Summary(),
              "0 of 2 sections written; 2, 3 written without points (the smoothing window is "
              "longer than the profile)");
    EXPECT_EQ(fs::file_size(BatchFileName(request_, 2)), 0u);
}

// Sections are measured on worker threads, ahead of the thread that writes them: every file is
// what measuring its section alone gives, and afterwards the state holds the last section
// handled with the last measurement written, as a loop over the sections would leave it.
TEST_F(BatchTest, EveryFileIsWhatMeasuringItsSectionAloneGives) {
    cv::Mat plate = TwoBands();
    for (int y = 0; y < 20; ++y)  // a different profile on every row of the band
        for (int x = 0; x < 10; ++x) {
            const auto v = static_cast<std::uint8_t>(40 + (x * 37 + y * 11) % 150);
            plate.at<cv::Vec3b>(y, x) = cv::Vec3b(v, v, v);
        }
    HookedRows rows(plate);
    state_.section_width = 1;  // section n >= 2 is row n - 2
    request_.from = 2;
    request_.to = 45;
    const BatchResult result = Run(rows);
    EXPECT_EQ(result.Summary(),
              "20 of 44 sections written; skipped 22..41 (no value above 0), 42..45 (no row "
              "inside the picture)");
    EXPECT_EQ(observer_.written.size(), 20u);
    ProgramState last;
    for (int n = 2; n <= 21; ++n) {
        ProgramState alone = state_;
        alone.section_index = n;
        ASSERT_TRUE(ComputeProfile(alone, rows, flags_, dialogs_));
        std::ifstream in(BatchFileName(request_, n), std::ios::binary);
        const std::string written((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
        EXPECT_EQ(written, ProfileFileContent(alone.measurement)) << n;
        EXPECT_EQ(observer_.written[static_cast<std::size_t>(n - 2)], n);
        last = alone;
    }
    EXPECT_EQ(state_.section_index, 41);
    EXPECT_EQ(state_.intensity_report, last.intensity_report);
    EXPECT_EQ(state_.smoothed_count, last.smoothed_count);
    EXPECT_EQ(state_.smoothed_y, last.smoothed_y);
    EXPECT_EQ(state_.measurement.point_flags,
              last.measurement.point_flags);  // one row: no uncertainty
}

// The picture's description may still be in the making when the batch starts (its digest takes
// a while on a large scan): the files wait for it and carry it; its failure is the batch's.
TEST_F(BatchTest, PublishedFilesWaitForThePicturesDescription) {
    HookedRows rows(TwoBands());
    request_.from = 2;
    request_.to = 5;
    request_.format = ProfileWriterNamed("csv");
    const std::string digest(64, 'c');
    request_.pending_input = std::async(std::launch::async, [&] {
                                 std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                 InputFileInfo info;
                                 info.name = "plate.bmp";
                                 info.size = 1234;
                                 info.sha256 = digest;
                                 return info;
                             }).share();
    EXPECT_EQ(Run(rows).written, 4);
    for (int n = 2; n <= 5; ++n) {
        std::ifstream in(BatchFileName(request_, n));
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        EXPECT_NE(text.find("# input_sha256: " + digest), std::string::npos) << n;
    }

    fs::remove_all(dir_);
    fs::create_directories(dir_);
    request_.pending_input = std::async(std::launch::async, []() -> InputFileInfo {
                                 throw FileError("Cannot read \"plate.bmp\": gone");
                             }).share();
    EXPECT_THROW(Run(rows), FileError);
    EXPECT_TRUE(fs::is_empty(dir_));
}

// A file that cannot be written ends the batch at its section, however far ahead the workers
// wrote: the sections before it keep their files, the error names the file and says what was
// written, and no temporary file is left. The plate is one even band, so that every section's
// CSV file is the same but for the section's number in its header: a file size limit of a
// one-digit section's file fails the first two-digit one, section 10.
TEST_F(BatchTest, AFileThatCannotBeWrittenEndsTheBatchAtItsSection) {
    cv::Mat plate(60, 10, CV_8UC3, cv::Scalar(150, 150, 150));
    plate.col(4).setTo(cv::Scalar(60, 60, 60));
    const std::unique_ptr<RowSource> rows = MatRowSource(plate);
    request_.from = 2;
    request_.to = 12;
    request_.format = ProfileWriterNamed("csv");
    ASSERT_EQ(Run(*rows).written, 11);
    const auto limit = fs::file_size(BatchFileName(request_, 9));
    ASSERT_EQ(fs::file_size(BatchFileName(request_, 10)), limit + 1);
    fs::remove_all(dir_);
    fs::create_directories(dir_);

    rlimit previous{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    const auto handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = previous;
    small.rlim_cur = limit;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string message;
    try {
        Run(*rows);
    } catch (const FileError& e) {
        message = e.what();
    }
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, handler);

    EXPECT_NE(message.find(BatchFileName(request_, 10)), std::string::npos) << message;
    EXPECT_NE(message.find("; 8 of 11 sections written"), std::string::npos) << message;
    for (int n = 2; n <= 12; ++n) EXPECT_EQ(Written(n), n <= 9) << n;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 8)
        << "no temporary file is left";
}

// A grainy plate, 60 columns by 48 rows, from a seeded generator: every column has a spread, so
// every point has an uncertainty of its own.
cv::Mat GrainyPlate() {
    cv::Mat m(48, 60, CV_8UC3);
    std::mt19937 rng(20);
    std::uniform_int_distribution<int> grain(0, 40);
    for (int y = 0; y < m.rows; ++y)
        for (int x = 0; x < m.cols; ++x) {
            const auto v = static_cast<std::uint8_t>(90 + (x * 13 % 70) + grain(rng));
            m.at<cv::Vec3b>(y, x) = cv::Vec3b(v, static_cast<std::uint8_t>(v - 20), v);
        }
    return m;
}

// The grainy plate at 16 bits, with grain finer than an 8-bit level.
class DeepRows : public RowSource {
public:
    explicit DeepRows(const cv::Mat& bgr8) {
        bgr8.convertTo(bgr_, CV_16UC3, 257.0);
        for (int y = 0; y < bgr_.rows; ++y)
            for (int x = 0; x < bgr_.cols; ++x) bgr_.at<cv::Vec3w>(y, x)[1] += (x * 31 + y) % 200;
    }
    int Width() const override { return bgr_.cols; }
    int Height() const override { return bgr_.rows; }
    int BitsPerChannel() const override { return 16; }
    void ReadRow(int y, std::uint8_t* bgr) override {
        const std::uint16_t* p = bgr_.ptr<std::uint16_t>(y);
        for (int i = 0; i < bgr_.cols * 3; ++i)
            bgr[i] = static_cast<std::uint8_t>((p[i] + 128) / 257);
    }
    void ReadRow16(int y, std::uint16_t* bgr) override {
        std::copy(bgr_.ptr<std::uint16_t>(y), bgr_.ptr<std::uint16_t>(y) + bgr_.cols * 3, bgr);
    }

private:
    cv::Mat bgr_;
};

// Leaving the uncertainties out changes no value, and the buffers a thread keeps between
// sections carry nothing from one to the next: each case measured after all the others on one
// thread equals the same case measured alone on a fresh thread, with and without uncertainties,
// on an 8-bit and on a 16-bit picture.
TEST(BatchArithmeticTest, ValuesWithoutUncertaintiesAreTheSameAndNothingCarriesOver) {
    InitChar2Table();
    const cv::Mat plate = GrainyPlate();
    const std::unique_ptr<RowSource> eight = MatRowSource(plate);
    DeepRows deep(plate);
    for (RowSource* rows : {eight.get(), static_cast<RowSource*>(&deep)}) {
        SCOPED_TRACE(rows->BitsPerChannel());
        ProgramState s;
        ApplyStartupDefaults(s);
        ApplySubmitDefaults(s, plate.cols);
        s.level = 0;
        s.initial_gap = 0;
        s.section_gap = 0;
        s.noise_level = 230;
        const MeasuringSettings base = MeasuringSettingsOf(s);
        ProfileFlags plain;
        plain.use_dispersion = false;
        ProfileFlags gauss = plain;
        gauss.gauss = true;
        const struct Case {
            const char* name;
            std::int32_t section, width, left, right, smoothing;
            ProfileFlags flags;
        } cases[] = {
            {"wide, every column", 3, 12, 0, 59, 3, plain},
            {"borders past both sides", 2, 9, -7, 70, 5, plain},
            {"partly below the picture", 5, 14, 5, 40, 1, plain},
            {"one row", 4, 1, 10, 30, 1, plain},
            {"Gaussian smoothing, left border outside", 5, 7, -3, 25, 4, gauss},
            {"narrow after wide", 2, 20, 20, 24, 2, plain},
        };
        const auto measure = [&](const Case& c, Uncertainty u) {
            MeasuringSettings settings = base;
            settings.section_index = c.section;
            settings.section_width = c.width;
            settings.left_border = c.left;
            settings.right_border = c.right;
            settings.smoothing = c.smoothing;
            return MeasureSection(settings, *rows, c.flags, u);
        };
        std::vector<Measurement> sequential[2];
        for (const Uncertainty u : {Uncertainty::Propagated, Uncertainty::Omitted})
            for (const Case& c : cases)
                sequential[u == Uncertainty::Omitted].push_back(measure(c, u));
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            SCOPED_TRACE(cases[i].name);
            const Measurement alone =
                std::async(std::launch::async, measure, cases[i], Uncertainty::Propagated).get();
            const Measurement& with = sequential[0][i];
            const Measurement& without = sequential[1][i];
            ASSERT_GT(alone.smoothed_count, 0);
            EXPECT_EQ(with.uncertainty.size(), alone.smoothed_y.size());
            for (std::size_t k = 0; k < alone.uncertainty.size(); ++k) {
                // NaN (fewer than 2 rows) is unequal to itself: the same points are NaN, the
                // others equal.
                EXPECT_EQ(std::isnan(with.uncertainty[k]), std::isnan(alone.uncertainty[k])) << k;
                if (!std::isnan(alone.uncertainty[k])) {
                    EXPECT_EQ(with.uncertainty[k], alone.uncertainty[k]) << k;
                }
            }
            EXPECT_TRUE(without.uncertainty.empty());
            for (const Measurement* m : {&with, &without}) {
                EXPECT_EQ(m->profile_x, alone.profile_x);
                EXPECT_EQ(m->profile_y, alone.profile_y);
                EXPECT_EQ(m->smoothed_x, alone.smoothed_x);
                EXPECT_EQ(m->smoothed_y, alone.smoothed_y);
                EXPECT_EQ(m->rows, alone.rows);
                EXPECT_EQ(m->point_flags, alone.point_flags);
                EXPECT_EQ(m->report, alone.report);
                EXPECT_EQ(ProfileFileContent(*m), ProfileFileContent(alone));
            }
        }
    }
}

// Fails the batch when a given section has been written, as a full disk would.
class FailingObserver : public BatchObserver {
public:
    explicit FailingObserver(std::int64_t fail_at) : fail_at_(fail_at) {}
    void SectionWritten(std::int64_t section, const std::string&, const Measurement&) override {
        if (section == fail_at_) throw FileError("Cannot write: the disk is full");
    }

private:
    std::int64_t fail_at_;
};

// A .dat batch computes no uncertainties for its files, but the measurement the program keeps
// afterwards has them: after the whole batch, after one that stopped at an existing file, and
// after one that failed.
TEST_F(BatchTest, TheKeptMeasurementHasItsUncertaintiesAfterADatBatch) {
    const cv::Mat plate = GrainyPlate();
    const std::unique_ptr<RowSource> rows = MatRowSource(plate);
    ApplySubmitDefaults(state_, plate.cols);
    state_.level = 0;
    state_.initial_gap = 0;
    state_.section_gap = 0;
    state_.section_width = 5;
    state_.noise_level = 230;
    request_.from = 2;
    request_.to = 8;
    const struct {
        const char* name;
        std::int64_t existing;  // a file already there for this section (0: none)
        std::int64_t failing;   // the batch fails once this section is written (0: never)
        std::int64_t kept;
    } cases[] = {
        {"whole batch", 0, 0, 8},
        {"stopped at an existing file", 5, 0, 4},
        {"failed", 0, 6, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        if (c.existing > 0) std::ofstream(BatchFileName(request_, c.existing)) << "theirs";
        const ProgramState before = state_;
        FailingObserver observer(c.failing);
        if (c.failing > 0) {
            EXPECT_THROW(RunBatch(state_, *rows, flags_, request_, dialogs_, observer), FileError);
        } else {
            RunBatch(state_, *rows, flags_, request_, dialogs_, observer);
        }
        ProgramState alone = before;
        alone.section_index = static_cast<std::int32_t>(c.kept);
        ASSERT_TRUE(ComputeProfile(alone, *rows, flags_, dialogs_));
        EXPECT_EQ(state_.measurement.settings.section_index, c.kept);
        EXPECT_EQ(state_.measurement.smoothed_y, alone.measurement.smoothed_y);
        EXPECT_EQ(state_.measurement.uncertainty, alone.measurement.uncertainty);
        EXPECT_FALSE(state_.measurement.uncertainty.empty());
        state_ = before;
    }
}

}  // namespace
}  // namespace densoscan
