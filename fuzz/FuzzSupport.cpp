/*
 * Reads numbers and blocks from fuzzed bytes, boots a world and aborts when its result breaks a
 * promise, and keeps the list of harnesses. A harness typically cuts its input with Input, builds
 * a world from a patch and hands it to BootAndCheck with the whole input, whose hash decides on
 * the report. Register objects fill the shared registry during static initialisation, so
 * Harnesses() should be read after that.
 */
#include "fuzz/FuzzSupport.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "sim/components/Components.h"

namespace fuzz {

uint64_t Input::Uint(uint8_t bytes, uint64_t fallback) {
  // A short tail is dropped, not read in part: with 3 bytes left, Uint(4, 7) gives 7 and leaves
  // nothing for later reads. At most 8 bytes may be asked for, or the shift passes the width of v.
  if (left() < bytes) {
    at_ = size_;
    return fallback;
  }
  uint64_t v = 0;
  for (uint8_t i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(data_[at_++]) << (8 * i);
  return v;
}

Bytes Input::Take(size_t n) {
  n = std::min(n, left());
  Bytes out(data_ + at_, data_ + at_ + n);
  at_ += n;
  return out;
}

void PutUint(Bytes& out, uint64_t value, uint8_t bytes) {
  for (uint8_t i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

const Json& HarnessTiming() {
  static const Json timing = {
      {"timing", {{"trace", false}, {"poll_warmup", 2}, {"poll_stride_ns", 1000000}}}};
  return timing;
}

Json WithHarnessTiming(Json patch) {
  sim::MergePatch(patch, HarnessTiming());
  return patch;
}

// FNV-1a over the input: the same input always makes the same choice.
bool ReportSampled(const uint8_t* data, size_t size) {
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619u;
  return (hash & 15) == 0;
}

void BootAndCheck(sim::World& world, const uint8_t* data, size_t size) {
  world.Boot();
  const sim::BootResult& r = world.result();
  // Built before the checks, so the report's walks also run over a boot that one of them then
  // aborts.
  if (ReportSampled(data, size)) (void)sim::BuildReport(world);
  if (r.stopped) {
    std::fprintf(stderr, "%s\n", r.stopped->message.c_str());
    std::abort();
  }
  if (!r.guard_violations.empty()) {
    for (const sim::GuardViolation& g : r.guard_violations) {
      std::fprintf(stderr, "guard violation: %s: %u byte(s) from 0x%08X\n", g.area.c_str(), g.bytes,
                   g.address);
    }
    std::abort();
  }
  if (!r.end_of_pei_status) {
    std::fprintf(stderr, "the end-of-PEI callback did not run\n");
    std::abort();
  }
  if (*r.end_of_pei_status != EFI_SUCCESS) {
    std::fprintf(stderr, "the end-of-PEI callback gave 0x%08X\n", *r.end_of_pei_status);
    std::abort();
  }
}

const Json& DefaultScenario() {
  static const Json scenario = sim::World::DefaultScenario(sim::MakeComponents);
  return scenario;
}

std::vector<std::pair<std::string, Json>> ExampleScenarios() {
  std::vector<std::pair<std::string, Json>> out;
  const std::filesystem::path dir = std::filesystem::path(PEISIM_SOURCE_DIR) / "scenarios";
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return out;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  }
  // Directory iteration has no set order; sorting keeps the result the same from run to run.
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    std::ifstream in(file);
    try {
      out.emplace_back(file.stem().string(), Json::parse(in));
    } catch (const Json::exception&) {
    }
  }
  return out;
}

namespace {
std::vector<Harness>& Registry() {
  // Made on the first call, since a Register in another source file may be constructed before this
  // file's own statics.
  static std::vector<Harness> harnesses;
  return harnesses;
}
}  // namespace

Register::Register(const Harness& harness) { Registry().push_back(harness); }
const std::vector<Harness>& Harnesses() { return Registry(); }

}  // namespace fuzz
