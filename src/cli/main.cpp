#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "cli/cli.h"

int main(int argc, char** argv) {
    // A file that would grow beyond the process's size limit fails with an error the program
    // reports (and keeps the old file), instead of the process being killed mid-write.
    std::signal(SIGXFSZ, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    return densoscan::RunCli(args, std::cout, std::cerr);
}
