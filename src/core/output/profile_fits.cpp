#include "core/output/profile_fits.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/calibration/characteristic_curve.h"
#include "core/output/fits/fits_library.h"
#include "core/output/plate_metadata.h"
#include "core/platform/errors.h"
#include "core/platform/plugin_loader.h"

namespace densoscan {
namespace {

constexpr std::size_t kFitsBlock = 2880;

// The FITS library, loaded when the first FITS file is built.
const DensoscanFitsFunctions& Library() {
    std::string failure;
    const auto entry = reinterpret_cast<DensoscanFitsEntry>(
        LoadPluginEntry(DENSOSCAN_FITS_LIBRARY, DENSOSCAN_FITS_ENTRY, failure));
    const DensoscanFitsFunctions* table = entry ? entry() : nullptr;
    if (!DensoscanFitsTableComplete(table))
        throw FileError(FileErrorKind::Library,
                        "FITS files need the library " DENSOSCAN_FITS_LIBRARY
                        ", which cannot be loaded (" +
                            (entry ? "its table of functions is incomplete" : failure) + ")");
    return *table;
}

// The string the file being built on this thread lives in: CFITSIO's memory block is the
// string's own buffer, so that the finished file needs no copy, and a batch builds each file in
// the string of an earlier section's file, whose memory is already the process's. (The library
// calls GrowBuilding on the thread that writes the file.)
thread_local std::string* building = nullptr;

// CFITSIO grows a file in memory by the step it was given, a few blocks at a time, and a
// profile's file runs to hundreds of kilobytes: each step would copy all of it again. This
// reallocation keeps the block when the string already has room and otherwise at least doubles
// it.
//
// CFITSIO reads back parts of the file it has reserved but not yet written, which a file on disk
// gives as zeros. Memory must give the same, or whatever the string held before (an earlier
// file, say) would be taken for a part of this file: the string is cleared before the file
// begins (ClearForBuilding), and every byte it gains is zero.
void* GrowBuilding(void* block, std::size_t size) {
    std::string& file = *building;
    if (block != file.data()) return nullptr;
    if (size > file.size()) {
        try {
            file.resize(std::max(size, 2 * file.size()), '\0');
        } catch (const std::bad_alloc&) {
            return nullptr;  // the library reports it as a failed write
        }
    }
    return file.data();
}

// Makes out all zeros, as long as its memory allows and at least as long as the file is
// expected to become (expected_bytes). Done before the library is called, and outside its lock
// where it has one: the memory of a string that grows is touched for the first time here rather
// than while the threads of a batch wait for that lock.
void ClearForBuilding(std::string& out, std::size_t expected_bytes) {
    out.clear();
    out.resize(std::max({out.capacity(), 8 * kFitsBlock, expected_bytes}), '\0');
}

// A FITS file that CFITSIO builds in memory, in a string cleared by ClearForBuilding. The target
// path is never handed to the library: the finished bytes are written through SafeFile like every
// other file. A thread builds one file at a time.
class MemoryFits {
public:
    explicit MemoryFits(std::string& out) : lib_(Library()), out_(out) {
        building = &out_;
        buffer_ = out_.data();
        // The library is told of 8 blocks, the size a file starts at: it takes that size for
        // the file's own, and asks for more as the file grows, which the string then often has.
        size_ = 8 * kFitsBlock;
        lib_.create_memfile(&file_, &buffer_, &size_, 8 * kFitsBlock, GrowBuilding, &status_);
        if (status_ != 0) building = nullptr;  // the destructor will not run
        Check("create");
    }
    MemoryFits(const MemoryFits&) = delete;
    MemoryFits& operator=(const MemoryFits&) = delete;
    ~MemoryFits() {
        if (file_ != nullptr) {
            int ignored = 0;
            lib_.close_file(file_, &ignored);
        }
        building = nullptr;
    }

    const DensoscanFitsFunctions& Functions() const { return lib_; }
    fitsfile* File() { return file_; }
    int* Status() { return &status_; }

    // Raises the library's own explanation of a failed call.
    void Check(const char* what) {
        if (status_ == 0) return;
        char text[FLEN_STATUS] = {};
        lib_.get_errstatus(status_, text);
        lib_.clear_errmsg();
        throw FileError(std::string("The FITS file cannot be built (") + what + "): " + text);
    }

    // Where the data unit of the current HDU starts in the file, once its header is complete.
    std::size_t DataStart() { return Addresses().data; }

    // Closes the file and leaves in the string its bytes: everything up to the end of the last
    // HDU's data, padded to whole 2880-byte blocks as the library pads it. A data unit the
    // library was not given stays zero, also where it lies past what the library wrote.
    void Finish() {
        const std::size_t end = Addresses().end;
        lib_.close_file(file_, &status_);
        file_ = nullptr;
        Check("close");
        out_.resize((end + kFitsBlock - 1) / kFitsBlock * kFitsBlock, '\0');
    }

private:
    struct HduAddresses {
        std::size_t data, end;
    };
    // Where the current HDU's data unit starts and ends in the file.
    HduAddresses Addresses() {
        LONGLONG head = 0, data = 0, end = 0;
        lib_.get_hduaddrll(file_, &head, &data, &end, &status_);
        Check("size");
        return {static_cast<std::size_t>(data), static_cast<std::size_t>(end)};
    }

    const DensoscanFitsFunctions& lib_;
    std::string& out_;
    void* buffer_ = nullptr;
    std::size_t size_ = 0;
    fitsfile* file_ = nullptr;
    int status_ = 0;
};

// A row of the profile table: abscissa, value and uncertainty ("1D"), n and flags ("1J").
constexpr std::size_t kProfileRowBytes = 3 * 8 + 2 * 4;

// Where the data units of a file start. The library writes every header and leaves the data
// units zero; the arrays and the table rows are then written into the finished bytes, outside
// the lock a library without threads needs, and copied once instead of through the library's
// buffers.
struct DataUnits {
    bool arrays = false;  // the primary values, UNCERT and MASK (not for unevenly spaced points)
    std::size_t values = 0, uncertainty = 0, mask = 0, table = 0, wavelengths = 0;
};

// A value as FITS stores it: its bytes, most significant first.
template <typename T>
void PutBigEndian(unsigned char* out, T value) {
    static_assert(sizeof(T) == 4 || sizeof(T) == 8);
    if constexpr (sizeof(T) == 8) {
        std::uint64_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        bits = __builtin_bswap64(bits);
        std::memcpy(out, &bits, sizeof bits);
    } else {
        std::uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        bits = __builtin_bswap32(bits);
        std::memcpy(out, &bits, sizeof bits);
    }
}

// Header values take printable ASCII only: other characters are escaped so that a name stays
// readable and can be turned back exactly (FitsAsciiEscape: a character of UTF-8 as \uXXXX or
// \UXXXXXXXX, any other byte as \xHH, a backslash doubled). A keyword whose value was escaped
// says so in its comment.
constexpr const char* kEscapedNote = " (escaped: \\uXXXX, \\xHH, \\\\)";

std::string HeaderText(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) c = '?';
    return out;
}

void WriteProvenance(MemoryFits& fits, const std::vector<ProvenanceEntry>& entries) {
    const DensoscanFitsFunctions& lib = fits.Functions();
    fitsfile* f = fits.File();
    int* status = fits.Status();
    lib.write_key_longwarn(f, status);
    for (const ProvenanceEntry& e : entries) {
        char* key = const_cast<char*>(e.fits_key.c_str());
        const std::string comment = HeaderText(e.comment);
        char* note = const_cast<char*>(comment.c_str());
        switch (e.kind) {
            case ProvenanceEntry::Kind::Text: {
                std::string value = FitsAsciiEscape(e.text);
                std::string escaped_note = comment;
                if (value != e.text) escaped_note += kEscapedNote;
                lib.write_key_longstr(f, key, value.data(), escaped_note.data(), status);
                break;
            }
            case ProvenanceEntry::Kind::Integer:
                lib.write_key_lng(f, key, static_cast<LONGLONG>(e.integer), note, status);
                break;
            case ProvenanceEntry::Kind::Real:
                if (std::isfinite(e.real))
                    lib.write_key_dbl(f, key, e.real, -17, note, status);
                else
                    lib.write_key_null(f, key, note, status);
                break;
            case ProvenanceEntry::Kind::Logical:
                lib.write_key_log(f, key, e.logical ? 1 : 0, note, status);
                break;
        }
    }
    fits.Check("provenance keywords");
}

// Whether the abscissae are CRVAL1 + (i) * step to within rounding.
bool EvenlySpaced(const double* x, std::size_t count, double step) {
    if (count < 2) return false;
    if (!(step != 0.0) || !std::isfinite(step)) return false;
    const double tolerance = 1e-9 * std::fabs(step);
    for (std::size_t i = 0; i < count; ++i)
        if (std::fabs(x[i] - (x[0] + static_cast<double>(i) * step)) > tolerance) return false;
    return true;
}

// The primary array's axis: a linear WCS, the offset as a LINEAR type or the air wavelength as
// AWAV. The step from its formula, a column's width on the plate times the dispersion, so that
// it carries no rounding of a difference of abscissae. Returns false (and writes nothing) when
// the points are not evenly spaced by that step.
bool WriteLinearAxis(MemoryFits& fits, const Measurement& m, const std::vector<double>& x,
                     bool wavelength) {
    const bool in_dispersion = AbscissaInDispersionUnits(m);
    const double step =
        in_dispersion ? 25.4 / m.settings.resolution_dpi * m.settings.dispersion : 1.0;
    if (!EvenlySpaced(m.smoothed_x.data(), x.size(), step)) return false;
    const DensoscanFitsFunctions& lib = fits.Functions();
    fitsfile* f = fits.File();
    int* status = fits.Status();
    long axis = static_cast<long>(x.size());
    lib.create_img(f, DOUBLE_IMG, 1, &axis, status);
    lib.write_key_lng(f, const_cast<char*>("CRPIX1"), 1, const_cast<char*>("reference pixel"),
                      status);
    lib.write_key_dbl(f, const_cast<char*>("CRVAL1"), x[0], -17,
                      const_cast<char*>(wavelength ? "air wavelength of the first point"
                                                   : "abscissa of the first point"),
                      status);
    lib.write_key_dbl(f, const_cast<char*>("CDELT1"), wavelength ? step / 1000.0 : step, -17,
                      const_cast<char*>("abscissa step"), status);
    lib.write_key_str(f, const_cast<char*>("CUNIT1"),
                      const_cast<char*>(wavelength ? "Angstrom" : AbscissaUnit(m)),
                      const_cast<char*>("abscissa unit"), status);
    lib.write_key_str(f, const_cast<char*>("CTYPE1"),
                      const_cast<char*>(wavelength ? "AWAV" : "LINEAR"),
                      const_cast<char*>(wavelength      ? "air wavelength"
                                        : in_dispersion ? "wavelength offset, not absolute"
                                                        : "column"),
                      status);
    fits.Check("primary WCS");
    return true;
}

// The flags that make a point's own value untrustworthy, and so mask it: saturated, partly
// outside the picture, spread hidden, beyond the wedge. Below the noise (a value all the same)
// and a suspect divisor (the scale of the whole profile) do not.
constexpr std::uint32_t kMaskedFlags =
    kPointSaturated | kPointPartial | kPointUnmeasured | kCurveBeyondWedge;

// Beside the primary array, the uncertainty and a mask as 1-D images under the names 1-D spectrum
// readers look for: UNCERT, one standard deviation in the values' unit (NaN when undefined), and
// MASK, 1 where the point is masked. A reader then gets flux, uncertainty and mask without being
// told the layout; the table after them keeps every flag. Writes their headers and notes where
// their data go.
void WriteQualityHeaders(MemoryFits& fits, std::size_t count, DataUnits& units) {
    const DensoscanFitsFunctions& lib = fits.Functions();
    fitsfile* f = fits.File();
    int* status = fits.Status();
    long axis = static_cast<long>(count);
    lib.create_img(f, DOUBLE_IMG, 1, &axis, status);
    lib.write_key_str(f, const_cast<char*>("EXTNAME"), const_cast<char*>("UNCERT"),
                      const_cast<char*>("one standard deviation of each value"), status);
    lib.write_key_str(f, const_cast<char*>("BUNIT"), const_cast<char*>(""),
                      const_cast<char*>("dimensionless, as the values"), status);
    fits.Check("uncertainty array");
    units.uncertainty = fits.DataStart();
    lib.create_img(f, BYTE_IMG, 1, &axis, status);
    lib.write_key_str(f, const_cast<char*>("EXTNAME"), const_cast<char*>("MASK"),
                      const_cast<char*>("1 = masked: flags 1, 2, 8 or 64 in PROFILE"), status);
    lib.write_key_str(f, const_cast<char*>("BFORM"), const_cast<char*>("L"),
                      const_cast<char*>("the values are logical"), status);
    fits.Check("mask array");
    units.mask = fits.DataStart();
}

constexpr const char* kWavelengthTable = "WCS-TAB";
constexpr const char* kWavelengthColumn = "WAVELENGTH";

// The primary array's axis from a wavelength solution: not linear, so a tabular WCS (AWAV-TAB)
// that looks every pixel's wavelength up in the one-row table WCS-TAB written after PROFILE.
void WriteTabularAxis(MemoryFits& fits, std::size_t count) {
    const DensoscanFitsFunctions& lib = fits.Functions();
    fitsfile* f = fits.File();
    int* status = fits.Status();
    long axis = static_cast<long>(count);
    lib.create_img(f, DOUBLE_IMG, 1, &axis, status);
    lib.write_key_lng(f, const_cast<char*>("CRPIX1"), 1, const_cast<char*>("reference pixel"),
                      status);
    lib.write_key_dbl(f, const_cast<char*>("CRVAL1"), 1.0, -17,
                      const_cast<char*>("index of the first wavelength in the table"), status);
    lib.write_key_dbl(f, const_cast<char*>("CDELT1"), 1.0, -17,
                      const_cast<char*>("one table entry per pixel"), status);
    lib.write_key_str(f, const_cast<char*>("CUNIT1"), const_cast<char*>("Angstrom"),
                      const_cast<char*>("abscissa unit"), status);
    lib.write_key_str(f, const_cast<char*>("CTYPE1"), const_cast<char*>("AWAV-TAB"),
                      const_cast<char*>("air wavelength, looked up in a table"), status);
    lib.write_key_str(f, const_cast<char*>("PS1_0"), const_cast<char*>(kWavelengthTable),
                      const_cast<char*>("table of the wavelengths"), status);
    lib.write_key_str(f, const_cast<char*>("PS1_1"), const_cast<char*>(kWavelengthColumn),
                      const_cast<char*>("its column"), status);
    fits.Check("primary WCS");
}

void WriteWavelengthTableHeader(MemoryFits& fits, std::size_t count, DataUnits& units) {
    const DensoscanFitsFunctions& lib = fits.Functions();
    fitsfile* f = fits.File();
    int* status = fits.Status();
    std::string form = std::to_string(count) + "D";
    std::string dim = "(1," + std::to_string(count) + ")";
    char* names[] = {const_cast<char*>(kWavelengthColumn)};
    char* forms[] = {form.data()};
    char* units_of[] = {const_cast<char*>("Angstrom")};
    lib.create_tbl(f, BINARY_TBL, 1, 1, names, forms, units_of, kWavelengthTable, status);
    lib.write_key_str(f, const_cast<char*>("TDIM1"), dim.data(),
                      const_cast<char*>("one coordinate per pixel"), status);
    fits.Check("wavelength table");
    units.wavelengths = fits.DataStart();
}

// The data units, written into the finished file as the library writes them: reals and integers
// most significant byte first, one row of the table after the other.
class DataWriter {
public:
    explicit DataWriter(std::string& file) : file_(file) {}

    unsigned char* At(std::size_t start, std::size_t bytes) {
        if (start > file_.size() || bytes > file_.size() - start)
            throw FileError("The FITS file cannot be built: it was cut short");
        return reinterpret_cast<unsigned char*>(file_.data()) + start;
    }

    void Reals(std::size_t start, const double* values, std::size_t count) {
        unsigned char* p = At(start, 8 * count);
        for (std::size_t i = 0; i < count; ++i) PutBigEndian(p + 8 * i, values[i]);
    }

private:
    std::string& file_;
};

}  // namespace

std::string ProfileFitsContent(const Measurement& m, const InputFileInfo& input,
                               const std::string& utc) {
    std::string out;
    ProfileFitsContent(m, input, utc, out);
    return out;
}

void ProfileFitsContent(const Measurement& m, const InputFileInfo& input, const std::string& utc,
                        std::string& out) {
    const std::vector<ProvenanceEntry> provenance = ProfileProvenance(m, input, utc);
    const std::size_t count = m.uncertainty.size();
    const SpectralAxis kind = SpectralAxisOf(m, input);
    const std::vector<double> x = PublishedAbscissae(m, input);
    const char* x_unit = PublishedAbscissaUnit(m, input);
    const bool tabular = kind == SpectralAxis::SolutionWavelength && count > 0;
    DataUnits units;
    // Every header holds the provenance once and is padded to whole blocks; the data units
    // hold the values, uncertainties, mask and wavelengths of each point and its table row.
    const std::size_t header_bytes = (2 * provenance.size() + 160) * 80 + 6 * kFitsBlock;
    ClearForBuilding(out, header_bytes + count * (8 + 8 + 1 + 8 + kProfileRowBytes));
    {
        // A batch builds files on several threads. A library built for threads guards its
        // global state (its table of open files) itself; with any other, one file's headers are
        // written at a time.
        static std::mutex library;
        static const bool reentrant = Library().is_reentrant() != 0;
        std::unique_lock<std::mutex> lock(library, std::defer_lock);
        if (!reentrant) lock.lock();
        MemoryFits fits(out);
        const DensoscanFitsFunctions& lib = fits.Functions();
        fitsfile* f = fits.File();
        int* status = fits.Status();

        // Primary HDU: the values as a 1-D array with its WCS, for the classic 1-D readers; no
        // array when the points are not evenly spaced.
        bool array = true;
        if (tabular)
            WriteTabularAxis(fits, count);
        else
            array = WriteLinearAxis(fits, m, x, kind == SpectralAxis::LinearWavelength);
        if (array) {
            lib.write_key_str(f, const_cast<char*>("BUNIT"), const_cast<char*>(""),
                              const_cast<char*>("dimensionless (relative intensity)"), status);
            fits.Check("primary values");
        } else {
            lib.create_img(f, DOUBLE_IMG, 0, nullptr, status);
            fits.Check("primary array");
        }
        WriteProvenance(fits, provenance);
        units.arrays = array;
        if (array) {
            units.values = fits.DataStart();
            WriteQualityHeaders(fits, count, units);
        }

        // The table: one row per point.
        char* names[] = {const_cast<char*>("abscissa"), const_cast<char*>("value"),
                         const_cast<char*>("uncertainty"), const_cast<char*>("n"),
                         const_cast<char*>("flags")};
        char* forms[] = {const_cast<char*>("1D"), const_cast<char*>("1D"), const_cast<char*>("1D"),
                         const_cast<char*>("1J"), const_cast<char*>("1J")};
        char* units_of[] = {const_cast<char*>(x_unit), const_cast<char*>(""), const_cast<char*>(""),
                            const_cast<char*>(""), const_cast<char*>("")};
        lib.create_tbl(f, BINARY_TBL, static_cast<LONGLONG>(count), 5, names, forms, units_of,
                       "PROFILE", status);
        fits.Check("table");
        WriteProvenance(fits, provenance);
        units.table = fits.DataStart();
        if (tabular) WriteWavelengthTableHeader(fits, count, units);
        fits.Finish();
    }

    DataWriter data(out);
    if (units.arrays) {
        data.Reals(units.values, m.smoothed_y.data(), count);
        data.Reals(units.uncertainty, m.uncertainty.data(), count);
        unsigned char* mask = data.At(units.mask, count);
        for (std::size_t i = 0; i < count; ++i)
            mask[i] = (m.point_flags[i] & kMaskedFlags) != 0 ? 1 : 0;
    }
    unsigned char* row = data.At(units.table, count * kProfileRowBytes);
    for (std::size_t i = 0; i < count; ++i, row += kProfileRowBytes) {
        PutBigEndian(row, x[i]);
        PutBigEndian(row + 8, m.smoothed_y[i]);
        PutBigEndian(row + 16, m.uncertainty[i]);
        PutBigEndian(row + 24, m.rows[i]);
        PutBigEndian(row + 28, m.point_flags[i]);
    }
    if (tabular) data.Reals(units.wavelengths, x.data(), count);
}

constinit const ProfileWriter kFitsWriter = {"fits", ".fits", "FITS Files (*.fits)",
                                             false,  true,    ProfileFitsContent};

}  // namespace densoscan
