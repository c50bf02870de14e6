/*
 * Prepares the process, then hands the arguments after the program name to RunCli and returns its
 * status.
 */
#include <iostream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "core/platform/process_setup.h"

int main(int argc, char** argv) {
    densoscan::PrepareProcess();
    std::vector<std::string> args(argv + 1, argv + argc);
    return densoscan::RunCli(args, std::cout, std::cerr);
}
