/*
 * Builds a config block table in peer memory and installs it as the interface of SiliconPolicyPpi.
 * Install lays out a header, an array of offsets and then one block per configured id, filling in
 * settings for the two ids it knows. Block and Report walk the table in memory and not the
 * configuration, so they show what it holds at that moment, including changes made during the run.
 * Configure has to come before Install, because the ids fix the table's size and layout.
 */
#include "sim/components/SiliconPolicyPpi.h"

#include <cstring>

#include "module/core/GraphicsConfig.h"
#include "regs/ConfigBlocks.h"
#include "regs/PlatformNames.h"
#include "sim/scenario/Records.h"

namespace sim {
namespace {

// These helpers copy through memcpy, so a field in the byte table can be accessed without relying
// on its alignment or breaking the aliasing rules.
void Store16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
void Store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
uint16_t Load16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The size depends on the id alone, so Install gets the same answer when it computes the layout
// and again when it writes the block headers.
uint32_t BlockSize(uint16_t id) {
  if (id == regs::kAboveSmramConfigBlockId) return kAboveSmramConfigSize;
  if (id == regs::kGraphicsConfigBlockId) return sizeof(GraphicsConfig);
  return kPlainConfigBlockSize;
}

// Rounds up to a multiple of 4: 0x1D becomes 0x20, and 0x20 stays as it is.
constexpr uint32_t AlignUp4(uint32_t v) { return (v + 3u) & ~3u; }

}  // namespace

void SiliconPolicyComponent::Configure(ConfigSection& root) {
  ConfigSection s = root.Child("peers").Child("SiliconPolicyPpi");
  present_ = s.Bool("present", present_);
  // A list in the scenario replaces the default ids instead of adding to them. An empty list is
  // accepted and gives a table with no blocks.
  if (const Json* ids = s.Raw("blocks")) {
    if (!ids->is_array()) s.Fail("blocks", "expected a list of 16-bit block ids in table order");
    // The table stores its count in a single byte, where 256 would wrap to 0.
    if (ids->size() > 255) s.Fail("blocks", "a table holds at most 255 blocks");
    block_ids_.clear();
    for (const Json& id : *ids) {
      block_ids_.push_back(static_cast<uint16_t>(ParseNumber(id, s.path() + ".blocks", 0xFFFF)));
    }
  }
  above_smram_size_ = static_cast<uint32_t>(s.Number("AboveSmramSize", above_smram_size_));
  ConfigSection g = s.Child("graphics");
  graphics_.flags = static_cast<uint32_t>(g.Number("GraphicsConfigFlags", graphics_.flags));
  graphics_.file2_data = static_cast<uint32_t>(g.Number("GraphicsFile2Data", graphics_.file2_data));
  graphics_.file2_size = static_cast<uint32_t>(g.Number("GraphicsFile2Size", graphics_.file2_size));
  graphics_.file1_data = static_cast<uint32_t>(g.Number("GraphicsFile1Data", graphics_.file1_data));
  graphics_.base_address =
      static_cast<uint32_t>(g.Number("GraphicsBaseAddress", graphics_.base_address));
}

void SiliconPolicyComponent::Describe(Json& root) const {
  Json ids = Json::array();
  for (uint16_t id : block_ids_) ids.push_back(id);
  root["peers"]["SiliconPolicyPpi"] = {{"present", present_},
                                       {"blocks", ids},
                                       {"AboveSmramSize", Hex(above_smram_size_, 8)},
                                       {"graphics",
                                        {{"GraphicsConfigFlags", Hex(graphics_.flags, 8)},
                                         {"GraphicsFile2Data", Hex(graphics_.file2_data, 8)},
                                         {"GraphicsFile2Size", Hex(graphics_.file2_size, 8)},
                                         {"GraphicsFile1Data", Hex(graphics_.file1_data, 8)},
                                         {"GraphicsBaseAddress", Hex(graphics_.base_address, 8)}}}};
}

void SiliconPolicyComponent::Install(World& world) {
  world.NameGuid(regs::SiliconPolicyPpiGuid, "SiliconPolicyPpi");
  // The GUID is named before this exit, so its name is known even when the PPI is absent. table_
  // then stays null and Block finds nothing.
  if (!present_) return;
  const uint32_t count = static_cast<uint32_t>(block_ids_.size());
  // The first block follows the offset array. With the array at 0x18 and the two default ids, it
  // starts at 0x20; block 0 takes 0x30 bytes, so block 2 starts at 0x50.
  uint32_t size = AlignUp4(regs::kConfigBlockOffsetsOffset + 4 * count);
  std::vector<uint32_t> offsets;
  // The offsets are worked out in a pass of their own because the allocation below needs the total
  // size first.
  for (uint16_t id : block_ids_) {
    offsets.push_back(size);
    size += AlignUp4(BlockSize(id));
  }
  table_ = static_cast<uint8_t*>(world.foundation().AllocatePeerMemory(size));
  table_size_ = size;
  Store32(table_ + regs::kConfigBlockTableSizeOffset, size);
  table_[kConfigBlockTableRevisionOffset] = 1;
  table_[regs::kConfigBlockCountOffset] = static_cast<uint8_t>(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint16_t id = block_ids_[i];
    uint8_t* block = table_ + offsets[i];
    // Entries are offsets from the start of the table, not addresses, so a reader adds them to the
    // interface pointer.
    Store32(table_ + regs::kConfigBlockOffsetsOffset + 4 * i, offsets[i]);
    Store16(block, id);
    Store16(block + 2, 1);  // revision
    // The header records the block's own size without the alignment padding that was added when
    // the offsets were computed.
    Store32(block + 4, BlockSize(id));
    if (id == regs::kAboveSmramConfigBlockId) {
      Store32(block + regs::kAboveSmramSizeOffset, above_smram_size_);
    } else if (id == regs::kGraphicsConfigBlockId) {
      // The configured fields start at 0x08, past the 8-byte header, so these writes leave the id,
      // revision and size intact.
      auto* g = reinterpret_cast<GraphicsConfig*>(block);
      g->GraphicsConfigFlags = graphics_.flags;
      g->GraphicsFile2Data = graphics_.file2_data;
      g->GraphicsFile2Size = graphics_.file2_size;
      g->GraphicsFile1Data = graphics_.file1_data;
      g->GraphicsBaseAddress = graphics_.base_address;
    }
  }
  world.foundation().InstallPeerPpi(regs::SiliconPolicyPpiGuid, table_);
}

// Takes the count and offsets from the table on each call. When an id occurs twice, the block
// listed first is returned.
uint8_t* SiliconPolicyComponent::Block(uint16_t id) const {
  if (table_ == nullptr) return nullptr;
  const uint32_t count = table_[regs::kConfigBlockCountOffset];
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t offset = Load32(table_ + regs::kConfigBlockOffsetsOffset + 4 * i);
    // The comparison with table_size_ comes first so that the subtraction can't wrap. At least 2
    // bytes must remain for the id: in a table of 0x80 bytes, offset 0x7F leaves only 1 and is
    // skipped.
    if (offset <= table_size_ && table_size_ - offset >= 2 && Load16(table_ + offset) == id) {
      return table_ + offset;
    }
  }
  return nullptr;
}

void SiliconPolicyComponent::Report(const World& world, Json& report) const {
  // Each known block is looked up separately, so a table without it simply yields no record for
  // it.
  if (const uint8_t* block0 = Block(regs::kAboveSmramConfigBlockId)) {
    static const FieldDesc kFields[] = {{"BlockId", 0x00, 2},
                                        {"AboveSmramSize", regs::kAboveSmramSizeOffset, 4}};
    AddRecord(world.foundation(), report, "ConfigBlock0", block0, kAboveSmramConfigSize, kFields);
  }
  if (const uint8_t* block = Block(regs::kGraphicsConfigBlockId)) {
    // PeiGraphicsEnable is read from the same dword at 0x08 as GraphicsConfigFlags, so the report
    // shows both the whole word and that field alone.
    static const FieldDesc kFields[] = {
        {"BlockId", 0x00, 2},
        {"GraphicsConfigFlags", 0x08, 4},
        {"PeiGraphicsEnable", 0x08, 4, kPeiGraphicsEnable.Low, kPeiGraphicsEnable.Width},
        {"GraphicsFile2Data", 0x14, 4, 0, 0, true},
        {"GraphicsFile2Size", 0x18, 4},
        {"GraphicsFile1Data", 0x1C, 4, 0, 0, true},
        {"GraphicsBaseAddress", 0x20, 4}};
    AddRecord(world.foundation(), report, "GraphicsConfig", block, sizeof(GraphicsConfig), kFields);
    // The file data pointers point into flash: show where they lie on the board.
    const auto* g = reinterpret_cast<const GraphicsConfig*>(block);
    Json flash = Json::object();
    for (const auto& [name, value] :
         {std::pair<const char*, uint32_t>{"GraphicsFile1Data", g->GraphicsFile1Data},
          {"GraphicsFile2Data", g->GraphicsFile2Data}}) {
      const void* host = world.foundation().GuestToHost(value);
      // Only a nonzero pointer whose host address falls inside a known volume gets an entry;
      // others are left out of the result.
      if (value != 0 && world.foundation().VolumeOfHost(host) != nullptr) {
        flash[name] = Hex(world.foundation().PhysicalAddress(host), 8);
      }
    }
    // Adds the addresses under the record name given to AddRecord above, and leaves the key out
    // when neither pointer qualified.
    if (!flash.empty()) report["records"]["GraphicsConfig"]["flash_addresses"] = flash;
  }
}

}  // namespace sim
