// What the guest executed of the module's image, by offset in the image (the RVA, which is the
// linked image's address): the raw material of a coverage report. Each boot adds to it.
#pragma once
#include <cstdint>
#include <unordered_map>

namespace sim {

struct BranchOutcomes {
  uint64_t taken = 0;
  uint64_t not_taken = 0;
};

struct ExecutedCode {
  // Instruction start -> times it ran.
  std::unordered_map<uint32_t, uint64_t> instructions;
  // Conditional jump (jcc, jecxz, loop) -> how often it went each way.
  std::unordered_map<uint32_t, BranchOutcomes> branches;
};

}  // namespace sim
