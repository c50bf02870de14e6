#pragma once
// Straightening a scan: the left-right mirror and the rotation about the picture's centre onto a
// canvas that holds the whole rotated picture, corners white. Every pixel is sampled bilinearly
// from the source; the display of the straightening stage samples the very same way, so what the
// user sees is exactly what Submit writes.
#include <cstddef>
#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

namespace densoscan {

// The angle in degrees that the program rotates by for an angle in radians:
// rotation_angle / 3.14159265 * 180, held in single precision.
float StraightenDegrees(double rotation_angle);

// Size of the rotated canvas and where the unrotated picture's top-left corner is placed before
// rotating about the canvas centre: width = Round(W*c + H*s), height = Round(W*s + H*c) with
// c = |cos|, s = |sin| in single precision, dx = (width - W) / 2 and dy = (height - H) / 2
// truncated toward zero.
struct RotatedCanvas {
    int width = 0;
    int height = 0;
    int dx = 0;
    int dy = 0;
};
RotatedCanvas RotatedCanvasFor(int width, int height, float degs);

// Rotates bmp in place by degs degrees (positive = clockwise on screen) about its centre. With
// adjust_size the canvas becomes the rotated picture's bounding box; uncovered pixels get
// background. Works for pictures of any size, also wider than 32767 pixels.
void RotateBitmap(cv::Mat& bmp, float degs, bool adjust_size, const cv::Vec3b& background);

// Mirrors left-right in place: column x takes the former column W - 1 - x.
void MirrorHorizontally(cv::Mat& bmp);

// The straightened scan: mirrored when flip is set, then rotated by rotation_angle (radians) on
// an adjusted, white canvas. This is what Submit and "densoscan-cli straighten" write.
cv::Mat StraightenScan(const cv::Mat& scan, bool flip, double rotation_angle);

// Round(n * scale), ties to even; the displayed size of n scan pixels.
int ScaledLength(int n, double view_scale);

// The straightened scan as displayed at view_scale, computed straight from the unrotated scan:
// pixel-for-pixel equal to StraightenScan followed by ScaleNearest, at a cost proportional to
// the displayed pixels.
cv::Mat RenderStraightenedView(const cv::Mat& scan, bool flip, double rotation_angle,
                               double view_scale);

// The part of RenderStraightenedView that lies in shown (display coordinates; what falls outside
// the displayed picture is left out), at a cost proportional to the part's pixels. This is how
// the window paints the straightening stage: only the area on screen is ever computed.
cv::Mat RenderStraightenedViewPart(const cv::Mat& scan, bool flip, double rotation_angle,
                                   double view_scale, const cv::Rect& shown);

// The picture index under each of the displayed indices first .. first + count - 1 when a side
// of n pixels is shown at view_scale, by the rule of ScaleNearest. Indices outside the
// displayed length are left out.
std::vector<int> DisplayedIndices(int n, double view_scale, int first, int count);

// Nearest-neighbour scaling to ScaledLength(width) x ScaledLength(height): each displayed pixel
// takes the picture pixel under its centre, column min(floor((i + 0.5) / view_scale), W - 1) for
// displayed column i, and likewise for rows. Throws ComputationError for a scale that is not a
// positive finite number.
cv::Mat ScaleNearest(const cv::Mat& picture, double view_scale);

// A picture written once from its first row to its last: with 2 MiB pages far fewer first-touch
// faults and TLB entries are needed. Only the whole huge pages inside its buffer are advised; the
// call is a hint, and its failure changes nothing.
void AdviseHugePages(const cv::Mat& picture);

// A working buffer of at least `bytes`, zero-filled, that starts on a 2 MiB boundary and is
// advised for 2 MiB pages throughout, so that a buffer of a few MiB is first touched in a few
// page faults rather than one every 4 KiB (a buffer of under 1 MiB is mapped normally). Throws
// std::bad_alloc when the memory cannot be had.
class HugePageBlock {
public:
    HugePageBlock() = default;
    explicit HugePageBlock(std::size_t bytes);
    HugePageBlock(HugePageBlock&& other) noexcept;
    HugePageBlock& operator=(HugePageBlock&& other) noexcept;
    HugePageBlock(const HugePageBlock&) = delete;
    HugePageBlock& operator=(const HugePageBlock&) = delete;
    ~HugePageBlock();

    std::uint8_t* Data() const { return data_; }
    bool Empty() const { return data_ == nullptr; }

private:
    std::uint8_t* data_ = nullptr;
    std::size_t mapped_ = 0;
};

// The scan's pixels as the straightening reads them: 8-bit BGR triplets, rows step bytes apart
// from the top row on. The step is negative for a bottom-up bitmap file sampled where it lies.
struct ScanPixels {
    const std::uint8_t* top = nullptr;
    std::ptrdiff_t step = 0;
    int width = 0;
    int height = 0;
};

// A rectangle of the scan as it lies in memory: rows first_row .. last_row (top row 0) and
// stored columns first_column .. last_column (mirroring not applied), all inclusive. Empty when
// a last is below its first.
struct ScanRegion {
    int first_row = 0, last_row = -1;
    int first_column = 0, last_column = -1;
    bool Empty() const { return last_row < first_row || last_column < first_column; }
    std::int64_t Pixels() const {
        return Empty() ? 0
                       : std::int64_t{last_row - first_row + 1} * (last_column - first_column + 1);
    }
};

// How the interior of the straightened picture is sampled. Every path gives the same bytes; Best
// takes the fastest one the processor runs.
enum class SamplerPath { PerPixel, Sse2, Avx2, Best };

// Whether this build and processor can take the path (PerPixel and Best always can).
bool SamplerPathAvailable(SamplerPath path);

// StraightenScan rendered a band of rows at a time, so that a streaming writer can hold only a
// few rows of the result. The scan must outlive the renderer. Throws ComputationError like
// StraightenScan for an angle or a size it cannot handle.
class StraightenRenderer {
public:
    StraightenRenderer(const ScanPixels& scan, bool flip, double rotation_angle,
                       SamplerPath path = SamplerPath::Best);
    int Width() const { return canvas_.width; }
    int Height() const { return canvas_.height; }
    // How many consecutive rows are worth rendering together. Near a quarter turn a row of the
    // result runs down a column of the source: alone it takes three bytes from each source row,
    // each on a cache line and a page of its own, and the rows next to it need the same lines
    // again. Rendered together, this many rows use those lines whole while they are in the
    // cache: about 64 |sin| of the angle, at least 1 (near zero and half turns, where a row of
    // the result runs along the source rows).
    int CoherentRows() const { return coherent_rows_; }
    // Renders rows [first, last) of the straightened picture, row j as Width() BGR triplets at
    // dst + (j - first) * dst_step (dst_step may be negative). Safe to call from several threads
    // at once; touches nothing but those bytes.
    void RenderRows(int first, int last, std::uint8_t* dst, std::ptrdiff_t dst_step) const;
    // The pixels of the scan that RenderRows(first, last, ...) reads: every other pixel may be
    // missing from the scan's memory (a renderer over a copy of this region alone gives the same
    // rows). Empty when those rows lie wholly outside the scan.
    ScanRegion SourceRegion(int first, int last) const;

private:
    ScanPixels scan_;
    bool flip_ = false;
    RotatedCanvas canvas_;
    SamplerPath path_ = SamplerPath::PerPixel;
    int coherent_rows_ = 1;
    std::int64_t map_[6] = {};
    std::vector<std::int64_t> col_x_, col_y_;
};

namespace detail {
// The picture as 8-bit BGR; grey and BGRA pictures are converted, other types refused.
cv::Mat AsBgr(const cv::Mat& picture);
// StraightenScan computed along one sampler path; the tests check that all give the same bytes.
cv::Mat StraightenScanAlong(const cv::Mat& scan, bool flip, double rotation_angle,
                            SamplerPath path);
// StraightenScan computed by the plain per-pixel rule alone.
cv::Mat StraightenScanPerPixel(const cv::Mat& scan, bool flip, double rotation_angle);
}  // namespace detail

}  // namespace densoscan
