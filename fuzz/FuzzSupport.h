// What every harness shares: a reader over the fuzzed bytes, one boot of the real module through
// the simulated world with the checks that make a finding a crash, and the registry that lets one
// seed generator write every harness's corpus.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/report/Report.h"
#include "sim/scenario/World.h"

namespace fuzz {

using Bytes = std::vector<uint8_t>;
using sim::Json;

// Consumes the input front to back; past its end every read gives the fallback.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  size_t left() const { return size_ - at_; }
  uint8_t U8(uint8_t fallback = 0) { return at_ < size_ ? data_[at_++] : fallback; }
  uint64_t Uint(uint8_t bytes, uint64_t fallback);  // little-endian; fallback when exhausted
  // Up to n bytes (fewer when the input runs out).
  Bytes Take(size_t n);
  Bytes Rest() { return Take(left()); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// What every harness's board runs with: no trace (no harness looks at it) and polls that take
// a 1 ms stride after 16 reads, so a 100 ms delay is some 100 reads, not 10,000. The module sees
// the same kinds of answers; only the number of reads in a wait changes.
const Json& HarnessTiming();
// The patch with HarnessTiming() merged over it.
Json WithHarnessTiming(Json patch);

// Whether this input's boot also builds the JSON report: one input in 16, by a hash of its
// bytes, so that a finding reproduces.
bool ReportSampled(const uint8_t* data, size_t size);

// Boots the world and aborts (a finding) when the boot broke a promise of the simulated board:
// a guard changed, the watchdog stopped it, the end-of-PEI callback did not run or did not give
// EFI_SUCCESS. The JSON report (whose walks read what the boot left) is built for one input in
// 16, picked by the input's bytes so that a finding reproduces; the text report and the trace
// export, which read only the report and the trace, are not built.
void BootAndCheck(sim::World& world, const uint8_t* data, size_t size);

// The built-in board's effective scenario (computed once).
const Json& DefaultScenario();

// Appends little-endian bytes.
void PutUint(Bytes& out, uint64_t value, uint8_t bytes);

// Example boards shipped in scenarios/ (each merged over the built-in board), by file name.
std::vector<std::pair<std::string, Json>> ExampleScenarios();

struct Harness {
  const char* name;
  int (*one)(const uint8_t* data, size_t size);
  // Seed inputs, each with a name for its file in fuzz/corpus/<name>/.
  std::vector<std::pair<std::string, Bytes>> (*seeds)();
};

// Registers a harness (from a static initialiser in its file).
struct Register {
  explicit Register(const Harness& harness);
};
const std::vector<Harness>& Harnesses();

}  // namespace fuzz
