/*
 * Implements the components for boot options and timing, UEFI variables, the PCH, and two policy
 * PPIs. Configure overlays the scenario on each component's defaults, and Describe writes the
 * resulting settings back under the same section names. Build then puts clocks, PCI functions and
 * registers into the World, while Install hands variables, injected failures and PPIs to its
 * foundation. Report reads back what the foundation or the installed memory holds at that moment.
 * Configure has to come first, because the later steps work from the members it fills.
 */
#include "sim/scenario/CoreComponents.h"

#include <cstring>
#include <fstream>
#include <iterator>

#include "module/core/PolicyPpis.h"
#include "module/core/SetupVariables.h"
#include "module/policy/cpu/CpuPolicy.h"
#include "regs/Pch.h"
#include "sim/scenario/Records.h"

namespace sim {

// --- Boot mode, timing, Foundation.

uint32_t ParseBootMode(const std::string& text) {
  // The names are matched exactly, including case. Other text must be a number up to 0xFF, in
  // decimal or with 0x, so "17" gives the same mode as "s3".
  if (text == "normal" || text == "full") return 0x00;
  if (text == "s3") return 0x11;
  if (text == "s4") return 0x05;
  return static_cast<uint32_t>(ParseNumber(Json(text), "boot_mode", 0xFF));
}

void BootComponent::Configure(ConfigSection& root) {
  description_ = root.String("description", description_);
  // Raw returns null for both a missing key and a null value, and the default mode then stays.
  if (const Json* mode = root.Raw("boot_mode")) {
    if (mode->is_string()) {
      // ParseBootMode's own error speaks only of numbers and ranges. It is replaced so that the
      // user sees the accepted names as well, even for an out-of-range number such as "0x100".
      try {
        options_.boot_mode = ParseBootMode(mode->get<std::string>());
      } catch (const ScenarioError&) {
        root.Fail("boot_mode", "expected normal, s3, s4 or a number, got " + mode->dump());
      }
    } else {
      options_.boot_mode = static_cast<uint32_t>(ParseNumber(*mode, "boot_mode", 0xFF));
    }
  }
  // Each current member serves as the fallback, so a scenario needs to list only the costs it
  // changes. The caps are one second for the per-access costs and one millisecond for
  // poll_stride_ns.
  ConfigSection timing = root.Child("timing");
  costs_.io_ns = timing.Number("io_ns", costs_.io_ns, 1000000000);
  costs_.mmio_ns = timing.Number("mmio_ns", costs_.mmio_ns, 1000000000);
  costs_.msr_ns = timing.Number("msr_ns", costs_.msr_ns, 1000000000);
  costs_.cpuid_ns = timing.Number("cpuid_ns", costs_.cpuid_ns, 1000000000);
  costs_.poll_warmup = timing.Number("poll_warmup", costs_.poll_warmup, 1000000000);
  costs_.poll_stride_ns = timing.Number("poll_stride_ns", costs_.poll_stride_ns, 1000000);
  tsc_khz_ = timing.Number("tsc_khz", tsc_khz_, 10000000);
  // Number checks only the upper limit, so zero has to be refused separately.
  if (tsc_khz_ == 0) timing.Fail("tsc_khz", "must not be 0");
  trace_ = timing.Bool("trace", trace_);

  ConfigSection f = root.Child("foundation");
  options_.hob_arena_size = static_cast<uint32_t>(f.Number("hob_arena_size", options_.hob_arena_size, 0x100000));
  options_.pool_limit = static_cast<uint32_t>(f.Number("pool_limit", options_.pool_limit, 0xE00000));
  options_.variable_ppi = f.Bool("variable_ppi", options_.variable_ppi);
  options_.fv_ppi = f.Bool("fv_ppi", options_.fv_ppi);
  if (const Json* v = f.Raw("withhold")) {
    if (!v->is_array()) f.Fail("withhold", "expected a list of PPI or HOB GUIDs");
    for (const Json& g : *v) {
      // The string test comes first because get<std::string> on another type would throw the JSON
      // library's own exception instead of a ScenarioError that names the key.
      const auto guid = g.is_string() ? ParseGuid(g.get<std::string>()) : std::nullopt;
      if (!guid) f.Fail("withhold", "expected a GUID, got " + g.dump());
      options_.withheld.push_back(*guid);
    }
  }
  for (const char* key : {"fail_allocation", "fail_create_hob"}) {
    // Compares the text, not the pointers: two equal string literals need not share an address.
    auto& list = std::strcmp(key, "fail_allocation") == 0 ? fail_allocations_ : fail_create_hobs_;
    if (const Json* v = f.Raw(key)) {
      if (!v->is_array()) f.Fail(key, "expected a list of 1-based call numbers");
      for (const Json& n : *v) {
        list.push_back(static_cast<uint32_t>(ParseNumber(n, "foundation." + std::string(key), 0xFFFFFFFF)));
      }
    }
  }
}

void BootComponent::Describe(Json& root) const {
  root["description"] = description_;
  root["boot_mode"] = BootModeName(options_.boot_mode);
  root["timing"] = {{"io_ns", costs_.io_ns},   {"mmio_ns", costs_.mmio_ns},
                    {"msr_ns", costs_.msr_ns}, {"cpuid_ns", costs_.cpuid_ns},
                    {"poll_warmup", costs_.poll_warmup}, {"poll_stride_ns", costs_.poll_stride_ns},
                    {"tsc_khz", tsc_khz_},     {"trace", trace_}};
  root["foundation"] = {{"hob_arena_size", Hex(options_.hob_arena_size)},
                        {"pool_limit", Hex(options_.pool_limit)},
                        {"variable_ppi", options_.variable_ppi},
                        {"fv_ppi", options_.fv_ppi},
                        {"fail_allocation", fail_allocations_},
                        {"fail_create_hob", fail_create_hobs_},
                        {"withhold", Json::array()}};
  // GUIDs need converting to text, so they are appended one by one. The array is created
  // explicitly above so that an empty list shows as [] and not as null.
  for (const EFI_GUID& g : options_.withheld) root["foundation"]["withhold"].push_back(GuidToString(g));
}

void BootComponent::Build(World& world) {
  // Replaces the clock's whole cost record, so the values come from this component alone, defaults
  // included.
  world.bus().clock().costs() = costs_;
  world.bus().clock().set_tsc_khz(tsc_khz_);
  world.bus().trace().set_enabled(trace_);
}

// Registers one failure for each listed call number. It must run before the calls that are meant
// to fail.
void BootComponent::Install(World& world) {
  for (uint32_t n : fail_allocations_) world.foundation().FailAllocation(n);
  for (uint32_t n : fail_create_hobs_) world.foundation().FailCreateHob(n);
}

// --- Variables.

namespace {

// A variable the board has without being told. The size is that of its zeroed image in bytes and
// must not be 0, because Configure takes a nonzero size as the sign of a built-in variable.
struct KnownVariable {
  const char* name;
  const EFI_GUID* guid;
  uint32_t size;
};
const KnownVariable kKnownVariables[] = {
    {"Setup", &SetupVariableGuid, kSetupImageSize},
    {"CpuSetup", &CpuSetupVariableGuid, kSetupImageSize},
    {"SaSetup", &SaSetupVariableGuid, kSetupImageSize},
    {"SinitSvnSetup", &SinitSvnVariableGuid, 1},
    {"TbtHRStatusVar", &TbtStatusVariableGuid, 2},
};

// The built-in board's setup: every path a healthy board takes.
struct DefaultEdit {
  // Has to equal a name in kKnownVariables; Configure looks edits up by those names, so an entry
  // with another name would have no effect.
  const char* variable;
  uint32_t offset;
  uint64_t value;
  uint8_t width;
};
// The last column is the width in bytes, and values are stored low byte first: the 100 at 0xFF3
// with width 2 puts 0x64 at 0xFF3 and 0x00 at 0xFF4. Entries must not overlap and must lie inside
// the variable's image, or Contents throws.
const DefaultEdit kDefaultEdits[] = {
    {"Setup", 0x358, 2, 1},  // PolicyMode 2: setup-driven update and the CpuSetup overrides
    {"Setup", 0xFEE, 1, 1},    // Thunderbolt power-on command
    {"Setup", 0xFF3, 100, 2},  // Thunderbolt force-power delay, ms
    {"Setup", 0xFFD, 1, 1},    // Thunderbolt root port 1 (0:1C.0)
    {"Setup", 0xE14, 1, 1},  // BoardDataQuery: ask BoardDataPpi for the board's CPU option byte
    {"SaSetup", 0x39E, 1, 1},  // PeiGraphicsEnable on
};

// The key serves only the error message, so that a failure points to the scenario setting as well
// as the file. Binary mode keeps the bytes from being translated.
std::vector<uint8_t> ReadFile(const std::string& path, const std::string& key) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ScenarioError(key + ": cannot read file \"" + path + "\"");
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Widens byte by byte, which is valid UTF-16 only for ASCII names.
std::u16string ToUtf16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

}  // namespace

// Builds the image from the first source given, in the order file, efivarfs, hex, zeroes, and then
// applies the edits. Configure calls it to find errors early and Install calls it again for the
// real data, so files are read twice and must still be there the second time.
std::vector<uint8_t> VariablesComponent::Contents(const VariableSpec& setting, uint32_t* attributes) {
  const std::string key = "variables." + setting.name;
  std::vector<uint8_t> data;
  *attributes = setting.attributes;
  if (!setting.file.empty()) {
    data = ReadFile(setting.file, key + ".file");
  } else if (!setting.efivarfs.empty()) {
    std::vector<uint8_t> raw = ReadFile(setting.efivarfs, key + ".efivarfs");
    // An efivarfs file starts with the attributes as four little-endian bytes, which replace the
    // configured ones: 07 00 00 00 AA gives attributes 7 and the one-byte content AA. The top byte
    // is cast before its shift because a set bit 7 would not fit a signed int.
    if (raw.size() < 4) throw ScenarioError(key + ".efivarfs: \"" + setting.efivarfs + "\" is shorter than its 4 attribute bytes");
    *attributes = raw[0] | (raw[1] << 8) | (raw[2] << 16) | (static_cast<uint32_t>(raw[3]) << 24);
    data.assign(raw.begin() + 4, raw.end());
  } else if (!setting.hex.empty()) {
    // The text is bare digit pairs: "0A1f" becomes 0x0A, 0x1F. A leading "0x" or a space is
    // refused, since each pair gets its own prefix before ParseNumber sees it.
    if (setting.hex.size() % 2 != 0) throw ScenarioError(key + ".bytes: odd number of hex digits");
    for (size_t i = 0; i < setting.hex.size(); i += 2) {
      data.push_back(static_cast<uint8_t>(ParseNumber(Json("0x" + setting.hex.substr(i, 2)), key + ".bytes", 0xFF)));
    }
  } else {
    data.assign(setting.size, 0);
  }
  for (const auto& [offset, edit] : setting.edits) {
    const auto [value, width] = edit;
    // An edit may end exactly at the end of the image but cannot extend it: in 4 bytes, offset 2
    // with width 2 fits, while offset 3 with width 2 throws.
    if (offset + width > data.size()) {
      throw ScenarioError(key + ".edits: offset " + Hex(offset) + " width " + std::to_string(width) +
                          " lies past the end of the " + std::to_string(data.size()) + "-byte image");
    }
    // Writes the low byte first: 0x1234 with width 2 at offset 8 puts 0x34 at 8 and 0x12 at 9.
    for (uint8_t i = 0; i < width; ++i) data[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }
  return data;
}

// Seeds the built-in variables and their edits, then lets the scenario change, remove or add
// entries. Call it once per object, since the seeding appends and a second call would duplicate
// every built-in.
void VariablesComponent::Configure(ConfigSection& root) {
  for (const KnownVariable& known : kKnownVariables) {
    VariableSpec setting;
    setting.name = known.name;
    setting.guid = *known.guid;
    setting.size = known.size;
    for (const DefaultEdit& e : kDefaultEdits) {
      if (setting.name == e.variable) setting.edits[e.offset] = {e.value, e.width};
    }
    variables_.push_back(setting);
  }
  ConfigSection vars = root.Child("variables");
  if (!vars.present()) return;
  // Keys marks each name as known, so a misspelt built-in name is not an unknown key. It is taken
  // as a new variable and then stopped by the demand for a GUID, unless its value is null.
  for (const std::string& name : vars.Keys()) {
    const Json* raw = vars.Raw(name.c_str());
    VariableSpec* setting = nullptr;
    for (VariableSpec& v : variables_) {
      if (v.name == name) setting = &v;
    }
    if (setting == nullptr) {
      variables_.push_back(VariableSpec{});
      // Must be taken after push_back, which may move the elements. No pointer into variables_ is
      // kept from one pass of the loop to the next.
      setting = &variables_.back();
      setting->name = name;
      // A null entry skips the GUID check below, yet Report still looks the variable up by name
      // and GUID, so the field needs some value.
      setting->guid = SetupVariableGuid;
    }
    if (raw == nullptr) {  // null: the variable is absent
      setting->present = false;
      continue;
    }
    ConfigSection v = vars.Child(name.c_str());
    // Read before "size" is applied, as a size from the scenario would make a new variable look
    // built in. It relies on a fresh VariableSpec having size 0.
    const bool known = setting->size != 0;
    if (auto g = v.Guid("guid")) {
      setting->guid = *g;
    } else if (!known) {
      v.Fail("guid", "a variable the board does not know needs its vendor GUID");
    }
    // Giving an object brings the variable in unless it says otherwise; "present": false keeps its
    // settings but stores no contents.
    setting->present = v.Bool("present", true);
    setting->size = static_cast<uint32_t>(v.Number("size", setting->size, 0x100000));
    setting->attributes = static_cast<uint32_t>(v.Number("attributes", setting->attributes));
    setting->file = v.Path("file");
    setting->efivarfs = v.Path("efivarfs");
    setting->hex = v.String("bytes", "");
    setting->fail_status = static_cast<uint32_t>(v.Number("fail_status", 0));
    if (setting->fail_status != 0 && !EFI_ERROR(setting->fail_status)) {
      v.Fail("fail_status", "expected an error status (bit 31 set), such as \"0x80000007\"");
    }
    // Adds up the sources given as 0 or 1 each: file and bytes together make 2 and are refused.
    if (!setting->file.empty() + !setting->efivarfs.empty() + !setting->hex.empty() > 1) {
      v.Fail("file", "give only one of file, efivarfs and bytes");
    }
    // The built-in edits belong to the built-in zeroed image: contents given here stand alone.
    if (v.Bool("replace_edits", false) || !setting->file.empty() || !setting->efivarfs.empty() || !setting->hex.empty()) {
      // replace_edits stands first in the condition so that it is read every time. After a true
      // operand the || would skip it, and Finish would then report the key as unknown.
      setting->edits.clear();
    }
    ConfigSection edits = v.Child("edits");
    for (const std::string& offset_text : edits.Keys()) {
      // The offset is the JSON key, in decimal or hex. The limit 0xFFFFF is the last byte of the
      // largest size allowed above, and it keeps offset + width far from 32-bit overflow.
      const uint32_t offset = static_cast<uint32_t>(
          ParseNumber(Json(offset_text), v.path() + ".edits key", 0xFFFFF));
      const Json* e = edits.Raw(offset_text.c_str());
      // A null edit keeps these defaults and so writes a single zero byte.
      uint64_t value = 0;
      uint8_t width = 1;
      const std::string path = v.path() + ".edits." + offset_text;
      if (e != nullptr && e->is_object()) {
        // This section has a context of its own, which the root's Finish never visits, so its keys
        // are checked by the Finish call right here.
        ConfigSection es(e, path);
        width = static_cast<uint8_t>(es.Number("width", 1, 8));
        value = es.Number("value", 0, UINT64_MAX);
        es.Finish();
      } else if (e != nullptr) {
        value = ParseNumber(*e, path, UINT64_MAX);
      }
      // Number caps the width at 8 but lets 0, 3, 5, 6 and 7 through; they stop here.
      if (width != 1 && width != 2 && width != 4 && width != 8) {
        throw ScenarioError(path + ": width must be 1, 2, 4 or 8");
      }
      // Width 8 holds any uint64_t and needs no check. For the others the value must fit, so 0x100
      // needs at least width 2.
      if (width < 8 && value > WidthMask(width)) {
        throw ScenarioError(path + ": value " + Hex(value) + " does not fit in " + std::to_string(width) + " byte(s)");
      }
      // An edit stands over every earlier edit that shares a byte with it.
      for (auto it = setting->edits.begin(); it != setting->edits.end();) {
        // Both edits are half-open ranges. Against the built-in two bytes at 0xFF3, a one-byte
        // edit at 0xFF4 overlaps, since 0xFF3 < 0xFF5 and 0xFF4 < 0xFF5; one at 0xFF5 does not.
        // The older edit goes as a whole, so 0xFF3 falls back to the underlying image.
        const bool overlaps = it->first < offset + width && offset < it->first + it->second.second;
        // erase returns the following iterator, which is why the loop header has no increment.
        it = overlaps ? setting->edits.erase(it) : std::next(it);
      }
      setting->edits[offset] = {value, width};
    }
    if (setting->present) {
      uint32_t attributes = 0;
      (void)Contents(*setting, &attributes);  // report unreadable files and bad edits now
    }
  }
}

void VariablesComponent::Describe(Json& root) const {
  Json vars = Json::object();
  for (const VariableSpec& setting : variables_) {
    if (!setting.present) {
      // Configure reads null as absent, so the entry keeps its meaning when read again.
      vars[setting.name] = nullptr;
      continue;
    }
    Json v = Json::object();
    v["guid"] = GuidToString(setting.guid);
    if (!setting.file.empty()) v["file"] = setting.file;
    if (!setting.efivarfs.empty()) v["efivarfs"] = setting.efivarfs;
    if (!setting.hex.empty()) v["bytes"] = setting.hex;
    // The size matters only for a zeroed image; with the other sources the length comes from the
    // contents.
    if (setting.file.empty() && setting.efivarfs.empty() && setting.hex.empty()) v["size"] = setting.size;
    Json edits = Json::object();
    for (const auto& [offset, edit] : setting.edits) {
      // A bare value is read by Configure as width 1, so only wider edits need the object form.
      if (edit.second == 1) {
        edits[Hex(offset)] = Hex(edit.first);
      } else {
        edits[Hex(offset)] = {{"value", Hex(edit.first)}, {"width", edit.second}};
      }
    }
    v["edits"] = edits;
    if (setting.fail_status != 0) v["fail_status"] = Hex(setting.fail_status, 8);
    vars[setting.name] = v;
  }
  root["variables"] = vars;
}

void VariablesComponent::Install(World& world) {
  for (const VariableSpec& setting : variables_) {
    // Comes before the presence test, so a variable that is absent can still be made to fail with
    // a chosen status.
    if (setting.fail_status != 0) {
      world.foundation().FailVariable(ToUtf16(setting.name), setting.guid, setting.fail_status);
    }
    if (!setting.present) continue;
    uint32_t attributes = 0;
    std::vector<uint8_t> data = Contents(setting, &attributes);
    world.foundation().SetVariable(ToUtf16(setting.name), setting.guid, std::move(data), attributes);
  }
}

void VariablesComponent::Report(const World& world, Json& report) const {
  Json vars = Json::object();
  for (const VariableSpec& setting : variables_) {
    // Asks the foundation and not the settings, so the report shows the store as it is now,
    // including any change since Install.
    const auto* data = world.foundation().FindVariable(ToUtf16(setting.name), setting.guid);
    if (data == nullptr) {
      vars[setting.name] = {{"present", false}};
    } else {
      vars[setting.name] = {{"present", true}, {"size", data->size()}};
    }
  }
  report["variables"] = vars;
}

// --- PCH identity, PMC and PCR contents.

PmTimer::PmTimer(Bus& bus) : bus_(bus) {
  // The bus receives a raw pointer to this object, so it must stay at one address; PchComponent
  // holds it through a unique_ptr.
  bus_.Map(AccessKind::kIo, regs::kAcpiPmTimerPort, 4, this);
}

// Serves any part of the four ports by shifting the count: with ticks at 0x123456, a one-byte read
// at port + 2 gives 0x12, and one at port + 3 gives 0 because the count has 24 bits. Every access
// samples the clock again, so separate byte reads may belong to different counts.
bool PmTimer::Read(AccessKind, uint64_t address, uint8_t width, uint64_t* value, const char** reg) {
  *reg = "PM1_TMR";
  // 24 bits: 32-bit arithmetic is enough (and cheaper on IA-32).
  const uint32_t ticks = bus_.clock().PmTimerTicks() & regs::kAcpiPmTimerMask;
  *value = (ticks >> (8 * static_cast<uint32_t>(address - regs::kAcpiPmTimerPort))) & WidthMask(width);
  return true;
}

bool PmTimer::Write(AccessKind, uint64_t, uint8_t, uint64_t, const char** reg) {
  *reg = "PM1_TMR";
  // The written value is dropped and the count is unaffected; the access is only recorded as a
  // guest error.
  bus_.GuestErrorf("write to the read-only PM timer");
  return true;
}

void PchComponent::Configure(ConfigSection& root) {
  ConfigSection pch = root.Child("pch");
  lpc_device_id_ = static_cast<uint16_t>(pch.Number("lpc_device_id", lpc_device_id_, 0xFFFF));
  pmc_present_ = pch.Bool("pmc_present", pmc_present_);
  acpi_base_ = static_cast<uint16_t>(pch.Number("acpi_base", acpi_base_, 0xFFFF));
  pwrm_base_ = static_cast<uint32_t>(pch.Number("pwrm_base", pwrm_base_, 0xFFFFFFFF));
  ConfigSection pcr = pch.Child("pcr");
  for (const std::string& key : pcr.Keys()) {
    // Splits at the first colon. A second one ends up in the offset text, where ParseNumber
    // refuses it.
    const auto colon = key.find(':');
    const std::string path = pcr.path() + "." + key;
    if (colon == std::string::npos) {
      throw ScenarioError(path + ": expected \"PORT:OFFSET\", for example \"0xEF:0x2778\"");
    }
    const auto port = static_cast<uint8_t>(ParseNumber(Json(key.substr(0, colon)), path + " (port)", 0xFF));
    const auto offset = static_cast<uint16_t>(ParseNumber(Json(key.substr(colon + 1)), path + " (offset)", 0xFFFC));
    // Each entry fills one 32-bit register, which Build writes as four bytes at this offset.
    if (offset % 4 != 0) throw ScenarioError(path + ": offset must be a multiple of 4");
    // Keyed by the parsed numbers, so "0xEF:0x10" and "239:16" name the same register and the one
    // read later wins.
    pcr_values_[{port, offset}] = static_cast<uint32_t>(ParseNumber(*pcr.Raw(key.c_str()), path, 0xFFFFFFFF));
  }
}

void PchComponent::Describe(Json& root) const {
  Json pcr = Json::object();
  for (const auto& [where, value] : pcr_values_) {
    pcr[Hex(where.first, 2) + ":" + Hex(where.second, 4)] = Hex(value, 8);
  }
  root["pch"] = {{"lpc_device_id", Hex(lpc_device_id_, 4)},
                 {"pmc_present", pmc_present_},
                 {"acpi_base", Hex(acpi_base_, 4)},
                 {"pwrm_base", Hex(pwrm_base_, 8)},
                 {"pcr", pcr}};
}

void PchComponent::Build(World& world) {
  world.pci().AddFunction(0, regs::kLpcDevice, regs::kLpcFunction, "lpc", 0x8086, lpc_device_id_);
  // Without the PMC neither its PCI function nor the PWRM region exists, and acpi_base_ and
  // pwrm_base_ have no effect on the World.
  if (pmc_present_) {
    PciFunction& pmc = world.pci().AddFunction(0, regs::kPmcDevice, regs::kPmcFunction, "pmc", 0x8086, 0xA121);
    // Bit 0 is set as in a PCI I/O base register, so a base of 0x1800 reads back as 0x1801.
    pmc.config().Define(regs::kPmcAcpiBase, 4, "ABASE", acpi_base_ | 1u, RegMode::kRO);
    pmc.config().Define(regs::kPmcPwrmBase, 4, "PWRMBASE", pwrm_base_, RegMode::kRO);
    // The region is placed at the masked base, while the config register above shows the
    // configured value with its low bits.
    pwrm_ = std::make_unique<PwrmRegion>(world.bus(), pwrm_base_ & regs::kPmcPwrmBaseMask);
  }
  // Created even when the PMC is absent, so the timer port still answers.
  pm_timer_ = std::make_unique<PmTimer>(world.bus());
  for (const auto& [where, value] : pcr_values_) {
    world.pcr().Port(where.first).regs().Poke(where.second, 4, value);
  }
}

// --- CpuPolicyPpi and PolicyStatusPpi.

void PolicyPeersComponent::Configure(ConfigSection& root) {
  // Other readers may open "peers" too: with a shared context their keys join the same known set,
  // so Finish accepts the names this component does not ask for.
  ConfigSection peers = root.Child("peers");
  ConfigSection cpu = peers.Child("CpuPolicyPpi");
  cpu_policy_present_ = cpu.Bool("present", cpu_policy_present_);
  policy_feature_flags_ = static_cast<uint8_t>(cpu.Number("PolicyFeatureFlags", policy_feature_flags_, 0xFF));
  ConfigSection status = peers.Child("PolicyStatusPpi");
  policy_status_present_ = status.Bool("present", policy_status_present_);
  policy_status_flags_ = static_cast<uint32_t>(status.Number("PolicyStatusFlags", policy_status_flags_));
}

void PolicyPeersComponent::Describe(Json& root) const {
  // Assigns single entries under "peers" and not the whole object, so entries other components
  // have written there survive.
  root["peers"]["CpuPolicyPpi"] = {{"present", cpu_policy_present_},
                                   {"PolicyFeatureFlags", Hex(policy_feature_flags_, 2)}};
  root["peers"]["PolicyStatusPpi"] = {{"present", policy_status_present_},
                                      {"PolicyStatusFlags", Hex(policy_status_flags_, 8)}};
}

void PolicyPeersComponent::Install(World& world) {
  // The names are registered whether or not the PPIs are installed, so a GUID can be named even
  // when its PPI is absent.
  world.NameGuid(CpuPolicyPpiGuid, "CpuPolicyPpi");
  world.NameGuid(PolicyStatusPpiGuid, "PolicyStatusPpi");
  world.NameGuid(SiliconPolicyPpiGuid, "SiliconPolicyPpi");
  if (cpu_policy_present_) {
    // The block must be at least sizeof(CpuPolicyPpi) long, because Report passes that size for
    // it.
    cpu_policy_ = static_cast<uint8_t*>(world.foundation().AllocatePeerMemory(0x40));
    // The flags go in before the PPI is installed, so whoever finds it sees them set. The same
    // order holds for PolicyStatusPpi below.
    cpu_policy_[offsetof(CpuPolicyPpi, PolicyFeatureFlags)] = policy_feature_flags_;
    world.foundation().InstallPeerPpi(CpuPolicyPpiGuid, cpu_policy_);
  }
  if (policy_status_present_) {
    policy_status_ = static_cast<uint8_t*>(world.foundation().AllocatePeerMemory(sizeof(PolicyStatusPpi)));
    reinterpret_cast<PolicyStatusPpi*>(policy_status_)->PolicyStatusFlags = policy_status_flags_;
    world.foundation().InstallPeerPpi(PolicyStatusPpiGuid, policy_status_);
  }
}

// Works on the memory Install allocated, so it must run while that memory is alive. A PPI
// configured as absent leaves its pointer null and gets no record.
void PolicyPeersComponent::Report(const World& /*world*/, Json& report) const {
  if (cpu_policy_ != nullptr) {
    // Offsets and widths are written out by hand and must be kept in step with the CpuPolicyPpi
    // structure.
    static const FieldDesc kFields[] = {{"PolicyFeatureFlags", 0x04, 1},
                                        {"CpuConfigPtr", 0x14, 4},
                                        {"PowerMgmtConfigPtr", 0x18, 4},
                                        {"SecurityConfigSetPtr", 0x1C, 4},
                                        {"CpuTuningConfigPtr", 0x20, 4}};
    AddRecord(report, "CpuPolicyPpi", cpu_policy_, sizeof(CpuPolicyPpi), kFields);
  }
  if (policy_status_ != nullptr) {
    static const FieldDesc kFields[] = {{"PolicyStatusFlags", 0x10, 4}};
    AddRecord(report, "PolicyStatusPpi", policy_status_, sizeof(PolicyStatusPpi), kFields);
  }
}

}  // namespace sim
