/*
 * Checks the text file a measured profile is written to, one fixed-width line per point, and what
 * is left on disk when writing fails. Tests build a state from a few points, write it into a
 * folder of their own and compare the bytes read back, or build the content in memory without a
 * file. Bad data must be refused before an existing file is touched, whereas a failure during
 * writing must leave no partial file.
 */
#include "core/output/profile_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <clocale>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>

#include "core/output/number_field.h"
#include "core/platform/errors.h"

namespace densoscan {
namespace {

namespace fs = std::filesystem;

class ProfileFileTest : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("densoscan_profile_" + std::to_string(::getpid()) + "_" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids are reused, so a folder left by an earlier run could carry the same name; it
        // is cleared before the test relies on which files exist.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string PathOf(const std::string& name) const { return (dir_ / name).string(); }

    static std::string ReadAll(const std::string& path) {
        // Binary mode matters here, because the tests count the CR LF at the end of each line.
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static void WriteText(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }

    // A state with the given points, in arrays of the program's full capacity.
    static Measurement StateWith(const std::vector<double>& xs, const std::vector<double>& ys) {
        // The arrays are far longer than the points, with zeros after them, so only smoothed_count
        // tells where the profile ends. Both vectors must be equally long and fit within
        // kProfileCapacity, as the copies check nothing.
        Measurement state;
        state.smoothed_x.assign(kProfileCapacity, 0.0);
        state.smoothed_y.assign(kProfileCapacity, 0.0);
        std::copy(xs.begin(), xs.end(), state.smoothed_x.begin());
        std::copy(ys.begin(), ys.end(), state.smoothed_y.begin());
        state.smoothed_count = static_cast<std::int32_t>(xs.size());
        return state;
    }

    fs::path dir_;
};

TEST_F(ProfileFileTest, OnePointIsOneLineOf51Bytes) {
    const std::string path = PathOf("one.dat");
    WriteProfileFile(path, StateWith({1.5}, {-0.00123}));
    // A line is 23 characters of x, 3 blanks, 23 characters of y and CR LF: 23 + 3 + 23 + 2 = 51
    // bytes. A positive number has a blank in place of its sign, and the exponent has four digits.
    EXPECT_EQ(ReadAll(path), " 1.50000000000000E+0000   -1.23000000000000E-0003\r\n");
    EXPECT_EQ(fs::file_size(path), 51u);
}

TEST_F(ProfileFileTest, NoPointsGiveAnEmptyFileThatReplacesAnOldOne) {
    for (int count : {0, -5}) {
        const std::string path = PathOf("empty.dat");
        WriteText(path, "an older profile that must disappear\r\n");
        Measurement state = StateWith({1.0, 2.0}, {3.0, 4.0});
        // The arrays still hold two points, so the empty result must come from the count, and a
        // negative count is treated like zero.
        state.smoothed_count = count;
        EXPECT_EQ(ProfileFileContent(state), "");
        WriteProfileFile(path, state);
        ASSERT_TRUE(fs::exists(path)) << count;
        EXPECT_EQ(fs::file_size(path), 0u) << count;
    }
}

TEST_F(ProfileFileTest, ThousandPointsGiveFixedLines) {
    std::vector<double> xs, ys;
    for (int i = 0; i < 1000; ++i) {
        xs.push_back(-8.5725 + i * 4.28625);
        // Every seventh y, starting with the first, is negative zero, which must print without a
        // minus sign; the others vary in sign and size.
        ys.push_back(i % 7 == 0 ? -0.0 : std::sin(i * 0.01) * 1e-3 * (i - 500));
    }
    const std::string path = PathOf("thousand.dat");
    // A longer file of the same name is replaced, not partly overwritten.
    WriteText(path, std::string(60000, 'x'));
    WriteProfileFile(path, StateWith(xs, ys));
    const std::string content = ReadAll(path);
    ASSERT_EQ(content.size(), 51000u);
    for (int i = 0; i < 1000; ++i) {
        const std::string line = content.substr(static_cast<std::size_t>(i) * 51, 51);
        // NumberField is the same formatter the expected lines rely on, so the literal fields
        // checked after the loop pin its output independently. For example, x at i = 1 is -8.5725
        // + 4.28625 = -4.28625.
        ASSERT_EQ(line.substr(0, 23), NumberField(xs[i])) << "line " << i;
        ASSERT_EQ(line.substr(23, 3), "   ") << "line " << i;
        ASSERT_EQ(line.substr(26, 23), NumberField(ys[i])) << "line " << i;
        ASSERT_EQ(line.substr(49), "\r\n") << "line " << i;
    }
    EXPECT_EQ(content.substr(0, 23), "-8.57250000000000E+0000");
    EXPECT_EQ(content.substr(51, 23), "-4.28625000000000E+0000");
    EXPECT_EQ(content.substr(26, 23), " 0.00000000000000E+0000");  // -0 has a blank sign
    EXPECT_EQ(ProfileFileContent(StateWith(xs, ys)), content);

    // Built over a string that held something else (as a batch builds each section's file over
    // an earlier one's), longer, as long, shorter or empty, the content is the same.
    for (const std::size_t held : {60000u, 51000u, 100u, 0u}) {
        std::string reused(held, 'x');
        ProfileFileContent(StateWith(xs, ys), reused);
        EXPECT_EQ(reused, content) << held;
    }
}

TEST_F(ProfileFileTest, CommaLocaleDoesNotChangeTheFile) {
    const Measurement state = StateWith({4.28625, 0.1}, {1234.5, -0.5});
    const std::string expected = ProfileFileContent(state);
    ASSERT_EQ(expected.substr(0, 51), " 4.28625000000000E+0000    1.23450000000000E+0003\r\n");
    // The name is copied into a string because a later setlocale call may overwrite the storage it
    // returns.
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    // A failed setlocale changes nothing, so the skip has no locale to restore.
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "de_DE.UTF-8 is not installed";
    const std::string path = PathOf("comma.dat");
    WriteProfileFile(path, state);
    const std::string content = ReadAll(path);
    // The old locale comes back before the comparison, so a mismatch cannot leave later tests
    // running with a decimal comma.
    std::setlocale(LC_ALL, saved.c_str());
    EXPECT_EQ(content, expected);
}

TEST_F(ProfileFileTest, MissingFolderIsAFileErrorNamingTheFile) {
    const std::string path = PathOf("no_such_folder/s3.dat");
    try {
        WriteProfileFile(path, StateWith({1.0}, {2.0}));
        FAIL() << "no error for a missing folder";
    } catch (const FileError& e) {
        const std::string message = e.what();
        EXPECT_NE(message.find(path), std::string::npos) << message;
        EXPECT_NE(message.find("No such file or directory"), std::string::npos) << message;
    }
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(ProfileFileTest, AFolderOfThatNameIsAFileErrorAndStays) {
    const std::string path = PathOf("taken.dat");
    // The folder is empty, so a plain remove would succeed on it; cleaning up after the failed
    // write must not take it away.
    fs::create_directory(path);
    EXPECT_THROW(WriteProfileFile(path, StateWith({1.0}, {2.0})), FileError);
    EXPECT_TRUE(fs::is_directory(path));
}

TEST_F(ProfileFileTest, AValueThatIsNotFiniteLeavesAnOldFileUntouched) {
    const std::string path = PathOf("kept.dat");
    WriteText(path, "old");
    for (double bad :
         {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        // The bad value is in the second point, after a valid one, so the whole profile has to be
        // checked before the old file is opened for writing. Finding "old" again after each round
        // shows this for both NaN and infinity.
        EXPECT_THROW(WriteProfileFile(path, StateWith({1.0, 2.0}, {0.5, bad})), ComputationError);
        EXPECT_EQ(ReadAll(path), "old");
    }
}

TEST_F(ProfileFileTest, ACountBeyondTheArraysIsRefusedNotRead) {
    Measurement state;
    state.smoothed_x = {1.0, 2.0};
    state.smoothed_y = {1.0, 2.0};
    // One more than the arrays hold: reading a third point would run past their end.
    state.smoothed_count = 3;
    EXPECT_THROW(ProfileFileContent(state), ComputationError);
    const std::string path = PathOf("beyond.dat");
    EXPECT_THROW(WriteProfileFile(path, state), ComputationError);
    EXPECT_FALSE(fs::exists(path));
}

// A write that fails midway (here: the process may not grow a file beyond 1000 bytes, as on a
// full disk) is reported with the system's reason, and the partial file is removed.
TEST_F(ProfileFileTest, WriteFailureIsReportedAndThePartialFileRemoved) {
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // Exceeding the size limit raises SIGXFSZ, which by default ends the process. Ignored, it lets
    // the write fail with EFBIG, whose text is the "File too large" expected below.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old_limit;
    // Only the soft limit is lowered. An unprivileged process cannot raise a hard limit again, so
    // lowering that too would make the restoration fail.
    small.rlim_cur = 1000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);

    const std::string path = PathOf("full.dat");
    std::string message;
    try {
        // A thousand points need 51000 bytes, so the limit of 1000 is reached after the file has
        // been created and partly filled.
        WriteProfileFile(path,
                         StateWith(std::vector<double>(1000, 1.0), std::vector<double>(1000, 2.0)));
    } catch (const FileError& e) {
        message = e.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    // Limit and handler are restored before any check, so the final write, and later tests in this
    // process, run under normal conditions.
    std::signal(SIGXFSZ, old_handler);

    EXPECT_NE(message.find(path), std::string::npos) << "no FileError naming the file: " << message;
    EXPECT_NE(message.find("File too large"), std::string::npos) << message;
    EXPECT_FALSE(fs::exists(path));
    // The writer closed the file: the same name can be written again at once.
    WriteProfileFile(path, StateWith({1.0}, {2.0}));
    EXPECT_EQ(fs::file_size(path), 51u);
}

}  // namespace
}  // namespace densoscan
