/*
 * Serves rows of 16-bit pictures from three backings: PNM samples, the TIFF library's table of
 * functions, and a decoded matrix. Callers enter through ReadRow16, ReadGreyRow16 or ReadRow of
 * the base class; the first two check the row number and pass it to the source's Read16 or
 * ReadGrey16, while ReadRow rounds what ReadRow16 gives. Sources on a file hold their own
 * duplicate of the descriptor, so the caller may close its own once the source is open. After
 * opening, the sources' state is only read, and scratch rows are kept per thread, so that several
 * threads can read at once.
 */
#include "core/platform/deep_pictures.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "core/platform/bmp_reader.h"
#include "core/platform/codecs/codec_plugin.h"
#include "core/platform/codecs/tiff_plugin.h"
#include "core/platform/errors.h"
#include "core/platform/picture_formats.h"
#include "core/platform/plugin_loader.h"

namespace densoscan::formats {
namespace {

using bmp::Refuse;

// A descriptor of the source's own, so that it outlives the caller's.
class OwnDescriptor {
public:
    // The duplicate shares its file position with the caller's descriptor, so reads through it
    // must name their offset, as ReadExactly does. If duplication fails the constructor throws,
    // and the destructor never sees the -1.
    OwnDescriptor(int fd, const std::string& path) : fd_(::fcntl(fd, F_DUPFD_CLOEXEC, 0)) {
        if (fd_ < 0) bmp::RefuseSystemError(path, errno);
    }
    // A copy would close the same number twice, and the second close could hit a file opened in
    // between.
    OwnDescriptor(const OwnDescriptor&) = delete;
    OwnDescriptor& operator=(const OwnDescriptor&) = delete;
    ~OwnDescriptor() { ::close(fd_); }
    int get() const { return fd_; }

private:
    int fd_;
};

class Pnm16Source final : public DeepRowSource {
public:
    Pnm16Source(int fd, std::string path, int width, int height, const PnmLayout& layout)
        : path_(std::move(path)),
          file_(fd, path_),
          width_(width),
          height_(height),
          layout_(layout),
          channels_(layout.kind == '3' || layout.kind == '6' ? 3 : 1) {}

    int Width() const override { return width_; }
    int Height() const override { return height_; }

    // The plain (text) form: every sample, read now.
    void ReadText(std::uint64_t file_size) {
        // This also keeps the unsigned subtraction below from wrapping round to a huge size.
        if (layout_.data_offset >= file_size)
            Refuse(path_, "the file is truncated (the PNM file ends after its header)");
        std::vector<char> text(static_cast<std::size_t>(file_size - layout_.data_offset));
        bmp::ReadExactly(file_.get(), path_, layout_.data_offset, text.data(), text.size());
        // For three samples the shortest text is "1 2 3", 5 bytes: 5 + 1 is not below 6, so it
        // passes, while 4 bytes are refused.
        const std::size_t count = static_cast<std::size_t>(width_) * height_ * channels_;
        // Every sample takes a digit and all but the last a blank after it: a file too short for
        // that is refused before the samples' memory is taken (a header of a few bytes may
        // promise gigabytes of them).
        if (text.size() + 1 < 2 * count)
            Refuse(path_, "the file is truncated (the PNM file ends within its samples)");
        samples_.resize(count);
        std::size_t at = 0;
        for (std::size_t i = 0; i < count; ++i) {
            // A comment is skipped up to its newline, which the next turn takes as a blank.
            while (at < text.size() && (std::strchr(" \t\r\n\v\f", text[at]) || text[at] == '#')) {
                if (text[at] == '#')
                    while (at < text.size() && text[at] != '\n') ++at;
                else
                    ++at;
            }
            std::uint64_t value = 0;
            std::size_t digits = 0;
            // The digit limit keeps value below 10,000,000, so a long run of digits cannot
            // overflow it.
            while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 7) {
                value = value * 10 + static_cast<std::uint64_t>(text[at] - '0');
                ++at;
                ++digits;
            }
            if (digits == 0) {
                // The length check alone does not catch every short file: for two samples the text
                // "12 " passes it with 3 bytes and is refused here.
                if (at >= text.size())
                    Refuse(path_, "the file is truncated (the PNM file ends within its samples)");
                Refuse(path_, "the PNM file is damaged (a sample is not a number)");
            }
            samples_[i] = Scaled(value);
        }
    }

protected:
    void Read16(int y, std::uint16_t* bgr) override {
        thread_local std::vector<std::uint16_t> read;
        const std::uint16_t* row = Samples(y, read);
        for (int x = 0; x < width_; ++x, bgr += 3) {
            if (channels_ == 1) {
                bgr[0] = bgr[1] = bgr[2] = row[x];
            } else {
                // PNM stores red first, while rows are handed out blue first.
                bgr[0] = row[3 * x + 2];
                bgr[1] = row[3 * x + 1];
                bgr[2] = row[3 * x];
            }
        }
    }

    bool ReadGrey16(int y, std::uint16_t* levels) override {
        // Returning before anything is read leaves levels untouched for a colour picture.
        if (channels_ != 1) return false;
        thread_local std::vector<std::uint16_t> read;
        const std::uint16_t* row = Samples(y, read);
        std::memcpy(levels, row, static_cast<std::size_t>(width_) * sizeof *levels);
        return true;
    }

private:
    // The scaled samples of row y: in the plain form's samples, or read from the file into
    // `read`.
    const std::uint16_t* Samples(int y, std::vector<std::uint16_t>& read) {
        const std::size_t values = static_cast<std::size_t>(width_) * channels_;
        // Only ReadText fills samples_, so a non-empty vector marks the plain form, and the file
        // is not read again.
        if (!samples_.empty()) return samples_.data() + values * static_cast<std::size_t>(y);
        thread_local std::vector<std::uint8_t> bytes;
        bytes.resize(values * 2);
        // Binary rows follow each other without padding: a colour row of 100 pixels takes 600
        // bytes, so row 2 starts 1200 bytes after data_offset. Samples are stored high byte first.
        bmp::ReadExactly(file_.get(), path_,
                         layout_.data_offset + bytes.size() * static_cast<std::uint64_t>(y),
                         bytes.data(), bytes.size());
        read.resize(values);
        for (std::size_t i = 0; i < values; ++i)
            read[i] = Scaled((std::uint64_t{bytes[2 * i]} << 8) | bytes[2 * i + 1]);
        return read.data();
    }

    // With maxval 1023, sample 512 gives (33553920 + 511) / 1023 = 32800, where plain truncation
    // would give 32799. The check against maxval also keeps the result within 16 bits.
    std::uint16_t Scaled(std::uint64_t sample) const {
        if (sample > layout_.maxval)
            Refuse(path_, "the PNM file is damaged (a sample above its maximum value " +
                              std::to_string(layout_.maxval) + ")");
        return static_cast<std::uint16_t>((sample * 65535 + layout_.maxval / 2) / layout_.maxval);
    }

    // Must stay declared before file_, whose construction uses it to name the file in an error.
    std::string path_;
    OwnDescriptor file_;
    int width_;
    int height_;
    PnmLayout layout_;
    int channels_;
    std::vector<std::uint16_t> samples_;  // the plain form, already scaled
};

const DensoscanTiffFunctions& TiffLibrary(const std::string& path) {
    std::string failure;
    const auto entry = reinterpret_cast<DensoscanTiffEntry>(
        LoadPluginEntry(DENSOSCAN_TIFF_LIBRARY, DENSOSCAN_TIFF_ENTRY, failure));
    // This call must not return, since entry is called next.
    if (!entry) RefuseWithoutCodecs(path, "16-bit TIFF", failure, DENSOSCAN_TIFF_LIBRARY);
    return *entry();
}

class Tiff16Source final : public DeepRowSource {
public:
    Tiff16Source(int fd, std::string path, std::uint64_t file_size, int width, int height)
        : path_(std::move(path)), file_(fd, path_), lib_(TiffLibrary(path_)) {
        DensoscanTiffInfo info;
        std::string reason;
        picture_ = lib_.open(file_.get(), file_size, &info, &reason);
        if (!picture_) Refuse(path_, reason);
        width_ = static_cast<int>(info.width);
        height_ = static_cast<int>(info.height);
        grey_ = info.grey;
        // The caller's size is the one checked against the limits, so the library must agree with
        // it. The destructor does not run when a constructor throws, hence the explicit close.
        if (width_ != width || height_ != height) {
            lib_.close(picture_);
            Refuse(path_, "the TIFF file is damaged (its image directory gives two sizes)");
        }
    }
    Tiff16Source(const Tiff16Source&) = delete;
    Tiff16Source& operator=(const Tiff16Source&) = delete;
    // Runs before file_ is destroyed, so the library closes its picture while the descriptor is
    // still open.
    ~Tiff16Source() override { lib_.close(picture_); }

    int Width() const override { return width_; }
    int Height() const override { return height_; }

protected:
    void Read16(int y, std::uint16_t* bgr) override {
        std::string reason;
        if (!lib_.read_row(picture_, static_cast<std::uint32_t>(y), bgr, &reason))
            Refuse(path_, reason);
    }

    bool ReadGrey16(int y, std::uint16_t* levels) override {
        // The library reports a picture that is not grey as a failure, which would become a
        // refusal below; asking grey_ first turns it into a plain false.
        if (!grey_) return false;
        std::string reason;
        if (!lib_.read_grey_row(picture_, static_cast<std::uint32_t>(y), levels, &reason))
            Refuse(path_, reason);
        return true;
    }

private:
    std::string path_;
    OwnDescriptor file_;
    const DensoscanTiffFunctions& lib_;
    void* picture_ = nullptr;
    int width_ = 0;
    int height_ = 0;
    bool grey_ = false;
};

// Expects CV_16UC3, as Read16 copies three 16-bit values a pixel. ReadGrey16 is not overridden, so
// even a picture with equal channels is served through ReadRow16.
class Memory16Source final : public DeepRowSource {
public:
    // Moving the matrix takes over its header without copying pixels; another cv::Mat on the same
    // pixels must not change them while rows are read.
    explicit Memory16Source(cv::Mat picture) : picture_(std::move(picture)) {}
    int Width() const override { return picture_.cols; }
    int Height() const override { return picture_.rows; }

protected:
    void Read16(int y, std::uint16_t* bgr) override {
        std::memcpy(bgr, picture_.ptr<std::uint16_t>(y),
                    static_cast<std::size_t>(picture_.cols) * 3 * sizeof(std::uint16_t));
    }

private:
    cv::Mat picture_;
};

}  // namespace

namespace {
// For a picture of 10 rows, 0 to 9 pass. The sources index memory and compute file offsets from y
// unchecked, so every public read has to come through here.
void RequireRow(const RowSource& picture, int y) {
    if (y < 0 || y >= picture.Height())
        throw ComputationError("Row " + std::to_string(y) + " lies outside the picture of " +
                               std::to_string(picture.Height()) + " rows");
}
}  // namespace

void DeepRowSource::ReadRow16(int y, std::uint16_t* bgr) {
    RequireRow(*this, y);
    Read16(y, bgr);
}

bool DeepRowSource::ReadGreyRow16(int y, std::uint16_t* levels) {
    RequireRow(*this, y);
    return ReadGrey16(y, levels);
}

void DeepRowSource::ReadRow(int y, std::uint8_t* bgr) {
    const std::size_t count = static_cast<std::size_t>(Width()) * 3;
    thread_local std::vector<std::uint16_t> row;
    row.resize(count);
    // The row check happens inside this call. The buffer is separate from the ones Read16 uses, so
    // the nested call cannot overwrite it.
    ReadRow16(y, row.data());
    // 128 gives 256 / 257 = 0 and 129 gives 1; 65535 gives 65663 / 257 = 255, so no clamping is
    // needed.
    for (std::size_t i = 0; i < count; ++i)
        bgr[i] = static_cast<std::uint8_t>((row[i] + 128u) / 257u);
}

std::unique_ptr<RowSource> OpenPnm16(int fd, const std::string& path, std::uint64_t file_size,
                                     int width, int height, const PnmLayout& layout) {
    auto source = std::make_unique<Pnm16Source>(fd, path, width, height, layout);
    // The text form must be parsed before the source is handed out, or Samples would take the text
    // for binary rows. Binary samples are first touched when a row is asked for.
    if (layout.kind == '2' || layout.kind == '3') source->ReadText(file_size);
    return source;
}

std::unique_ptr<RowSource> OpenTiff16(int fd, const std::string& path, std::uint64_t file_size,
                                      int width, int height) {
    return std::make_unique<Tiff16Source>(fd, path, file_size, width, height);
}

std::unique_ptr<RowSource> MemoryRowSource16(cv::Mat picture) {
    return std::make_unique<Memory16Source>(std::move(picture));
}

}  // namespace densoscan::formats
