/*
 * Checks how keywords describing a plate are taken in, from single KEY=value assignments and from
 * files, either lines of text or an 80-column FITS header. Each route gives entries holding a key,
 * a kind, the value as text and a comment, and merging then settles duplicates and refuses
 * reserved keys. The file tests write their input into a folder of their own, which is deleted
 * after each test. The last test covers the escaping that turns arbitrary bytes into ASCII.
 */
#include "core/output/plate_metadata.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/platform/errors.h"

namespace densoscan {
namespace {

using Kind = PlateKeyword::Kind;

class PlateMetadataFile : public ::testing::Test {
protected:
    std::string Write(const std::string& content) {
        const std::string path = dir_ / "plate.txt";
        // The temporary stream closes at the end of this statement, so the content is on disk
        // before the path is returned. Binary mode keeps CR LF as given, and a second call in the
        // same test replaces the file.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // This initializer runs as the fixture is constructed for a running test, so the current
    // test's name is already available for the folder.
    std::filesystem::path dir_ = [] {
        auto d =
            std::filesystem::temp_directory_path() /
            ("plate_meta_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(d);
        return d;
    }();
};

// The value stays text whatever its kind: +90 loses its sign but 1.5e3 keeps its spelling. A
// leading digit does not make a number (103a-O), and only the first equals sign separates key from
// value.
TEST(PlateMetadata, AssignmentsAreTypedAndKeysTakenInCapitals) {
    struct Case {
        const char* text;
        const char* key;
        Kind kind;
        const char* value;
    } const cases[] = {
        {"PLATENUM=1234", "PLATENUM", Kind::Integer, "1234"},
        {"exptime=+90", "EXPTIME", Kind::Integer, "90"},
        {"EXPTIME=1.5e3", "EXPTIME", Kind::Real, "1.5e3"},
        {"DATE-OBS=1957-03-02T21:14:00", "DATE-OBS", Kind::Text, "1957-03-02T21:14:00"},
        {"OBJECT='HD 1234'", "OBJECT", Kind::Text, "HD 1234"},
        {"EMULSION=103a-O", "EMULSION", Kind::Text, "103a-O"},
        {"WEDGE=T", "WEDGE", Kind::Logical, "T"},
        {"OBSERVAT=Byurakan = BAO", "OBSERVAT", Kind::Text, "Byurakan = BAO"},
    };
    for (const Case& c : cases) {
        const PlateKeyword k = ParsePlateAssignment(c.text);
        EXPECT_EQ(k.key, c.key) << c.text;
        EXPECT_EQ(k.kind, c.kind) << c.text;
        EXPECT_EQ(k.text, c.value) << c.text;
    }
}

TEST(PlateMetadata, BadAssignmentsAreRefusedNamingThem) {
    // In order: no equals sign, a key of 10 characters where FITS allows 8, a blank inside the
    // key, no key, no value, and a letter outside ASCII.
    for (const char* text :
         {"PLATENUM", "TOOLONGKEY=1", "PLATE NUM=1", "=5", "PLATENUM=", "ÄB=1"}) {
        try {
            ParsePlateAssignment(text);
            ADD_FAILURE() << "accepted " << text;
        } catch (const ConversionError& e) {
            EXPECT_NE(std::string(e.what()).find("--meta"), std::string::npos) << e.what();
        }
    }
}

TEST_F(PlateMetadataFile, KeyValueLinesWithCommentsAndQuotes) {
    // Six lines give four entries, since the # line and the blank one are skipped. A slash starts
    // the comment only outside quotes, and a doubled quote inside quotes stands for one.
    const auto entries = ReadPlateMetadataFile(
        Write("# plate of the survey\n\nPLATENUM = 2345\r\nOBJECT = 'M 31 / core' / the field\n"
              "EXPTIME = 600 / seconds\nOBSERVER = 'O''Neil'\n"));
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].key, "PLATENUM");
    EXPECT_EQ(entries[1].text, "M 31 / core");
    EXPECT_EQ(entries[1].comment, "the field");
    EXPECT_EQ(entries[2].kind, Kind::Integer);
    EXPECT_EQ(entries[2].comment, "seconds");
    EXPECT_EQ(entries[3].text, "O'Neil");
}

TEST_F(PlateMetadataFile, AMalformedLineIsRefusedNamingTheLine) {
    const std::string path = Write("PLATENUM = 1\nthis is not an entry\n");
    try {
        ReadPlateMetadataFile(path);
        FAIL();
    } catch (const ConversionError& e) {
        EXPECT_NE(std::string(e.what()).find(path + ", line 2"), std::string::npos) << e.what();
    }
}

TEST_F(PlateMetadataFile, AFitsHeaderGivesItsKeywordsWithoutTheStructuralOnes) {
    auto card = [](std::string text) {
        // Cards have no line ends, so each must fill exactly 80 characters for the next to start
        // in its place.
        text.resize(80, ' ');
        return text;
    };
    const std::string header =
        card("SIMPLE  =                    T") + card("BITPIX  =                   16") +
        card("NAXIS   =                    2") + card("NAXIS1  =                10000") +
        card("PLATENUM= 'FBS 0123'           / plate number") +
        card("SCANRES1=                 1600 / dpi") + card("COMMENT scanned in 2006") +
        card("END");
    const auto entries = ReadPlateMetadataFile(Write(header));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].key, "PLATENUM");
    EXPECT_EQ(entries[0].text, "FBS 0123");
    EXPECT_EQ(entries[0].comment, "plate number");
    EXPECT_EQ(entries[1].kind, Kind::Integer);
    // The same header without its END card is damaged.
    EXPECT_THROW(ReadPlateMetadataFile(Write(header.substr(0, header.size() - 80))),
                 ConversionError);
}

TEST(PlateMetadata, MergeLetsTheLaterEntryWinAndRefusesTheProgramsKeywords) {
    const auto merged =
        MergePlateMetadata({ParsePlateAssignment("OBJECT=a"), ParsePlateAssignment("PLATENUM=1"),
                            ParsePlateAssignment("OBJECT=b")},
                           {"INFILE"});
    ASSERT_EQ(merged.size(), 2u);
    // The later value wins, yet OBJECT still comes before PLATENUM.
    EXPECT_EQ(merged[0].text, "b");
    // Only INFILE is refused through the list passed in; the other four are refused though the
    // list does not name them.
    for (const char* key : {"INFILE=x", "NAXIS1=3", "CRVAL1=2", "TTYPE2=x", "SIMPLE=T"})
        EXPECT_THROW(MergePlateMetadata({ParsePlateAssignment(key)}, {"INFILE"}), ConversionError)
            << key;
    EXPECT_FALSE(IsStructuralFitsKeyword("PLATENUM"));
    // PCOUNT is structural in FITS, so matching by prefix alone would wrongly catch this key.
    EXPECT_FALSE(IsStructuralFitsKeyword("PCOUNTER"));
}

// Doubling the backslash keeps escapes distinct from literal text. Valid UTF-8 becomes its code
// point, so C3 A4 gives 00E4, while control characters and bytes that form no valid character are
// written one by one as \x and two hex digits.
TEST(PlateMetadata, FitsEscapeKeepsNamesReadableAndReversible) {
    struct Case {
        std::string in;
        const char* out;
    } const cases[] = {
        {"plate.bmp", "plate.bmp"},
        {"Pl\xC3\xA4tte.bmp", "Pl\\u00E4tte.bmp"},
        {"a\\b", "a\\\\b"},
        {"bad\xFF", "bad\\xFF"},
        {"tab\there", "tab\\x09here"},
        {"\xF0\x9F\x94\xAD", "\\U0001F52D"},
        {"\xC0\xAF", "\\xC0\\xAF"},           // an overlong "/" is not a character
        {"\xED\xA0\x80", "\\xED\\xA0\\x80"},  // a surrogate is not a character
    };
    for (const Case& c : cases) EXPECT_EQ(FitsAsciiEscape(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace densoscan
