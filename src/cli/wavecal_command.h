#pragma once
// "densoscan-cli wavecal": a wavelength solution from a comparison section of a scan.
#include <iosfwd>
#include <string>
#include <vector>

namespace densoscan {

// Runs the command with the arguments that follow the word "wavecal"; returns the exit status
// (0, or 1 with one line on err).
int RunWavecalCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace densoscan
