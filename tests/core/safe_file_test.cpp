#include "core/platform/safe_file.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace densoscan {
namespace {

namespace fs = std::filesystem;

// A shell without job control starts a background job with SIGINT ignored, and the writer leaves
// an ignored signal alone (as under nohup), so a test program started that way would wait forever
// for a child that ignores SIGINT. The signals whose cleanup is tested get their default action
// before any test runs, whoever started the program.
[[maybe_unused]] const bool kDefaultSignalActions = [] {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) std::signal(signal, SIG_DFL);
    return true;
}();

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

// A large file that replaces another is flushed piece by piece while it is written (from
// several threads, as straighten writes): the content comes out whole, and a write that fails
// or is never committed after the flushing began still leaves the old file and nothing else.
TEST_F(SafeFileTest, ALargeReplacementIsWholeOrNotThereAtAll) {
    Put("large.bin", "the old picture");
    const std::string path = PathOf("large.bin");
    constexpr std::size_t kStrip = std::size_t{1} << 20;
    constexpr int kStrips = 40;  // more than one flush piece
    const auto strip_of = [](int k) {
        return std::string(kStrip, static_cast<char>('a' + k % 26));
    };
    const auto write_strips = [&](SafeFile& file) {
        std::vector<std::thread> writers;
        for (int t = 0; t < 2; ++t)
            writers.emplace_back([&, t] {
                for (int k = t; k < kStrips; k += 2) {
                    const std::string strip = strip_of(k);
                    file.WriteAt(strip.data(), strip.size(), static_cast<off_t>(k * kStrip));
                }
            });
        for (std::thread& w : writers) w.join();
    };
    {
        SafeFile file(path, WriteMode::Replace);
        file.Reserve(static_cast<off_t>(kStrips * kStrip));
        write_strips(file);  // never committed
    }
    EXPECT_EQ(ReadAll(path), "the old picture");
    EXPECT_EQ(Names(), std::set<std::string>{"large.bin"});
    std::string message;
    {
        FileSizeLimit limit(36 * kStrip);  // the disk fills after the first flush piece
        try {
            SafeFile file(path, WriteMode::Replace);
            for (int k = 0; k < kStrips; ++k)
                file.WriteAt(strip_of(k).data(), kStrip, static_cast<off_t>(k * kStrip));
            file.Commit();
        } catch (const FileError& e) {
            message = e.what();
        }
    }
    EXPECT_NE(message.find("File too large"), std::string::npos) << message;
    EXPECT_EQ(ReadAll(path), "the old picture");
    EXPECT_EQ(Names(), std::set<std::string>{"large.bin"});
    {
        SafeFile file(path, WriteMode::Replace);
        file.Reserve(static_cast<off_t>(kStrips * kStrip));
        write_strips(file);
        file.Commit();
    }
    const std::string written = ReadAll(path);
    ASSERT_EQ(written.size(), kStrips * kStrip);
    for (int k = 0; k < kStrips; ++k)
        ASSERT_EQ(written.compare(k * kStrip, kStrip, strip_of(k)), 0) << "strip " << k;
    EXPECT_EQ(Names(), std::set<std::string>{"large.bin"});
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

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// What a piece of work did in another process: the kind and text of the FileError it threw,
// or "" when it succeeded.
struct Outcome {
    bool threw = false;
    FileErrorKind kind = FileErrorKind::Other;
    std::string message;
};

// Runs `work` in a child process as the user "nobody" (a real second user; only root may become
// another user). The child returns what happened through a pipe.
Outcome RunAsNobody(const std::function<void()>& work) {
    int pipe_ends[2];
    EXPECT_EQ(::pipe(pipe_ends), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_ends[0]);
        std::string report = "ok";
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kNogroup, kNogroup, kNogroup) != 0 ||
            ::setresuid(kNobody, kNobody, kNobody) != 0) {
            report = "no user change";
        } else {
            try {
                work();
            } catch (const FileError& e) {
                report = std::to_string(static_cast<int>(e.Kind())) + " " + e.what();
            }
        }
        if (::write(pipe_ends[1], report.data(), report.size()) < 0) ::_exit(2);
        ::_exit(0);
    }
    ::close(pipe_ends[1]);
    std::string report;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
        report.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    Outcome outcome;
    if (report == "ok") return outcome;
    EXPECT_NE(report, "no user change");
    outcome.threw = true;
    const std::size_t space = report.find(' ');
    outcome.kind = static_cast<FileErrorKind>(std::atoi(report.substr(0, space).c_str()));
    outcome.message = report.substr(space + 1);
    return outcome;
}

// The kind a failed write reports.
FileErrorKind KindOfFailure(const std::function<void()>& work) {
    try {
        work();
    } catch (const FileError& e) {
        return e.Kind();
    }
    ADD_FAILURE() << "nothing was refused";
    return FileErrorKind::Other;
}

struct Owner {
    uid_t uid;
    gid_t gid;
    mode_t mode;
    ino_t inode;
};
Owner OwnerOf(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return {info.st_uid, info.st_gid, info.st_mode & 07777, info.st_ino};
}

class SafeFileUsersTest : public SafeFileTest {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root, to act as a second user (nobody) and to give files away";
        SafeFileTest::SetUp();
    }
};

// The permissions of a replaced file stay, also the absence of any for others; root keeps the
// owner and group of the file it replaces.
TEST_F(SafeFileUsersTest, AReplacedFileKeepsModeOwnerAndGroup) {
    Put("private.dat", "old");
    const fs::path path = dir_ / "private.dat";
    ::chmod(path.c_str(), 0600);
    ASSERT_EQ(::chown(path.c_str(), kNobody, kNogroup), 0);
    WriteFileSafely(path.string(), "new", WriteMode::Replace);
    const Owner after = OwnerOf(path);
    EXPECT_EQ(after.mode, 0600u);
    EXPECT_EQ(after.uid, kNobody);
    EXPECT_EQ(after.gid, kNogroup);
    EXPECT_EQ(ReadAll(path), "new");
}

// A file the user may not write is refused as writing into it would be, whoever may write the
// folder; a new file in a folder the user may not write is refused naming the folder; a file
// the user may write in such a folder is written in place (the folder allows no temporary
// file), keeping its name, inode and mode.
TEST_F(SafeFileUsersTest, PermissionsOfFileAndFolderAreThoseOfTheUser) {
    const fs::path shared = dir_ / "shared", locked = dir_ / "locked";
    fs::create_directories(shared);
    fs::create_directories(locked);
    ::chmod(shared.c_str(), 0777);
    ::chmod(locked.c_str(), 0755);
    std::ofstream(shared / "readonly.dat") << "keep";
    ::chmod((shared / "readonly.dat").c_str(), 0444);
    ASSERT_EQ(::chown((shared / "readonly.dat").c_str(), kNobody, kNogroup), 0);
    std::ofstream(locked / "mine.dat") << "a longer old content";
    ::chmod((locked / "mine.dat").c_str(), 0640);
    ASSERT_EQ(::chown((locked / "mine.dat").c_str(), kNobody, kNogroup), 0);
    const Owner before = OwnerOf(locked / "mine.dat");

    Outcome o = RunAsNobody(
        [&] { WriteFileSafely((shared / "readonly.dat").string(), "new", WriteMode::Replace); });
    EXPECT_TRUE(o.threw);
    EXPECT_EQ(o.kind, FileErrorKind::Permission);
    EXPECT_EQ(o.message, "Cannot write the file \"" + (shared / "readonly.dat").string() +
                             "\": Permission denied");
    EXPECT_EQ(ReadAll(shared / "readonly.dat"), "keep");

    o = RunAsNobody(
        [&] { WriteFileSafely((locked / "new.dat").string(), "x", WriteMode::Replace); });
    EXPECT_EQ(o.kind, FileErrorKind::Permission);
    EXPECT_EQ(o.message, "Cannot write the file \"" + (locked / "new.dat").string() +
                             "\": the folder \"" + locked.string() +
                             "\" may not be written (Permission denied)");
    EXPECT_FALSE(fs::exists(locked / "new.dat"));

    o = RunAsNobody([&] {
        SafeFile file((locked / "mine.dat").string(), WriteMode::Replace);
        file.Reserve(3);
        file.WriteAt("new", 3, 0);
        file.Commit();
    });
    EXPECT_FALSE(o.threw) << o.message;
    EXPECT_EQ(ReadAll(locked / "mine.dat"), "new");
    const Owner after = OwnerOf(locked / "mine.dat");
    EXPECT_EQ(after.inode, before.inode);
    EXPECT_EQ(after.mode, 0640u);
    EXPECT_EQ(std::distance(fs::directory_iterator(locked), fs::directory_iterator()), 1);
}

// A link planted by another user in a sticky folder that all may write (/tmp) is not followed,
// as the kernel's link protection would not follow it: the victim's file it names stays as it
// is. A link of the user's own in the same folder is written through.
TEST_F(SafeFileUsersTest, ALinkPlantedByAnotherUserInASharedFolderIsNotFollowed) {
    const fs::path sticky = dir_ / "sticky";
    fs::create_directories(sticky);
    ::chmod(sticky.c_str(), 01777);
    Put("victim.dat", "precious");
    const std::string victim = PathOf("victim.dat");
    const std::string planted = (sticky / "result.dat").string();
    const std::string command = "setpriv --reuid=nobody --regid=nogroup --clear-groups ln -s '" +
                                victim + "' '" + planted + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    struct stat link_info {};
    ASSERT_EQ(::lstat(planted.c_str(), &link_info), 0);
    ASSERT_EQ(link_info.st_uid, kNobody);

    try {
        WriteFileSafely(planted, "overwritten", WriteMode::Replace);
        ADD_FAILURE() << "the planted link was followed";
    } catch (const FileError& e) {
        EXPECT_EQ(e.Kind(), FileErrorKind::Permission);
        EXPECT_EQ(std::string(e.what()), "Cannot write the file \"" + planted +
                                             "\": it is a symbolic link in the shared folder \"" +
                                             sticky.string() +
                                             "\" that belongs to another user; it is not followed");
    }
    EXPECT_EQ(ReadAll(victim), "precious");
    EXPECT_TRUE(fs::is_symlink(planted));

    const fs::path own = sticky / "own.dat";
    fs::create_symlink(victim, own);
    WriteFileSafely(own.string(), "mine to change", WriteMode::Replace);
    EXPECT_EQ(ReadAll(victim), "mine to change");
}

// A file with a second name (a hard link) is refused: replacing it would leave the other name
// with the old content, silently.
TEST_F(SafeFileTest, AFileWithSeveralNamesIsRefused) {
    Put("one.dat", "shared content");
    fs::create_hard_link(dir_ / "one.dat", dir_ / "two.dat");
    try {
        WriteFileSafely(PathOf("one.dat"), "new", WriteMode::Replace);
        ADD_FAILURE() << "written";
    } catch (const FileError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Cannot write the file \"" + PathOf("one.dat") +
                      "\": the file has 2 names (hard links), which replacing it would separate; "
                      "write to another name or remove the other links first");
    }
    EXPECT_EQ(ReadAll(dir_ / "one.dat"), "shared content");
    EXPECT_EQ(fs::hard_link_count(dir_ / "two.dat"), 2u);
}

// The temporary file has no name while it is written, so a name of the longest length the
// file system allows is written like any other, and nothing is left when the process ends
// before Commit.
TEST_F(SafeFileTest, NamesUpToTheLongestAllowedAreWritten) {
    for (std::size_t length : {248u, 251u, 255u}) {
        SCOPED_TRACE(length);
        const std::string name = std::string(length - 4, 'p') + ".dat";
        WriteFileSafely(PathOf(name), "first", WriteMode::Replace);
        WriteFileSafely(PathOf(name), "second", WriteMode::Replace);
        EXPECT_EQ(ReadAll(dir_ / name), "second");
        EXPECT_EQ(Names(), std::set<std::string>{name});
        fs::remove(dir_ / name);
    }
    EXPECT_EQ(KindOfFailure(
                  [&] { WriteFileSafely(PathOf(std::string(256, 'q')), "x", WriteMode::Replace); }),
              FileErrorKind::BadName);
}

// The process is ended while a file is being written. An unnamed temporary file leaves nothing
// whatever the signal (SIGKILL included); a named one (file systems without unnamed files) is
// removed on SIGINT, SIGTERM and SIGHUP, and the signal still ends the process.
TEST_F(SafeFileTest, AnEndedProcessLeavesNoTemporaryFile) {
    struct Case {
        bool named;
        int signal;
    };
    for (const Case c : {Case{false, SIGKILL}, Case{false, SIGTERM}, Case{true, SIGINT},
                         Case{true, SIGTERM}, Case{true, SIGHUP}}) {
        SCOPED_TRACE(std::string(c.named ? "named, " : "unnamed, ") + ::strsignal(c.signal));
        Put("old.dat", "old");
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            detail::UseNamedTemporaryFiles(c.named);
            SafeFile file(PathOf("old.dat"), WriteMode::Replace);
            file.Write(std::string(1 << 20, 'n'));
            if (::write(ready[1], "w", 1) != 1) ::_exit(3);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        const std::set<std::string> during = Names();
        EXPECT_EQ(during.size(), c.named ? 2u : 1u);
        ::kill(child, c.signal);
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal);
        EXPECT_EQ(Names(), std::set<std::string>{"old.dat"});
        EXPECT_EQ(ReadAll(dir_ / "old.dat"), "old");
    }
}

// The named way creates, replaces and refuses exactly as the unnamed one.
TEST_F(SafeFileTest, NamedTemporaryFilesGiveTheSameResults) {
    detail::UseNamedTemporaryFiles(true);
    WriteFileSafely(PathOf("a.dat"), "first", WriteMode::CreateNew);
    WriteFileSafely(PathOf("a.dat"), "second", WriteMode::Replace);
    EXPECT_THROW(WriteFileSafely(PathOf("a.dat"), "third", WriteMode::CreateNew), FileExistsError);
    detail::UseNamedTemporaryFiles(false);
    EXPECT_EQ(ReadAll(dir_ / "a.dat"), "second");
    EXPECT_EQ(Names(), std::set<std::string>{"a.dat"});
}

// Failures carry their kind, for code that reacts to it.
TEST_F(SafeFileTest, FailuresCarryTheirKind) {
    fs::create_directories(dir_ / "folder");
    Put("taken.dat", "x");
    EXPECT_EQ(KindOfFailure([&] { WriteFileSafely(PathOf("folder"), "x", WriteMode::Replace); }),
              FileErrorKind::NotRegular);
    EXPECT_EQ(
        KindOfFailure([&] { WriteFileSafely(PathOf("taken.dat"), "x", WriteMode::CreateNew); }),
        FileErrorKind::Exists);
    EXPECT_EQ(KindOfFailure(
                  [&] { WriteFileSafely(PathOf("no/such/folder.dat"), "x", WriteMode::Replace); }),
              FileErrorKind::NotFound);
    EXPECT_EQ(KindOfFailure([&] {
                  FileSizeLimit limit(10);
                  WriteFileSafely(PathOf("big.dat"), std::string(100, 'x'), WriteMode::Replace);
              }),
              FileErrorKind::TooLarge);
    EXPECT_EQ(KindOfFailure([&] { RequireRegularFileForReading(PathOf("missing"), "picture"); }),
              FileErrorKind::NotFound);
}

// An output that is the input, by whatever name, is refused before anything is written; other
// files and files that do not exist yet pass.
TEST_F(SafeFileTest, AnOutputThatIsTheInputIsRefused) {
    Put("scan.bmp", "BM");
    Put("other.bmp", "BM");
    fs::create_directories(dir_ / "sub");
    fs::create_symlink(dir_ / "scan.bmp", dir_ / "link.bmp");
    const std::string input = PathOf("scan.bmp");
    for (const std::string& output :
         {input, PathOf("link.bmp"), PathOf("sub/../scan.bmp"), PathOf("./scan.bmp")}) {
        SCOPED_TRACE(output);
        try {
            RequireOutputIsNotInput(output, {PathOf("other.bmp"), input});
            ADD_FAILURE() << "passed";
        } catch (const FileError& e) {
            EXPECT_EQ(e.Kind(), FileErrorKind::SameFile);
            EXPECT_EQ(std::string(e.what()), "Cannot write the file \"" + output +
                                                 "\": it is the input \"" + input +
                                                 "\", which would be lost");
        }
    }
    EXPECT_NO_THROW(RequireOutputIsNotInput(PathOf("other.bmp"), {input}));
    EXPECT_NO_THROW(RequireOutputIsNotInput(PathOf("new.dat"), {input}));
    EXPECT_NO_THROW(RequireOutputIsNotInput(input, {PathOf("missing.bmp")}));
}

// A generated name is one name inside its folder: "/" and NUL are refused.
TEST(FileNamePartTest, RefusesSlashAndNul) {
    EXPECT_EQ(RequireNamePart("s3n.dat"), "s3n.dat");
    EXPECT_EQ(RequireNamePart("s3 ä..dat"), "s3 ä..dat");
    for (const std::string& name : {std::string("s3x/../../escaped.dat"), std::string("/s3.dat"),
                                    std::string("s3\0x.dat", 8)}) {
        try {
            RequireNamePart(name);
            ADD_FAILURE() << name;
        } catch (const FileError& e) {
            EXPECT_EQ(e.Kind(), FileErrorKind::BadName);
        }
    }
    try {
        RequireNamePart(std::string("s3\0x.dat", 8));
    } catch (const FileError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Cannot write the file \"s3\\0x.dat\": a file name cannot hold a NUL byte");
    }
}

}  // namespace
}  // namespace densoscan
