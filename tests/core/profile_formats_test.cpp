// The publishing formats: CSV and FITS carry the same points as the text file, with the
// uncertainty, rows and flags of every point and the provenance; both are read back here as a
// reader would (strtod for CSV, CFITSIO for FITS). Python's csv module and specutils read them
// in the command-line tests.
#include "core/output/profile_formats.h"

#include <fitsio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/output/profile_csv.h"
#include "core/output/profile_file.h"
#include "core/output/profile_fits.h"
#include "core/photometry/measuring_settings.h"
#include "core/photometry/profile.h"
#include "core/platform/bitmap.h"
#include "core/platform/errors.h"
#include "core/platform/sha256.h"
#include "recording_dialogs.h"
#include "sample_plate.h"

namespace densoscan {
namespace {

namespace fs = std::filesystem;

// The fields of a CSV row, an empty last one included.
std::vector<std::string> CsvFields(const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream cells(line + ",");
    std::string cell;
    while (std::getline(cells, cell, ',')) fields.push_back(cell);
    return fields;
}

class ProfileFormats : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("densoscan_formats_" + std::to_string(::getpid()));
        // A crashed run with the same process id may have left files behind, and
        // WritesGoThroughTheSafeWriter counts the files of this folder.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        picture_ = (dir_ / "in_rot.bmp").string();
        SaveBitmap24(picture_, samples::MakeStraightenedPlate(300, 200));
        // Has to come after the save, because the size and the digest are those of the bytes on
        // disk.
        input_ = DescribeInputFile(picture_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The standard measurement of a section of the sample plate; `first_row` below 0 puts rows
    // of the section above the picture. A right border other than 0 replaces Submit's.
    ProgramState Measure(bool gauss, bool dispersion, int level = 100, int right_border = 0) {
        ProgramState s;
        ApplyStartupDefaults(s);
        ApplySubmitDefaults(s, 300);
        if (right_border != 0) s.right_border = right_border;
        s.level = level;
        s.section_index = 2;
        s.dispersion = 810;
        s.noise_level = 200;
        s.smoothing = 3;
        ProfileFlags f;
        f.gauss = gauss;
        f.use_dispersion = dispersion;
        f.use_cog = dispersion;
        test_support::RecordingDialogs dialogs;
        EXPECT_TRUE(ComputeProfile(s, picture_, f, dialogs));
        return s;
    }

    // Returns the bytes as they are on disk, with no newline conversion, so that sizes, digests
    // and whole files can be compared. A file that cannot be opened gives an empty string and not
    // an exception.
    std::string Read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    fs::path dir_;
    std::string picture_;
    InputFileInfo input_;
};

// The extension is matched without regard to case, the writer's name with it: "b.FITS" finds the
// FITS writer, but the name "FITS" finds none. The last extension decides, so "d.fits.gz" is not
// FITS, and "csv" without a dot has no extension at all; both go to the text format.
TEST(ProfileFormatNames, ChosenByExtension) {
    const std::pair<const char*, const ProfileWriter*> cases[] = {
        {"a.csv", &kCsvWriter},   {"A.CSV", &kCsvWriter},     {"x/b.fits", &kFitsWriter},
        {"b.FITS", &kFitsWriter}, {"c.dat", &kDatWriter},     {"c.txt", &kDatWriter},
        {"csv", &kDatWriter},     {"d.fits.gz", &kDatWriter},
    };
    for (const auto& [name, format] : cases) EXPECT_EQ(&ProfileWriterForPath(name), format) << name;
    EXPECT_EQ(ProfileWriterNamed("fits"), &kFitsWriter);
    EXPECT_EQ(ProfileWriterNamed("FITS"), nullptr);
    EXPECT_EQ(kCsvWriter.extension, ".csv");
}

TEST_F(ProfileFormats, InputDescriptionIsSizeAndDigestOfTheFile) {
    const std::string bytes = Read(picture_);
    EXPECT_EQ(input_.name, picture_);
    EXPECT_EQ(input_.size, bytes.size());
    EXPECT_EQ(input_.sha256, Sha256Hex(bytes));
}

TEST_F(ProfileFormats, DatThroughTheDispatcherIsTheTextFile) {
    const ProgramState s = Measure(false, true);
    const fs::path path = dir_ / "p.dat";
    WriteProfileAs(kDatWriter, path.string(), s.measurement, InputFileInfo{});
    EXPECT_EQ(Read(path), ProfileFileContent(s.measurement));
}

TEST_F(ProfileFormats, CsvRowsHoldEveryPointExactly) {
    for (bool gauss : {false, true}) {
        SCOPED_TRACE(gauss ? "gauss" : "box");
        const ProgramState s = Measure(gauss, true);
        const std::string csv = ProfileCsvContent(s.measurement, input_, "2026-01-02T03:04:05");
        std::istringstream lines(csv);
        std::string line;
        std::map<std::string, std::string> meta;
        while (std::getline(lines, line) && line.rfind("# ", 0) == 0) {
            const auto colon = line.find(": ");
            ASSERT_NE(colon, std::string::npos) << line;
            meta[line.substr(2, colon - 2)] = line.substr(colon + 2);
        }
        EXPECT_EQ(line, "abscissa,value,uncertainty,n,flags");
        EXPECT_EQ(meta["program"], "densoscan");
        EXPECT_EQ(meta["date_utc"], "2026-01-02T03:04:05");
        EXPECT_EQ(meta["input_sha256"], input_.sha256);
        EXPECT_EQ(meta["smoothing_kind"], gauss ? "gauss" : "box");
        EXPECT_EQ(meta["intensity_report"], s.intensity_report);
        EXPECT_EQ(meta["abscissa_unit"], "10**(-3) Angstrom");
        EXPECT_EQ(meta["first_row"], "103");  // level 100 + initial gap 3
        for (const char* key :
             {"program_version",  "input_size",  "picture_width",     "section",
              "last_row",         "left_border", "right_border",      "level",
              "section_width",    "section_gap", "initial_gap",       "resolution_dpi",
              "dispersion",       "noise_level", "noise_cut_percent", "coefficient",
              "smoothing_window", "use_char_rt", "use_char_1",        "use_char_2",
              "retract_noise",    "normalize",   "use_dispersion",    "use_cog",
              "cog_shift",        "verdict"})
            EXPECT_FALSE(meta[key].empty()) << key;

        int row = 0;
        while (std::getline(lines, line)) {
            const auto i = static_cast<std::size_t>(row);
            const std::vector<std::string> fields = CsvFields(line);
            ASSERT_EQ(fields.size(), 5u) << line;
            EXPECT_EQ(std::strtod(fields[0].c_str(), nullptr), s.smoothed_x[i]);
            EXPECT_EQ(std::strtod(fields[1].c_str(), nullptr), s.smoothed_y[i]);
            EXPECT_EQ(std::strtod(fields[2].c_str(), nullptr), s.measurement.uncertainty[i]);
            EXPECT_EQ(fields[3], std::to_string(s.measurement.rows[i]));
            EXPECT_EQ(fields[4], std::to_string(s.measurement.point_flags[i]));
            ++row;
        }
        EXPECT_EQ(row, s.smoothed_count);
    }
}

// The provenance follows the table of measuring settings: every setting and switch under its
// key, FITS keyword and comment, in the table's order, with the value the measurement used (the
// borders and the smoothing as it took them), each followed by what was derived from it.
TEST_F(ProfileFormats, ProvenanceFollowsTheSettingsTable) {
    ProgramState s;
    ApplyStartupDefaults(s);
    ApplySubmitDefaults(s, 300);
    s.section_index = 2;
    s.dispersion = 810;
    s.noise_level = 200;
    s.left_border = 5;
    s.right_border = 4000;  // cut to 299
    s.smoothing = 3;
    s.custom_koef = 8.25;
    ProfileFlags f;
    f.use_cog = true;
    f.use_char_2 = false;
    test_support::RecordingDialogs dialogs;
    ASSERT_TRUE(ComputeProfile(s, picture_, f, dialogs));
    const std::vector<ProvenanceEntry> entries = ProfileProvenance(s.measurement, input_, "t");
    std::vector<std::string> keys;
    // The map points into `entries`, which must stay alive and unchanged as long as the map is
    // used.
    std::map<std::string, const ProvenanceEntry*> by_key;
    for (const ProvenanceEntry& e : entries) {
        keys.push_back(e.key);
        by_key[e.key] = &e;
    }
    // The order is part of the check, so a new setting has to be entered here at its place in the
    // table, with whatever is derived from it straight after: `converted_noise` follows
    // `noise_level`, `smoothing_kind` follows `smoothing_window`, and the samples and shift of the
    // centre of gravity follow `use_cog`.
    EXPECT_EQ(keys, (std::vector<std::string>{"program",
                                              "program_version",
                                              "build_id",
                                              "date_utc",
                                              "input_file",
                                              "input_size",
                                              "input_sha256",
                                              "input_sha256_from",
                                              "picture_width",
                                              "picture_height",
                                              "section",
                                              "first_row",
                                              "last_row",
                                              "rows_inside",
                                              "left_border",
                                              "right_border",
                                              "level",
                                              "section_width",
                                              "section_gap",
                                              "initial_gap",
                                              "resolution_dpi",
                                              "pixel_size",
                                              "dispersion",
                                              "noise_level",
                                              "converted_noise",
                                              "noise_cut_percent",
                                              "coefficient",
                                              "smoothing_window",
                                              "smoothing_kind",
                                              "use_char_rt",
                                              "use_char_1",
                                              "use_char_2",
                                              "retract_noise",
                                              "normalize",
                                              "use_dispersion",
                                              "use_cog",
                                              "cog_samples",
                                              "cog_shift",
                                              "brightness_min",
                                              "brightness_max",
                                              "intensity_report",
                                              "verdict",
                                              "normalization_divisor",
                                              "divisor_abscissa",
                                              "divisor_uncertainty",
                                              "divisor_flags",
                                              "smoothing_weights",
                                              "correlation_lags",
                                              "uncertainty_method",
                                              "flags"}));
    for (const SettingDeclaration& d : MeasuringSettingsTable()) {
        SCOPED_TRACE(std::string(d.key));
        // A calibration the measurement did not use is not recorded.
        if (!SettingRecorded(d, s.measurement.settings)) {
            // count() looks without inserting; operator[] would add a null pointer for the absent
            // key.
            EXPECT_EQ(by_key.count(std::string(d.key)), 0u);
            continue;
        }
        ASSERT_EQ(by_key.count(std::string(d.key)), 1u);
        const ProvenanceEntry& e = *by_key[std::string(d.key)];
        EXPECT_EQ(e.fits_key, d.fits_key);
        EXPECT_EQ(e.comment, d.comment);
        // The declaration carries a pointer to the member of MeasuringSettings, so the recorded
        // value can be compared without naming each setting here, and a new one is covered as soon
        // as it is in the table.
        if (d.type == SettingDeclaration::Type::Integer) {
            EXPECT_EQ(e.integer, s.measurement.settings.*d.integer);
        }
        if (d.type == SettingDeclaration::Type::Real) {
            EXPECT_EQ(e.real, s.measurement.settings.*d.real);
        }
    }
    EXPECT_EQ(by_key["noise_level"]->real, 200.0);
    EXPECT_NE(by_key["converted_noise"]->real, 200.0);
    EXPECT_EQ(by_key["left_border"]->integer, 5);
    EXPECT_EQ(by_key["right_border"]->integer, 299);
    EXPECT_EQ(by_key["smoothing_window"]->integer, 3);
    EXPECT_EQ(by_key["coefficient"]->real, 8.25);
    EXPECT_TRUE(by_key["use_cog"]->logical);
    EXPECT_FALSE(by_key["use_char_2"]->logical);
    EXPECT_EQ(by_key["smoothing_kind"]->text, "box");
    // The centre of gravity counts only with the dispersion's abscissae.
    f.use_dispersion = false;
    // `use_cog` is still set in the flags, so the entry must tell what took effect and not what
    // was asked for.
    ASSERT_TRUE(ComputeProfile(s, picture_, f, dialogs));
    for (const ProvenanceEntry& e : ProfileProvenance(s.measurement, input_, "t"))
        if (e.key == "use_cog") {
            EXPECT_FALSE(e.logical);
        }
}

// The Save dialog offers the registry's formats, the default first.
TEST(ProfileWriterRegistry, DialogFilterAndNames) {
    EXPECT_EQ(SaveDialogFilter(), ".DAT Files (*.dat);;CSV Files (*.csv);;FITS Files (*.fits)");
    EXPECT_EQ(ProfileWriterNames(), "dat, csv or fits");
    EXPECT_EQ(ProfileWriters().front(), &kDatWriter);
    // Ties the ways of naming a format together: the extension must be a dot followed by the name,
    // and both lookups must lead back to the same writer. A writer added to the registry is
    // checked here without a change, but the two texts above have to be extended.
    for (const ProfileWriter* w : ProfileWriters()) {
        EXPECT_EQ(&ProfileWriterForPath("x" + std::string(w->extension)), w);
        EXPECT_EQ(ProfileWriterNamed(w->name), w);
        EXPECT_EQ(w->extension.substr(1), w->name);
    }
}

// A batch builds each CSV file in the string of an earlier section's file: a header a few
// characters longer (a section number of more digits) still fits the memory it has, which
// growing would double.
TEST_F(ProfileFormats, CsvFitsTheStringOfAnEarlierFileWithAShorterHeader) {
    Measurement m = Measure(true, true).measurement;
    std::string out;
    m.settings.section_index = 9;
    ProfileCsvContent(m, input_, "t", out);
    const char* const memory = out.data();
    const std::size_t capacity = out.capacity();
    m.settings.section_index = 1000000;
    ProfileCsvContent(m, input_, "t", out);
    EXPECT_NE(out.find("# section: 1000000\n"), std::string::npos);
    EXPECT_EQ(out.data(), memory);
    EXPECT_EQ(out.capacity(), capacity);
}

TEST_F(ProfileFormats, CsvIgnoresTheLocaleAndLeavesUndefinedFieldsEmpty) {
    // Section 2 at level -17 covers rows -14 to 0: one row inside, no spread to estimate.
    ProgramState s = Measure(false, false, -17);
    ASSERT_GT(s.smoothed_count, 0);
    ASSERT_TRUE(std::isnan(s.measurement.uncertainty[0]));
    const std::string before = ProfileCsvContent(s.measurement, input_, "t");
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    const std::string saved = previous ? previous : "C";
    if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr) {
        EXPECT_EQ(ProfileCsvContent(s.measurement, input_, "t"), before);
        std::setlocale(LC_NUMERIC, saved.c_str());
    }
    const auto header = before.find("abscissa,value,uncertainty,n,flags\n");
    ASSERT_NE(header, std::string::npos);
    std::istringstream rows(before.substr(header));
    std::string line;
    std::getline(rows, line);
    std::getline(rows, line);
    // abscissa 1 (the mean of 0, 1, 2), a value, no uncertainty, 1 row, partial.
    const std::vector<std::string> fields = CsvFields(line);
    ASSERT_EQ(fields.size(), 5u) << line;
    EXPECT_EQ(fields[0], "1");
    EXPECT_FALSE(fields[1].empty());
    EXPECT_EQ(fields[2], "");
    EXPECT_EQ(fields[3], "1");
    EXPECT_NE(std::stoi(fields[4]) & 2, 0);
    EXPECT_EQ(before.find("abscissa_unit: pix") != std::string::npos, true);
}

// A resolution of 0 is allowed when the abscissae are columns; the pixel size it would give is
// infinite, so neither format names one, and every provenance line of the CSV has its value.
TEST_F(ProfileFormats, NoPixelSizeWithoutAFiniteOne) {
    ProgramState s;
    ApplyStartupDefaults(s);
    ApplySubmitDefaults(s, 300);
    s.level = 100;
    s.section_index = 2;
    s.noise_level = 200;
    s.resolution_dpi = 0;
    ProfileFlags f;
    f.use_dispersion = false;
    f.use_cog = false;
    test_support::RecordingDialogs dialogs;
    ASSERT_TRUE(ComputeProfile(s, picture_, f, dialogs));
    const std::string csv = ProfileCsvContent(s.measurement, input_, "t");
    EXPECT_NE(csv.find("# resolution_dpi: "), std::string::npos);
    EXPECT_EQ(csv.find("pixel_size"), std::string::npos);
    std::istringstream lines(csv);
    for (std::string line; std::getline(lines, line) && line.rfind("# ", 0) == 0;)
        EXPECT_NE(line.back(), ' ') << line;
    const std::string fits = (dir_ / "p.fits").string();
    WriteProfileAs(kFitsWriter, fits, s.measurement, input_);
    // FITS headers are plain ASCII cards, so a keyword can be searched for in the raw bytes
    // without opening the file.
    EXPECT_EQ(Read(fits).find("PIXSIZE"), std::string::npos);
}

// Reads back what CFITSIO sees in a written file.
struct FitsReadBack {
    // A failed open does not throw but stays in `status`: CFITSIO functions given a status above 0
    // return at once, so the first error survives the later calls and a check at the end covers
    // them. The object owns the handle and must not be copied, or the file would be closed twice.
    explicit FitsReadBack(const std::string& path) {
        fits_open_file(&file, path.c_str(), READONLY, &status);
    }
    ~FitsReadBack() {
        int ignored = 0;
        if (file) fits_close_file(file, &ignored);
    }
    // A missing keyword gives 0 and leaves an error in `status`. Integer keywords are converted to
    // double on reading.
    double Real(const char* key) {
        double v = 0;
        fits_read_key(file, TDOUBLE, key, &v, nullptr, &status);
        return v;
    }
    // Reads a text value of any length, joined together where it was continued over several cards.
    // CFITSIO allocates the text, so it has to be freed with the library's own function after the
    // copy; a missing keyword gives an empty string.
    std::string Text(const char* key) {
        char* v = nullptr;
        fits_read_key_longstr(file, key, &v, nullptr, &status);
        std::string out = v ? v : "";
        if (v) fits_free_memory(v, &status);
        return out;
    }
    // Columns, rows and elements count from 1 in CFITSIO. With a null pointer as the null value
    // nothing is replaced, so a NaN in the table arrives as NaN.
    std::vector<double> Column(int column, long rows) {
        std::vector<double> v(static_cast<std::size_t>(rows));
        int any_null = 0;
        fits_read_col(file, TDOUBLE, column, 1, 1, rows, nullptr, v.data(), &any_null, &status);
        return v;
    }
    fitsfile* file = nullptr;
    int status = 0;
};

// Also for a profile of 90 points, whose table fills its last block to the byte: the file's
// last data unit then ends exactly where a block does.
TEST_F(ProfileFormats, FitsHasTheTableThePrimaryArrayAndTheProvenance) {
    struct Case {
        bool dispersion;
        const char* unit;
        int right_border;  // 0: Submit's
        long points;       // 0: whatever the borders give
    };
    for (const Case c : {Case{true, "10**(-3) Angstrom", 0, 0}, Case{false, "pix", 0, 0},
                         Case{false, "pix", 92, 90}}) {
        SCOPED_TRACE(c.unit + std::string(" to column ") + std::to_string(c.right_border));
        const ProgramState s = Measure(true, c.dispersion, 100, c.right_border);
        const fs::path path = dir_ / "p.fits";
        WriteProfileAs(kFitsWriter, path.string(), s.measurement, input_);
        const auto count = static_cast<long>(s.smoothed_count);
        if (c.points != 0) {
            ASSERT_EQ(count, c.points);
        }

        FitsReadBack fits(path.string());
        ASSERT_EQ(fits.status, 0);
        int naxis = 0;
        long length = 0;
        fits_get_img_dim(fits.file, &naxis, &fits.status);
        fits_get_img_size(fits.file, 1, &length, &fits.status);
        EXPECT_EQ(naxis, 1);
        EXPECT_EQ(length, count);
        EXPECT_DOUBLE_EQ(fits.Real("CRVAL1"), s.smoothed_x[0]);
        EXPECT_NEAR(fits.Real("CDELT1"), s.smoothed_x[1] - s.smoothed_x[0], 1e-9);
        EXPECT_EQ(fits.Text("CUNIT1"), c.unit);
        // The step from its formula, and an axis no reader takes for absolute wavelengths.
        EXPECT_EQ(fits.Real("CDELT1"), c.dispersion ? 25.4 / s.resolution_dpi * s.dispersion : 1.0);
        EXPECT_EQ(fits.Text("CTYPE1"), "LINEAR");
        EXPECT_EQ(fits.Text("INSHA256"), input_.sha256);
        std::vector<double> primary(static_cast<std::size_t>(count));
        int any_null = 0;
        fits_read_img(fits.file, TDOUBLE, 1, count, nullptr, primary.data(), &any_null,
                      &fits.status);
        for (long i = 0; i < count; ++i)
            EXPECT_EQ(primary[static_cast<std::size_t>(i)],
                      s.smoothed_y[static_cast<std::size_t>(i)]);

        // The uncertainty and the mask follow as 1-D images, where 1-D spectrum readers look.
        int type = 0;
        fits_movabs_hdu(fits.file, 2, &type, &fits.status);
        ASSERT_EQ(type, IMAGE_HDU);
        EXPECT_EQ(fits.Text("EXTNAME"), "UNCERT");
        std::vector<double> uncertainty(static_cast<std::size_t>(count));
        fits_read_img(fits.file, TDOUBLE, 1, count, nullptr, uncertainty.data(), &any_null,
                      &fits.status);
        fits_movabs_hdu(fits.file, 3, &type, &fits.status);
        ASSERT_EQ(type, IMAGE_HDU);
        EXPECT_EQ(fits.Text("EXTNAME"), "MASK");
        EXPECT_EQ(fits.Text("BFORM"), "L");
        std::vector<int> mask(static_cast<std::size_t>(count));
        fits_read_img(fits.file, TINT, 1, count, nullptr, mask.data(), &any_null, &fits.status);
        for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i) {
            const double stated = s.measurement.uncertainty[i];
            EXPECT_TRUE(uncertainty[i] == stated ||
                        (std::isnan(stated) && std::isnan(uncertainty[i])));
            const std::uint32_t f = s.measurement.point_flags[i];
            EXPECT_EQ(mask[i], (f & (kPointSaturated | kPointPartial | kPointUnmeasured)) != 0)
                << "flags " << f;
        }

        fits_movabs_hdu(fits.file, 4, &type, &fits.status);
        ASSERT_EQ(type, BINARY_TBL);
        long rows = 0;
        fits_get_num_rows(fits.file, &rows, &fits.status);
        EXPECT_EQ(rows, count);
        EXPECT_EQ(fits.Text("EXTNAME"), "PROFILE");
        EXPECT_EQ(fits.Text("TTYPE1"), "abscissa");
        EXPECT_EQ(fits.Text("TUNIT1"), c.unit);
        EXPECT_EQ(fits.Text("TTYPE3"), "uncertainty");
        EXPECT_EQ(fits.Text("REPORT"), s.intensity_report);
        EXPECT_EQ(fits.Text("SMOOTHK"), "gauss");
        EXPECT_EQ(fits.Real("SECWIDTH"), 15.0);
        const std::vector<double> x = fits.Column(1, rows), y = fits.Column(2, rows),
                                  u = fits.Column(3, rows), n = fits.Column(4, rows),
                                  flags = fits.Column(5, rows);
        for (std::size_t i = 0; i < static_cast<std::size_t>(rows); ++i) {
            EXPECT_EQ(x[i], s.smoothed_x[i]);
            EXPECT_EQ(y[i], s.smoothed_y[i]);
            EXPECT_EQ(u[i], s.measurement.uncertainty[i]);
            EXPECT_EQ(n[i], s.measurement.rows[i]);
            EXPECT_EQ(flags[i], s.measurement.point_flags[i]);
        }
        EXPECT_EQ(fits.status, 0);
    }
}

// CFITSIO reads back parts of a file it has reserved but not yet written. Building the file in
// memory, it must read them as zeros whatever the memory held before: once the headers of the
// file built before, left in memory the allocator handed out again, were taken for part of the
// new one, and an extension came out twice. Files of two layouts are built in turn, with other
// blocks held between them so that the memory handed out moves about.
TEST_F(ProfileFormats, FitsIsTheSameWhateverTheMemoryHeldBefore) {
    const Measurement other = Measure(true, true).measurement;
    const Measurement m = Measure(true, false).measurement;
    const fs::path path = dir_ / "p.fits";
    // The card that dates the file may tick between two writes.
    const auto written = [&](const Measurement& measurement) {
        WriteProfileAs(kFitsWriter, path.string(), measurement, input_);
        std::string fits = Read(path);
        // Headers consist of 80-byte cards, and every unit starts at a multiple of 2880 = 36 x 80
        // bytes, so steps of 80 from the start of the file meet each card at its first byte. The
        // card is blanked and not removed, to keep all offsets.
        for (std::size_t card = 0; card + 80 <= fits.size(); card += 80)
            if (fits.compare(card, 10, "DATE    = ") == 0) fits.replace(card, 80, 80, ' ');
        return fits;
    };
    const std::string clean = written(m);
    std::vector<std::vector<char>> held;
    for (int round = 0; round < 40; ++round) {
        // Building the other file first leaves its headers in freed memory, which the next build
        // may be given.
        written(other);
        // The sizes run from 1000 to just under 31000 bytes and change each round (round 31: 30907
        // % 30000 + 1000 = 1907). The 'x' makes sure that the blocks do not hold zeros.
        held.emplace_back(static_cast<std::size_t>(1000 + 997 * round % 30000), 'x');
        if (round % 3 == 0) held.erase(held.begin());
        ASSERT_EQ(written(m), clean) << "round " << round;
    }
}

// A batch builds each FITS file in the string an earlier section's file was built in: whatever the
// string held, shorter or longer than the file, the file comes out the same.
TEST_F(ProfileFormats, FitsIsTheSameWhateverTheStringHeldBefore) {
    const Measurement m = Measure(true, true).measurement;
    const std::string fresh = ProfileFitsContent(m, input_, "2027-01-04T00:00:00");
    for (const std::size_t held : {std::size_t{0}, std::size_t{100}, std::size_t{30000},
                                   fresh.size() - 1, fresh.size(), std::size_t{3} << 20}) {
        std::string out(held, 'x');
        ProfileFitsContent(m, input_, "2027-01-04T00:00:00", out);
        EXPECT_EQ(out, fresh) << "the string held " << held << " bytes";
    }
}

// A batch builds FITS files on several threads at once: each file comes out as it does built
// alone, files of different layouts and lengths mixed, each thread's string reused from file to
// file and now and then starting empty.
TEST_F(ProfileFormats, FitsFilesBuiltOnSeveralThreadsAtOnceAreEachAsBuiltAlone) {
    const Measurement kinds[] = {Measure(true, true).measurement, Measure(false, false).measurement,
                                 Measure(true, false, 100, 150).measurement};
    const std::string utc = "2027-01-04T00:00:00";
    std::vector<std::string> alone;
    for (const Measurement& m : kinds) alone.push_back(ProfileFitsContent(m, input_, utc));
    constexpr int kThreads = 8, kFiles = 30;
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            std::string out;
            for (int i = 0; i < kFiles; ++i) {
                const std::size_t k = static_cast<std::size_t>(t + i) % std::size(kinds);
                if (i % 7 == 0) out = std::string();
                ProfileFitsContent(kinds[k], input_, utc, out);
                mismatches[static_cast<std::size_t>(t)] += out != alone[k];
            }
        });
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[static_cast<std::size_t>(t)], 0) << t;
}

TEST_F(ProfileFormats, FitsMarksUndefinedUncertaintiesWithNaN) {
    const ProgramState s = Measure(false, false, -17);
    const fs::path path = dir_ / "nan.fits";
    WriteProfileAs(kFitsWriter, path.string(), s.measurement, input_);
    FitsReadBack fits(path.string());
    // Finds the table by name instead of by number; version 0 accepts any EXTVER. The cast is
    // needed because CFITSIO declares the name as a non-const pointer.
    fits_movnam_hdu(fits.file, BINARY_TBL, const_cast<char*>("PROFILE"), 0, &fits.status);
    const std::vector<double> u = fits.Column(3, s.smoothed_count);
    ASSERT_EQ(fits.status, 0);
    for (double v : u) EXPECT_TRUE(std::isnan(v));
}

TEST_F(ProfileFormats, WritesGoThroughTheSafeWriter) {
    const ProgramState s = Measure(false, true);
    // A folder in the target's place is refused before anything is written.
    const fs::path folder = dir_ / "taken.fits";
    fs::create_directories(folder);
    for (const ProfileWriter* format : {&kCsvWriter, &kFitsWriter})
        EXPECT_THROW(WriteProfileAs(*format, folder.string(), s.measurement, input_), FileError);
    EXPECT_TRUE(fs::is_directory(folder));
    // CreateNew never replaces a file; Replace does.
    const fs::path existing = dir_ / "old.csv";
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the next write.
    std::ofstream(existing) << "old";
    EXPECT_THROW(
        WriteProfileAs(kCsvWriter, existing.string(), s.measurement, input_, WriteMode::CreateNew),
        FileExistsError);
    EXPECT_EQ(Read(existing), "old");
    WriteProfileAs(kCsvWriter, existing.string(), s.measurement, input_);
    EXPECT_EQ(Read(existing).rfind("# program: densoscan\n", 0), 0u);
    // Only the files asked for are in the folder: no temporary file stays behind.
    int files = 0;
    // The folder taken.fits is no regular file and so is not counted.
    for (const auto& entry : fs::directory_iterator(dir_)) files += entry.is_regular_file();
    EXPECT_EQ(files, 2);  // the picture and old.csv
}

// A section of `points` points (16008: as wide as a quarter-turned 12000 x 16000 scan's) with its
// abscissae moved by shift, and counts and flags of one to five digits.
Measurement WideSection(double shift, int points = 16008) {
    Measurement m;
    m.valid = true;
    m.smoothed_count = points;
    m.settings.dispersion = 810;
    const std::int32_t counts[] = {15, 0, 9, 10, 99, 100, 12345};
    for (int i = 0; i < points; ++i) {
        m.smoothed_x.push_back(8.5725 + shift + i * 4.28625);
        m.smoothed_y.push_back(0.05 + 0.9 * std::fabs(std::sin(i * 0.001)));
        m.uncertainty.push_back(i % 50 == 0 ? std::nan("") : 0.01 + 1e-7 * i);
        m.rows.push_back(counts[i % 300 < 7 ? i % 300 : 0]);
        m.point_flags.push_back(static_cast<std::uint32_t>(i % 97 == 0 ? i % 32 : 0));
    }
    return m;
}

// The CSV writer keeps the texts of the last abscissae it wrote on each thread: files whose
// abscissae differ, one after the other (moved, fewer of them, none), each hold their own, and
// every field reads back as the point's.
TEST_F(ProfileFormats, CsvRowsAreEachFilesOwnWhenTheAbscissaeChange) {
    const struct {
        double shift;
        int points;
    } files[] = {{0.0, 0},       {0.0, 16008}, {0.5, 16008}, {0.0, 16008},
                 {1e-13, 16008}, {0.0, 9000},  {0.0, 0},     {0.0, 16008}};
    // On a thread of its own, which has written no file yet.
    std::thread([&] {
        for (const auto& file : files) {
            SCOPED_TRACE(testing::Message() << file.shift << ", " << file.points << " points");
            const Measurement m = WideSection(file.shift, file.points);
            const std::string csv = ProfileCsvContent(m, input_, "t");
            std::istringstream lines(csv);
            std::string line;
            while (std::getline(lines, line) && line.rfind("abscissa,", 0) != 0) {
            }
            std::size_t i = 0;
            while (std::getline(lines, line)) {
                ASSERT_LT(i, m.smoothed_x.size());
                const std::vector<std::string> fields = CsvFields(line);
                ASSERT_EQ(fields.size(), 5u) << line;
                ASSERT_EQ(std::strtod(fields[0].c_str(), nullptr), m.smoothed_x[i]) << line;
                ASSERT_EQ(std::strtod(fields[1].c_str(), nullptr), m.smoothed_y[i]) << line;
                if (std::isnan(m.uncertainty[i]))
                    ASSERT_EQ(fields[2], "") << line;
                else
                    ASSERT_EQ(std::strtod(fields[2].c_str(), nullptr), m.uncertainty[i]) << line;
                ASSERT_EQ(fields[3], std::to_string(m.rows[i])) << line;
                ASSERT_EQ(fields[4], std::to_string(m.point_flags[i])) << line;
                ++i;
            }
            EXPECT_EQ(i, m.smoothed_x.size());
        }
    }).join();
}

TEST_F(ProfileFormats, NoPointDataNoPublishedFile) {
    ProgramState s;
    ApplyStartupDefaults(s);
    // A state that was never measured holds a measurement without points. Both formats refuse it
    // instead of producing a table with a header and no rows.
    EXPECT_THROW(ProfileCsvContent(s.measurement, input_, "t"), ComputationError);
    EXPECT_THROW(ProfileFitsContent(s.measurement, input_, "t"), ComputationError);
}

}  // namespace
}  // namespace densoscan
