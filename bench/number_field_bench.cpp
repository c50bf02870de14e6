// Cost of one 23-character number field. A batch save over many sections writes millions of
// them, so this is the inner loop of saving.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "core/output/number_field.h"
#include "core/output/profile_csv.h"
#include "core/output/profile_file.h"
#include "core/output/profile_fits.h"
#include "core/output/profile_formats.h"
#include "core/output/provenance.h"
#include "core/state/program_state.h"

namespace {

// What profile files hold: abscissae in column units or wavelength offsets (a few to tens of
// thousands, either sign), normalised values between about -0.1 and 1, and exact zeros.
std::vector<double> RealisticValues() {
    std::mt19937_64 random(42);
    std::uniform_real_distribution<double> abscissa(-20000.0, 20000.0);
    std::uniform_real_distribution<double> value(-0.1, 1.0);
    std::uniform_real_distribution<double> exponent(-8.0, 8.0);
    std::vector<double> values;
    for (int i = 0; i < 4096; ++i) {  // 4096: a power of two
        switch (i % 8) {
            case 0:
                values.push_back(abscissa(random));
                break;
            case 1:
                values.push_back(-8.5725 + (i / 8) * 4.28625);
                break;  // evenly spaced columns
            case 2:
                values.push_back(0.0);
                break;
            case 3:
                values.push_back(std::pow(10.0, exponent(random)));
                break;
            default:
                values.push_back(value(random));
                break;
        }
    }
    return values;
}

void BM_FormatNumberField(benchmark::State& state) {
    const std::vector<double> values = RealisticValues();
    char out[densoscan::kNumberFieldWidth];
    std::size_t i = 0;
    for (auto _ : state) {
        densoscan::FormatNumberField(values[i], out);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
        i = (i + 1) & (values.size() - 1);  // a power of two: no division in the loop
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatNumberField);

// One whole file of the largest profile the program holds (40001 points, two fields a line).
void BM_ProfileFileContent(benchmark::State& state) {
    const std::vector<double> values = RealisticValues();
    densoscan::Measurement program;
    program.smoothed_x.resize(densoscan::kProfileCapacity);
    program.smoothed_y.resize(densoscan::kProfileCapacity);
    for (int i = 0; i < densoscan::kProfileCapacity; ++i) {
        program.smoothed_x[i] = i * 4.28625;
        program.smoothed_y[i] = values[static_cast<std::size_t>(i) % values.size()];
    }
    program.smoothed_count = densoscan::kProfileCapacity;
    for (auto _ : state) {
        std::string content = densoscan::ProfileFileContent(program);
        benchmark::DoNotOptimize(content.data());
    }
    state.SetItemsProcessed(state.iterations() * 2 * densoscan::kProfileCapacity);  // fields
}
BENCHMARK(BM_ProfileFileContent)->Unit(benchmark::kMillisecond);

// A section of a quarter-turned 12000 x 16000 scan (16008 points) with its uncertainties, as a
// CSV or FITS batch measures it.
densoscan::Measurement PublishedSection() {
    constexpr int kPoints = 16008;
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> value(0.05, 1.0);
    densoscan::Measurement m;
    m.valid = true;
    m.smoothed_count = kPoints;
    m.settings.dispersion = 810;
    for (int i = 0; i < kPoints; ++i) {
        m.smoothed_x.push_back(8.5725 + i * 4.28625);
        m.smoothed_y.push_back(value(random));
        m.uncertainty.push_back(0.04 * value(random));
        m.rows.push_back(15);
        m.point_flags.push_back(i % 97 == 0 ? 4 : 0);
    }
    return m;
}

// One publishing file's content, built into the string the file before was built in, as a
// batch does: abscissa, value and uncertainty with 17 digits (CSV) or as doubles (FITS). Like a
// batch's sections, the files share their abscissae, whose texts CSV keeps from file to file.
void BM_PublishedContent(benchmark::State& state) {
    const densoscan::ProfileWriter& writer =
        state.range(0) == 0 ? densoscan::kCsvWriter : densoscan::kFitsWriter;
    const densoscan::Measurement m = PublishedSection();
    densoscan::InputFileInfo input;
    input.name = "/plates/p.bmp";
    input.size = 577008470;
    input.sha256 = std::string(64, 'e');
    std::string content;
    for (auto _ : state) {
        densoscan::ProfileContent(writer, m, input, content);
        benchmark::DoNotOptimize(content.data());
    }
    state.SetLabel(std::string(writer.name));
    state.SetItemsProcessed(state.iterations() * m.smoothed_count);  // rows
}
BENCHMARK(BM_PublishedContent)->ArgName("fits")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
