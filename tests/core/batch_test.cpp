#include "core/output/batch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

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

// Row access that can act when the measurement first reads a row: the moment between the
// batch's check for an existing name and its writing of the file.
class HookedRows : public RowSource {
public:
    explicit HookedRows(cv::Mat bgr) : bgr_(std::move(bgr)) {}
    int Width() const override { return bgr_.cols; }
    int Height() const override { return bgr_.rows; }
    void ReadRow(int y, std::uint8_t* out) override {
        ++reads;
        if (on_read) on_read();
        std::copy(bgr_.ptr<std::uint8_t>(y), bgr_.ptr<std::uint8_t>(y) + bgr_.cols * 3, out);
    }
    std::function<void()> on_read;
    int reads = 0;

private:
    cv::Mat bgr_;
};

class Observer : public BatchObserver {
public:
    void SectionStarting(std::int64_t section, std::int64_t, std::int64_t) override {
        started.push_back(section);
    }
    void SectionWritten(std::int64_t section, const std::string&, const ProgramState&) override {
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
// another program creates while the section is being measured; nothing is ever replaced.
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
            rows.on_read = [&] {
                if (observer_.started.size() == 3 && !fs::exists(third))
                    std::ofstream(third) << "keep";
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

}  // namespace
}  // namespace densoscan
