/*
 * Models the processor from the "cpu" scenario section (CPUID leaf 1, MSRs and the host bridge)
 * and decodes the CPU policy records the module leaves behind. Configure lays the scenario's MSRs
 * over the built-in ones, and Build loads the result into a Cpu on the bus. Report starts at the
 * policy held by PolicyPeersComponent and follows its pointers, checking that each record lies in
 * guest memory before reading it. Each record goes to its own Add function, which describes the
 * layout in a FieldTable and passes that to AddRecord.
 */
#include "sim/components/Cpu.h"

#include <deque>
#include <string>
#include <vector>

#include "module/policy/cpu/CpuPolicyRecords.h"
#include "regs/Msr.h"
#include "regs/Mtrr.h"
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
// Configure copies these into msrs_ before it reads the scenario, so a scenario can replace or
// remove each of them. The power limits follow from the units: 0x8078 is enable bit 15 plus 0x78,
// or 120 eighths of a watt, 15 W; 0x80C8 is the same bit plus 200 eighths, 25 W. The current limit
// 0x190 is 400 eighths, 50 A.
constexpr DefaultMsr kDefaultMsrs[] = {
    // Minimum ratio 4 (bits 47..40), programmable turbo ratios (bit 28), maximum non-turbo
    // ratio 25 (bits 15..8).
    {regs::MSR_PLATFORM_INFO, 0x0000040010001900},
    {regs::MSR_FLEX_RATIO, 0x0000000000000000},         // no overclocking bins
    {regs::MSR_TURBO_RATIO_LIMIT, 0x0000000000001E1F},  // 31 with one core active, 30 with two
    // MTRRs: 10 variable pairs, fixed ranges, WC and SMRR; all off at reset.
    {regs::IA32_MTRRCAP, 0x0000000000000D0A},
    {regs::IA32_MTRR_DEF_TYPE, 0x0000000000000000},
    // VR current limit 50 A in 1/8 A. Package power: 1/8 W power units, 2^-10 s time units;
    // PL1 15 W with time window field 0x6E, PL2 25 W, both enabled.
    {regs::MSR_VR_CURRENT_CONFIG, 0x0000000000000190},
    {regs::MSR_RAPL_POWER_UNIT, 0x00000000000A0E03},
    {regs::MSR_PKG_POWER_LIMIT, 0x000080C800DD8078},
};

constexpr uint32_t kCoreThreadCountMsr = regs::MSR_CORE_THREAD_COUNT;

// Cores go in bits 31..16 and threads in bits 15..0: 2 cores with 4 threads give 0x00020004. The
// cast comes before the shift because a uint16_t is promoted to int, which a large core count
// shifted by 16 would overflow.
uint64_t CoreThreadCount(uint16_t cores, uint16_t threads) {
  return (static_cast<uint64_t>(cores) << 16) | threads;
}

// A field table whose names are built at run time (array elements, flag members).
class FieldTable {
 public:
  // A low bit and width of 0 stand for the whole value rather than a range of bits.
  FieldTable& Field(const std::string& name, size_t offset, size_t size) {
    return Bits(name, offset, size, 0, 0);
  }
  // The flag is set on the last descriptor, which is the one Bits has just appended.
  FieldTable& Address(const std::string& name, size_t offset, size_t size) {
    Bits(name, offset, size, 0, 0);
    fields_.back().address = true;
    return *this;
  }
  // The other adding methods all end up here. Offset and size are narrowed to 32 and 8 bits, so a
  // single field must be smaller than 256 bytes; larger members are split into elements by Array.
  FieldTable& Bits(const std::string& name, size_t offset, size_t size, uint8_t low,
                   uint8_t width) {
    // The name is stored first because the descriptor has to point at the stored copy, not at the
    // caller's string, which is often a temporary.
    names_.push_back(name);
    fields_.push_back(FieldDesc{names_.back().c_str(), static_cast<uint32_t>(offset),
                                static_cast<uint8_t>(size), low, width});
    return *this;
  }
  // A flag word and its members, named "Word.Member".
  FieldTable& Flags(const std::string& word, size_t offset, size_t size,
                    std::initializer_list<std::pair<const char*, BitField>> members) {
    // The whole word comes first, then each member at the same offset and size with its own bit
    // range, so bits that no member covers still show in the word.
    Field(word, offset, size);
    for (const auto& [name, field] : members) {
      Bits(word + "." + name, offset, size, field.Low, field.Width);
    }
    return *this;
  }
  // Elements "name[i]" of an array.
  FieldTable& Array(const std::string& name, size_t offset, size_t element_size, size_t count) {
    // Three 2-byte elements at offset 0x10 become name[0] at 0x10, name[1] at 0x12 and name[2] at
    // 0x14.
    for (size_t i = 0; i < count; ++i) {
      Field(name + "[" + std::to_string(i) + "]", offset + i * element_size, element_size);
    }
    return *this;
  }
  // A view into this table: it is valid only while the table lives and no further field is added.
  // The callers here finish the table first and keep it in a local variable across the AddRecord
  // call.
  std::span<const FieldDesc> fields() const { return fields_; }

 private:
  // Appending to a deque leaves existing elements where they are. A vector would move its strings
  // when it grows, and short strings keep their text inside the object, so the c_str() pointers in
  // fields_ would dangle. Copying a FieldTable would likewise leave the copy pointing at the
  // original's names.
  std::deque<std::string> names_;  // stable storage for the names the descriptors point at
  std::vector<FieldDesc> fields_;
};

// A member of the record type R in scope, as the record's layout places it: its name, offset and
// size (FIELD), or its name, offset, element size and element count (ARRAY).
#define FIELD(m) #m, offsetof(R, m), sizeof(R::m)
// The count is the total size over the element size, so the member must be a true array: 12 bytes
// of 2-byte elements give 6.
#define ARRAY(m) #m, offsetof(R, m), sizeof(R::m[0]), sizeof(R::m) / sizeof(R::m[0])

// Pairs the text of a constant's name with the constant itself: CPU_MEMBER(B, Bit13) becomes
// {"Bit13", B::Bit13}, so the label cannot differ from the bit field it describes.
#define CPU_MEMBER(ns, name) \
  { #name, ns::name }

// FrequencyConfig is listed here as the raw 64-bit value; Report follows it and adds the record it
// names separately.
void AddCpuConfig(const Foundation& f, Json& report, const CpuConfig* r) {
  using R = CpuConfig;
  namespace B = CpuConfigFlagsBits;
  FieldTable t;
  t.Flags(FIELD(CpuConfigFlags),
          {CPU_MEMBER(B, Bit0),  CPU_MEMBER(B, Bit1),  CPU_MEMBER(B, Bit2),  CPU_MEMBER(B, Bit3),
           CPU_MEMBER(B, Bit4),  CPU_MEMBER(B, Bit5),  CPU_MEMBER(B, Bit6),  CPU_MEMBER(B, Bit7),
           CPU_MEMBER(B, Bit8),  CPU_MEMBER(B, Bit9),  CPU_MEMBER(B, Bit10), CPU_MEMBER(B, Bit11),
           CPU_MEMBER(B, Bit13), CPU_MEMBER(B, Bit15), CPU_MEMBER(B, Bit17), CPU_MEMBER(B, Bit20),
           CPU_MEMBER(B, Bit22), CPU_MEMBER(B, Bit23), CPU_MEMBER(B, Bit24), CPU_MEMBER(B, Bit28),
           CPU_MEMBER(B, Bit29)})
      .Field(FIELD(CpuOptionA))
      .Field(FIELD(CpuOptionB))
      .Field(FIELD(CpuOptionC))
      .Field(FIELD(CpuOptionQword))
      .Field(FIELD(EcAccessFunction))
      .Field(FIELD(FrequencyConfig));
  AddRecord(f, report, "CpuConfig", r, sizeof(*r), t.fields());
}

void AddCpuFrequencyConfig(const Foundation& f, Json& report, const CpuFrequencyConfig* r) {
  using R = CpuFrequencyConfig;
  FieldTable t;
  t.Field(FIELD(MaxCoreFrequency)).Field(FIELD(FrequencyOption));
  AddRecord(f, report, "CpuFrequencyConfig", r, sizeof(*r), t.fields());
}

// RatioList, PowerLimits, FeatureFlags and the other links appear here as raw values, and Report
// adds their records after this one. Offsets come from the structure's layout, so the order of the
// calls sets only the order of the descriptors, not where a field is read.
void AddPowerMgmtConfig(const Foundation& f, Json& report, const PowerMgmtConfig* r) {
  using R = PowerMgmtConfig;
  namespace B = PowerMgmtFlagsBits;
  FieldTable t;
  t.Flags(FIELD(PowerMgmtFlags),
          {CPU_MEMBER(B, Bit0), CPU_MEMBER(B, Bit2), CPU_MEMBER(B, Bit15), CPU_MEMBER(B, Bit17),
           CPU_MEMBER(B, Bit18), CPU_MEMBER(B, Bit19), CPU_MEMBER(B, Bit20), CPU_MEMBER(B, Bit21),
           CPU_MEMBER(B, Bit23), CPU_MEMBER(B, Bit25)})
      .Array(ARRAY(PmTurboRatio))
      .Field(FIELD(PmWordOption))
      .Field(FIELD(PmByteOptionA))
      .Field(FIELD(PmByteOptionB))
      .Field(FIELD(PmByteOptionC))
      .Field(FIELD(PmByteOptionD))
      .Array(ARRAY(PmWordTable))
      .Field(FIELD(PmDwordOptionA))
      .Field(FIELD(PmDwordOptionB))
      .Array(ARRAY(PmDwordSetA))
      .Array(ARRAY(PmDwordSetB))
      .Field(FIELD(PmDwordOptionC))
      .Field(FIELD(FeatureFlags))
      .Field(FIELD(RatioList))
      .Field(FIELD(PowerLimits))
      .Field(FIELD(ControlFlags))
      .Field(FIELD(CustomLevels))
      .Field(FIELD(OptionFlags))
      .Array(ARRAY(VrDomainWordA))
      .Array(ARRAY(VrAcLoadLine))
      .Array(ARRAY(VrDcLoadLine))
      .Array(ARRAY(VrDomainWordB))
      .Array(ARRAY(VrDomainWordC))
      .Array(ARRAY(VrDomainWordD))
      .Array(ARRAY(VrDomainByteA))
      .Array(ARRAY(VrDomainByteB))
      .Array(ARRAY(VrDomainByteC))
      .Array(ARRAY(VrDomainByteD))
      .Array(ARRAY(VrDomainWordE))
      .Array(ARRAY(VrDomainWordF))
      .Array(ARRAY(VrDomainEnable))
      .Array(ARRAY(VrDomainByteE))
      .Array(ARRAY(VrDomainByteF))
      .Array(ARRAY(VrDomainByteG))
      .Field(FIELD(AuxConfig))
      .Field(FIELD(PmDwordOptionD));
  AddRecord(f, report, "PowerMgmtConfig", r, sizeof(*r), t.fields());
}

void AddPowerFeatureFlags(const Foundation& f, Json& report, const PowerFeatureFlags* r) {
  using R = PowerFeatureFlags;
  namespace B = PowerFeatureFlagsBits;
  FieldTable t;
  t.Flags(FIELD(Flags),
          {CPU_MEMBER(B, Bit0), CPU_MEMBER(B, Bit1), CPU_MEMBER(B, Bit2), CPU_MEMBER(B, Bit3),
           CPU_MEMBER(B, Bit5), CPU_MEMBER(B, Bit6), CPU_MEMBER(B, Bit7), CPU_MEMBER(B, Bit8),
           CPU_MEMBER(B, Bit10), CPU_MEMBER(B, Bit11), CPU_MEMBER(B, Bit12), CPU_MEMBER(B, Bit13),
           CPU_MEMBER(B, Bit14), CPU_MEMBER(B, Bit16), CPU_MEMBER(B, Bit17), CPU_MEMBER(B, Bit18)});
  AddRecord(f, report, "PowerFeatureFlags", r, sizeof(*r), t.fields());
}

// The whole Ratios array is listed whatever RatioCount says, so entries beyond the count show as
// well.
void AddRatioListConfig(const Foundation& f, Json& report, const RatioListConfig* r) {
  using R = RatioListConfig;
  FieldTable t;
  t.Field(FIELD(FirstRatio)).Field(FIELD(RatioCount)).Field(FIELD(CpuIdValue)).Array(ARRAY(Ratios));
  AddRecord(f, report, "RatioListConfig", r, sizeof(*r), t.fields());
}

void AddPowerLimitConfig(const Foundation& f, Json& report, const PowerLimitConfig* r) {
  using R = PowerLimitConfig;
  namespace B = PowerLimitFlagsBits;
  FieldTable t;
  t.Flags(FIELD(PowerLimitFlags),
          {CPU_MEMBER(B, Bit0), CPU_MEMBER(B, Bit1), CPU_MEMBER(B, Bit2), CPU_MEMBER(B, Bit3),
           CPU_MEMBER(B, Bit4), CPU_MEMBER(B, Bit5), CPU_MEMBER(B, Bit13), CPU_MEMBER(B, Bit21)})
      .Field(FIELD(PowerLimit1))
      .Field(FIELD(PowerLimit2))
      .Field(FIELD(PowerLimit3))
      .Field(FIELD(PowerLimit4))
      .Field(FIELD(PowerLimit5))
      .Field(FIELD(PowerLimit6))
      .Field(FIELD(PowerLimit1Param))
      .Field(FIELD(PowerLimit3Param));
  AddRecord(f, report, "PowerLimitConfig", r, sizeof(*r), t.fields());
}

void AddPowerControlFlags(const Foundation& f, Json& report, const PowerControlFlags* r) {
  using R = PowerControlFlags;
  namespace B = PowerControlFlagsBits;
  FieldTable t;
  t.Flags(FIELD(Flags), {CPU_MEMBER(B, Bit0), CPU_MEMBER(B, Bit1), CPU_MEMBER(B, Bit2)});
  AddRecord(f, report, "PowerControlFlags", r, sizeof(*r), t.fields());
}

// The levels are nested structures, which FIELD and ARRAY cannot describe, so their names and
// offsets are put together by hand.
void AddCustomPowerLevelConfig(const Foundation& f, Json& report, const CustomPowerLevelConfig* r) {
  using R = CustomPowerLevelConfig;
  using Level = CustomPowerLevel;
  namespace C = CustomLevelFlagsBits;
  namespace L = LevelFlagsBits;
  FieldTable t;
  t.Flags(FIELD(CustomLevelFlags), {CPU_MEMBER(C, Bit0), CPU_MEMBER(C, Bit1), CPU_MEMBER(C, Bit3)});
  for (size_t i = 0; i < kCustomPowerLevelCount; ++i) {
    const std::string level = "Levels[" + std::to_string(i) + "].";
    // Each level starts one sizeof(Level) after the one before. For i = 1 this gives names such as
    // "Levels[1].LevelFlags" and, for its members, "Levels[1].LevelFlags.Bit0".
    const size_t base = offsetof(R, Levels) + sizeof(Level) * i;
    t.Flags(level + "LevelFlags", base + offsetof(Level, LevelFlags), sizeof(Level::LevelFlags),
            {CPU_MEMBER(L, Bit0), CPU_MEMBER(L, Bit2), CPU_MEMBER(L, Bit10)})
        .Field(level + "LevelPowerA", base + offsetof(Level, LevelPowerA),
               sizeof(Level::LevelPowerA))
        .Field(level + "LevelPowerB", base + offsetof(Level, LevelPowerB),
               sizeof(Level::LevelPowerB));
  }
  AddRecord(f, report, "CustomPowerLevelConfig", r, sizeof(*r), t.fields());
}

void AddPowerOptionFlags(const Foundation& f, Json& report, const PowerOptionFlags* r) {
  using R = PowerOptionFlags;
  namespace B = PowerOptionWordBits;
  FieldTable t;
  t.Flags(FIELD(PowerOptionWord),
          {CPU_MEMBER(B, Bit0), CPU_MEMBER(B, Bit1), CPU_MEMBER(B, Bit2), CPU_MEMBER(B, Bit3),
           CPU_MEMBER(B, Bit4), CPU_MEMBER(B, Bit5), CPU_MEMBER(B, Bit6)});
  AddRecord(f, report, "PowerOptionFlags", r, sizeof(*r), t.fields());
}

// No field is described, so the empty span leaves AddRecord with just the name, the address and
// the size.
void AddPowerAuxConfig(const Foundation& f, Json& report, const PowerAuxConfig* r) {
  AddRecord(f, report, "PowerAuxConfig", r, sizeof(*r), std::span<const FieldDesc>());
}

// Both members are pointers and are shown as values here; Report adds the two records they name.
void AddSecurityConfigSet(const Foundation& f, Json& report, const SecurityConfigSet* r) {
  using R = SecurityConfigSet;
  FieldTable t;
  t.Field(FIELD(FlashProtection)).Field(FIELD(Sinit));
  AddRecord(f, report, "SecurityConfigSet", r, sizeof(*r), t.fields());
}

// Reads LastRangeIndex from the record to decide how much to list, so r must point at a complete
// record. Report makes sure of that with InGuest.
void AddFlashProtectionConfig(const Foundation& f, Json& report, const FlashProtectionConfig* r) {
  using R = FlashProtectionConfig;
  FieldTable t;
  t.Field(FIELD(HeaderVersion))
      .Field(FIELD(HeaderPlatformId))
      .Field(FIELD(HeaderWordA))
      .Field(FIELD(HeaderWordB))
      .Field(FIELD(HeaderWordC))
      .Field(FIELD(HeaderTableValue))
      .Field(FIELD(HeaderEcFlags))
      .Field(FIELD(HeaderSignature))
      .Field(FIELD(TableSize))
      .Field(FIELD(TableVersion))
      .Field(FIELD(TableWordA))
      .Field(FIELD(TablePlatformId))
      .Array(ARRAY(ExpectedDigests))
      .Field(FIELD(TableDwordA))
      .Field(FIELD(TableValueA))
      .Field(FIELD(TableAttributes))
      .Field(FIELD(EcCommandPort))
      .Field(FIELD(EcDataPort))
      .Array(ARRAY(EcExtendedCommands))
      .Field(FIELD(LastRangeIndex));
  // The ranges in use: LastRangeIndex + 1 entries (at least the default entry 0).
  const size_t ranges = std::min<size_t>(r->LastRangeIndex + 1u, kFlashRangeCount);
  // LastRangeIndex 0 lists one range and 3 lists four. The cap at kFlashRangeCount keeps a larger
  // index in the record from producing descriptors beyond the array.
  for (size_t i = 0; i < ranges; ++i) {
    const std::string entry = "FlashRanges[" + std::to_string(i) + "].";
    const size_t base = offsetof(R, FlashRanges) + sizeof(FlashRange) * i;
    t.Field(entry + "First", base + offsetof(FlashRange, First), sizeof(FlashRange::First))
        .Field(entry + "Last", base + offsetof(FlashRange, Last), sizeof(FlashRange::Last));
  }
  // ModuleAddress goes through Address instead of Field so that its descriptor is marked as an
  // address rather than a plain number.
  t.Field(FIELD(TableDigest))
      .Array(ARRAY(EcCommands))
      .Field(FIELD(TrailerWordA))
      .Field(FIELD(TrailerWordB))
      .Field(FIELD(TrailerDwordC))
      .Address(FIELD(ModuleAddress));
  AddRecord(f, report, "FlashProtectionConfig", r, sizeof(*r), t.fields());
}

void AddSinitConfig(const Foundation& f, Json& report, const SinitConfig* r) {
  using R = SinitConfig;
  FieldTable t;
  t.Array(ARRAY(SinitWords)).Field(FIELD(SinitSvn)).Field(FIELD(SinitInputByte));
  AddRecord(f, report, "SinitConfig", r, sizeof(*r), t.fields());
}

void AddCpuTuningConfig(const Foundation& f, Json& report, const CpuTuningConfig* r) {
  using R = CpuTuningConfig;
  namespace B = TuningFlagsBits;
  FieldTable t;
  t.Flags(FIELD(TuningFlags), {CPU_MEMBER(B, ModeA), CPU_MEMBER(B, ModeB),
                               CPU_MEMBER(B, TuningEnable), CPU_MEMBER(B, TuningField)})
      .Field(FIELD(OffsetA))
      .Field(FIELD(ValueA1))
      .Field(FIELD(ValueA0))
      .Field(FIELD(ByteValueA))
      .Field(FIELD(OffsetB))
      .Field(FIELD(ValueB1))
      .Field(FIELD(ValueB0))
      .Field(FIELD(ByteValueB))
      .Field(FIELD(ByteValueC));
  AddRecord(f, report, "CpuTuningConfig", r, sizeof(*r), t.fields());
}

#undef CPU_MEMBER
#undef ARRAY
#undef FIELD

// The record a 64-bit pointer field of a policy record names: the 32-bit address in the low half,
// 0 above; null when unset or beyond 4 GB.
template <typename T>
const T* Linked(UINT64 field) {
  // 0x000000007F001000 yields a pointer to 0x7F001000, while 0x0000000100000000 yields null. The
  // upper half is tested before the cast because a 32-bit uintptr_t would drop it and name a
  // different address.
  if (field == 0 || (field >> 32) != 0) return nullptr;
  return reinterpret_cast<const T*>(static_cast<uintptr_t>(field));
}

// A record the policy points at, when the whole record lies in guest memory.
template <typename T>
const T* InGuest(const T* record) {
  // The null test comes first, so the result of Linked can be passed straight in. The check covers
  // sizeof(T) bytes, so a record that starts in guest memory but runs past its end is refused too.
  return record != nullptr && GuestMemory::Get().Contains(record, sizeof(T)) ? record : nullptr;
}

}  // namespace

// The checks on MSR_CORE_THREAD_COUNT keep it to a single source: either the raw MSR value, or the
// core and thread counts.
void CpuComponent::Configure(ConfigSection& root) {
  ConfigSection cpu = root.Child("cpu");
  ConfigSection leaf1 = cpu.Child("cpuid").Child("leaf1");
  // The order must match leaf1_, which Build hands over whole as CPUID leaf 1 and Describe prints
  // by position.
  const char* names[4] = {"eax", "ebx", "ecx", "edx"};
  for (int i = 0; i < 4; ++i) {
    leaf1_[i] = static_cast<uint32_t>(leaf1.Number(names[i], leaf1_[i], 0xFFFFFFFF));
  }
  cores_ = static_cast<uint16_t>(cpu.Number("cores", cores_, 0xFFFF));
  threads_ = static_cast<uint16_t>(cpu.Number("threads", threads_, 0xFFFF));
  host_bridge_device_id_ =
      static_cast<uint16_t>(cpu.Number("host_bridge_device_id", host_bridge_device_id_, 0xFFFF));

  // Loaded before the scenario's entries, which then overwrite or erase them by index.
  for (const DefaultMsr& m : kDefaultMsrs) msrs_[m.index] = m.value;
  ConfigSection msrs = cpu.Child("msrs");
  for (const std::string& key : msrs.Keys()) {
    const std::string path = msrs.path() + "." + key;
    // The key is text, so it is wrapped in a Json value to be parsed by the same rules as other
    // numbers. The limit keeps it within the 32-bit MSR index.
    const auto index =
        static_cast<uint32_t>(ParseNumber(Json(key), path + " (MSR index)", 0xFFFFFFFF));
    const Json* value = msrs.Raw(key.c_str());
    if (index == kCoreThreadCountMsr) {
      // Asks the section whether the keys were given, because cores_ and threads_ hold defaults
      // and cannot show that.
      if (cpu.Has("cores") || cpu.Has("threads")) {
        throw ScenarioError(
            path +
            ": MSR_CORE_THREAD_COUNT is given by cpu.cores and cpu.threads; set one or the other");
      }
      // Build sets this MSR on every board, so there is no state in which it could be missing.
      if (value == nullptr) throw ScenarioError(path + ": MSR_CORE_THREAD_COUNT cannot be removed");
      // Kept in its own member, and the continue keeps it out of msrs_, so Build and Describe can
      // tell a given value from one derived from the counts.
      core_thread_count_ = ParseNumber(*value, path, UINT64_MAX);
      continue;
    }
    if (value == nullptr) {  // null: the board does not implement this MSR
      // Erasing an index that is not in the table does nothing, so null is also accepted for an
      // MSR the board never had.
      msrs_.erase(index);
    } else {
      msrs_[index] = ParseNumber(*value, path, UINT64_MAX);
    }
  }
}

void CpuComponent::Describe(Json& root) const {
  Json msrs = Json::object();
  // Present only if the scenario gave the raw value; otherwise the counts are written further
  // down.
  if (core_thread_count_) msrs[Hex(kCoreThreadCountMsr)] = Hex(*core_thread_count_, 16);
  for (const auto& [index, value] : msrs_) msrs[Hex(index)] = Hex(value, 16);
  Json cpu = {{"cpuid",
               {{"leaf1",
                 {{"eax", Hex(leaf1_[0], 8)},
                  {"ebx", Hex(leaf1_[1], 8)},
                  {"ecx", Hex(leaf1_[2], 8)},
                  {"edx", Hex(leaf1_[3], 8)}}}}},
              {"host_bridge_device_id", Hex(host_bridge_device_id_, 4)}};
  // Writes the counts only when the MSR is not listed. With both in the description, Configure
  // would reject it if it were read back as a scenario.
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
  // A raw value from the scenario wins; otherwise the value is composed from the two counts.
  cpu_->SetMsr(kCoreThreadCountMsr,
               core_thread_count_ ? *core_thread_count_ : CoreThreadCount(cores_, threads_));
  // Cannot overwrite the line above: the built-in table does not hold that index and Configure
  // never adds it to msrs_.
  for (const auto& [index, value] : msrs_) cpu_->SetMsr(index, value);
  // The host bridge sits at bus 0, device 0, function 0, with Intel's vendor id 0x8086.
  world.pci().AddFunction(0, 0, 0, "host-bridge", 0x8086, host_bridge_device_id_);
}

void CpuComponent::Report(const World& world, Json& report) const {
  const Foundation& f = world.foundation();
  const auto* peers = world.Get<PolicyPeersComponent>();
  const auto* policy =
      reinterpret_cast<const CpuPolicyPpi*>(peers != nullptr ? peers->cpu_policy() : nullptr);
  // Without the peers component or an installed policy there is nothing to decode, and the report
  // gains no CPU records.
  if (policy == nullptr) return;
  // The four pointers in the policy are tested independently, so an unset or out-of-range one
  // drops only its own record and those reached through it.
  if (const CpuConfig* config = InGuest(policy->CpuConfigPtr)) {
    AddCpuConfig(f, report, config);
    if (const auto* r = InGuest(Linked<CpuFrequencyConfig>(config->FrequencyConfig)))
      AddCpuFrequencyConfig(f, report, r);
  }
  // The linked records are looked up only once this one is known to be readable, since the links
  // are read from it. Each 64-bit link passes through Linked and then InGuest.
  if (const PowerMgmtConfig* pm = InGuest(policy->PowerMgmtConfigPtr)) {
    AddPowerMgmtConfig(f, report, pm);
    if (const auto* r = InGuest(Linked<PowerFeatureFlags>(pm->FeatureFlags)))
      AddPowerFeatureFlags(f, report, r);
    if (const auto* r = InGuest(Linked<RatioListConfig>(pm->RatioList)))
      AddRatioListConfig(f, report, r);
    if (const auto* r = InGuest(Linked<PowerLimitConfig>(pm->PowerLimits)))
      AddPowerLimitConfig(f, report, r);
    if (const auto* r = InGuest(Linked<PowerControlFlags>(pm->ControlFlags)))
      AddPowerControlFlags(f, report, r);
    if (const auto* r = InGuest(Linked<CustomPowerLevelConfig>(pm->CustomLevels)))
      AddCustomPowerLevelConfig(f, report, r);
    if (const auto* r = InGuest(Linked<PowerOptionFlags>(pm->OptionFlags)))
      AddPowerOptionFlags(f, report, r);
    if (const auto* r = InGuest(Linked<PowerAuxConfig>(pm->AuxConfig)))
      AddPowerAuxConfig(f, report, r);
  }
  if (const SecurityConfigSet* set = InGuest(policy->SecurityConfigSetPtr)) {
    AddSecurityConfigSet(f, report, set);
    // These members are already typed pointers, not 64-bit fields, so InGuest takes them without
    // Linked.
    if (const auto* r = InGuest(set->FlashProtection)) AddFlashProtectionConfig(f, report, r);
    if (const auto* r = InGuest(set->Sinit)) AddSinitConfig(f, report, r);
  }
  if (const CpuTuningConfig* tuning = InGuest(policy->CpuTuningConfigPtr)) {
    AddCpuTuningConfig(f, report, tuning);
  }
}

}  // namespace sim
