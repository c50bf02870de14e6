/*
 * Hands out the addresses of the linked CFITSIO functions as two constant tables, one for writing
 * and one for reading, each behind its own unmangled entry point.
 */
#include "core/output/fits/fits_library.h"

extern "C" int densoscan_plugin_abi() {
    return DENSOSCAN_PLUGIN_ABI;
}

extern "C" const DensoscanFitsFunctions* densoscan_fits_functions() {
    // Filled by position, so the order must follow the struct's fields: ffclos and ffplsw share a
    // signature, and swapping them would still compile.
    static const DensoscanFitsFunctions functions = {
        ffimem, ffclos, ffgerr, ffcmsg, ffghadll,          ffplsw, ffpkls, ffpkyj, ffpkyd, ffpkyu,
        ffpkyl, ffpkys, ffcrim, ffcrtb, fits_is_reentrant,
    };
    return &functions;
}

extern "C" const DensoscanFitsReadFunctions* densoscan_fits_read_functions() {
    // Here ffgidt and ffgidm are the pair the compiler cannot tell apart.
    static const DensoscanFitsReadFunctions functions = {
        ffdkopn,
        ffclos,
        ffgerr,
        ffgmsg,
        ffcmsg,
        ffmahd,
        ffghadll,
        ffgidt,
        ffgidm,
        ffgiszll,
        fits_is_compressed_image,
        ffgkyd,
        ffghsp,
        ffgkyn,
        ffgpxvll,
    };
    return &functions;
}
