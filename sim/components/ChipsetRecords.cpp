#include "sim/components/ChipsetRecords.h"

#include <cstdio>
#include <string>
#include <vector>

#include "module/policy/chipset/PcieDeviceOverride.h"
#include "regs/PlatformNames.h"
#include "sim/scenario/Records.h"

namespace sim {
namespace {

// More records than any table is expected to hold: the walk stops here if no end record shows.
constexpr uint32_t kMaxPcieRecords = 256;

const FieldDesc kPcieRecordFields[] = {
    {"VendorId", 0x00, 2},      {"DeviceId", 0x02, 2},     {"RevisionId", 0x04, 1},
    {"BaseClassCode", 0x05, 1}, {"SubClassCode", 0x06, 1}, {"LinkSetting", 0x07, 1},
    {"OverrideMask", 0x08, 1},  {"ExtCapOffset", 0x0A, 2}, {"ExtCapMask", 0x0C, 1},
};

// Fields of the whole table for the text report: each record's device id and override mask
// (vendor, revision and link setting are the same in every record; the JSON form decodes all).
// The names live as long as the fields that point at them.
struct TableFields {
  explicit TableFields(uint32_t records) {
    names.reserve(2 * records);
    fields.reserve(2 * records);
    for (uint32_t i = 0; i < records; ++i) {
      char index[16];
      std::snprintf(index, sizeof(index), "[%02u]", i + 1);
      names.push_back(std::string(index) + ".DeviceId");
      names.push_back(std::string(index) + ".OverrideMask");
    }
    for (uint32_t i = 0; i < records; ++i) {
      const uint32_t base = static_cast<uint32_t>(sizeof(PcieDeviceOverride)) * i;
      fields.push_back({names[2 * i].c_str(), base + 0x02, 2});
      fields.push_back({names[2 * i + 1].c_str(), base + 0x08, 1});
    }
  }
  std::vector<std::string> names;
  std::vector<FieldDesc> fields;
};

}  // namespace

void ChipsetRecordsComponent::Install(World& world) {
  world.NameGuid(regs::PcieDeviceTablePpiGuid, "PcieDeviceTablePpi");
}

void ChipsetRecordsComponent::Report(const World& world, Json& report) const {
  const PpiEntry* entry = nullptr;
  for (const PpiEntry& p : world.foundation().ppis()) {
    if (CompareGuid(&p.guid, &regs::PcieDeviceTablePpiGuid)) {
      entry = &p;
      break;
    }
  }
  if (entry == nullptr || entry->interface == nullptr) return;
  // The table has no count: its records run to the all-zero record, which is shown too. Each
  // record is read only where the module has memory.
  const auto address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(entry->interface));
  const uint8_t* records = world.foundation().GuestBytes(address, sizeof(PcieDeviceOverride));
  if (records == nullptr) return;
  Json decoded = Json::array();
  uint32_t count = 0;
  while (count < kMaxPcieRecords) {
    const uint8_t* r = world.foundation().GuestBytes(address + sizeof(PcieDeviceOverride) * count,
                                                     sizeof(PcieDeviceOverride));
    if (r == nullptr) break;
    ++count;
    if (r[0] == 0 && r[1] == 0) break;
    decoded.push_back(DecodeFields(r, sizeof(PcieDeviceOverride), kPcieRecordFields));
  }
  const TableFields table(static_cast<uint32_t>(decoded.size()));
  AddRecord(world.foundation(), report, "PcieDeviceOverrideTable", records,
            count * sizeof(PcieDeviceOverride), table.fields);
  report["records"]["PcieDeviceOverrideTable"]["records"] = decoded;
}

}  // namespace sim
