#include "core/calibration/wavelength_solution.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <Eigen/Dense>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "core/calibration/arc_lines.h"
#include "core/calibration/arc_profile.h"
#include "core/calibration/line_list.h"
#include "core/photometry/curves.h"
#include "core/platform/errors.h"
#include "core/platform/sha256.h"
#include "core/state/program_state.h"
#include "recording_dialogs.h"
#include "synthetic_arc.h"

namespace densoscan {
namespace {

namespace fs = std::filesystem;
using test_support::TrueLine;
using test_support::Truth;

// A comparison spectrum drawn from a known solution, measured and searched for lines once per
// test program.
struct Plate {
    Truth truth;
    std::vector<TrueLine> truths;
    std::vector<ArcLine> lines;
    double first = 0.0;
    double last = 0.0;
};

Plate MeasurePlate(const LineList& list, const Truth& truth, int width, double min_gap,
                   double margin, unsigned seed) {
    InitChar2Table();
    Plate plate;
    plate.truth = truth;
    plate.truths = test_support::DrawLines(list, truth, 1, width - 2, 15, min_gap, margin);
    const cv::Mat picture = test_support::DrawArc(width, 120, plate.truths, 3.0, seed);
    ProgramState s;
    ApplyStartupDefaults(s);
    ApplySubmitDefaults(s, width);
    s.section_index = 2;
    test_support::RecordingDialogs dialogs;
    const auto rows = MatRowSource(picture);
    const std::optional<ArcProfile> profile = MeasureArcProfile(s, *rows, ProfileFlags{}, dialogs);
    if (!profile) throw std::runtime_error("the section was rejected");
    plate.lines = FindArcLines(profile->values, profile->uncertainties, profile->first_column);
    plate.first = profile->first_column;
    plate.last = profile->first_column + static_cast<double>(profile->values.size()) - 1;
    return plate;
}

const LineList& Fear() {
    static const LineList list = LineList::Read(DENSOSCAN_LINELISTS_DIR "/fear.dat");
    return list;
}

const LineList& HeNeAr() {
    static const LineList list = LineList::Read(DENSOSCAN_LINELISTS_DIR "/henear.dat");
    return list;
}

// 15 iron lines at 0.81 Å/mm, 4800 dpi, on a cubic dispersion curve, 8-bit grain of 3 levels.
const Plate& Grating() {
    static const Plate plate =
        MeasurePlate(Fear(), test_support::CubicGratingTruth(17000), 17000, 12.0, 40.0, 11);
    return plate;
}

// 15 helium, neon and argon lines on a prism plate, 3400-5400 Å, on a scan 20 columns wider
// than the spectrum on either side.
const test_support::HartmannTruth kHartmann;

double PrismColumn(double wavelength) {
    return test_support::ColumnOf(kHartmann, wavelength, 0, kHartmann.x0 - 1);
}

const Plate& Prism() {
    static const int width = static_cast<int>(PrismColumn(5400)) + 21;
    static const Plate plate = MeasurePlate(
        HeNeAr(), [](double x) { return kHartmann(x); }, width, 8.0, 18.0, 12);
    return plate;
}

// The reference of a typed first guess: the middle line's wavelength at its column, rounded to
// a whole column as a user reads it off the screen.
FirstGuess DispersionGuess(const Plate& plate, double milliangstrom_per_mm) {
    const TrueLine& middle = plate.truths[plate.truths.size() / 2];
    return FirstGuess::FromDispersion(milliangstrom_per_mm, 4800, middle.wavelength,
                                      std::round(middle.column));
}

// The prism's typed guess: 1390 Å/mm at H-gamma, its column read off to a whole column.
FirstGuess PrismGuess() {
    return FirstGuess::FromDispersion(1390000, 4800, 4340.47, std::round(PrismColumn(4340.47)));
}

FirstGuess TwoLineGuess(const Plate& plate) {
    const TrueLine& a = plate.truths[5];
    const TrueLine& b = plate.truths[8];
    return FirstGuess::FromTwoLines(std::round(a.column), a.wavelength, std::round(b.column),
                                    b.wavelength);
}

// Root mean square over every column of the domain of the solution's error against the truth,
// in columns (the error divided by the true dispersion there).
double RmsColumnsAgainstTruth(const WavelengthSolution& s, const Truth& truth) {
    double sum = 0.0;
    int n = 0;
    for (double x = s.FirstColumn(); x <= s.LastColumn(); x += 1.0) {
        const double per_column = (truth(x + 0.5) - truth(x - 0.5));
        const double error = (s.Evaluate(x) - truth(x)) / per_column;
        sum += error * error;
        ++n;
    }
    return std::sqrt(sum / n);
}

// The same in Å over the columns first..last.
double RmsAngstromAgainstTruth(const WavelengthSolution& s, const Truth& truth, double first,
                               double last) {
    double sum = 0.0;
    int n = 0;
    for (double x = first; x <= last; x += 1.0) {
        const double error = s.Evaluate(x) - truth(x);
        sum += error * error;
        ++n;
    }
    return std::sqrt(sum / n);
}

// Every identification names the list line the truth put at that column.
void ExpectTrueIdentifications(const IdentificationList& ids, const Plate& plate) {
    for (const Identification& id : ids.Items()) {
        const TrueLine* nearest = &plate.truths.front();
        for (const TrueLine& t : plate.truths)
            if (std::fabs(t.column - id.column) < std::fabs(nearest->column - id.column))
                nearest = &t;
        EXPECT_EQ(id.wavelength, nearest->wavelength) << "line at column " << id.column;
        EXPECT_LT(std::fabs(nearest->column - id.column), 0.2);
    }
}

// ---------------------------------------------------------------- grating plates

struct GratingCase {
    WavelengthModel model;
    bool two_lines;
};

void PrintTo(const GratingCase& c, std::ostream* os) {
    *os << WavelengthModelName(c.model) << (c.two_lines ? ", two lines" : ", dispersion");
}

class GratingSolutionTest : public ::testing::TestWithParam<GratingCase> {};

// The whole chain on a grating plate: the lines are identified from the typed dispersion (or two
// lines) alone, and the cubic solution follows the true dispersion curve to a twentieth of a
// column over every column, the limit the scanner's geometry sets on real plates.
TEST_P(GratingSolutionTest, IdentifiesAndSolvesAGratingPlateToAFractionOfAColumn) {
    const Plate& plate = Grating();
    ASSERT_EQ(plate.lines.size(), 15u);
    WavelengthFitSettings settings;
    settings.model = GetParam().model;
    settings.order = 3;
    const FirstGuess guess =
        GetParam().two_lines ? TwoLineGuess(plate) : DispersionGuess(plate, 810);
    const IdentificationList ids = IdentifyLines(plate.lines, Fear(), guess, settings);
    EXPECT_EQ(ids.Size(), 15u);
    ExpectTrueIdentifications(ids, plate);
    const WavelengthSolution s = WavelengthSolution::Fit(ids, settings, plate.first, plate.last);
    EXPECT_EQ(s.LinesUsed() + s.LinesRejected(), 15);
    EXPECT_LE(s.LinesRejected(), 1);
    EXPECT_LE(RmsColumnsAgainstTruth(s, plate.truth), 0.05);
    // The residuals agree with the grain: a few hundredths of a column.
    EXPECT_LT(s.RmsColumns(), 0.05);
    for (const FittedLine& f : s.Lines()) {
        EXPECT_EQ(f.residual, f.identification.wavelength - s.Evaluate(f.identification.column));
        EXPECT_NEAR(f.residual_kms, f.residual / f.identification.wavelength * 299792.458, 1e-12);
    }
}

INSTANTIATE_TEST_SUITE_P(Models, GratingSolutionTest,
                         ::testing::Values(GratingCase{WavelengthModel::Legendre, false},
                                           GratingCase{WavelengthModel::Polynomial, false},
                                           GratingCase{WavelengthModel::Legendre, true}));

IdentificationList GratingIdentifications() {
    return IdentifyLines(Grating().lines, Fear(), DispersionGuess(Grating(), 810),
                         WavelengthFitSettings{});
}

// Legendre polynomials and powers of t span the same functions: both fits are one curve.
TEST(WavelengthSolutionTest, LegendreAndPowerSeriesAreTheSameCurve) {
    const IdentificationList ids = GratingIdentifications();
    for (int order = 1; order <= 5; ++order) {
        WavelengthFitSettings settings;
        settings.order = order;
        settings.clip_sigma = 0;
        settings.model = WavelengthModel::Legendre;
        const WavelengthSolution legendre =
            WavelengthSolution::Fit(ids, settings, Grating().first, Grating().last);
        settings.model = WavelengthModel::Polynomial;
        const WavelengthSolution power =
            WavelengthSolution::Fit(ids, settings, Grating().first, Grating().last);
        for (double x = Grating().first; x <= Grating().last; x += 97)
            ASSERT_NEAR(legendre.Evaluate(x), power.Evaluate(x), 1e-9) << "order " << order;
        ASSERT_NEAR(legendre.Dispersion(5000), power.Dispersion(5000), 1e-12);
    }
}

// The coefficients are the weighted least-squares solution: an independent solver (singular
// value decomposition of the weighted design matrix, built here from the definitions of the
// bases) gives the same coefficients to 1e-9 of their size.
TEST(WavelengthSolutionTest, CoefficientsAreTheWeightedLeastSquaresSolution) {
    const IdentificationList ids = GratingIdentifications();
    const double first = Grating().first, last = Grating().last;
    for (WavelengthModel model : {WavelengthModel::Legendre, WavelengthModel::Polynomial}) {
        WavelengthFitSettings settings;
        settings.model = model;
        settings.order = 3;
        settings.clip_sigma = 0;
        const WavelengthSolution s = WavelengthSolution::Fit(ids, settings, first, last);
        const auto n = static_cast<Eigen::Index>(ids.Size());
        Eigen::MatrixXd a(n, 4);
        Eigen::VectorXd b(n);
        for (Eigen::Index i = 0; i < n; ++i) {
            const Identification& id = ids.Items()[static_cast<std::size_t>(i)];
            const double t = (2 * id.column - (first + last)) / (last - first);
            const double w = 1 / id.column_error;
            const double legendre[4] = {1, t, (3 * t * t - 1) / 2, (5 * t * t * t - 3 * t) / 2};
            for (int k = 0; k < 4; ++k)
                a(i, k) = w * (model == WavelengthModel::Legendre ? legendre[k] : std::pow(t, k));
            b[i] = w * id.wavelength;
        }
        const Eigen::VectorXd expected =
            a.jacobiSvd(Eigen::ComputeThinU | Eigen::ComputeThinV).solve(b);
        ASSERT_EQ(s.Coefficients().size(), 4u);
        for (int k = 0; k < 4; ++k)
            EXPECT_NEAR(s.Coefficients()[static_cast<std::size_t>(k)], expected[k],
                        1e-9 * std::fabs(expected[k]))
                << WavelengthModelName(model) << " a" << k;
    }
}

// The covariance of the coefficients is what Monte-Carlo repetitions of the measurement show:
// centroids scattered by their errors around the true columns.
TEST(WavelengthSolutionTest, CovarianceMatchesTheScatterOfRepeatedFits) {
    const Plate& plate = Grating();
    std::mt19937 rng(4242);
    const double sigma = 0.02;
    std::normal_distribution<double> scatter(0.0, sigma);
    WavelengthFitSettings settings;
    settings.clip_sigma = 0;
    const int trials = 600;
    Eigen::MatrixXd samples(trials, 4);
    Eigen::MatrixXd mean_covariance = Eigen::MatrixXd::Zero(4, 4);
    for (int t = 0; t < trials; ++t) {
        std::vector<Identification> ids;
        for (const TrueLine& line : plate.truths)
            ids.push_back({line.column + scatter(rng), sigma, line.wavelength, ""});
        const WavelengthSolution s =
            WavelengthSolution::Fit(IdentificationList(ids), settings, plate.first, plate.last);
        for (int k = 0; k < 4; ++k) samples(t, k) = s.Coefficients()[static_cast<std::size_t>(k)];
        mean_covariance += s.Covariance() / trials;
    }
    const Eigen::MatrixXd centred = samples.rowwise() - samples.colwise().mean();
    const Eigen::MatrixXd observed = centred.transpose() * centred / (trials - 1);
    for (int k = 0; k < 4; ++k) {
        const double ratio = observed(k, k) / mean_covariance(k, k);
        EXPECT_GT(ratio, 0.85) << "a" << k;
        EXPECT_LT(ratio, 1.15) << "a" << k;
    }
}

// ---------------------------------------------------------------- wrong identifications

class WrongIdentificationTest : public ::testing::TestWithParam<int> {};

// One line given the wavelength of its neighbour in the list (at either end of the spectrum,
// where it pulls hardest, or in the middle) is rejected by the clipping and reported, and the
// solution of the other fourteen is as good as ever.
TEST_P(WrongIdentificationTest, ClippingRejectsAndReportsAWrongIdentification) {
    IdentificationList ids = GratingIdentifications();
    ASSERT_EQ(ids.Size(), 15u);
    const Identification wrong = ids.Items()[static_cast<std::size_t>(GetParam())];
    const std::size_t k = Fear().NearestIndex(wrong.wavelength);
    const double neighbour =
        Fear().Lines()[k + (k + 1 < Fear().Lines().size() ? 1 : -1)].wavelength;
    ids.Correct(wrong.column, neighbour, "wrong");
    WavelengthFitSettings settings;
    const WavelengthSolution s =
        WavelengthSolution::Fit(ids, settings, Grating().first, Grating().last);
    EXPECT_EQ(s.LinesRejected(), 1);
    for (const FittedLine& f : s.Lines()) {
        if (f.identification.label == "wrong") {
            EXPECT_FALSE(f.used);
            EXPECT_NEAR(f.residual, neighbour - Grating().truth(wrong.column), 0.01);
        } else {
            EXPECT_TRUE(f.used) << f.identification.wavelength;
        }
    }
    EXPECT_LE(RmsColumnsAgainstTruth(s, Grating().truth), 0.05);
    EXPECT_NE(s.FileText().find(" rejected wrong\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Positions, WrongIdentificationTest, ::testing::Values(0, 7, 14));

// ---------------------------------------------------------------- prism plates

// A prism plate follows the Hartmann formula: identified from the typed dispersion at H-gamma
// and solved within 0.5 Å over the whole spectrum, with the formula's constants recovered.
TEST(WavelengthSolutionTest, SolvesAPrismPlateWithTheHartmannFormula) {
    const Plate& plate = Prism();
    ASSERT_EQ(plate.truths.size(), 15u);
    ASSERT_EQ(plate.lines.size(), 15u);
    WavelengthFitSettings settings;
    settings.model = WavelengthModel::Hartmann;
    const IdentificationList ids = IdentifyLines(plate.lines, HeNeAr(), PrismGuess(), settings);
    EXPECT_EQ(ids.Size(), 15u);
    ExpectTrueIdentifications(ids, plate);
    const WavelengthSolution s = WavelengthSolution::Fit(ids, settings, plate.first, plate.last);
    EXPECT_LE(RmsAngstromAgainstTruth(s, plate.truth, PrismColumn(3400), PrismColumn(5400)), 0.5);
    EXPECT_EQ(s.Direction(), 1);
    EXPECT_NEAR(s.Coefficients()[3], kHartmann.alpha, 0.05);
    EXPECT_NEAR(s.Coefficients()[2], kHartmann.x0, 5.0);
    // The formula's own dispersion at H-gamma is the one it was drawn with.
    EXPECT_NEAR(s.Dispersion(PrismColumn(4340.47)) / (25.4 / 4800), 1390.0, 5.0);
}

// ---------------------------------------------------------------- refusals

std::string RefusalOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const ComputationError& e) {
        return e.what();
    }
    return "accepted";
}

TEST(WavelengthSolutionTest, RefusesWhatCannotBeSolvedInOneLine) {
    const IdentificationList all = GratingIdentifications();
    const IdentificationList six(
        std::vector<Identification>(all.Items().begin(), all.Items().begin() + 6));
    WavelengthFitSettings quintic;
    quintic.order = 5;
    EXPECT_EQ(RefusalOf([&] { WavelengthSolution::Fit(six, quintic, 1, 16998); }),
              "6 identified lines are too few for a quintic Legendre series: its 6 coefficients "
              "need at least 7 lines (one more, to measure the residuals)");
    WavelengthFitSettings hartmann;
    hartmann.model = WavelengthModel::Hartmann;
    const IdentificationList four(
        std::vector<Identification>(all.Items().begin(), all.Items().begin() + 4));
    EXPECT_EQ(RefusalOf([&] { WavelengthSolution::Fit(four, hartmann, 1, 16998); }),
              "4 identified lines are too few for the Hartmann formula: its 4 coefficients need "
              "at least 5 lines (one more, to measure the residuals)");
    for (int order : {0, 6}) {
        WavelengthFitSettings settings;
        settings.order = order;
        EXPECT_EQ(RefusalOf([&] { WavelengthSolution::Fit(all, settings, 1, 16998); }),
                  "The order of the wavelength solution must lie between 1 and 5 (it is " +
                      std::to_string(order) + ")");
    }
    EXPECT_EQ(RefusalOf([&] { WavelengthSolution::Fit(all, WavelengthFitSettings{}, 50, 50); }),
              "The wavelength solution needs a column range with its first column left of its "
              "last");
    // A guess of 20000 Å lies beyond every line of the list.
    const std::string nothing = RefusalOf([&] {
        IdentifyLines(Grating().lines, Fear(), FirstGuess::FromDispersion(810, 4800, 20000, 8000),
                      WavelengthFitSettings{});
    });
    EXPECT_EQ(nothing.rfind("The first guess matches no line of " DENSOSCAN_LINELISTS_DIR
                            "/fear.dat: none of the 15 lines found lies within 5 columns",
                            0),
              0u)
        << nothing;
    EXPECT_EQ(nothing.find('\n'), std::string::npos);
    EXPECT_THROW(FirstGuess::FromDispersion(0, 4800, 5000, 10), ComputationError);
    EXPECT_THROW(FirstGuess::FromTwoLines(10, 5000, 10, 5001), ComputationError);
}

// ---------------------------------------------------------------- corrections

TEST(IdentificationListTest, AddsRemovesAndCorrectsByColumn) {
    IdentificationList ids;
    ids.Add({300.2, 0.01, 4000.0, "a"});
    ids.Add({100.7, 0.01, 3990.0, "b"});
    ids.Add({200.1, 0.02, 3995.0, "c"});
    ASSERT_EQ(ids.Size(), 3u);
    EXPECT_EQ(ids.Items()[0].label, "b");  // kept in order of column
    // The same line again replaces its identification.
    ids.Add({200.3, 0.02, 3996.0, "c2"});
    ASSERT_EQ(ids.Size(), 3u);
    EXPECT_EQ(ids.Items()[1].wavelength, 3996.0);
    ids.Correct(301.0, 4001.5, "a2");
    EXPECT_EQ(ids.Items()[2].wavelength, 4001.5);
    EXPECT_EQ(ids.Items()[2].column, 300.2);
    EXPECT_EQ(ids.Items()[2].label, "a2");
    ids.Remove(99.5);
    ASSERT_EQ(ids.Size(), 2u);
    EXPECT_EQ(ids.Items()[0].label, "c2");
    EXPECT_EQ(RefusalOf([&] { ids.Remove(250.0); }),
              "No identified line lies within 2 columns of column 250");
    EXPECT_THROW(ids.Add({10, 0.01, -5, ""}), ComputationError);
    EXPECT_THROW(ids.Add({10, 0.0, 5000, ""}), ComputationError);
}

// ---------------------------------------------------------------- the file

class WavelengthFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("densoscan_wcal_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    static WavelengthSolution Solved(WavelengthModel model) {
        WavelengthFitSettings settings;
        settings.model = model;
        const Plate& plate = model == WavelengthModel::Hartmann ? Prism() : Grating();
        const LineList& list = model == WavelengthModel::Hartmann ? HeNeAr() : Fear();
        IdentificationList ids = model == WavelengthModel::Hartmann
                                     ? IdentifyLines(plate.lines, list, PrismGuess(), settings)
                                     : GratingIdentifications();
        // A wrong identification, so that the file holds a rejected line too.
        ids.Correct(ids.Items()[3].column, ids.Items()[3].wavelength + 40, "wrong line");
        WavelengthSolution s = WavelengthSolution::Fit(ids, settings, plate.first, plate.last);
        s.SetLineList(list.Name(), list.Sha256());
        s.SetArcProvenance({{"picture", "arc plate.bmp"}, {"section", "2"}});
        return s;
    }

    std::string ReadBytes(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    fs::path dir_;
};

// Written and read back, a solution is the same bit for bit: the same text, coefficients,
// covariance, lines and wavelength at every column. Its identity is the SHA-256 of the file.
TEST_F(WavelengthFileTest, ReadsBackExactlyWhatItWrote) {
    for (WavelengthModel model :
         {WavelengthModel::Legendre, WavelengthModel::Polynomial, WavelengthModel::Hartmann}) {
        const WavelengthSolution s = Solved(model);
        ASSERT_GE(s.LinesRejected(), 1) << WavelengthModelName(model);
        const fs::path path = dir_ / "plate.wcal";
        s.Write(path.string());
        const std::string bytes = ReadBytes(path);
        EXPECT_EQ(bytes, s.FileText());
        EXPECT_EQ(s.Sha256(), Sha256Hex(bytes));
        const WavelengthSolution back = WavelengthSolution::Read(path.string());
        EXPECT_EQ(back.FileText(), bytes);
        EXPECT_EQ(back.Model(), model);
        EXPECT_EQ(back.Coefficients(), s.Coefficients());
        EXPECT_EQ(back.Covariance(), s.Covariance());
        EXPECT_EQ(back.LinesRejected(), s.LinesRejected());
        EXPECT_EQ(back.ArcProvenance(), s.ArcProvenance());
        EXPECT_EQ(back.LineListSha256(), s.LineListSha256());
        for (double x = s.FirstColumn(); x <= s.LastColumn(); x += 1.0)
            ASSERT_EQ(back.Evaluate(x), s.Evaluate(x)) << "column " << x;
        const auto provenance = back.Provenance(path.string());
        EXPECT_EQ(provenance[0], std::make_pair(std::string("wavelength_solution"), path.string()));
        EXPECT_EQ(provenance[1],
                  std::make_pair(std::string("wavelength_solution_sha256"), Sha256Hex(bytes)));
    }
}

struct Damage {
    const char* name;
    const char* find;     // a piece of the file's text
    const char* replace;  // what it becomes
    const char* message;  // what the refusal says after the file's name
};

void PrintTo(const Damage& d, std::ostream* os) {
    *os << d.name;
}

class WavelengthFileDamageTest : public WavelengthFileTest,
                                 public ::testing::WithParamInterface<Damage> {};

TEST_P(WavelengthFileDamageTest, RefusesADamagedFileInOneLine) {
    const WavelengthSolution s = Solved(WavelengthModel::Legendre);
    std::string text = s.FileText();
    const std::string find = GetParam().find;
    std::string replace = GetParam().replace;
    if (find == "coefficient a1 ") {
        // Change a1 by a millionth: the fitted wavelengths no longer follow from the
        // coefficients.
        const std::size_t at = text.find(find);
        ASSERT_NE(at, std::string::npos) << find;
        const std::size_t value = at + find.size();
        const std::size_t end = text.find('\n', at);
        const double a1 = std::stod(text.substr(value, end - value));
        char changed[64];
        std::snprintf(changed, sizeof changed, "%.17g", a1 * (1 + 1e-6) + 1e-6);
        text.replace(value, end - value, changed);
    } else {
        const std::size_t at = text.find(find);
        ASSERT_NE(at, std::string::npos) << find;
        text.replace(at, find.size(), replace);
    }
    const fs::path path = dir_ / "damaged.wcal";
    std::ofstream(path, std::ios::binary) << text;
    try {
        WavelengthSolution::Read(path.string());
        FAIL() << "read";
    } catch (const FileError& e) {
        const std::string message = e.what();
        EXPECT_NE(message.find(path.string()), std::string::npos) << message;
        EXPECT_NE(message.find(GetParam().message), std::string::npos) << message;
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Damages, WavelengthFileDamageTest,
    ::testing::Values(
        Damage{"coefficient", "coefficient a1 ", "",
               "its coefficients do not give the fitted wavelength of the line at column"},
        Damage{"format", "format densoscan-wcal 1", "format densoscan-wcal 9",
               "is not a Densoscan wavelength solution"},
        Damage{"model", "model legendre", "model spline", "names an unknown model \"spline\""},
        Damage{"unknown", "lines_used", "lines_seen", "holds an unknown entry \"lines_seen\""},
        Damage{"count", "lines_rejected ", "lines_rejected 9",
               "counts of used and rejected lines do not match"},
        Damage{"number", "clip_sigma 3", "clip_sigma 3x", "holds '3x' where a number belongs"},
        Damage{"covariance", "covariance a3 ", "covariance a3 1 ",
               "covariance does not have one column per coefficient"},
        Damage{"order", "order 3", "order 2", "holds 4 coefficients where its model has 3"},
        Damage{"repeated", "direction 1", "direction 1\ndirection 1", "repeats \"direction\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WavelengthFileTest, RefusesFilesThatAreNotSolutions) {
    const fs::path empty = dir_ / "empty.wcal";
    std::ofstream(empty) << "# nothing\n";
    EXPECT_THROW(WavelengthSolution::Read(empty.string()), FileError);
    EXPECT_THROW(WavelengthSolution::Read((dir_ / "missing.wcal").string()), FileError);
    EXPECT_THROW(WavelengthSolution::Read(dir_.string()), FileError);
}

}  // namespace
}  // namespace densoscan
