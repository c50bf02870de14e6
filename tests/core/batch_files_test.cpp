// What the batch does about its files: names that stay inside the folder, and a failure to
// write that still says how much was written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/output/batch.h"
#include "core/photometry/curves.h"
#include "core/platform/bitmap.h"
#include "core/platform/errors.h"
#include "recording_dialogs.h"

namespace densoscan {
namespace {

namespace fs = std::filesystem;

// Removes the batch's folder after `after` files were written: the folder vanishes mid-batch.
class FolderRemover : public BatchObserver {
public:
    FolderRemover(fs::path folder, int after) : folder_(std::move(folder)), after_(after) {}
    void SectionWritten(std::int64_t, const std::string&, const Measurement&) override {
        if (++written_ == after_) fs::remove_all(folder_);
    }

private:
    fs::path folder_;
    int after_;
    int written_ = 0;
};

class BatchFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        InitChar2Table();
        dir_ = fs::temp_directory_path() /
               ("densoscan_batch_files_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "out");
        ApplyStartupDefaults(state_);
        ApplySubmitDefaults(state_, 10);
        state_.level = 0;
        state_.initial_gap = 0;
        state_.section_gap = 0;
        state_.section_width = 5;
        state_.noise_level = 200;
        flags_.use_dispersion = false;
        request_.suffix.assign(1, 'n');  // GCC 12 wrongly warns (-Wrestrict) about = "n" here
        request_.folder = (dir_ / "out").string();
        request_.from = 2;
        request_.to = 5;
    }
    void TearDown() override { fs::remove_all(dir_); }

    BatchResult Run(BatchObserver& observer) {
        // Ten columns of grey with a darker one: every section of rows 0-19 has a profile.
        const cv::Mat picture(20, 10, CV_8UC3, cv::Scalar(150, 150, 150));
        picture.col(4).setTo(cv::Scalar(60, 60, 60));
        const auto rows = MatRowSource(picture);
        return RunBatch(state_, *rows, flags_, request_, dialogs_, observer);
    }

    fs::path dir_;
    ProgramState state_;
    ProfileFlags flags_;
    BatchRequest request_;
    test_support::RecordingDialogs dialogs_;
};

// A suffix is a part of a name: one that would lead out of the folder is refused before any
// file is written.
TEST_F(BatchFilesTest, ASuffixWithASlashIsRefused) {
    request_.suffix = "x/../../escaped";
    BatchObserver observer;
    try {
        Run(observer);
        ADD_FAILURE() << "the batch ran";
    } catch (const FileError& e) {
        EXPECT_EQ(e.Kind(), FileErrorKind::BadName);
        EXPECT_EQ(std::string(e.what()),
                  "Cannot write the file \"s2x/../../escaped.dat\": a file name cannot hold "
                  "\"/\" (it would name another folder)");
    }
    EXPECT_TRUE(fs::is_empty(dir_ / "out"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// The folder removed after two files: the batch stops with the system's reason and says how
// many of its files were written.
TEST_F(BatchFilesTest, AFailureToWriteSaysHowManyWereWritten) {
    FolderRemover remover(dir_ / "out", 2);
    try {
        Run(remover);
        ADD_FAILURE() << "the batch went on";
    } catch (const FileError& e) {
        EXPECT_EQ(e.Kind(), FileErrorKind::NotFound);
        EXPECT_EQ(std::string(e.what()), "Cannot write the file \"" + (dir_ / "out").string() +
                                             "/s4n.dat\": No such file or directory; 2 of 4 "
                                             "sections written");
    }
}

}  // namespace
}  // namespace densoscan
