// Scenario keys: "peers.PeiCachePpi" and "peers.SmramReserveHob".
// The end-of-PEI cache peers: PeiCachePpi, which records every call and programs a model of the
// fixed and variable MTRRs from the ranges, and the SMRAM reserve HOB with its descriptors.
// Reports the calls and the memory-type map below 4 GB that the MTRRs give after the boot.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "module/cache/PeiCachePpi.h"
#include "pi/Hob.h"
#include "sim/hw/Mtrr.h"
#include "sim/scenario/World.h"

namespace sim {

struct CacheCall {
  std::string op;  // "SetRangeAttribute", "ResetAttributes", "ActivateAttributes"
  uint64_t base = 0;
  uint64_t length = 0;
  uint32_t type = 0;
  uint64_t time_ns = 0;
};

class CacheComponent : public Component {
 public:
  const char* Name() const override { return "cache"; }
  void Configure(ConfigSection& root) override;
  void Describe(Json& root) const override;
  void Build(World& world) override;
  void Install(World& world) override;
  void Report(const World& world, Json& report) const override;

  const std::vector<CacheCall>& calls() const { return calls_; }
  // Variable MTRR pairs the ranges of the last ActivateAttributes needed (0 before any).
  uint32_t variable_needed() const { return variable_needed_; }
  uint32_t VariableCount() const;

 private:
  static EFI_STATUS EFIAPI SetRangeAttribute(PeiCachePpi* self, UINT64 base, UINT64 length,
                                             UINT32 type);
  static EFI_STATUS EFIAPI ResetAttributes(PeiCachePpi* self);
  static EFI_STATUS EFIAPI ActivateAttributes(PeiCachePpi* self);
  static CacheComponent* Owner(PeiCachePpi* self);
  void Record(const char* op, uint64_t base, uint64_t length, uint32_t type, EFI_STATUS status);

  // Scenario.
  bool cache_present_ = true;
  uint32_t set_range_status_ = 0;  // what SetRangeAttribute returns
  bool smram_present_ = true;
  std::vector<EFI_SMRAM_DESCRIPTOR> descriptors_;
  std::optional<uint32_t> smram_count_;  // NumberOfSmmReservedRegions when it differs

  // Run.
  World* world_ = nullptr;
  Cpu* cpu_ = nullptr;
  std::vector<CacheCall> calls_;
  std::vector<MemoryRange> pending_;
  uint32_t variable_needed_ = 0;
};

}  // namespace sim
