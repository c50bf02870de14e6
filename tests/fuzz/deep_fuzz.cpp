// Fuzzes the readers of pictures at full depth: FITS scans, 16-bit PNM and whatever else the
// input is (16-bit TIFF and PNG when the codec library is built). The first byte chooses how the
// rest becomes a file: as it is, behind a 16-bit PGM or PPM header, or behind a FITS header
// whose BITPIX, axes, scaling and compression keywords come from the next bytes, so that the
// fuzzer spends its time inside the readers rather than finding their magic numbers. Every input
// must be refused with a one-line FileError or read, and the ways of reading must agree: the
// whole-picture loader gives exactly the row source's 8-bit rows (or the same refusal), and each
// 8-bit row is its 16-bit row rounded, (v + 128) / 257. Anything else is a finding.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "core/platform/bitmap.h"
#include "core/platform/deep_rows.h"
#include "core/platform/errors.h"

namespace {

// Pictures above this are only opened, not read, to keep each run short.
constexpr long long kMaxReadPixels = 1 << 20;

[[noreturn]] void Finding(const std::string& what) {
    std::cerr << "finding: " << what << std::endl;
    std::abort();
}

const std::string& FileOf(const std::string& bytes) {
    static const int fd = ::memfd_create("densoscan-deep-fuzz-input", MFD_CLOEXEC);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0 || ::ftruncate(fd, 0) != 0) Finding("no memory file");
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n <= 0) Finding("cannot write the memory file");
        done += static_cast<std::size_t>(n);
    }
    return path;
}

std::string Card(const std::string& key, const std::string& value) {
    std::string card = key;
    card.resize(8, ' ');
    card += "= " + value;
    card.resize(80, ' ');
    return card;
}

// Reads one byte of the input, 0 when it is used up.
struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    std::uint8_t Next() { return at < size ? data[at++] : 0; }
    std::string Rest() const {
        return {reinterpret_cast<const char*>(data) + at, size - std::min(at, size)};
    }
};

std::string FitsFile(Input& in) {
    static const char* const kBitpix[] = {"8", "16", "32", "-32", "-64", "64"};
    const std::uint8_t shape = in.Next();
    const int naxis = 1 + shape % 4;  // 1 to 4
    std::string header = Card("SIMPLE", "T") + Card("BITPIX", kBitpix[in.Next() % 6]) +
                         Card("NAXIS", std::to_string(naxis));
    for (int k = 1; k <= naxis; ++k)
        header += Card("NAXIS" + std::to_string(k),
                       std::to_string(k == 3 ? in.Next() % 5 : in.Next() % 70));
    const std::uint8_t keys = in.Next();
    if (keys & 1) header += Card("BZERO", std::to_string(static_cast<int>(in.Next()) * 257));
    if (keys & 2) header += Card("BSCALE", std::to_string(in.Next() % 4));
    if (keys & 4) header += Card("DATAMIN", std::to_string(static_cast<int>(in.Next()) - 128));
    if (keys & 8) header += Card("DATAMAX", std::to_string(static_cast<int>(in.Next()) * 300));
    if (keys & 16) header += Card("BLANK", std::to_string(in.Next()));
    if (keys & 32) header += Card("PLATENUM", "'B" + std::to_string(in.Next()) + "'");
    header += std::string("END").append(77, ' ');
    header.resize((header.size() + 2879) / 2880 * 2880, ' ');
    return header + in.Rest();
}

std::string PnmFile(Input& in) {
    const bool colour = in.Next() & 1;
    const int width = in.Next() % 40, height = in.Next() % 40;
    const int maxval = 256 + (in.Next() << 8 | in.Next()) % 65280;
    return std::string(colour ? "P6" : "P5") + "\n" + std::to_string(width) + " " +
           std::to_string(height) + "\n" + std::to_string(maxval) + "\n" + in.Rest();
}

void CheckMessage(const std::string& message) {
    if (message.empty() || message.find('\n') != std::string::npos)
        Finding("refusal not on one line: " + message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in{data, size};
    const std::uint8_t mode = in.Next();
    const std::string bytes = mode % 3 == 0   ? FitsFile(in)
                              : mode % 3 == 1 ? PnmFile(in)
                                              : in.Rest();
    const std::string& path = FileOf(bytes);

    std::unique_ptr<densoscan::RowSource> source;
    std::string rows_refusal;
    cv::Mat rows;
    try {
        source = densoscan::OpenRowSource(path);
        if (static_cast<long long>(source->Width()) * source->Height() > kMaxReadPixels) return 0;
        const int width = source->Width();
        rows.create(source->Height(), width, CV_8UC3);
        std::vector<std::uint16_t> deep(static_cast<std::size_t>(width) * 3);
        std::vector<double> grey(static_cast<std::size_t>(width));
        std::vector<std::uint8_t> saturated(static_cast<std::size_t>(width));
        // Top to bottom, as the whole-picture loader reads, so that a damaged row is met first
        // by both.
        for (int y = 0; y < source->Height(); ++y) {
            source->ReadRow16(y, deep.data());
            source->ReadRow(y, rows.ptr<std::uint8_t>(y));
            densoscan::ReadRowGrey(*source, y, grey.data(), saturated.data());
            const std::uint8_t* eight = rows.ptr<std::uint8_t>(y);
            for (std::size_t i = 0; i < deep.size(); ++i) {
                const int expected = (deep[i] + 128) / 257;
                if (eight[i] != expected)
                    Finding("row " + std::to_string(y) + ": 8-bit value " +
                            std::to_string(eight[i]) + " for 16-bit value " +
                            std::to_string(deep[i]));
            }
            for (int x = 0; x < width; ++x)
                if (!(grey[x] >= 0 && grey[x] <= 255.0000001))
                    Finding("grey value " + std::to_string(grey[x]) + " off the 0..255 scale");
        }
    } catch (const densoscan::FileError& e) {
        rows_refusal = e.what();
        CheckMessage(rows_refusal);
    }

    cv::Mat whole;
    std::string whole_refusal;
    try {
        whole = densoscan::LoadBitmap(path);
    } catch (const densoscan::FileError& e) {
        whole_refusal = e.what();
        CheckMessage(whole_refusal);
    }
    if (whole_refusal != rows_refusal)
        Finding("the loader says \"" + whole_refusal + "\", the row source \"" + rows_refusal +
                "\"");
    if (!whole_refusal.empty()) return 0;
    if (whole.type() != CV_8UC3 || whole.size() != rows.size())
        Finding("the row source and the loader disagree on the picture's size");
    for (int y = 0; y < whole.rows; ++y)
        if (std::memcmp(whole.ptr(y), rows.ptr(y), static_cast<std::size_t>(whole.cols) * 3) != 0)
            Finding("row " + std::to_string(y) + " differs between the row source and the loader");
    return 0;
}
