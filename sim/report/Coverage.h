// Source-line coverage of the module's firmware image: what the emulated boots executed
// (ExecutedCode), mapped through the image's line table to lines, functions and conditional
// branches of its sources, written as an lcov tracefile (genhtml and `lcov -a` read it).
#pragma once
#include <string>

#include "sim/engine/ExecutedCode.h"
#include "sim/report/ImageDebugInfo.h"

namespace sim {

// The tracefile of the sources under module/ and pi/: per file FN/FNDA for its functions, BRDA
// for each conditional jump the boots executed (block: the jump's RVA, the same in every boot of
// the image, so that merged files add up the same jump; branch 0 taken, 1 not taken), DA for each line with code, with LF/LH, BRF/BRH, FNF/FNH. A line's count
// is the most any of its instructions ran. `test_name` is the TN record (letters, digits, _).
std::string CoverageTracefile(const ImageDebugInfo& info, const ExecutedCode& code,
                              const std::string& test_name);

// The module's own image (linked into this program), read once.
const ImageDebugInfo& ModuleDebugInfo();

}  // namespace sim
