#include "core/view/straightened_rows.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/platform/errors.h"
#include "core/view/rotate.h"
#include "core/view/straighten_file.h"

namespace densoscan {
namespace {

// Rows are rendered a band at a time (CoherentRows of them, aligned to multiples of that): a
// measurement reads a section's consecutive rows, and near a quarter turn rendering one row
// costs nearly as much as rendering the whole band. The last few bands are kept, so that the
// threads of a batch, each reading a section of its own, find their rows rendered.
class RawScanRows final : public StraightenedRowSource {
public:
    RawScanRows(const std::string& path, double rotation_angle, bool flip)
        : scan_(path, false),
          renderer_(scan_.Pixels(), flip, rotation_angle),
          origin_{path, {}, rotation_angle, flip},
          band_rows_(renderer_.CoherentRows()),
          row_bytes_(static_cast<std::size_t>(renderer_.Width()) * 3) {
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        slots_.resize(std::clamp<std::size_t>(2 * static_cast<std::size_t>(cores) + 2, 4, 18));
    }

    int Width() const override { return renderer_.Width(); }
    int Height() const override { return renderer_.Height(); }
    const StraightenOrigin& Origin() const override { return origin_; }

    // The scan's pixels under rows first .. last - 1 are copied together from the file into
    // memory of their own, and the bands holding those rows render just them from there.
    // Near a quarter turn the rows run down a few source columns: sampled from the file's
    // mapping, each band would touch every page of the scan again. Taken only when the copy is
    // at most half the scan; otherwise the bands are sampled from the mapping as before.
    void WillRead(int first, int last) override {
        const std::lock_guard<std::mutex> lock(mutex_);
        first = std::max(0, first);
        last = std::min(Height(), last);
        if (first >= last || (first >= copied_first_ && last <= copied_last_)) return;
        const ScanRegion region = renderer_.SourceRegion(first, last);
        const ScanPixels& scan = scan_.Pixels();
        if (region.Empty() || 2 * region.Pixels() > std::int64_t{scan.width} * scan.height) return;
        // Each copied row is followed by spare bytes: the sampler reads two bytes past the pair
        // of pixels it blends.
        const std::ptrdiff_t step =
            ((region.last_column - region.first_column + 1) * 3 + 8 + 15) / 16 * 16;
        // Fresh memory reads as zeros, so the spare bytes, read but never used, are cleared.
        HugePageBlock copy(static_cast<std::size_t>(region.last_row - region.first_row + 1) *
                           static_cast<std::size_t>(step));
        if (!scan_.CopyRegion(region, copy.Data(), step)) return;
        scan_.RequireUnchanged();
        // The copy seen as the whole scan: row y, stored column c at top + y * step + 3 c. The
        // origin lies before the copy; the renderer reads nothing outside the region.
        ScanPixels pixels = scan;
        pixels.step = step;
        pixels.top = reinterpret_cast<const std::uint8_t*>(
            reinterpret_cast<std::uintptr_t>(copy.Data()) -
            static_cast<std::uintptr_t>(std::int64_t{region.first_row} * step +
                                        std::int64_t{region.first_column} * 3));
        copied_renderer_.reset();
        copied_ = std::move(copy);
        copied_renderer_ =
            std::make_unique<StraightenRenderer>(pixels, origin_.mirror, origin_.angle);
        copied_first_ = first;
        copied_last_ = last;
    }

    void ReadRow(int y, std::uint8_t* bgr) override {
        if (y < 0 || y >= Height())
            throw ComputationError("Row " + std::to_string(y) + " lies outside the picture of " +
                                   std::to_string(Height()) + " rows");
        const int band = y / band_rows_;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            Slot* slot = Find(band, y);
            if (slot != nullptr && !slot->ready) {  // another thread is rendering it
                changed_.wait(lock);
                continue;
            }
            if (slot == nullptr) {
                slot = Free();
                if (slot == nullptr) {  // every band kept is being read
                    changed_.wait(lock);
                    continue;
                }
                Render(*slot, band, y, lock);
            }
            ++slot->readers;
            slot->last_use = ++clock_;
            lock.unlock();
            std::memcpy(bgr,
                        slot->rows + static_cast<std::size_t>(y - band * band_rows_) * row_bytes_,
                        row_bytes_);
            lock.lock();
            --slot->readers;
            changed_.notify_all();
            return;
        }
    }

private:
    struct Slot {
        int band = -1;
        int first = 0, last = 0;  // the rows of the band rendered
        bool ready = false;
        int readers = 0;
        std::uint64_t last_use = 0;
        // A band's rows in slot_memory_, every byte written by the renderer before it is read.
        std::uint8_t* rows = nullptr;
    };

    Slot* Find(int band, int y) {
        for (Slot& s : slots_)
            if (s.band == band && y >= s.first && y < s.last) return &s;
        return nullptr;
    }

    // The least recently used slot that nobody reads or renders.
    Slot* Free() {
        Slot* best = nullptr;
        for (Slot& s : slots_)
            if (s.readers == 0 && (s.ready || s.band < 0) &&
                (best == nullptr || s.last_use < best->last_use))
                best = &s;
        return best;
    }

    // Renders the band that holds row y into the slot: the rows of it that WillRead copied, when
    // y is one of them, or else the whole band from the mapping. Called with the lock held;
    // returns with it held and the slot ready, or throws with the slot empty.
    void Render(Slot& slot, int band, int y, std::unique_lock<std::mutex>& lock) {
        if (slot_memory_.Empty())  // every slot's rows in one block, allocated at the first band
            slot_memory_ =
                HugePageBlock(slots_.size() * static_cast<std::size_t>(band_rows_) * row_bytes_);
        if (slot.rows == nullptr)
            slot.rows = slot_memory_.Data() + static_cast<std::size_t>(&slot - slots_.data()) *
                                                  static_cast<std::size_t>(band_rows_) * row_bytes_;
        const int band_first = band * band_rows_;
        int first = band_first;
        int last = std::min(Height(), band_first + band_rows_);
        const StraightenRenderer* renderer = &renderer_;
        if (copied_renderer_ && y >= copied_first_ && y < copied_last_) {
            renderer = copied_renderer_.get();
            first = std::max(first, copied_first_);
            last = std::min(last, copied_last_);
        }
        slot.band = band;
        slot.first = first;
        slot.last = last;
        slot.ready = false;
        lock.unlock();
        try {
            renderer->RenderRows(
                first, last, slot.rows + static_cast<std::size_t>(first - band_first) * row_bytes_,
                static_cast<std::ptrdiff_t>(row_bytes_));
            scan_.RequireUnchanged();
        } catch (...) {
            lock.lock();
            slot.band = -1;
            changed_.notify_all();
            throw;
        }
        lock.lock();
        slot.ready = true;
        changed_.notify_all();
    }

    const ScanForStraightening scan_;
    const StraightenRenderer renderer_;
    const StraightenOrigin origin_;
    const int band_rows_;
    const std::size_t row_bytes_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Slot> slots_;
    HugePageBlock slot_memory_;
    std::uint64_t clock_ = 0;
    // The pixels copied by WillRead and the renderer over them, for rows copied_first_ ..
    // copied_last_ - 1.
    HugePageBlock copied_;
    std::unique_ptr<StraightenRenderer> copied_renderer_;
    int copied_first_ = 0, copied_last_ = 0;
};

}  // namespace

std::unique_ptr<StraightenedRowSource> OpenStraightenedRowSource(const std::string& path,
                                                                 double rotation_angle, bool flip) {
    return std::make_unique<RawScanRows>(path, rotation_angle, flip);
}

}  // namespace densoscan
