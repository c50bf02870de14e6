#pragma once
// The interface between the program and its FITS library (libdensoscan_fits.so), a thin table
// of the CFITSIO functions the FITS writer calls. CFITSIO brings some thirty shared libraries
// of its own (its network access among them); behind this table they are loaded only when the
// first FITS file is written, so every other command starts without them.
#include <fitsio.h>

#include "core/platform/plugin_abi.h"

// The file name of the library and of its one entry point.
#define DENSOSCAN_FITS_LIBRARY "libdensoscan_fits.so"
#define DENSOSCAN_FITS_ENTRY "densoscan_fits_functions"

// The CFITSIO functions, by what they do (the library's own long names are macros).
struct DensoscanFitsFunctions {
    decltype(&ffimem) create_memfile;
    decltype(&ffclos) close_file;
    decltype(&ffgerr) get_errstatus;
    decltype(&ffcmsg) clear_errmsg;
    decltype(&ffghadll) get_hduaddrll;
    decltype(&ffplsw) write_key_longwarn;
    decltype(&ffpkls) write_key_longstr;
    decltype(&ffpkyj) write_key_lng;
    decltype(&ffpkyd) write_key_dbl;
    decltype(&ffpkyu) write_key_null;
    decltype(&ffpkyl) write_key_log;
    decltype(&ffpkys) write_key_str;
    decltype(&ffcrim) create_img;
    decltype(&ffcrtb) create_tbl;
    // Whether the library was built for threads (each thread may build a file of its own).
    decltype(&fits_is_reentrant) is_reentrant;
};

// The table, filled with the library's functions.
extern "C" const DensoscanFitsFunctions* densoscan_fits_functions();

using DensoscanFitsEntry = decltype(&densoscan_fits_functions);

// Whether a table the library returned can be used: present, and every function in it.
inline bool DensoscanFitsTableComplete(const DensoscanFitsFunctions* f) {
    return f && f->create_memfile && f->close_file && f->get_errstatus && f->clear_errmsg &&
           f->get_hduaddrll && f->write_key_longwarn && f->write_key_longstr && f->write_key_lng &&
           f->write_key_dbl && f->write_key_null && f->write_key_log && f->write_key_str &&
           f->create_img && f->create_tbl && f->is_reentrant;
}

// A second entry point: the table of the functions that read FITS scans
// (core/platform/fits_picture.cpp), loaded when the first FITS scan is opened.
#define DENSOSCAN_FITS_READ_ENTRY "densoscan_fits_read_functions"

struct DensoscanFitsReadFunctions {
    decltype(&ffdkopn) open_diskfile;
    decltype(&ffclos) close_file;
    decltype(&ffgerr) get_errstatus;
    decltype(&ffgmsg) read_errmsg;
    decltype(&ffcmsg) clear_errmsg;
    decltype(&ffmahd) movabs_hdu;
    decltype(&ffghadll) get_hduaddrll;
    decltype(&ffgidt) get_img_type;
    decltype(&ffgidm) get_img_dim;
    decltype(&ffgiszll) get_img_sizell;
    decltype(&fits_is_compressed_image) is_compressed_image;
    decltype(&ffgkyd) read_key_dbl;
    decltype(&ffghsp) get_hdrspace;
    decltype(&ffgkyn) read_keyn;
    decltype(&ffgpxvll) read_pixll;
};

extern "C" const DensoscanFitsReadFunctions* densoscan_fits_read_functions();

using DensoscanFitsReadEntry = decltype(&densoscan_fits_read_functions);
