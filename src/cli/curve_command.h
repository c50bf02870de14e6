#pragma once
// densoscan-cli curve: fits a plate's characteristic curve to the step wedge scanned on it and
// writes the curve file.
#include <iosfwd>
#include <string>
#include <vector>

namespace densoscan {

// args as RunCli has them, starting with "curve". Prints the fit on `out`; a refusal is one line
// on `err`, status 1.
int RunCurveCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace densoscan
