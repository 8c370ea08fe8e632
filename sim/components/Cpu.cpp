#include "sim/components/Cpu.h"

#include <deque>
#include <string>
#include <vector>

#include "module/policy/cpu/CpuPolicy.h"
#include "regs/Msr.h"
#include "sim/components/CpuPolicyPpi.h"
#include "sim/foundation/GuestMemory.h"
#include "sim/scenario/Records.h"

namespace sim {

namespace {

// The built-in board's MSRs besides MSR_CORE_THREAD_COUNT (which "cores" and "threads" give).
struct DefaultMsr {
  uint32_t index;
  uint64_t value;
};
constexpr DefaultMsr kDefaultMsrs[] = {
    // Minimum ratio 4 (bits 47..40), programmable turbo ratios (bit 28), maximum non-turbo
    // ratio 25 (bits 15..8).
    {0xCE, 0x0000040010001900},
    {0x194, 0x0000000000000000},  // MSR_FLEX_RATIO: no overclocking bins
    {0x1AD, 0x0000000000001E1F},  // MSR_TURBO_RATIO_LIMIT: 31 with one core active, 30 with two
    // MTRRs: 10 variable pairs, fixed ranges, WC and SMRR (IA32_MTRRCAP); all off at reset.
    {0xFE, 0x0000000000000D0A},
    {0x2FF, 0x0000000000000000},  // IA32_MTRR_DEF_TYPE
    // Package power: 1/8 W power units, 2^-10 s time units (MSR_RAPL_POWER_UNIT); PL1 15 W with
    // time window field 0x6E, PL2 25 W, both enabled (MSR_PKG_POWER_LIMIT); VR current limit
    // 50 A in 1/8 A (MSR_VR_CURRENT_CONFIG).
    {0x601, 0x0000000000000190},
    {0x606, 0x00000000000A0E03},
    {0x610, 0x000080C800DD8078},
};

constexpr uint32_t kCoreThreadCountMsr = regs::MSR_CORE_THREAD_COUNT;

uint64_t CoreThreadCount(uint16_t cores, uint16_t threads) {
  return (static_cast<uint64_t>(cores) << 16) | threads;
}

// A field table whose names are built at run time (array elements, flag members).
class FieldTable {
 public:
  FieldTable& Field(const std::string& name, uint32_t offset, uint8_t size) {
    return Bits(name, offset, size, 0, 0);
  }
  FieldTable& Address(const std::string& name, uint32_t offset, uint8_t size) {
    Bits(name, offset, size, 0, 0);
    fields_.back().address = true;
    return *this;
  }
  FieldTable& Bits(const std::string& name, uint32_t offset, uint8_t size, uint8_t low,
                   uint8_t width) {
    names_.push_back(name);
    fields_.push_back(FieldDesc{names_.back().c_str(), offset, size, low, width});
    return *this;
  }
  // A flag word and its members, named "Word.Member".
  FieldTable& Flags(const std::string& word, uint32_t offset,
                    std::initializer_list<std::pair<const char*, BitField>> members) {
    Field(word, offset, 4);
    for (const auto& [name, field] : members) {
      Bits(word + "." + name, offset, 4, field.Low, field.Width);
    }
    return *this;
  }
  // Elements "name[i]" of an array.
  FieldTable& Array(const std::string& name, uint32_t offset, uint8_t element_size,
                    uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
      Field(name + "[" + std::to_string(i) + "]", offset + i * element_size, element_size);
    }
    return *this;
  }
  std::span<const FieldDesc> fields() const { return fields_; }

 private:
  std::deque<std::string> names_;  // stable storage for the names the descriptors point at
  std::vector<FieldDesc> fields_;
};

#define CPU_MEMBER(ns, name) \
  { #name, ns::name }

void AddCpuConfig(const Foundation& f, Json& report, const CpuConfig* r) {
  namespace B = CpuConfigFlagsBits;
  FieldTable t;
  t.Flags("CpuConfigFlags", 0x00,
          {CPU_MEMBER(B, Bit0),  CPU_MEMBER(B, Bit1),  CPU_MEMBER(B, Bit2),  CPU_MEMBER(B, Bit3),
           CPU_MEMBER(B, Bit4),  CPU_MEMBER(B, Bit5),  CPU_MEMBER(B, Bit6),  CPU_MEMBER(B, Bit7),
           CPU_MEMBER(B, Bit8),  CPU_MEMBER(B, Bit9),  CPU_MEMBER(B, Bit10), CPU_MEMBER(B, Bit11),
           CPU_MEMBER(B, Bit13), CPU_MEMBER(B, Bit15), CPU_MEMBER(B, Bit17), CPU_MEMBER(B, Bit20),
           CPU_MEMBER(B, Bit22), CPU_MEMBER(B, Bit23), CPU_MEMBER(B, Bit24), CPU_MEMBER(B, Bit28),
           CPU_MEMBER(B, Bit29)})
      .Field("CpuOptionA", 0x04, 1)
      .Field("CpuOptionB", 0x05, 1)
      .Field("CpuOptionC", 0x06, 1)
      .Field("CpuOptionQword", 0x08, 8)
      .Field("EcAccessFunction", 0x10, 8)
      .Field("FrequencyConfig", 0x18, 8);
  AddRecord(f, report, "CpuConfig", r, sizeof(*r), t.fields());
}

void AddCpuFrequencyConfig(const Foundation& f, Json& report, const CpuFrequencyConfig* r) {
  FieldTable t;
  t.Field("MaxCoreFrequency", 0x20, 2).Field("FrequencyOption", 0x22, 1);
  AddRecord(f, report, "CpuFrequencyConfig", r, sizeof(*r), t.fields());
}

void AddPowerMgmtConfig(const Foundation& f, Json& report, const PowerMgmtConfig* r) {
  namespace B = PowerMgmtFlagsBits;
  FieldTable t;
  t.Flags("PowerMgmtFlags", 0x00,
          {CPU_MEMBER(B, Bit0), CPU_MEMBER(B, Bit2), CPU_MEMBER(B, Bit15), CPU_MEMBER(B, Bit17),
           CPU_MEMBER(B, Bit18), CPU_MEMBER(B, Bit19), CPU_MEMBER(B, Bit20), CPU_MEMBER(B, Bit21),
           CPU_MEMBER(B, Bit23), CPU_MEMBER(B, Bit25)})
      .Array("PmTurboRatio", 0x08, 1, 4)
      .Field("PmWordOption", 0x0C, 2)
      .Field("PmByteOptionA", 0x10, 1)
      .Field("PmByteOptionB", 0x12, 1)
      .Field("PmByteOptionC", 0x13, 1)
      .Field("PmByteOptionD", 0x14, 1)
      .Array("PmWordTable", 0x18, 2, 6)
      .Field("PmDwordOptionA", 0x24, 4)
      .Field("PmDwordOptionB", 0x28, 4)
      .Array("PmDwordSetA", 0x2C, 4, 3)
      .Array("PmDwordSetB", 0x38, 4, 3)
      .Field("PmDwordOptionC", 0x44, 4)
      .Field("FeatureFlags", 0x48, 8)
      .Field("RatioList", 0x50, 8)
      .Field("PowerLimits", 0x58, 8)
      .Field("ControlFlags", 0x68, 8)
      .Field("CustomLevels", 0x70, 8)
      .Field("OptionFlags", 0x78, 8)
      .Array("VrDomainWordA", 0x80, 2, kVrDomainCount)
      .Array("VrAcLoadLine", 0x8A, 2, kVrDomainCount)
      .Array("VrDcLoadLine", 0x94, 2, kVrDomainCount)
      .Array("VrDomainWordB", 0x9E, 2, kVrDomainCount)
      .Array("VrDomainWordC", 0xA8, 2, kVrDomainCount)
      .Array("VrDomainWordD", 0xB2, 2, kVrDomainCount)
      .Array("VrDomainByteA", 0xBC, 1, kVrDomainCount)
      .Array("VrDomainByteB", 0xC1, 1, kVrDomainCount)
      .Array("VrDomainByteC", 0xC6, 1, kVrDomainCount)
      .Array("VrDomainByteD", 0xCB, 1, kVrDomainCount)
      .Array("VrDomainWordE", 0xD0, 2, kVrDomainCount)
      .Array("VrDomainWordF", 0xDA, 2, kVrDomainCount)
      .Array("VrDomainEnable", 0xE4, 1, kVrDomainCount)
      .Array("VrDomainByteE", 0xE9, 1, kVrDomainCount)
      .Array("VrDomainByteF", 0xEE, 1, kVrDomainCount)
      .Array("VrDomainByteG", 0xF3, 1, kVrDomainCount)
      .Field("AuxConfig", 0xF8, 8)
      .Field("PmDwordOptionD", 0x100, 4);
  AddRecord(f, report, "PowerMgmtConfig", r, sizeof(*r), t.fields());
}

void AddPowerFeatureFlags(const Foundation& f, Json& report, const PowerFeatureFlags* r) {
  namespace B = PowerFeatureFlagsBits;
  FieldTable t;
  t.Flags("Flags", 0x00,
          {CPU_MEMBER(B, Bit0), CPU_MEMBER(B, Bit1), CPU_MEMBER(B, Bit2), CPU_MEMBER(B, Bit3),
           CPU_MEMBER(B, Bit5), CPU_MEMBER(B, Bit6), CPU_MEMBER(B, Bit7), CPU_MEMBER(B, Bit8),
           CPU_MEMBER(B, Bit10), CPU_MEMBER(B, Bit11), CPU_MEMBER(B, Bit12), CPU_MEMBER(B, Bit13),
           CPU_MEMBER(B, Bit14), CPU_MEMBER(B, Bit16), CPU_MEMBER(B, Bit17), CPU_MEMBER(B, Bit18)});
  AddRecord(f, report, "PowerFeatureFlags", r, sizeof(*r), t.fields());
}

void AddRatioListConfig(const Foundation& f, Json& report, const RatioListConfig* r) {
  FieldTable t;
  t.Field("FirstRatio", 0x00, 2)
      .Field("RatioCount", 0x02, 1)
      .Field("CpuIdValue", 0x04, 4)
      .Array("Ratios", 0x08, 2, kMaxRatioCount);
  AddRecord(f, report, "RatioListConfig", r, sizeof(*r), t.fields());
}

void AddPowerLimitConfig(const Foundation& f, Json& report, const PowerLimitConfig* r) {
  namespace B = PowerLimitFlagsBits;
  FieldTable t;
  t.Flags("PowerLimitFlags", 0x00,
          {CPU_MEMBER(B, Bit0), CPU_MEMBER(B, Bit1), CPU_MEMBER(B, Bit2), CPU_MEMBER(B, Bit3),
           CPU_MEMBER(B, Bit4), CPU_MEMBER(B, Bit5), CPU_MEMBER(B, Bit13), CPU_MEMBER(B, Bit21)})
      .Field("PowerLimit1", 0x04, 2)
      .Field("PowerLimit2", 0x06, 2)
      .Field("PowerLimit3", 0x08, 2)
      .Field("PowerLimit4", 0x0A, 2)
      .Field("PowerLimit5", 0x0C, 2)
      .Field("PowerLimit6", 0x0E, 2)
      .Field("PowerLimit1Param", 0x10, 4)
      .Field("PowerLimit3Param", 0x14, 4);
  AddRecord(f, report, "PowerLimitConfig", r, sizeof(*r), t.fields());
}

void AddPowerControlFlags(const Foundation& f, Json& report, const PowerControlFlags* r) {
  namespace B = PowerControlFlagsBits;
  FieldTable t;
  t.Flags("Flags", 0x00, {CPU_MEMBER(B, Bit0), CPU_MEMBER(B, Bit1), CPU_MEMBER(B, Bit2)});
  AddRecord(f, report, "PowerControlFlags", r, sizeof(*r), t.fields());
}

void AddCustomPowerLevelConfig(const Foundation& f, Json& report, const CustomPowerLevelConfig* r) {
  namespace C = CustomLevelFlagsBits;
  namespace L = LevelFlagsBits;
  FieldTable t;
  t.Flags("CustomLevelFlags", 0x00,
          {CPU_MEMBER(C, Bit0), CPU_MEMBER(C, Bit1), CPU_MEMBER(C, Bit3)});
  for (uint32_t i = 0; i < kCustomPowerLevelCount; ++i) {
    const std::string level = "Levels[" + std::to_string(i) + "].";
    const uint32_t base = static_cast<uint32_t>(offsetof(CustomPowerLevelConfig, Levels)) + 8 * i;
    t.Flags(level + "LevelFlags", base,
            {CPU_MEMBER(L, Bit0), CPU_MEMBER(L, Bit2), CPU_MEMBER(L, Bit10)})
        .Field(level + "LevelPowerA", base + 4, 2)
        .Field(level + "LevelPowerB", base + 6, 2);
  }
  AddRecord(f, report, "CustomPowerLevelConfig", r, sizeof(*r), t.fields());
}

void AddPowerOptionFlags(const Foundation& f, Json& report, const PowerOptionFlags* r) {
  namespace B = PowerOptionWordBits;
  FieldTable t;
  t.Flags("PowerOptionWord", 0x00,
          {CPU_MEMBER(B, Bit0), CPU_MEMBER(B, Bit1), CPU_MEMBER(B, Bit2), CPU_MEMBER(B, Bit3),
           CPU_MEMBER(B, Bit4), CPU_MEMBER(B, Bit5), CPU_MEMBER(B, Bit6)});
  AddRecord(f, report, "PowerOptionFlags", r, sizeof(*r), t.fields());
}

void AddPowerAuxConfig(const Foundation& f, Json& report, const PowerAuxConfig* r) {
  AddRecord(f, report, "PowerAuxConfig", r, sizeof(*r), std::span<const FieldDesc>());
}

void AddSecurityConfigSet(const Foundation& f, Json& report, const SecurityConfigSet* r) {
  FieldTable t;
  t.Field("FlashProtection", 0x00, 4).Field("Sinit", 0x04, 4);
  AddRecord(f, report, "SecurityConfigSet", r, sizeof(*r), t.fields());
}

void AddFlashProtectionConfig(const Foundation& f, Json& report, const FlashProtectionConfig* r) {
  FieldTable t;
  t.Field("HeaderVersion", 0x000, 2)
      .Field("HeaderPlatformId", 0x004, 16)
      .Field("HeaderWordA", 0x014, 2)
      .Field("HeaderWordB", 0x018, 2)
      .Field("HeaderWordC", 0x01A, 2)
      .Field("HeaderTableValue", 0x024, 4)
      .Field("HeaderEcFlags", 0x028, 4)
      .Field("HeaderSignature", 0x02C, 4)
      .Field("TableSize", 0x030, 4)
      .Field("TableVersion", 0x034, 2)
      .Field("TableWordA", 0x036, 2)
      .Field("TablePlatformId", 0x038, 16)
      .Field("ExpectedDigests[0]", 0x048, 32)
      .Field("ExpectedDigests[1]", 0x068, 32)
      .Field("ExpectedDigests[2]", 0x088, 32)
      .Field("TableDwordA", 0x0A8, 4)
      .Field("TableValueA", 0x0AC, 4)
      .Field("TableAttributes", 0x0B4, 4)
      .Field("EcCommandPort", 0x0B8, 4)
      .Field("EcDataPort", 0x0BC, 4)
      .Array("EcExtendedCommands", 0x0C0, 4, 4)
      .Field("LastRangeIndex", 0x0D4, 1);
  // The ranges in use: LastRangeIndex + 1 entries (at least the default entry 0).
  const uint32_t ranges = std::min<uint32_t>(r->LastRangeIndex + 1u, kFlashRangeCount);
  for (uint32_t i = 0; i < ranges; ++i) {
    const std::string entry = "FlashRanges[" + std::to_string(i) + "].";
    t.Field(entry + "First", 0x0D8 + 8 * i, 4).Field(entry + "Last", 0x0DC + 8 * i, 4);
  }
  t.Field("TableDigest", 0x2D8, 32)
      .Array("EcCommands", 0x2F8, 1, 3)
      .Field("TrailerWordA", 0x2FC, 2)
      .Field("TrailerWordB", 0x2FE, 2)
      .Field("TrailerDwordC", 0x300, 4)
      .Address("ModuleAddress", 0x314, 8);
  AddRecord(f, report, "FlashProtectionConfig", r, sizeof(*r), t.fields());
}

void AddSinitConfig(const Foundation& f, Json& report, const SinitConfig* r) {
  FieldTable t;
  t.Array("SinitWords", 0x00, 4, 4).Field("SinitSvn", 0x10, 1).Field("SinitInputByte", 0x11, 1);
  AddRecord(f, report, "SinitConfig", r, sizeof(*r), t.fields());
}

void AddCpuTuningConfig(const Foundation& f, Json& report, const CpuTuningConfig* r) {
  namespace B = TuningFlagsBits;
  FieldTable t;
  t.Flags("TuningFlags", 0x00,
          {CPU_MEMBER(B, ModeA), CPU_MEMBER(B, ModeB), CPU_MEMBER(B, TuningEnable),
           CPU_MEMBER(B, TuningField)})
      .Field("OffsetA", 0x04, 2)
      .Field("ValueA1", 0x06, 2)
      .Field("ValueA0", 0x08, 2)
      .Field("ByteValueA", 0x0A, 2)
      .Field("OffsetB", 0x0C, 2)
      .Field("ValueB1", 0x0E, 2)
      .Field("ValueB0", 0x10, 2)
      .Field("ByteValueB", 0x12, 1)
      .Field("ByteValueC", 0x13, 1);
  AddRecord(f, report, "CpuTuningConfig", r, sizeof(*r), t.fields());
}

#undef CPU_MEMBER

// A record the policy points at, when the whole record lies in guest memory.
template <typename T>
const T* InGuest(const T* record) {
  return record != nullptr && GuestMemory::Get().Contains(record, sizeof(T)) ? record : nullptr;
}

}  // namespace

void CpuComponent::Configure(ConfigSection& root) {
  ConfigSection cpu = root.Child("cpu");
  ConfigSection leaf1 = cpu.Child("cpuid").Child("leaf1");
  const char* names[4] = {"eax", "ebx", "ecx", "edx"};
  for (int i = 0; i < 4; ++i) {
    leaf1_[i] = static_cast<uint32_t>(leaf1.Number(names[i], leaf1_[i], 0xFFFFFFFF));
  }
  cores_ = static_cast<uint16_t>(cpu.Number("cores", cores_, 0xFFFF));
  threads_ = static_cast<uint16_t>(cpu.Number("threads", threads_, 0xFFFF));
  host_bridge_device_id_ =
      static_cast<uint16_t>(cpu.Number("host_bridge_device_id", host_bridge_device_id_, 0xFFFF));

  for (const DefaultMsr& m : kDefaultMsrs) msrs_[m.index] = m.value;
  ConfigSection msrs = cpu.Child("msrs");
  for (const std::string& key : msrs.Keys()) {
    const std::string path = msrs.path() + "." + key;
    const auto index =
        static_cast<uint32_t>(ParseNumber(Json(key), path + " (MSR index)", 0xFFFFFFFF));
    const Json* value = msrs.Raw(key.c_str());
    if (index == kCoreThreadCountMsr) {
      if (cpu.Has("cores") || cpu.Has("threads")) {
        throw ScenarioError(
            path +
            ": MSR_CORE_THREAD_COUNT is given by cpu.cores and cpu.threads; set one or the other");
      }
      if (value == nullptr) throw ScenarioError(path + ": MSR_CORE_THREAD_COUNT cannot be removed");
      core_thread_count_ = ParseNumber(*value, path, UINT64_MAX);
      continue;
    }
    if (value == nullptr) {  // null: the board does not implement this MSR
      msrs_.erase(index);
    } else {
      msrs_[index] = ParseNumber(*value, path, UINT64_MAX);
    }
  }
}

void CpuComponent::Describe(Json& root) const {
  Json msrs = Json::object();
  if (core_thread_count_) msrs[Hex(kCoreThreadCountMsr)] = Hex(*core_thread_count_, 16);
  for (const auto& [index, value] : msrs_) msrs[Hex(index)] = Hex(value, 16);
  Json cpu = {{"cpuid",
               {{"leaf1",
                 {{"eax", Hex(leaf1_[0], 8)},
                  {"ebx", Hex(leaf1_[1], 8)},
                  {"ecx", Hex(leaf1_[2], 8)},
                  {"edx", Hex(leaf1_[3], 8)}}}}},
              {"host_bridge_device_id", Hex(host_bridge_device_id_, 4)}};
  if (!core_thread_count_) {
    cpu["cores"] = cores_;
    cpu["threads"] = threads_;
  }
  cpu["msrs"] = msrs;
  root["cpu"] = cpu;
}

void CpuComponent::Build(World& world) {
  cpu_ = std::make_unique<Cpu>(world.bus());
  cpu_->SetCpuidLeaf(1, leaf1_);
  cpu_->SetMsr(kCoreThreadCountMsr,
               core_thread_count_ ? *core_thread_count_ : CoreThreadCount(cores_, threads_));
  for (const auto& [index, value] : msrs_) cpu_->SetMsr(index, value);
  world.pci().AddFunction(0, 0, 0, "host-bridge", 0x8086, host_bridge_device_id_);
}

void CpuComponent::Report(const World& world, Json& report) const {
  const Foundation& f = world.foundation();
  const auto* peers = world.Get<PolicyPeersComponent>();
  const auto* policy =
      reinterpret_cast<const CpuPolicyPpi*>(peers != nullptr ? peers->cpu_policy() : nullptr);
  if (policy == nullptr) return;
  if (const CpuConfig* config = InGuest(policy->CpuConfigPtr)) {
    AddCpuConfig(f, report, config);
    if (const auto* r = InGuest(FrequencyConfigOf(config))) AddCpuFrequencyConfig(f, report, r);
  }
  if (const PowerMgmtConfig* pm = InGuest(policy->PowerMgmtConfigPtr)) {
    AddPowerMgmtConfig(f, report, pm);
    if (const auto* r = InGuest(PowerFeatureFlagsOf(pm))) AddPowerFeatureFlags(f, report, r);
    if (const auto* r = InGuest(RatioListConfigOf(pm))) AddRatioListConfig(f, report, r);
    if (const auto* r = InGuest(PowerLimitConfigOf(pm))) AddPowerLimitConfig(f, report, r);
    if (const auto* r = InGuest(PowerControlFlagsOf(pm))) AddPowerControlFlags(f, report, r);
    if (const auto* r = InGuest(CustomPowerLevelConfigOf(pm))) {
      AddCustomPowerLevelConfig(f, report, r);
    }
    if (const auto* r = InGuest(PowerOptionFlagsOf(pm))) AddPowerOptionFlags(f, report, r);
    if (const auto* r = InGuest(PowerAuxConfigOf(pm))) AddPowerAuxConfig(f, report, r);
  }
  if (const SecurityConfigSet* set = InGuest(policy->SecurityConfigSetPtr)) {
    AddSecurityConfigSet(f, report, set);
    if (const auto* r = InGuest(set->FlashProtection)) AddFlashProtectionConfig(f, report, r);
    if (const auto* r = InGuest(set->Sinit)) AddSinitConfig(f, report, r);
  }
  if (const CpuTuningConfig* tuning = InGuest(policy->CpuTuningConfigPtr)) {
    AddCpuTuningConfig(f, report, tuning);
  }
}

}  // namespace sim
