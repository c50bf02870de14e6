#include "core/output/fits/fits_library.h"

extern "C" int densoscan_plugin_abi() {
    return DENSOSCAN_PLUGIN_ABI;
}

extern "C" const DensoscanFitsFunctions* densoscan_fits_functions() {
    static const DensoscanFitsFunctions functions = {
        ffimem, ffclos, ffgerr, ffcmsg, ffghadll, ffplsw, ffpkls, ffpkyj,
        ffpkyd, ffpkyu, ffpkyl, ffpkys, ffcrim,   ffppr,  ffcrtb, ffpcl,
    };
    return &functions;
}
