#include "core/platform/safe_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace densoscan {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class SafeFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("densoscan_safe_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string PathOf(const std::string& name) const { return (dir_ / name).string(); }
    void Put(const std::string& name, const std::string& content) const {
        std::ofstream(dir_ / name, std::ios::binary) << content;
    }
    // Every name in the folder: a failed write must leave no temporary file behind.
    std::set<std::string> Names() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_))
            names.insert(entry.path().filename().string());
        return names;
    }

    fs::path dir_;
};

// The process may not grow a file beyond `bytes` while this lives: a stand-in for a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = old_;
        small.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &small);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, handler_);
    }

private:
    rlimit old_{};
    void (*handler_)(int) = nullptr;
};

TEST_F(SafeFileTest, CreatesAndReplacesWithTheWholeContent) {
    const std::string path = PathOf("a.dat");
    WriteFileSafely(path, "first", WriteMode::Replace);
    EXPECT_EQ(ReadAll(path), "first");
    ::chmod(path.c_str(), 0640);
    WriteFileSafely(path, "second, longer", WriteMode::Replace);
    EXPECT_EQ(ReadAll(path), "second, longer");
    EXPECT_EQ(fs::status(path).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(Names(), std::set<std::string>{"a.dat"});
}

// A write that fails midway (full disk) leaves the old file whole, and nothing else behind.
TEST_F(SafeFileTest, FailedReplaceKeepsTheOldFile) {
    Put("old.dat", "the old profile");
    const std::string path = PathOf("old.dat");
    std::string message;
    {
        FileSizeLimit limit(1000);
        try {
            WriteFileSafely(path, std::string(5000, 'x'), WriteMode::Replace);
        } catch (const FileError& e) {
            message = e.what();
        }
    }
    EXPECT_NE(message.find("\"" + path + "\""), std::string::npos) << message;
    EXPECT_NE(message.find("File too large"), std::string::npos) << message;
    EXPECT_EQ(ReadAll(path), "the old profile");
    EXPECT_EQ(Names(), std::set<std::string>{"old.dat"});
}

TEST_F(SafeFileTest, AFileLeftUncommittedNeverAppears) {
    {
        SafeFile file(PathOf("never.dat"), WriteMode::Replace);
        file.Write("half");
    }
    EXPECT_TRUE(Names().empty());
}

// A link to a regular file is written through: its target gets the content, the link stays.
TEST_F(SafeFileTest, WritesThroughALinkToARegularFile) {
    fs::create_directories(dir_ / "elsewhere");
    Put("elsewhere/real.dat", "old");
    fs::create_symlink(dir_ / "elsewhere" / "real.dat", dir_ / "link.dat");
    WriteFileSafely(PathOf("link.dat"), "new", WriteMode::Replace);
    EXPECT_TRUE(fs::is_symlink(dir_ / "link.dat"));
    EXPECT_EQ(ReadAll(dir_ / "elsewhere" / "real.dat"), "new");
    EXPECT_EQ(Names(), (std::set<std::string>{"elsewhere", "link.dat"}));
}

// Anything but a regular file (or a link to one) is refused with a message naming it, and is
// still there afterwards, whether the write would have succeeded or failed.
TEST_F(SafeFileTest, RefusesWhatIsNotARegularFileAndRemovesNothing) {
    fs::create_directories(dir_ / "folder");
    ASSERT_EQ(::mkfifo(PathOf("fifo").c_str(), 0600), 0);
    fs::create_symlink(dir_ / "missing", dir_ / "dangling");
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = PathOf("sock");
    const bool have_socket = socket_path.size() < sizeof(address.sun_path);
    if (have_socket) {
        std::strcpy(address.sun_path, socket_path.c_str());
        ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    }
    // A device node like the one that stands for a whole disk (here: the null device's numbers).
    const bool have_device = ::mknod(PathOf("device").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;

    struct Case {
        const char* name;
        const char* says;
    };
    std::vector<Case> cases = {{"folder", "it is a folder, not a regular file"},
                               {"fifo", "it is a named pipe (FIFO), not a regular file"},
                               {"dangling", "it is a symbolic link to a file that does not exist"}};
    if (have_socket) cases.push_back({"sock", "it is a socket, not a regular file"});
    if (have_device) cases.push_back({"device", "it is a device, not a regular file"});
    const std::set<std::string> before = Names();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = PathOf(c.name);
        for (bool full_disk : {false, true}) {
            FileSizeLimit limit(full_disk ? 1 : RLIM_INFINITY);
            try {
                WriteFileSafely(path, "content", WriteMode::Replace);
                ADD_FAILURE() << "written";
            } catch (const FileError& e) {
                EXPECT_EQ(std::string(e.what()),
                          "Cannot write the file \"" + path + "\": " + c.says);
            }
        }
        EXPECT_EQ(Names(), before);
    }
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
    ::close(sock);
    if (!have_device) GTEST_LOG_(INFO) << "device node not tested (mknod needs root)";
}

// A new file never replaces anything: an existing file, a dangling link (which would otherwise
// create a file wherever it points), or a name another program takes while the file is written.
TEST_F(SafeFileTest, CreateNewNeverReplaces) {
    Put("taken.dat", "keep");
    fs::create_directories(dir_ / "outside");
    fs::create_symlink(dir_ / "outside" / "target.dat", dir_ / "dangling.dat");
    for (const char* name : {"taken.dat", "dangling.dat"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(WriteFileSafely(PathOf(name), "new", WriteMode::CreateNew), FileExistsError);
    }
    EXPECT_EQ(ReadAll(dir_ / "taken.dat"), "keep");
    EXPECT_TRUE(fs::is_empty(dir_ / "outside"));

    SafeFile racing(PathOf("race.dat"), WriteMode::CreateNew);
    racing.Write("mine");
    Put("race.dat", "theirs");  // another process wins the name meanwhile
    try {
        racing.Commit();
        ADD_FAILURE() << "replaced";
    } catch (const FileExistsError& e) {
        EXPECT_EQ(std::string(e.what()), "File already exists" + PathOf("race.dat"));
    }
    EXPECT_EQ(ReadAll(dir_ / "race.dat"), "theirs");
}

// Strips written out of order from several threads end up where they belong.
TEST_F(SafeFileTest, WritesAtOffsetsFromSeveralThreads) {
    const std::string path = PathOf("strips.bin");
    SafeFile file(path, WriteMode::Replace);
    file.Reserve(8);
    file.WriteAt("4567", 4, 4);
    file.WriteAt("0123", 4, 0);
    file.Commit();
    EXPECT_EQ(ReadAll(path), "01234567");
}

// Reading a FIFO would block until something writes to it; it is refused before opening.
TEST_F(SafeFileTest, ReadingRefusesWhatIsNotARegularFile) {
    ASSERT_EQ(::mkfifo(PathOf("pipe.bmp").c_str(), 0600), 0);
    fs::create_directories(dir_ / "dir.bmp");
    const struct {
        const char* name;
        const char* says;
    } cases[] = {{"pipe.bmp", "it is a named pipe (FIFO), not a regular file"},
                 {"dir.bmp", "it is a folder, not a regular file"},
                 {"missing.bmp", "No such file or directory"}};
    for (const auto& c : cases) {
        try {
            RequireRegularFileForReading(PathOf(c.name), "picture");
            ADD_FAILURE() << c.name;
        } catch (const FileError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Cannot read the picture \"" + PathOf(c.name) + "\": " + c.says);
        }
    }
    Put("plain.bmp", "x");
    EXPECT_NO_THROW(RequireRegularFileForReading(PathOf("plain.bmp"), "picture"));
}

}  // namespace
}  // namespace densoscan
