// A FITS plugin library that is wrong in one way, chosen when it is built, for the tests of the
// plugin loader's refusals: no interface version, another version, no entry, or an entry that
// returns no table.
#include "core/output/fits/fits_library.h"
#include "core/platform/plugin_abi.h"

extern "C" {

#ifndef BAD_PLUGIN_NO_VERSION
int densoscan_plugin_abi() {
#ifdef BAD_PLUGIN_OTHER_VERSION
    return DENSOSCAN_PLUGIN_ABI + 1;
#else
    return DENSOSCAN_PLUGIN_ABI;
#endif
}
#endif

#ifndef BAD_PLUGIN_NO_ENTRY
const DensoscanFitsFunctions* densoscan_fits_functions() {
    return nullptr;
}
#endif
}
