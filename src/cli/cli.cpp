#include "cli/cli.h"

#include <ostream>

namespace densoscan {
int RunCli(const std::vector<std::string>&, std::ostream& out, std::ostream&) {
    out << "densoscan-cli\n";
    return 0;
}
}  // namespace densoscan
