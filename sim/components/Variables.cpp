/*
 * Turns variable settings into byte images and puts them in the store the firmware reads.
 * Configure starts from the board's known variables and their built-in edits, lays the scenario's
 * settings over them, and builds each present image once so that errors show up early. Contents
 * alone produces the bytes, from a file, hex text or zeros, with the edits applied on top. Install
 * calls it again to fill the store, and Report looks the variables up there, not in the settings.
 */
#include "sim/components/Variables.h"

#include <iterator>
#include <unordered_map>

#include "regs/PlatformNames.h"
#include "regs/SetupImages.h"
#include "sim/scenario/ScenarioInput.h"

namespace sim {

namespace {

// A variable that exists without being named in the scenario. The size must not be 0, since
// Configure takes a nonzero size as the sign that the GUID is already known.
struct KnownVariable {
  const char* name;
  const EFI_GUID* guid;
  uint32_t size;
};
const KnownVariable kKnownVariables[] = {
    {"Setup", &regs::SetupVariableGuid, regs::kSetupImageSize},
    {"CpuSetup", &regs::CpuSetupVariableGuid, regs::kSetupImageSize},
    {"SaSetup", &regs::SaSetupVariableGuid, regs::kSetupImageSize},
    {"SinitSvnSetup", &regs::SinitSvnVariableGuid, 1},
    {"TbtHRStatusVar", &regs::TbtStatusVariableGuid, 2},
};

// The built-in board's setup: every path a healthy board takes.
struct DefaultEdit {
  // Must equal a name in kKnownVariables exactly; an edit for another name is never picked up.
  const char* variable;
  uint32_t offset;
  uint64_t value;
  uint8_t width;
};
// These entries go into the map without the overlap handling that scenario edits get, so two
// entries for one variable should not share bytes.
const DefaultEdit kDefaultEdits[] = {
    // PolicyMode 2: setup-driven update and the CpuSetup overrides
    {"Setup", regs::kPolicyModeOffset, 2, 1},
    {"Setup", 0xFEE, 1, 1},    // Thunderbolt power-on command
    {"Setup", 0xFF3, 100, 2},  // Thunderbolt force-power delay, ms
    {"Setup", 0xFFD, 1, 1},    // Thunderbolt root port 1 (0:1C.0)
    {"Setup", 0xE14, 1, 1},    // BoardDataQuery: ask BoardDataPpi for the board's CPU option byte
    {"SaSetup", 0x39E, 1, 1},  // PeiGraphicsEnable on
};

// Returns -1 for a character that is not a hex digit, which lets the caller test both digits of a
// pair before combining them.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Widens each char on its own without decoding UTF-8, so variable names have to be plain ASCII.
std::u16string ToUtf16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

}  // namespace

// Picks the base image in the order file, efivarfs, hex, zeros, then applies the edits; Configure
// has already refused more than one source. Attributes come from the setting, except that an
// efivarfs file carries its own.
std::vector<uint8_t> VariablesComponent::Contents(const VariableSetting& setting,
                                                  uint32_t* attributes) {
  const std::string key = "variables." + setting.name;
  std::vector<uint8_t> data;
  *attributes = setting.attributes;
  if (!setting.file.empty()) {
    data = ReadBoundedFile(setting.file, kMaxVariableFileSize, key + ".file");
  } else if (!setting.efivarfs.empty()) {
    // The limit is 4 bytes higher than for a raw file because the attributes come before the data.
    // They are little-endian: 07 00 00 00 gives 7.
    std::vector<uint8_t> raw =
        ReadBoundedFile(setting.efivarfs, 4 + kMaxVariableFileSize, key + ".efivarfs");
    if (raw.size() < 4)
      throw ScenarioError(key + ".efivarfs: \"" + setting.efivarfs +
                          "\" is shorter than its 4 attribute bytes");
    *attributes = raw[0] | (raw[1] << 8) | (raw[2] << 16) | (static_cast<uint32_t>(raw[3]) << 24);
    data.assign(raw.begin() + 4, raw.end());
  } else if (!setting.hex.empty()) {
    if (setting.hex.size() % 2 != 0) throw ScenarioError(key + ".bytes: odd number of hex digits");
    if (setting.hex.size() / 2 > kMaxVariableFileSize) {
      throw ScenarioError(key + ".bytes: more than 1 MiB of data (" +
                          std::to_string(setting.hex.size() / 2) + " bytes)");
    }
    data.reserve(setting.hex.size() / 2);
    for (size_t i = 0; i < setting.hex.size(); i += 2) {
      const int high = HexDigit(setting.hex[i]), low = HexDigit(setting.hex[i + 1]);
      if (high < 0 || low < 0) {
        throw ScenarioError(key + ".bytes: " + Shown(Json(setting.hex.substr(i, 2))) + " at " +
                            std::to_string(i) + " is not two hex digits");
      }
      data.push_back(static_cast<uint8_t>(high << 4 | low));
    }
  } else {
    data.assign(setting.size, 0);
  }
  for (const auto& [offset, edit] : setting.edits) {
    const auto [value, width] = edit;
    // An edit may not make the image longer. The 2-byte edit at 0xFF3, for example, needs an image
    // of at least 0xFF5 bytes.
    if (offset + width > data.size()) {
      throw ScenarioError(key + ".edits: offset " + Hex(offset) + " width " +
                          std::to_string(width) + " lies past the end of the " +
                          std::to_string(data.size()) + "-byte image");
    }
    // Values are stored with the low byte first: 100 with width 2 becomes 64 00.
    for (uint8_t i = 0; i < width; ++i) data[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }
  return data;
}

void VariablesComponent::Configure(ConfigSection& root) {
  for (const KnownVariable& known : kKnownVariables) {
    VariableSetting setting;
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
  // Maps names to positions rather than pointers, because adding a variable can move the vector's
  // elements. The setting pointer below is taken after that and used only within one pass of the
  // loop.
  std::unordered_map<std::string, size_t> index;
  for (size_t i = 0; i < variables_.size(); ++i) index.emplace(variables_[i].name, i);
  for (const std::string& name : vars.Keys()) {
    const Json* raw = vars.Raw(name.c_str());
    // For a name already listed, emplace changes nothing and returns the old position. For a new
    // one, the size before push_back is exactly the index the new element gets.
    auto [at, fresh] = index.emplace(name, variables_.size());
    if (fresh) {
      variables_.push_back(VariableSetting{});
      variables_.back().name = name;
      variables_.back().guid = regs::SetupVariableGuid;
    }
    VariableSetting* setting = &variables_[at->second];
    if (raw == nullptr) {  // null: the variable is absent
      setting->present = false;
      continue;
    }
    ConfigSection v = vars.Child(name.c_str());
    // Must be read before the size key below overwrites the size it depends on.
    const bool known = setting->size != 0;
    if (auto g = v.Guid("guid")) {
      setting->guid = *g;
    } else if (!known) {
      v.Fail("guid", "a variable the board does not know needs its vendor GUID");
    }
    setting->present = v.Bool("present", true);
    setting->size = static_cast<uint32_t>(v.Number("size", setting->size, 0x100000));
    setting->attributes = static_cast<uint32_t>(v.Number("attributes", setting->attributes));
    setting->file = v.Path("file");
    setting->efivarfs = v.Path("efivarfs");
    setting->hex = v.String("bytes", "");
    // A missing key and an empty string both leave hex empty, so Has is needed to tell them apart.
    // Otherwise an empty string would quietly select the zeroed image.
    if (v.Has("bytes") && setting->hex.empty()) {
      v.Fail("bytes", "empty: give the image as two hex digits a byte, or leave the key out");
    }
    setting->fail_status = static_cast<uint32_t>(v.Number("fail_status", 0));
    if (setting->fail_status != 0 && !EFI_ERROR(setting->fail_status)) {
      v.Fail("fail_status", "expected an error status (bit 31 set), such as \"0x80000007\"");
    }
    // Each negation yields 0 or 1, so the sum counts the sources given.
    if (!setting->file.empty() + !setting->efivarfs.empty() + !setting->hex.empty() > 1) {
      v.Fail("file", "give only one of file, efivarfs and bytes");
    }
    // The built-in edits belong to the built-in zeroed image: contents given here stand alone.
    if (v.Bool("replace_edits", false) || !setting->file.empty() || !setting->efivarfs.empty() ||
        !setting->hex.empty()) {
      setting->edits.clear();
    }
    ConfigSection edits = v.Child("edits");
    for (const std::string& offset_text : edits.Keys()) {
      // The largest offset is the last byte of a 1 MiB image. It also keeps offset + width far
      // from 32-bit overflow in the checks that follow.
      const uint32_t offset =
          static_cast<uint32_t>(ParseNumber(Json(offset_text), v.path() + ".edits key", 0xFFFFF));
      const Json* e = edits.Raw(offset_text.c_str());
      if (e == nullptr) continue;  // null: no edit given at this offset
      uint64_t value = 0;
      uint8_t width = 1;
      const std::string path = v.path() + ".edits." + offset_text;
      // A plain number is a one-byte edit; the object form is needed for wider values.
      if (e->is_object()) {
        ConfigSection es(e, path);
        width = static_cast<uint8_t>(es.Number("width", 1, 8));
        value = es.Number("value", 0, UINT64_MAX);
        es.Finish();
      } else {
        value = ParseNumber(*e, path, UINT64_MAX);
      }
      if (width != 1 && width != 2 && width != 4 && width != 8) {
        throw ScenarioError(path + ": width must be 1, 2, 4 or 8");
      }
      // With width 1, 300 is refused because it exceeds 0xFF. Width 8 needs no test, as it takes
      // any 64-bit value.
      if (width < 8 && value > WidthMask(width)) {
        throw ScenarioError(path + ": value " + Hex(value) + " does not fit in " +
                            std::to_string(width) + " byte(s)");
      }
      // An edit stands over every earlier edit that shares a byte with it: those start less
      // than 8 bytes (the widest edit) before it and before its end.
      auto& all = setting->edits;
      for (auto it = all.lower_bound(offset >= 7 ? offset - 7 : 0);
           it != all.end() && it->first < offset + width;) {
        // Take a new 2-byte edit at 0x10. An 8-byte edit at 0x0A reaches 0x11 and is erased, while
        // a 4-byte edit at 0x09 ends at 0x0C and stays. erase returns the following entry, so the
        // loop does not advance a second time.
        const bool overlaps = offset < it->first + it->second.second;
        it = overlaps ? all.erase(it) : std::next(it);
      }
      all[offset] = {value, width};
    }
    if (setting->present) {
      uint32_t attributes = 0;
      (void)Contents(*setting, &attributes);  // report unreadable files and bad edits now
    }
  }
}

void VariablesComponent::Describe(Json& root) const {
  Json vars = Json::object();
  for (const VariableSetting& setting : variables_) {
    if (!setting.present) {
      vars[setting.name] = nullptr;
      continue;
    }
    Json v = Json::object();
    v["guid"] = GuidToString(setting.guid);
    if (!setting.file.empty()) v["file"] = setting.file;
    if (!setting.efivarfs.empty()) v["efivarfs"] = setting.efivarfs;
    if (!setting.hex.empty()) v["bytes"] = setting.hex;
    // The size matters only for a zeroed image; with any other source the contents set the length.
    if (setting.file.empty() && setting.efivarfs.empty() && setting.hex.empty())
      v["size"] = setting.size;
    Json edits = Json::object();
    for (const auto& [offset, edit] : setting.edits) {
      // One-byte edits use the short form and wider ones carry their width. Configure accepts
      // both.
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
  for (const VariableSetting& setting : variables_) {
    // Handled before the test for presence, so GetVariable can be made to fail even for a variable
    // that is not in the store.
    if (setting.fail_status != 0) {
      world.foundation().FailVariable(ToUtf16(setting.name), setting.guid, setting.fail_status);
    }
    if (!setting.present) continue;
    uint32_t attributes = 0;
    // The image is built again here, which reads any source file a second time, so the file must
    // still be there after Configure.
    std::vector<uint8_t> data = Contents(setting, &attributes);
    world.foundation().SetVariable(ToUtf16(setting.name), setting.guid, std::move(data),
                                   attributes);
  }
}

void VariablesComponent::Report(const World& world, Json& report) const {
  Json vars = Json::object();
  for (const VariableSetting& setting : variables_) {
    // The lookup uses the same name conversion and GUID as Install, and a null result is reported
    // as absent.
    const auto* data = world.foundation().FindVariable(ToUtf16(setting.name), setting.guid);
    if (data == nullptr) {
      vars[setting.name] = {{"present", false}};
    } else {
      vars[setting.name] = {{"present", true}, {"size", data->size()}};
    }
  }
  report["variables"] = vars;
}

}  // namespace sim
