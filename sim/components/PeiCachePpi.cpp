/*
 * Gives the simulated module a cache PPI whose calls end up in a CPU's MTRR model, and a GUID HOB
 * listing SMRAM descriptors. Build finds the CPU and makes sure its MTRRs exist, then Install
 * publishes the PPI and the HOB. SetRangeAttribute only queues a range, ActivateAttributes turns
 * the whole queue into MTRR values, and ResetAttributes empties the queue. Report derives the
 * memory map from the MTRRs themselves, not from the queue.
 */
#include "sim/components/PeiCachePpi.h"

#include <cstring>

#include "pi/Guids.h"
#include "regs/Mtrr.h"
#include "regs/PlatformNames.h"
#include "sim/components/Cpu.h"

namespace sim {
namespace {

// The interface the module sees and a word that stays zero (the block keeps its size in peer
// memory). The static operations find their component through the boot's World.
struct CachePpiBlock {
  PeiCachePpi ppi;
  uint32_t reserved;
};

// The built-in board: A/B-segment SMRAM below 1 MB and 8 MiB of TSEG at 0x88000000.
const EFI_SMRAM_DESCRIPTOR kDefaultDescriptors[] = {
    {0xA0000, 0xA0000, 0x20000, 0},
    {0x88000000, 0x88000000, 0x800000, 0},
};

}  // namespace

void CacheComponent::Configure(ConfigSection& root) {
  ConfigSection peers = root.Child("peers");
  ConfigSection cache = peers.Child("PeiCachePpi");
  cache_present_ = cache.Bool("present", cache_present_);
  set_range_status_ =
      static_cast<uint32_t>(cache.Number("SetRangeAttributeStatus", set_range_status_));

  ConfigSection smram = peers.Child("SmramReserveHob");
  smram_present_ = smram.Bool("present", smram_present_);
  // The defaults go in first, so a scenario without a list keeps them, while an explicit empty
  // list clears them and yields a HOB with no descriptors.
  descriptors_.assign(std::begin(kDefaultDescriptors), std::end(kDefaultDescriptors));
  if (const Json* list = smram.Raw("descriptors")) {
    if (!list->is_array()) smram.Fail("descriptors", "expected a list of descriptor objects");
    descriptors_.clear();
    for (size_t i = 0; i < list->size(); ++i) {
      ConfigSection d(&(*list)[i], smram.path() + ".descriptors[" + std::to_string(i) + "]",
                      smram.context());
      EFI_SMRAM_DESCRIPTOR desc{};
      desc.PhysicalStart = d.Number("PhysicalStart", 0, UINT64_MAX);
      // CpuStart falls back to the PhysicalStart read just above, so the order matters: an entry
      // giving only PhysicalStart 0x88000000 gets the same CpuStart.
      desc.CpuStart = d.Number("CpuStart", desc.PhysicalStart, UINT64_MAX);
      desc.PhysicalSize = d.Number("PhysicalSize", 0, UINT64_MAX);
      desc.RegionState = d.Number("RegionState", 0, UINT64_MAX);
      descriptors_.push_back(desc);
    }
  }
  // The count is held apart from the list so that a scenario can announce a number that disagrees
  // with the descriptors. Left unset, Install uses the list's size.
  if (smram.Has("NumberOfSmmReservedRegions")) {
    smram_count_ = static_cast<uint32_t>(smram.Number("NumberOfSmmReservedRegions", 0));
  }
}

void CacheComponent::Describe(Json& root) const {
  root["peers"]["PeiCachePpi"] = {{"present", cache_present_},
                                  {"SetRangeAttributeStatus", Hex(set_range_status_, 8)}};
  Json list = Json::array();
  for (const EFI_SMRAM_DESCRIPTOR& d : descriptors_) {
    list.push_back({{"PhysicalStart", Hex(d.PhysicalStart, 8)},
                    {"CpuStart", Hex(d.CpuStart, 8)},
                    {"PhysicalSize", Hex(d.PhysicalSize, 8)},
                    {"RegionState", Hex(d.RegionState, 8)}});
  }
  Json smram = {{"present", smram_present_}, {"descriptors", list}};
  if (smram_count_) smram["NumberOfSmmReservedRegions"] = *smram_count_;
  root["peers"]["SmramReserveHob"] = smram;
}

void CacheComponent::Build(World& world) {
  const auto* cpu = world.Get<CpuComponent>();
  cpu_ = cpu != nullptr ? cpu->cpu() : nullptr;
  // With no CPU the PPI still works and its calls are still recorded, but no MTRR is programmed
  // and the reported map stays empty.
  if (cpu_ == nullptr) return;
  // The MTRRs the cache PPI programs exist on every board; the scenario may still set them.
  for (uint32_t i = 0; i < kFixedMtrrCount; ++i) {
    // Only missing MSRs are created, because an unconditional write would wipe values that were
    // set earlier.
    if (!cpu_->HasMsr(FixedMtrrIndex(i))) cpu_->SetMsr(FixedMtrrIndex(i), 0);
  }
  for (uint32_t n = 0; n < VariableCount(); ++n) {
    // Base and mask registers alternate, so pair n lies 2 * n past the first of each: pair 3 uses
    // PHYSBASE0 + 6 and PHYSMASK0 + 6.
    for (uint32_t index : {regs::IA32_MTRR_PHYSBASE0 + 2 * n, regs::IA32_MTRR_PHYSMASK0 + 2 * n}) {
      if (!cpu_->HasMsr(index)) cpu_->SetMsr(index, 0);
    }
  }
}

// Reads the count from IA32_MTRRCAP on each call, so Build, ActivateAttributes and Report follow
// whatever the CPU model currently holds. Returns 0 when there is no CPU.
uint32_t CacheComponent::VariableCount() const {
  if (cpu_ == nullptr) return 0;
  return static_cast<uint32_t>(regs::kMtrrCapVariableCount.Get(cpu_->Msr(regs::IA32_MTRRCAP)));
}

void CacheComponent::Install(World& world) {
  // Record reaches the clock and the log through this pointer, so it has to be set before the
  // module can call the PPI.
  world_ = &world;
  world.NameGuid(regs::PeiCachePpiGuid, "PeiCachePpi");
  world.NameGuid(gEfiSmmSmramMemoryGuid, "SmramReserveHob");
  if (cache_present_) {
    auto* block =
        static_cast<CachePpiBlock*>(world.foundation().AllocatePeerMemory(sizeof(CachePpiBlock)));
    // The pointers are filled in and exposed to the guest before InstallPeerPpi, so the interface
    // is complete by the time the module can find it.
    block->ppi.SetRangeAttribute = &SetRangeAttribute;
    block->ppi.ResetAttributes = &ResetAttributes;
    block->ppi.ActivateAttributes = &ActivateAttributes;
    world.foundation().ExposeToGuest(&SetRangeAttribute, "PeiCachePpi.SetRangeAttribute");
    world.foundation().ExposeToGuest(&ResetAttributes, "PeiCachePpi.ResetAttributes");
    world.foundation().ExposeToGuest(&ActivateAttributes, "PeiCachePpi.ActivateAttributes");
    world.foundation().InstallPeerPpi(regs::PeiCachePpiGuid, &block->ppi);
  }
  if (smram_present_) {
    // The HOB data is the fixed header followed directly by the descriptors. The vector starts
    // zeroed, so header bytes other than the count stay 0.
    std::vector<uint8_t> data(sizeof(EFI_SMRAM_HOB_DESCRIPTOR_BLOCK) +
                              descriptors_.size() * sizeof(EFI_SMRAM_DESCRIPTOR));
    // An override changes only the announced number, not the data's size: a count of 5 with the
    // two default descriptors still stores two.
    const uint32_t count =
        smram_count_ ? *smram_count_ : static_cast<uint32_t>(descriptors_.size());
    std::memcpy(data.data(), &count, sizeof(count));
    // An empty vector may return a null data pointer, which memcpy must not be given even for a
    // length of 0.
    if (!descriptors_.empty()) {
      std::memcpy(data.data() + sizeof(EFI_SMRAM_HOB_DESCRIPTOR_BLOCK), descriptors_.data(),
                  descriptors_.size() * sizeof(EFI_SMRAM_DESCRIPTOR));
    }
    if (world.foundation().AddGuidHob(gEfiSmmSmramMemoryGuid, data.data(),
                                      static_cast<uint32_t>(data.size())) == nullptr) {
      throw ScenarioError("peers.SmramReserveHob: the HOB arena is too small for the descriptors");
    }
  }
}

// The interface pointer is ignored and the component is looked up in the active World, so the PPI
// functions depend on that World being the one this component was installed in.
CacheComponent* CacheComponent::Owner(PeiCachePpi* /*self*/) {
  return ActiveWorld().Get<CacheComponent>();
}

// Stamps each call with the bus clock, keeps it for Report and writes it to the services log. Only
// SetRangeAttribute carries a range, so the other operations pass zeros and log an empty detail.
void CacheComponent::Record(const char* op, uint64_t base, uint64_t length, uint32_t type,
                            EFI_STATUS status) {
  const uint64_t now = world_->bus().clock().now_ns();
  calls_.push_back({op, base, length, type, now});
  std::string detail;
  if (std::strcmp(op, "SetRangeAttribute") == 0) {
    detail = Hex(base, 8) + " " + Hex(length, 8) + " " + MemoryTypeName(type);
  }
  world_->foundation().Log((std::string("PeiCachePpi.") + op).c_str(), detail, status);
}

EFI_STATUS EFIAPI CacheComponent::SetRangeAttribute(PeiCachePpi* self, UINT64 base, UINT64 length,
                                                    UINT32 type) {
  CacheComponent* c = Owner(self);
  // The configured status decides only what the caller is told. The range is queued even when that
  // status is an error, so it still takes part in the next activation.
  c->pending_.push_back({base, length, type});
  c->Record("SetRangeAttribute", base, length, type, c->set_range_status_);
  return c->set_range_status_;
}

EFI_STATUS EFIAPI CacheComponent::ResetAttributes(PeiCachePpi* self) {
  CacheComponent* c = Owner(self);
  // Drops only the queued ranges. The MTRRs keep their values until the next ActivateAttributes,
  // and the call history is kept for Report.
  c->pending_.clear();
  c->Record("ResetAttributes", 0, 0, 0, EFI_SUCCESS);
  return EFI_SUCCESS;
}

// Programs the MTRRs from the ranges recorded since the last reset and enables them (E and FE);
// the default type is left as it was.
EFI_STATUS EFIAPI CacheComponent::ActivateAttributes(PeiCachePpi* self) {
  CacheComponent* c = Owner(self);
  if (c->cpu_ != nullptr) {
    const uint32_t count = c->VariableCount();
    // The queue is passed whole and not emptied afterwards, so a second activation without a reset
    // programs the earlier ranges again together with any added since.
    const MtrrSettings settings = ProgramMtrrs(c->pending_, count);
    c->variable_needed_ = settings.variable_needed;
    StoreMtrrs(*c->cpu_, settings, count);
    if (c->cpu_->HasMsr(regs::IA32_MTRR_DEF_TYPE)) {
      // The register is read, changed and written back so that the default type survives: 0x006
      // becomes 0xC06, with E in bit 11 and FE in bit 10.
      uint64_t def_type = c->cpu_->Msr(regs::IA32_MTRR_DEF_TYPE);
      def_type = regs::kMtrrDefTypeEnable.Set(def_type, 1);
      def_type = regs::kMtrrDefTypeFixedEnable.Set(def_type, 1);
      c->cpu_->SetMsr(regs::IA32_MTRR_DEF_TYPE, def_type);
    }
  }
  c->Record("ActivateAttributes", 0, 0, 0, EFI_SUCCESS);
  return EFI_SUCCESS;
}

void CacheComponent::Report(const World& /*world*/, Json& report) const {
  Json calls = Json::array();
  for (const CacheCall& c : calls_) {
    if (c.op == "SetRangeAttribute") {
      calls.push_back({{"op", c.op},
                       {"base", Hex(c.base, 8)},
                       {"length", Hex(c.length, 8)},
                       {"type", Hex(c.type, 2)},
                       {"type_name", MemoryTypeName(c.type)}});
    } else {
      // Null marks the range fields as not applicable, which keeps these calls distinct from a
      // SetRangeAttribute with zero arguments.
      calls.push_back({{"op", c.op}, {"base", nullptr}, {"length", nullptr}, {"type", nullptr}});
    }
  }
  Json cache = Json::object();
  cache["calls"] = calls;
  Json map = Json::array();
  if (cpu_ != nullptr) {
    cache["mtrr_def_type"] = Hex(cpu_->Msr(regs::IA32_MTRR_DEF_TYPE), 16);
    // The map is computed at report time from the MSRs, so it also reflects MTRR writes made
    // outside the PPI.
    for (const MemoryMapEntry& e : MemoryMapBelow4G(*cpu_, VariableCount())) {
      map.push_back({{"base", Hex(e.base, 8)},
                     {"limit", Hex(e.limit, 8)},
                     {"type", Hex(e.type, 2)},
                     {"type_name", MemoryTypeName(e.type)}});
    }
  } else {
    cache["mtrr_def_type"] = nullptr;
  }
  cache["memory_map"] = map;
  cache["variable_mtrrs"] = variable_needed_;
  cache["variable_mtrrs_available"] = VariableCount();
  report["cache"] = cache;
}

}  // namespace sim
