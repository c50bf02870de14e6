#include "core/output/profile_fits.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/output/fits/fits_library.h"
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

// A FITS file that CFITSIO builds in memory. The target path is never handed to the library:
// the finished bytes are written through SafeFile like every other file.
class MemoryFits {
public:
    MemoryFits() : lib_(Library()) {
        size_ = 8 * kFitsBlock;
        buffer_ = std::malloc(size_);
        if (buffer_ == nullptr) throw FileError("Not enough memory to build a FITS file");
        lib_.create_memfile(&file_, &buffer_, &size_, 8 * kFitsBlock, std::realloc, &status_);
        Check("create");
    }
    MemoryFits(const MemoryFits&) = delete;
    MemoryFits& operator=(const MemoryFits&) = delete;
    ~MemoryFits() {
        if (file_ != nullptr) {
            int ignored = 0;
            lib_.close_file(file_, &ignored);
        }
        std::free(buffer_);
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

    // Closes the file and returns its bytes: everything up to the end of the last HDU's data,
    // padded to whole 2880-byte blocks as the library pads it.
    std::string Finish() {
        LONGLONG head = 0, data = 0, end = 0;
        lib_.get_hduaddrll(file_, &head, &data, &end, &status_);
        Check("size");
        lib_.close_file(file_, &status_);
        file_ = nullptr;
        Check("close");
        const auto length =
            (static_cast<std::size_t>(end) + kFitsBlock - 1) / kFitsBlock * kFitsBlock;
        if (length > size_) throw FileError("The FITS file cannot be built: it was cut short");
        return std::string(static_cast<const char*>(buffer_), length);
    }

private:
    const DensoscanFitsFunctions& lib_;
    void* buffer_ = nullptr;
    std::size_t size_ = 0;
    fitsfile* file_ = nullptr;
    int status_ = 0;
};

// Header values take printable ASCII only.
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
                std::string value = HeaderText(e.text);
                lib.write_key_longstr(f, key, value.data(), note, status);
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

}  // namespace

std::string ProfileFitsContent(const Measurement& m, const InputFileInfo& input,
                               const std::string& utc) {
    const std::vector<ProvenanceEntry> provenance = ProfileProvenance(m, input, utc);
    const std::size_t count = m.uncertainty.size();
    const bool in_dispersion = AbscissaInDispersionUnits(m);
    const char* x_unit = AbscissaUnit(m);

    // The FITS library keeps global state (its table of open files); a batch builds files on
    // several threads, so one file is built at a time.
    static std::mutex library;
    const std::lock_guard<std::mutex> lock(library);
    MemoryFits fits;
    const DensoscanFitsFunctions& lib = fits.Functions();
    fitsfile* f = fits.File();
    int* status = fits.Status();

    // Primary HDU: the values as a 1-D array with a linear WCS, for the classic 1-D readers.
    // The step from its formula, a column's width on the plate times the dispersion, so that it
    // carries no rounding of a difference of abscissae.
    const double step =
        in_dispersion ? 25.4 / m.settings.resolution_dpi * m.settings.dispersion : 1.0;
    const bool linear = EvenlySpaced(m.smoothed_x.data(), count, step);
    long axis = static_cast<long>(count);
    lib.create_img(f, DOUBLE_IMG, linear ? 1 : 0, linear ? &axis : nullptr, status);
    fits.Check("primary array");
    if (linear) {
        lib.write_key_lng(f, const_cast<char*>("CRPIX1"), 1, const_cast<char*>("reference pixel"),
                          status);
        lib.write_key_dbl(f, const_cast<char*>("CRVAL1"), m.smoothed_x[0], -17,
                          const_cast<char*>("abscissa of the first point"), status);
        lib.write_key_dbl(f, const_cast<char*>("CDELT1"), step, -17,
                          const_cast<char*>("abscissa step"), status);
        lib.write_key_str(f, const_cast<char*>("CUNIT1"), const_cast<char*>(x_unit),
                          const_cast<char*>("abscissa unit"), status);
        lib.write_key_str(
            f, const_cast<char*>("CTYPE1"), const_cast<char*>("LINEAR"),
            const_cast<char*>(in_dispersion ? "wavelength offset, not absolute" : "column"),
            status);
        fits.Check("primary WCS");
        lib.write_img(f, TDOUBLE, 1, static_cast<LONGLONG>(count),
                      const_cast<double*>(m.smoothed_y.data()), status);
        fits.Check("primary values");
    }
    WriteProvenance(fits, provenance);

    // The table: one row per point.
    char* names[] = {const_cast<char*>("abscissa"), const_cast<char*>("value"),
                     const_cast<char*>("uncertainty"), const_cast<char*>("n"),
                     const_cast<char*>("flags")};
    char* forms[] = {const_cast<char*>("1D"), const_cast<char*>("1D"), const_cast<char*>("1D"),
                     const_cast<char*>("1J"), const_cast<char*>("1J")};
    char* units[] = {const_cast<char*>(x_unit), const_cast<char*>(""), const_cast<char*>(""),
                     const_cast<char*>(""), const_cast<char*>("")};
    lib.create_tbl(f, BINARY_TBL, static_cast<LONGLONG>(count), 5, names, forms, units, "PROFILE",
                   status);
    fits.Check("table");
    WriteProvenance(fits, provenance);
    if (count > 0) {
        std::vector<int> rows(m.rows.begin(), m.rows.end());
        std::vector<int> flags(m.point_flags.begin(), m.point_flags.end());
        const auto n = static_cast<LONGLONG>(count);
        lib.write_col(f, TDOUBLE, 1, 1, 1, n, const_cast<double*>(m.smoothed_x.data()), status);
        lib.write_col(f, TDOUBLE, 2, 1, 1, n, const_cast<double*>(m.smoothed_y.data()), status);
        lib.write_col(f, TDOUBLE, 3, 1, 1, n, const_cast<double*>(m.uncertainty.data()), status);
        lib.write_col(f, TINT, 4, 1, 1, n, rows.data(), status);
        lib.write_col(f, TINT, 5, 1, 1, n, flags.data(), status);
        fits.Check("table columns");
    }
    return fits.Finish();
}

constinit const ProfileWriter kFitsWriter = {"fits", ".fits", "FITS Files (*.fits)",
                                             false,  true,    ProfileFitsContent};

}  // namespace densoscan
