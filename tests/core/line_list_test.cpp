/*
 * Checks the reading of spectral line lists from text and from files, and the lookups on the
 * result. LineList::Parse takes the text and a name that later appears in error messages, while
 * LineList::Read takes a path. Accepted lines are kept sorted by wavelength, which gives the
 * indices in the lookup tests their meaning. Bad content and unreadable paths both end in a
 * FileError with a one-line message.
 */
#include "core/calibration/line_list.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include "core/platform/errors.h"

namespace densoscan {
namespace {

namespace fs = std::filesystem;

// A second field that is a number is the strength, as in "11445. 12"; otherwise the label starts
// there and keeps later numbers, as in the NeI line. Trailing blanks, a "#" remark and a carriage
// return are dropped from the label.
TEST(LineListTest, ReadsWavelengthsStrengthsLabelsAndComments) {
    const LineList list = LineList::Parse(
        "# FeAr, units Angstroms\n"
        "\n"
        "3737.1313  FeI   \n"
        "3520.5     NeI 3520.472 blend with A 3520.0\n"
        "11445. 12\n"
        "  4471.477\tHeI # strong\r\n"
        "5015.675 3.5 HeI\n",
        "lamp.txt");
    ASSERT_EQ(list.Lines().size(), 5u);
    // Sorted by wavelength.
    EXPECT_EQ(list.Lines()[0].wavelength, 3520.5);
    EXPECT_EQ(list.Lines()[0].label, "NeI 3520.472 blend with A 3520.0");
    // A line without a strength reads as 0.
    EXPECT_EQ(list.Lines()[0].strength, 0.0);
    EXPECT_EQ(list.Lines()[1].wavelength, 3737.1313);
    EXPECT_EQ(list.Lines()[1].label, "FeI");
    EXPECT_EQ(list.Lines()[2].wavelength, 4471.477);
    EXPECT_EQ(list.Lines()[2].label, "HeI");
    EXPECT_EQ(list.Lines()[3].strength, 3.5);
    EXPECT_EQ(list.Lines()[3].label, "HeI");
    EXPECT_EQ(list.Lines()[4].wavelength, 11445.0);
    EXPECT_EQ(list.Lines()[4].strength, 12.0);
    EXPECT_EQ(list.Lines()[4].label, "");
    EXPECT_EQ(list.Name(), "lamp.txt");
    // A SHA-256 digest is 32 bytes, so 64 hexadecimal digits.
    EXPECT_EQ(list.Sha256().size(), 64u);
}

TEST(LineListTest, FindsTheNearestLineAndTheLinesNearAGuess) {
    // The midpoints are 4005 and 4020, so 4021 already belongs to 4030. Guesses beyond either end
    // give the first or last index.
    const LineList list = LineList::Parse("4000\n4010\n4030\n", "l");
    EXPECT_EQ(list.NearestIndex(3000), 0u);
    EXPECT_EQ(list.NearestIndex(4004.9), 0u);
    EXPECT_EQ(list.NearestIndex(4005), 0u);  // a tie goes to the shorter wavelength
    EXPECT_EQ(list.NearestIndex(4005.1), 1u);
    EXPECT_EQ(list.NearestIndex(4021), 2u);
    EXPECT_EQ(list.NearestIndex(9000), 2u);
    // The upper bound is inclusive: 4030 is returned.
    const std::vector<CatalogLine> near = list.Between(4005, 4030);
    ASSERT_EQ(near.size(), 2u);
    EXPECT_EQ(near[0].wavelength, 4010);
    EXPECT_EQ(near[1].wavelength, 4030);
}

TEST(LineListTest, ReadsTheShippedLists) {
    // The directory macro must expand to a string literal, since it is joined to the file name by
    // literal concatenation.
    const LineList fear = LineList::Read(DENSOSCAN_LINELISTS_DIR "/fear.dat");
    // The count and first entries are pinned to the data files, so editing those files means
    // updating these numbers.
    EXPECT_EQ(fear.Lines().size(), 372u);
    EXPECT_EQ(fear.Lines().front().wavelength, 3020.6391);
    EXPECT_EQ(fear.Lines().front().label, "FeI");
    const LineList henear = LineList::Read(DENSOSCAN_LINELISTS_DIR "/henear.dat");
    EXPECT_EQ(henear.Lines().front().wavelength, 3187.743);
}

struct BadList {
    const char* name;
    const char* text;
    const char* message;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of BadList;
// without it a failing case would be printed as raw bytes.
void PrintTo(const BadList& c, std::ostream* os) {
    *os << c.name;
}

class LineListRefusalTest : public ::testing::TestWithParam<BadList> {};

// Only FileError is caught; an exception of another type leaves the body and GoogleTest reports it
// as a failure.
TEST_P(LineListRefusalTest, RefusesInOneLineNamingTheLine) {
    try {
        LineList::Parse(GetParam().text, "fe.txt");
        FAIL() << "accepted";
    } catch (const FileError& e) {
        const std::string message = e.what();
        EXPECT_EQ(message, GetParam().message);
        EXPECT_EQ(message.find('\n'), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lists, LineListRefusalTest,
    ::testing::Values(
        BadList{"word", "# lamp\n3737.13 FeI\nFeI 3740\n",
                "fe.txt, line 3: 'FeI' is not a wavelength in ångström (a positive number)"},
        BadList{"negative", "-3737.13\n",
                "fe.txt, line 1: '-3737.13' is not a wavelength in ångström (a positive number)"},
        BadList{"zero", "3737\n0 x\n",
                "fe.txt, line 2: '0' is not a wavelength in ångström (a positive number)"},
        BadList{"comma", "3737,13 FeI\n",
                "fe.txt, line 1: '3737,13' is not a wavelength in ångström (a positive number)"},
        BadList{"not a number", "nan\n",
                "fe.txt, line 1: 'nan' is not a wavelength in ångström (a positive number)"},
        BadList{"empty", "# only a comment\n\n",
                "fe.txt: the line list contains no line (one air wavelength in ångström per "
                "line is expected)"}),
    [](const auto& info) {
        // Test names may not contain spaces, so "not a number" becomes "not_a_number".
        std::string name = info.param.name;
        for (char& c : name)
            if (c == ' ') c = '_';
        return name;
    });

TEST(LineListTest, RefusesFilesItCannotRead) {
    // The process id keeps test processes running at the same time out of each other's directory.
    const fs::path dir =
        fs::temp_directory_path() / ("densoscan_linelist_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // The second path is the directory itself: on Linux it can be opened like a file and fails
    // only when read, so checking the opening alone would not catch it.
    for (const fs::path& path : {dir / "missing.dat", dir}) {
        try {
            LineList::Read(path.string());
            // ADD_FAILURE lets the loop go on and the clean-up below run, where FAIL would return
            // at once.
            ADD_FAILURE() << "read " << path;
        } catch (const FileError& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find("line list"), std::string::npos) << message;
            EXPECT_NE(message.find(path.string()), std::string::npos) << message;
            EXPECT_EQ(message.find('\n'), std::string::npos);
        }
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace densoscan
