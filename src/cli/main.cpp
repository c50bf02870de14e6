#include <malloc.h>

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "cli/cli.h"

int main(int argc, char** argv) {
    // A file that would grow beyond the process's size limit fails with an error the program
    // reports (and keeps the old file), instead of the process being killed mid-write.
    std::signal(SIGXFSZ, SIG_IGN);
    // A command runs briefly and allocates the same buffers section after section: memory freed
    // stays with the process for the next section instead of going back to the system and being
    // faulted in afresh (whole pictures, above 32 MiB, are still mapped and unmapped each).
    mallopt(M_MMAP_THRESHOLD, 32 << 20);  // the largest value allowed
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
    std::vector<std::string> args(argv + 1, argv + argc);
    return densoscan::RunCli(args, std::cout, std::cerr);
}
