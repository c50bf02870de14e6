// The FITS library as this program links it (from CFITSIO's static archive) has no network
// access. CFITSIO's drivers for http and https URLs name a few functions of libcurl; the program
// opens only files on disk and files built in memory, never a URL, and libcurl would bring some
// thirty libraries (TLS, Kerberos, LDAP) into every process that loads the FITS library. These
// definitions take libcurl's place: its set-up succeeds and does nothing, and a transfer is never
// started (no handle is ever made), so a URL, were one ever given, fails to open like a missing
// file. They are hidden: nothing outside the FITS library sees them.
#define DENSOSCAN_LOCAL __attribute__((visibility("hidden")))

extern "C" {

// libcurl's CURLE_FAILED_INIT.
constexpr int kFailed = 2;

DENSOSCAN_LOCAL int curl_global_init(long /*flags*/) {
    return 0;
}
DENSOSCAN_LOCAL void curl_global_cleanup() {}
DENSOSCAN_LOCAL void* curl_easy_init() {
    return nullptr;
}
DENSOSCAN_LOCAL int curl_easy_setopt(void* /*handle*/, int /*option*/, ...) {
    return kFailed;
}
DENSOSCAN_LOCAL int curl_easy_perform(void* /*handle*/) {
    return kFailed;
}
DENSOSCAN_LOCAL void curl_easy_cleanup(void* /*handle*/) {}

}  // extern "C"
