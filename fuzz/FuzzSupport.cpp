#include "fuzz/FuzzSupport.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fuzz {

uint64_t Input::Uint(uint8_t bytes, uint64_t fallback) {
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

void BootAndCheck(sim::World& world) {
  world.Boot();
  const sim::BootResult& r = world.result();
  const Json report = sim::BuildReport(world);
  (void)sim::RenderText(report);
  (void)sim::TraceText(world);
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
  static const Json scenario = sim::World::DefaultScenario();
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
  static std::vector<Harness> harnesses;
  return harnesses;
}
}  // namespace

Register::Register(const Harness& harness) { Registry().push_back(harness); }
const std::vector<Harness>& Harnesses() { return Registry(); }

}  // namespace fuzz
