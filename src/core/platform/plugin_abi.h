#pragma once
// The interface version shared by the programs and their plugin libraries. Every plugin exports
// densoscan_plugin_abi() returning the version it was built with; the loader refuses a plugin
// whose version differs, so that a library left from another build can never be called with
// the wrong arguments. Raise the number whenever an entry point or a table of a plugin changes.
#define DENSOSCAN_PLUGIN_ABI 5
#define DENSOSCAN_PLUGIN_ABI_ENTRY "densoscan_plugin_abi"

extern "C" int densoscan_plugin_abi();

using DensoscanPluginAbi = decltype(&densoscan_plugin_abi);
