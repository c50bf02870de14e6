// The command line's files as an attacker or an unlucky user meets them: plugin libraries
// planted beside a copy of the program or left from another build, outputs that are the input,
// files of another user, batch names that leave their folder, names that are no text.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/platform/bitmap.h"
#include "core/platform/plugin_abi.h"
#include "sample_plate.h"

namespace fs = std::filesystem;

namespace densoscan {
namespace {

struct ProgramRun {
    int status = -1;  // -1: ended by a signal
    std::string out;
    std::string err;
};

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string Quote(const fs::path& path) {
    return "'" + path.string() + "'";
}

const std::string kCli = std::string("'") + DENSOSCAN_CLI_PATH + "' ";

class CliFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("densoscan_cli_files_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // The sample plate, straightened by the program.
        const fs::path scan = dir_ / "plate.bmp";
        picture_ = dir_ / "plate_rot.bmp";
        SaveBitmap24(scan.string(), samples::MakeScannedPlate(300, 900));
        const ProgramRun r = Shell(kCli + "straighten " + Quote(scan) + " --angle -1.57 --output " +
                                   Quote(picture_));
        ASSERT_EQ(r.status, 0) << r.err;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs `command` (the shell's words, the program first) with stderr captured.
    ProgramRun Shell(const std::string& command) {
        const fs::path err_file = dir_ / "stderr.txt";
        ProgramRun r;
        FILE* pipe = ::popen((command + " 2>" + Quote(err_file)).c_str(), "r");
        EXPECT_NE(pipe, nullptr);
        std::array<char, 65536> buf;
        for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0;)
            r.out.append(buf.data(), n);
        const int raw = ::pclose(pipe);
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        r.err = ReadFile(err_file);
        fs::remove(err_file);
        return r;
    }
    std::string Measure(const fs::path& output) const {
        return "measure " + Quote(picture_) +
               " --section 2 --dispersion 810 --noise 200 --output " + Quote(output);
    }

    fs::path dir_, picture_;
};

const std::string kFitsRefusal =
    "densoscan-cli: FITS files need the library libdensoscan_fits.so, which cannot be loaded (";

// Plugin libraries planted beside a copy of the program, or in ../lib/densoscan/ from it, are
// never loaded: the copy finds no plugin at all.
TEST_F(CliFilesTest, PluginsBesideACopyOfTheProgramAreNotLoaded) {
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "lib" / "densoscan");
    fs::copy_file(DENSOSCAN_CLI_PATH, dir_ / "bin" / "densoscan-cli");
    const fs::path plugin = fs::path(DENSOSCAN_BUILT_PLUGINS_DIR) / "libdensoscan_fits.so";
    fs::copy_file(plugin, dir_ / "bin" / "libdensoscan_fits.so");
    fs::copy_file(plugin, dir_ / "lib" / "densoscan" / "libdensoscan_fits.so");
    const ProgramRun r =
        Shell(Quote(dir_ / "bin" / "densoscan-cli") + " " + Measure(dir_ / "s2.fits"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kFitsRefusal + "not found)\n");
    EXPECT_FALSE(fs::exists(dir_ / "s2.fits"));
}

// DENSOSCAN_PLUGIN_DIR names the one folder plugins come from (an installation unpacked
// elsewhere): used when only root and the user may change it and the plugin in it, refused with
// the reason otherwise.
TEST_F(CliFilesTest, APluginFolderOthersMayChangeIsRefused) {
    const fs::path folder = dir_ / "plugins";
    fs::create_directories(folder);
    const fs::path plugin = folder / "libdensoscan_fits.so";
    fs::copy_file(fs::path(DENSOSCAN_BUILT_PLUGINS_DIR) / "libdensoscan_fits.so", plugin);
    ::chmod(plugin.c_str(), 0755);
    const std::string run = "DENSOSCAN_PLUGIN_DIR=" + Quote(folder) + " " + kCli;

    ProgramRun r = Shell(run + Measure(dir_ / "good.fits"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir_ / "good.fits"));

    ::chmod(folder.c_str(), 0777);
    r = Shell(run + Measure(dir_ / "s2.fits"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              kFitsRefusal + "refused: " + folder.string() + " may be changed by every user)\n");
    ::chmod(folder.c_str(), 0755);

    ::chmod(plugin.c_str(), 0757);
    r = Shell(run + Measure(dir_ / "s2.fits"));
    EXPECT_EQ(r.err,
              kFitsRefusal + "refused: " + plugin.string() + " may be changed by every user)\n");
    ::chmod(plugin.c_str(), 0755);

    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(plugin.c_str(), 65534, 65534), 0);
        r = Shell(run + Measure(dir_ / "s2.fits"));
        EXPECT_EQ(r.err, kFitsRefusal + "refused: " + plugin.string() +
                             " belongs to another user (uid 65534))\n");
        ::chmod(plugin.c_str(), 0775);
        ASSERT_EQ(::chown(plugin.c_str(), 0, 65534), 0);
        r = Shell(run + Measure(dir_ / "s2.fits"));
        EXPECT_EQ(r.err, kFitsRefusal + "refused: " + plugin.string() +
                             " may be changed by the members of group 65534)\n");
    } else {
        GTEST_LOG_(INFO) << "plugins of another user not tested (giving files away needs root)";
    }
    EXPECT_FALSE(fs::exists(dir_ / "s2.fits"));
}

// A plugin that is not one of this program's (no version, another version, no entry, no table)
// is refused with one line; the program never calls into it blindly.
TEST_F(CliFilesTest, AWrongPluginGivesOneLineNeverACrash) {
    const fs::path bad = DENSOSCAN_BAD_PLUGINS_DIR;
    const struct {
        const char* folder;
        std::string says;
    } cases[] = {
        {"no_version",
         (bad / "no_version").string() +
             "/libdensoscan_fits.so reports no interface version (not built for this program)"},
        {"other_version", (bad / "other_version").string() +
                              "/libdensoscan_fits.so has interface version " +
                              std::to_string(DENSOSCAN_PLUGIN_ABI + 1) + ", the program needs " +
                              std::to_string(DENSOSCAN_PLUGIN_ABI)},
        {"no_entry", (bad / "no_entry").string() +
                         "/libdensoscan_fits.so has no entry densoscan_fits_functions"},
        {"null_table", "its table of functions is incomplete"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        const ProgramRun r = Shell("DENSOSCAN_PLUGIN_DIR=" + Quote(bad / c.folder) + " " + kCli +
                                   Measure(dir_ / "s2.fits"));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, kFitsRefusal + c.says + ")\n");
        EXPECT_FALSE(fs::exists(dir_ / "s2.fits"));
    }
}

// measure's output may not be its input, under any name: the scan is kept.
TEST_F(CliFilesTest, AnOutputThatIsTheInputIsRefused) {
    const std::string scan = ReadFile(picture_);
    fs::create_symlink(picture_, dir_ / "link.bmp");
    for (const fs::path& output : {picture_, dir_ / "link.bmp", dir_ / "." / "plate_rot.bmp"}) {
        const ProgramRun r = Shell(kCli + Measure(output));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "densoscan-cli: Cannot write the file \"" + output.string() +
                             "\": it is the input \"" + picture_.string() +
                             "\", which would be lost\n");
        EXPECT_TRUE(ReadFile(picture_) == scan);
    }
}

// A file the user may not write is refused with the system's words, as before the safe writer;
// a writable file in a folder the user may not write is written in place. Run as a real second
// user.
TEST_F(CliFilesTest, FilesOfAnotherUserAsThatUserSeesThem) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
    const fs::path shared = dir_ / "shared";
    fs::create_directories(shared);
    ::chmod(shared.c_str(), 0777);
    std::ofstream(shared / "readonly.dat") << "keep";
    ::chmod((shared / "readonly.dat").c_str(), 0444);
    ASSERT_EQ(::chown((shared / "readonly.dat").c_str(), 65534, 65534), 0);
    std::ofstream(dir_ / "theirs.dat") << "old";
    ASSERT_EQ(::chown((dir_ / "theirs.dat").c_str(), 65534, 65534), 0);
    const std::string as_nobody = "setpriv --reuid=nobody --regid=nogroup --clear-groups " + kCli;

    ProgramRun r = Shell(as_nobody + Measure(shared / "readonly.dat"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "densoscan-cli: Cannot write the file \"" +
                         (shared / "readonly.dat").string() + "\": Permission denied\n");
    EXPECT_EQ(ReadFile(shared / "readonly.dat"), "keep");

    r = Shell(as_nobody + Measure(dir_ / "new.dat"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "densoscan-cli: Cannot write the file \"" + (dir_ / "new.dat").string() +
                         "\": the folder \"" + dir_.string() +
                         "\" may not be written (Permission denied)\n");

    r = Shell(as_nobody + Measure(dir_ / "theirs.dat"));
    EXPECT_EQ(r.status, 0) << r.err;
    const ProgramRun reference = Shell(kCli + Measure(dir_ / "reference.dat"));
    EXPECT_EQ(reference.status, 0) << reference.err;
    EXPECT_EQ(ReadFile(dir_ / "theirs.dat"), ReadFile(dir_ / "reference.dat"));
}

// A suffix that would lead out of the batch's folder is refused before anything is written.
TEST_F(CliFilesTest, ABatchSuffixStaysInItsFolder) {
    fs::create_directories(dir_ / "out");
    const ProgramRun r = Shell(kCli + "batch " + Quote(picture_) +
                               " --from 1 --to 3 --dispersion 810 --noise 200 --folder " +
                               Quote(dir_ / "out") + " --suffix 'x/../../escaped'");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "densoscan-cli: Cannot write the file \"s1x/../../escaped.dat\": a file name "
              "cannot hold \"/\" (it would name another folder)\n");
    EXPECT_TRUE(fs::is_empty(dir_ / "out"));
    EXPECT_FALSE(fs::exists(dir_.parent_path() / "escaped.dat"));
}

// A picture name that is not UTF-8 (Latin-1 here) or holds line-breaking characters is written
// escaped into the CSV provenance: every line stays one line of valid UTF-8.
TEST_F(CliFilesTest, PictureNamesAreEscapedInTheCsvProvenance) {
    const fs::path odd = dir_ / "Platte_\xe4\x0c\xe2\x80\xa8.bmp";
    fs::copy_file(picture_, odd);
    const ProgramRun r =
        Shell(kCli + "measure " + Quote(odd) +
              " --section 2 --dispersion 810 --noise 200 --output " + Quote(dir_ / "s2.csv"));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string csv = ReadFile(dir_ / "s2.csv");
    EXPECT_NE(csv.find("\n# input_file: " + dir_.string() + "/Platte_\\xE4\\x0C\\u2028.bmp\n"),
              std::string::npos)
        << csv.substr(0, 400);
    EXPECT_EQ(csv.find('\f'), std::string::npos);
    EXPECT_EQ(csv.find("\xe2\x80\xa8"), std::string::npos);
}

}  // namespace
}  // namespace densoscan
