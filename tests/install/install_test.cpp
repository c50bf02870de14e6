// What a user of an installed copy meets besides the window: --version, the installed files, the
// menu entry, the manual page and the shell completion, which must cover every command and option
// the program's own help lists.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Outcome of one shell command. A status of -1 means there is no exit code: the pipe could not be
// opened or the shell did not exit normally. It therefore never passes for the 0 that the tests
// expect.
struct Result {
    int status = -1;
    std::string output;
};

// Runs a shell command and returns its exit status and standard output.
Result Shell(const std::string& command) {
    // Only standard output goes through the pipe. Callers that also want error messages in
    // `output` append "2>&1" to their command.
    Result r;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return r;
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) r.output.append(buffer, n);
    // The loop above reads to end of file first. Closing the pipe early could kill a command that
    // is still writing and so change its status.
    const int status = pclose(pipe);
    // pclose returns a wait status, not an exit code: a command ending with exit 2 gives 2 only
    // after WEXITSTATUS, and one ended by a signal has no code and gives -1.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Makes one shell word of any text, the empty string included, which becomes ''. Quoted text can
// be quoted again, as Complete does when it passes a script with quoted words to bash -c.
std::string Quote(const std::string& s) {
    std::string q = "'";
    // Nothing can be escaped inside single quotes, so a quote in the text closes the string, adds
    // an escaped quote and opens it again: it's becomes 'it'\''s'.
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Returns the bytes unchanged, so that installed files can be compared exactly with their sources.
// A file that cannot be opened gives an empty string, not an error.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// A new empty folder of its own: several checkouts may run their tests at once on one machine.
fs::path NewTemporaryFolder() {
    // mkdtemp overwrites the six X in place, so the pattern has to be a modifiable string and
    // afterwards holds the folder's real name. The caller removes the folder.
    std::string pattern = (fs::temp_directory_path() / "densoscan_install_test_XXXXXX").string();
    // An ASSERT macro returns without a value and would not compile in a function that returns a
    // path; ADD_FAILURE marks the test as failed and carries on.
    if (!mkdtemp(pattern.data())) ADD_FAILURE() << "mkdtemp failed";
    return pattern;
}

// Lets tests that need an optional tool skip themselves. The name goes into the command unquoted,
// so pass plain program names only.
bool HaveProgram(const std::string& name) {
    return Shell("command -v " + name + " >/dev/null 2>&1").status == 0;
}

// The build supplies these locations as macros. kGui is empty when the window program was not
// built, and tests about that program check for this first.
const fs::path kData = DENSOSCAN_DATA_DIR;
const fs::path kCompletion = kData / "densoscan-cli.bash-completion";
const std::string kCli = DENSOSCAN_CLI_PATH;
const std::string kGui = DENSOSCAN_GUI_PATH;

// Runs the program anew on each call and drops the exit status. A program that fails to start
// gives an empty text, hence empty sets in the functions that parse it.
std::string Help() {
    return Shell(Quote(kCli) + " --help").output;
}

// Every long option the help text lists.
std::set<std::string> HelpOptions() {
    // The regex iterators point into this string, so it must be a named variable that outlives the
    // loop, not a temporary.
    const std::string help = Help();
    std::set<std::string> options;
    // An option stands after a blank or "[" ("--name value" in quotes only explains the form).
    const std::regex option("(^|[ \\[])(--[a-z0-9][a-z0-9-]*)");
    // Group 2 leaves out the blank or bracket before the option, so "[--angle" yields "--angle".
    // The set folds repeated mentions into one.
    for (auto it = std::sregex_iterator(help.begin(), help.end(), option);
         it != std::sregex_iterator(); ++it)
        options.insert((*it)[2].str());
    return options;
}

// The options of a command's own help: those of its option lines (lines starting "  --", several
// on one line at times), not the options of other commands its description mentions.
std::set<std::string> CommandOptions(const std::string& command) {
    std::istringstream help(Shell(Quote(kCli) + " " + command + " --help").output);
    std::set<std::string> options;
    const std::regex option("(^|[ \\[])(--[a-z0-9][a-z0-9-]*)");
    for (std::string line; std::getline(help, line);) {
        // rfind with position 0 tests only the start of the line. Lines without an option at that
        // indent, such as wrapped descriptions, are passed over even if they mention one.
        if (line.rfind("  --", 0) != 0) continue;
        for (auto it = std::sregex_iterator(line.begin(), line.end(), option);
             it != std::sregex_iterator(); ++it)
            options.insert((*it)[2].str());
    }
    return options;
}

// The commands of the help text's "Commands:" block (lines "  name FILE ...").
std::set<std::string> HelpCommands() {
    std::istringstream help(Help());
    std::set<std::string> commands;
    std::string line;
    bool in_block = false;
    // The third character must be a letter and a blank must follow the name. A continuation line
    // indented more deeply is therefore not taken for a command.
    const std::regex command_line("^  ([a-z]+) .*");
    while (std::getline(help, line)) {
        if (line == "Commands:") {
            in_block = true;
        } else if (in_block && line.empty()) {
            // The first empty line ends the block, so similar lines further down do not count.
            // Without a "Commands:" line the result is empty.
            break;
        } else if (std::smatch m; in_block && std::regex_match(line, m, command_line)) {
            commands.insert(m[1]);
        }
    }
    return commands;
}

// Every option of the help and of each command's own help.
std::set<std::string> AllHelpOptions() {
    // Starts the program once for the options, once for the commands and once more per command:
    // eight runs for six commands.
    std::set<std::string> options = HelpOptions();
    for (const std::string& command : HelpCommands()) {
        const std::set<std::string> own = CommandOptions(command);
        options.insert(own.begin(), own.end());
    }
    return options;
}

// An option as the manual page's source spells it: every "-" escaped.
std::string Roff(const std::string& option) {
    // Turns "--no-flip" into "\-\-no\-flip", the form to search for in the page's source.
    std::string r;
    for (char c : option) r += c == '-' ? std::string("\\-") : std::string(1, c);
    return r;
}

// What the completion offers for a command line whose last word is being typed, run in `dir`.
std::set<std::string> Complete(const std::vector<std::string>& words, const fs::path& dir = ".") {
    // The last word is the one being completed; "" stands for a cursor after a blank. `words` must
    // not be empty, because the index of the last word is its size minus one.
    std::string array;
    for (const std::string& w : words) array += Quote(w) + " ";
    // Sets by hand the variables bash fills when Tab is pressed. For {"densoscan-cli", "st"} the
    // array holds both words and COMP_CWORD is 1. The function leaves its offers in COMPREPLY,
    // printed here one per line.
    const std::string script = "source " + Quote(kCompletion.string()) + "; COMP_WORDS=(" + array +
                               "); COMP_CWORD=" + std::to_string(words.size() - 1) +
                               "; _densoscan_cli; printf '%s\\n' \"${COMPREPLY[@]}\"";
    // Changing folder first makes file names complete relative to `dir`. bash is called by name
    // because popen uses sh, which need not know arrays.
    const Result r = Shell("cd " + Quote(dir.string()) + " && bash -c " + Quote(script));
    EXPECT_EQ(r.status, 0) << script;
    std::set<std::string> offered;
    std::istringstream lines(r.output);
    // With no offers, printf still prints one empty line; dropping empty lines turns that into an
    // empty set.
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) offered.insert(line);
    return offered;
}

// ---------------------------------------------------------------- --version

struct VersionCase {
    // Serves both as the word expected before the version number and as the label in failure
    // messages.
    const char* name;
    std::string path;
};
// GoogleTest finds this overload through the type's namespace and prints the name instead of the
// raw bytes of the parameter.
void PrintTo(const VersionCase& c, std::ostream* os) {
    *os << c.name;
}

class VersionTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionTest, PrintsNameAndProjectVersion) {
    if (GetParam().path.empty()) GTEST_SKIP() << "built without the window";
    // Without a display: the version must not need one.
    const Result r = Shell("env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM " +
                           Quote(GetParam().path) + " --version");
    EXPECT_EQ(r.status, 0);
    // Compares the whole output, so an extra line or a missing final newline fails as well.
    EXPECT_EQ(r.output, std::string(GetParam().name) + " " + DENSOSCAN_EXPECTED_VERSION + "\n");
}

INSTANTIATE_TEST_SUITE_P(Programs, VersionTest,
                         ::testing::Values(VersionCase{"densoscan-cli", kCli},
                                           VersionCase{"densoscan", kGui}),
                         [](const auto& info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // suffixes, so "densoscan-cli" cannot be used as it stands.
                             return std::string(info.param.name) == "densoscan" ? "Window"
                                                                                : "CommandLine";
                         });

TEST(VersionTest, HelpListsVersionAndTheVersionOptionWinsOverACommand) {
    EXPECT_NE(Help().find("--version"), std::string::npos);
    // Status 0 with nothing but the version shows that `measure` was not carried out on the named
    // picture.
    const Result r = Shell(Quote(kCli) + " measure missing.bmp --version");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, std::string("densoscan-cli ") + DENSOSCAN_EXPECTED_VERSION + "\n");
}

// ---------------------------------------------------------------- manual pages

TEST(ManPageTest, DocumentsEveryCommandAndOptionOfTheHelp) {
    const std::string page = ReadFile(kData / "densoscan-cli.1");
    ASSERT_FALSE(page.empty());
    const std::set<std::string> commands = HelpCommands();
    // The fixed list makes a new command fail here until it is added, and keeps the loop below
    // from passing on an empty set.
    EXPECT_EQ(commands, (std::set<std::string>{"batch", "curve", "histogram", "measure",
                                               "straighten", "wavecal"}));
    for (const std::string& command : commands)
        EXPECT_NE(page.find(".B " + command + " "), std::string::npos) << command;
    const std::set<std::string> options = AllHelpOptions();
    // Guards the loop against help that could not be parsed: with no options found it would check
    // nothing and pass.
    ASSERT_GT(options.size(), 20u);
    for (const std::string& option : options)
        EXPECT_NE(page.find(Roff(option)), std::string::npos) << option;
    for (const char* section : {".SH EXIT STATUS", ".SH PROFILE FILE FORMAT", ".SH ENVIRONMENT"})
        EXPECT_NE(page.find(section), std::string::npos) << section;
}

TEST(ManPageTest, PagesRenderWithoutWarnings) {
    if (!HaveProgram("groff")) GTEST_SKIP() << "groff is not installed";
    for (const char* page : {"densoscan-cli.1", "densoscan.1"}) {
        // -z suppresses the formatted page and -ww turns on all warnings, so whatever is left in
        // the output is a complaint.
        const Result r =
            Shell("groff -t -man -Tutf8 -ww -z " + Quote((kData / page).string()) + " 2>&1");
        EXPECT_EQ(r.status, 0) << page;
        EXPECT_EQ(r.output, "") << page;
    }
}

// ---------------------------------------------------------------- shell completion

TEST(CompletionTest, OffersEveryOptionOfTheHelpAndNoOther) {
    // Collects the offers after the program name and after each command. Comparing the union for
    // equality catches both a forgotten option and one the help does not know.
    std::set<std::string> offered;
    for (const std::vector<std::string>& words :
         std::vector<std::vector<std::string>>{{"densoscan-cli", "--"},
                                               {"densoscan-cli", "straighten", "a.bmp", "--"},
                                               {"densoscan-cli", "measure", "a.bmp", "--"},
                                               {"densoscan-cli", "batch", "a.bmp", "--"},
                                               {"densoscan-cli", "histogram", "a.bmp", "--"},
                                               {"densoscan-cli", "curve", "w.bmp", "--"},
                                               {"densoscan-cli", "wavecal", "a.bmp", "--"}}) {
        const std::set<std::string> more = Complete(words);
        offered.insert(more.begin(), more.end());
    }
    EXPECT_EQ(offered, AllHelpOptions());
    // An empty word straight after the program name must offer the commands and nothing else.
    const std::set<std::string> commands = Complete({"densoscan-cli", ""});
    EXPECT_EQ(commands, HelpCommands());
}

// One position on the command line. The last of `words` is being typed; an empty `expected` means
// that nothing may be offered. `name` becomes part of the test's name, so it must be unique and
// alphanumeric.
struct CompletionCase {
    const char* name;
    std::vector<std::string> words;
    std::set<std::string> expected;
};
void PrintTo(const CompletionCase& c, std::ostream* os) {
    *os << c.name;
}

class CompletionCaseTest : public ::testing::TestWithParam<CompletionCase> {};

TEST_P(CompletionCaseTest, OffersWhatFitsThePosition) {
    // A folder with scans in several formats, files that are no pictures the program reads and
    // a subfolder, for the file names.
    const fs::path dir = NewTemporaryFolder();
    // The folder must turn up for --folder but not among the pictures offered to `measure`.
    fs::create_directories(dir / "plates");
    for (const char* name :
         {"scan.bmp", "deep.TIF", "wide.tiff", "plate.fits", "arc.fit", "old.fts", "grey.pgm",
          "colour.ppm", "any.pnm", "line.pbm", "s.png", "notes.txt", "photo.jpg"})
        std::ofstream(dir / name) << "x";
    // The files hold just "x", so the expected offers rest on their names alone. A mismatch does
    // not end the test, and the folder is still removed.
    EXPECT_EQ(Complete(GetParam().words, dir), GetParam().expected);
    fs::remove_all(dir);
}

// The picture cases differ on purpose: `measure` expects eleven of the thirteen files, without
// notes.txt and photo.jpg, while --output of `straighten` expects only the six bitmap, TIFF and
// FITS names. "deep.TIF" in both shows that the case of the ending does not matter. In the last
// case "-1.57" starts with a dash but is the value of --angle, so "--no" after it must complete as
// an option again.
INSTANTIATE_TEST_SUITE_P(
    Positions, CompletionCaseTest,
    ::testing::Values(
        CompletionCase{"CommandPrefix", {"densoscan-cli", "st"}, {"straighten"}},
        CompletionCase{"StraightenOptions",
                       {"densoscan-cli", "straighten", "scan.bmp", "--"},
                       {"--angle", "--no-flip", "--output"}},
        CompletionCase{"OptionPrefix",
                       {"densoscan-cli", "measure", "scan.bmp", "--no-c"},
                       {"--no-char1", "--no-char2"}},
        CompletionCase{
            "SuffixValues", {"densoscan-cli", "batch", "scan.bmp", "--suffix", ""}, {"n", "v"}},
        CompletionCase{"FormatValues",
                       {"densoscan-cli", "batch", "scan.bmp", "--format", ""},
                       {"csv", "dat", "fits"}},
        CompletionCase{"NumberValueOffersNothing",
                       {"densoscan-cli", "measure", "scan.bmp", "--section", ""},
                       {}},
        CompletionCase{"HistogramTakesNoOption", {"densoscan-cli", "histogram", "--"}, {}},
        CompletionCase{"CalibrationCommands", {"densoscan-cli", "w"}, {"wavecal"}},
        CompletionCase{"CurveOptionPrefix",
                       {"densoscan-cli", "curve", "scan.bmp", "--cl"},
                       {"--clear", "--clear-columns", "--clear-section"}},
        CompletionCase{"WavecalModels",
                       {"densoscan-cli", "wavecal", "scan.bmp", "--model", ""},
                       {"hartmann", "legendre", "poly"}},
        CompletionCase{"LineListIsAnyFile",
                       {"densoscan-cli", "wavecal", "scan.bmp", "--lines", "n"},
                       {"notes.txt"}},
        CompletionCase{"ScanIsAPictureTheProgramReads",
                       {"densoscan-cli", "measure", ""},
                       {"any.pnm", "arc.fit", "colour.ppm", "deep.TIF", "grey.pgm", "line.pbm",
                        "old.fts", "plate.fits", "s.png", "scan.bmp", "wide.tiff"}},
        CompletionCase{"StraightenedPictureIsABitmapTiffOrFits",
                       {"densoscan-cli", "straighten", "scan.bmp", "--output", ""},
                       {"arc.fit", "deep.TIF", "old.fts", "plate.fits", "scan.bmp", "wide.tiff"}},
        CompletionCase{
            "FolderIsAFolder", {"densoscan-cli", "batch", "scan.bmp", "--folder", ""}, {"plates"}},
        CompletionCase{"OptionAfterAValue",
                       {"densoscan-cli", "straighten", "scan.bmp", "--angle", "-1.57", "--no"},
                       {"--no-flip"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- menu entry

TEST(DesktopEntryTest, StartsTheProgramFromScienceAndEducationForEveryPictureItReads) {
    // Each line is split at its first "=", so a value may contain more of them; group headings and
    // comments without one are ignored.
    std::ifstream in(kData / "densoscan.desktop");
    std::map<std::string, std::string> keys;
    for (std::string line; std::getline(in, line);)
        if (auto eq = line.find('='); eq != std::string::npos)
            keys[line.substr(0, eq)] = line.substr(eq + 1);
    // A missing key reads as an empty string through operator[], so it shows up as a failed
    // comparison.
    EXPECT_EQ(keys["Type"], "Application");
    EXPECT_EQ(keys["Exec"], "densoscan %f");
    EXPECT_EQ(keys["Icon"], "densoscan");
    // Only the beginning is fixed; further categories may follow these two.
    EXPECT_EQ(keys["Categories"].rfind("Science;Education;", 0), 0u) << keys["Categories"];
    // Bitmaps, PNG, TIFF, the PNM family and FITS (under its registered type and its alias).
    EXPECT_EQ(keys["MimeType"],
              "image/bmp;image/png;image/tiff;image/x-portable-anymap;image/x-portable-bitmap;"
              "image/x-portable-graymap;image/x-portable-pixmap;application/fits;image/fits;");
    // Stands after the direct checks so that they run even where the validator is not installed.
    if (!HaveProgram("desktop-file-validate")) GTEST_SKIP() << "desktop-file-validate missing";
    const Result r =
        Shell("desktop-file-validate " + Quote((kData / "densoscan.desktop").string()) + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find("error"), std::string::npos) << r.output;
}

// ---------------------------------------------------------------- cmake --install

TEST(InstallTest, PutsProgramsAndDataInTheStandardPlaces) {
    const fs::path prefix = NewTemporaryFolder();
    // The temporary prefix keeps the installation out of the system's own folders. The build
    // folder must already be built, since --install only copies its results.
    const Result r = Shell(Quote(DENSOSCAN_CMAKE) + " --install " + Quote(DENSOSCAN_BUILD_DIR) +
                           " --prefix " + Quote(prefix.string()) + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.output;
    // Paths relative to the prefix. The manual page must stay second, because it is read below as
    // expected[1].
    std::vector<std::string> expected = {"bin/densoscan-cli",
                                         "share/man/man1/densoscan-cli.1.gz",
                                         "share/bash-completion/completions/densoscan-cli",
                                         "lib/densoscan/libdensoscan_codecs.so",
                                         "lib/densoscan/libdensoscan_tiff.so",
                                         "lib/densoscan/libdensoscan_fits.so"};
    // The window's files are expected only if it was built. They are appended at the end, which
    // leaves the earlier positions unchanged.
    if (!kGui.empty())
        expected.insert(expected.end(), {"bin/densoscan", "share/applications/densoscan.desktop",
                                         "share/icons/hicolor/scalable/apps/densoscan.svg",
                                         "share/man/man1/densoscan.1.gz"});
    for (const std::string& file : expected)
        EXPECT_TRUE(fs::is_regular_file(prefix / file)) << file;
    // The installed manual page is the source page, compressed.
    const Result page = Shell("gzip -dc " + Quote((prefix / expected[1]).string()));
    EXPECT_EQ(page.output, ReadFile(kData / "densoscan-cli.1"));
    // Runs the installed copy, not the one in the build folder, to show that it starts from its
    // new place.
    const Result version = Shell(Quote((prefix / "bin/densoscan-cli").string()) + " --version");
    EXPECT_EQ(version.output, std::string("densoscan-cli ") + DENSOSCAN_EXPECTED_VERSION + "\n");
    // The comparison lamps' line lists, with the note naming their source, byte for byte; the
    // Debian package is built from this installation.
    const fs::path lists = prefix / "share/densoscan/linelists";
    // Sets, because a directory is listed in no particular order.
    std::set<std::string> shipped, installed;
    for (const auto& entry : fs::directory_iterator(kData / "linelists"))
        shipped.insert(entry.path().filename().string());
    // Iterating over a missing folder would throw; with this check `installed` stays empty and the
    // comparison below reports the missing lists.
    if (fs::is_directory(lists))
        for (const auto& entry : fs::directory_iterator(lists))
            installed.insert(entry.path().filename().string());
    // Names two lists that must exist, so that the comparison cannot succeed with both sets empty.
    EXPECT_TRUE(shipped.count("fear.dat") && shipped.count("henear.dat"));
    EXPECT_EQ(installed, shipped);
    for (const std::string& name : shipped)
        EXPECT_EQ(ReadFile(lists / name), ReadFile(kData / "linelists" / name)) << name;
    // The specutils reader for the FITS profiles.
    EXPECT_EQ(ReadFile(prefix / "share/densoscan/python/densoscan_fits.py"),
              ReadFile(kData / "python/densoscan_fits.py"));
    fs::remove_all(prefix);
}

}  // namespace
