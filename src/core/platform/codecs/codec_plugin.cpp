#include "core/platform/codecs/codec_plugin.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <mutex>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <string_view>
#include <utility>

namespace {

// The codec libraries report problems on stderr themselves (libpng prints "libpng error: ..."
// before returning its failure). The program's refusal must be the only line the user sees, so
// stderr is diverted into a memory file while a picture is decoded, and what the libraries
// said becomes the reason of the refusal. Decoding happens on one thread at a time.
class StderrCapture {
public:
    StderrCapture() {
        std::fflush(stderr);
        capture_ = ::memfd_create("densoscan-codec-messages", MFD_CLOEXEC);
        saved_ = ::dup(STDERR_FILENO);
        if (capture_ >= 0 && saved_ >= 0) ::dup2(capture_, STDERR_FILENO);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    ~StderrCapture() { Restore(); }

    // Puts stderr back and returns the first line the libraries wrote, without its newline.
    std::string Restore() {
        std::string first;
        if (saved_ >= 0) {
            std::fflush(stderr);
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
        if (capture_ >= 0) {
            char text[512];
            const ssize_t n = ::pread(capture_, text, sizeof text, 0);
            for (ssize_t i = 0; i < n && text[i] != '\n'; ++i)
                if (text[i] != '\r') first += text[i];
            ::close(capture_);
            capture_ = -1;
        }
        return first;
    }

private:
    int capture_ = -1;
    int saved_ = -1;
};

std::mutex decode_mutex;

// One line: newlines and tabs of library messages become spaces.
std::string OneLine(const std::string& text) {
    std::string line;
    for (const char c : text) {
        const bool space = c == '\n' || c == '\r' || c == '\t';
        if (space) {
            if (!line.empty() && line.back() != ' ') line += ' ';
        } else if (static_cast<unsigned char>(c) >= 0x20) {
            line += c;
        }
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

// The decoder reads some formats from a temporary copy of the bytes, under a name it makes up
// afresh each time ("/tmp/__opencv_temp.XXXXXX"): a complaint about it names that copy, which
// the user never sees, and would read differently for the same file at every try. The copy is
// called what it is.
std::string WithoutTemporaryNames(std::string text) {
    constexpr std::string_view kMark = "__opencv_temp.";
    for (std::size_t at = text.find(kMark); at != std::string::npos; at = text.find(kMark, at)) {
        std::size_t first = at;
        while (first > 0 && text[first - 1] != ' ' && text[first - 1] != '`' &&
               text[first - 1] != '\'' && text[first - 1] != '"')
            --first;
        std::size_t last = at + kMark.size();
        while (last < text.size() && std::isalnum(static_cast<unsigned char>(text[last]))) ++last;
        constexpr std::string_view kCopy = "a temporary copy of the picture";
        text.replace(first, last - first, kCopy);
        at = first + kCopy.size();
    }
    return text;
}

// The words of a library message without the image library's decoration: "imdecode_(''):
// can't read data: OpenCV(4.6.0) file.cpp:102: error: (-2:Unspecified error) Unexpected end of
// input stream in function 'readBlock'" says "Unexpected end of input stream".
std::string Plain(std::string text) {
    const std::size_t error = text.find("error: (");
    if (error != std::string::npos) {
        const std::size_t close = text.find(") ", error);
        if (close != std::string::npos) text = text.substr(close + 2);
        const std::size_t where = text.find(" in function");
        if (where != std::string::npos) text.resize(where);
    }
    return WithoutTemporaryNames(std::move(text));
}

}  // namespace

extern "C" int densoscan_plugin_abi() {
    return DENSOSCAN_PLUGIN_ABI;
}

extern "C" bool densoscan_decode_picture(const std::uint8_t* data, std::size_t size,
                                         cv::Mat* picture, std::string* reason) {
    static std::once_flag silenced;
    std::call_once(silenced,
                   [] { cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT); });
    std::lock_guard<std::mutex> lock(decode_mutex);
    StderrCapture capture;
    std::string failure;
    try {
        const cv::Mat bytes(1, static_cast<int>(size), CV_8U, const_cast<std::uint8_t*>(data));
        *picture = cv::imdecode(bytes, cv::IMREAD_COLOR | cv::IMREAD_ANYDEPTH);
    } catch (const cv::Exception& e) {
        failure = e.err.empty() ? e.msg : e.err;
        picture->release();
    } catch (const std::exception& e) {
        failure = e.what();
        picture->release();
    }
    const std::string said = capture.Restore();
    if (!picture->empty()) return true;
    *reason = Plain(OneLine(!said.empty() ? said : failure));
    return false;
}
