// The ConfigBlockTable of SiliconPolicyPpi: fuzzed bytes as the PPI's interface, in place of the
// one the board's peer publishes. The graphics update (block 2) and the cache set-up (block 0)
// look blocks up and read and write them.
//
// The table keeps the one promise its publisher makes: its stated size (u32 at byte 0) is no
// larger than the table, and the largest block layout behind a block inside it lies in memory
// the peer owns. Counts (byte 0x11), ids, offsets (u32 from byte 0x18, anywhere), duplicate and
// overlapping blocks and all block contents are fuzzed.
//
// Input: [flags] [table bytes...]; flags bits 0-1: boot mode (normal, S3, S4, normal); bit 2:
// PolicyMode 0 (no graphics update); bits 3-7: a further block id looked up directly.
#include <cstring>

#include "fuzz/FuzzSupport.h"
#include "module/core/ModuleEntry.h"
#include "module/core/PolicyPpis.h"
#include "sim/components/Components.h"

namespace {

using fuzz::Bytes;
using fuzz::Json;

constexpr size_t kMaxTable = 0x4000;
constexpr uint32_t kBlockRoom = 0x400;  // bytes every block may span
const char* const kBootModes[] = {"normal", "s3", "s4", "normal"};

int One(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t flags = in.U8();
  Bytes table = in.Take(kMaxTable);
  const uint32_t count =
      table.size() > kConfigBlockCountOffset ? table[kConfigBlockCountOffset] : 0;
  table.resize(std::max<size_t>(table.size(), kConfigBlockOffsetsOffset + 4 * count), 0);
  const uint32_t span = static_cast<uint32_t>(table.size());
  uint32_t stated;
  std::memcpy(&stated, table.data() + kConfigBlockTableSizeOffset, 4);
  stated = std::min(stated, span);
  std::memcpy(table.data() + kConfigBlockTableSizeOffset, &stated, 4);
  Json patch = {{"boot_mode", kBootModes[flags & 3]},
                {"foundation", {{"withhold", {sim::GuidToString(SiliconPolicyPpiGuid)}}}}};
  if (flags & 4) patch["variables"]["Setup"]["edits"][sim::Hex(kPolicyModeOffset)] = "0x0";
  try {
    sim::World world(sim::MakeComponents, fuzz::WithHarnessTiming(patch));
    sim::Foundation& f = world.foundation();
    auto* memory = static_cast<uint8_t*>(f.AllocatePeerMemory(span + kBlockRoom));
    std::memcpy(memory, table.data(), span);
    auto* guid = static_cast<EFI_GUID*>(f.AllocatePeerMemory(sizeof(EFI_GUID)));
    *guid = SiliconPolicyPpiGuid;
    auto* descriptor =
        static_cast<EFI_PEI_PPI_DESCRIPTOR*>(f.AllocatePeerMemory(sizeof(EFI_PEI_PPI_DESCRIPTOR)));
    *descriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, guid,
                   memory};
    f.InstallPpi(descriptor, false);
    fuzz::BootAndCheck(world, data, size);
    // The lookup itself, for the ids the module uses and one more: a block found has its header
    // inside the stated size, and a block not found leaves the output as it was. On a fresh
    // copy: the boot may have written a block that overlaps the table's own offsets.
    std::memcpy(memory, table.data(), span);
    for (uint16_t id : {uint16_t{0}, uint16_t{2}, static_cast<uint16_t>(flags >> 3)}) {
      void* block = descriptor;
      const EFI_STATUS status = GetConfigBlock(memory, id, &block);
      if (status == EFI_SUCCESS) {
        if (block < memory ||
            static_cast<uint8_t*>(block) + kConfigBlockHeaderSize > memory + stated) {
          std::abort();
        }
      } else if (status != EFI_NOT_FOUND || block != descriptor) {
        std::abort();
      }
    }
  } catch (const sim::ScenarioError&) {
  }
  return 0;
}

// A table with blocks of the given ids, each `block_size` bytes, laid out one after another.
Bytes Table(const std::vector<uint16_t>& ids, uint32_t block_size) {
  const uint32_t header = kConfigBlockOffsetsOffset + 4 * static_cast<uint32_t>(ids.size());
  Bytes t(header, 0);
  t[kConfigBlockCountOffset] = static_cast<uint8_t>(ids.size());
  const uint32_t size = header + static_cast<uint32_t>(ids.size()) * block_size;
  std::memcpy(t.data() + kConfigBlockTableSizeOffset, &size, 4);
  for (size_t i = 0; i < ids.size(); ++i) {
    const uint32_t at = header + static_cast<uint32_t>(i) * block_size;
    std::memcpy(t.data() + kConfigBlockOffsetsOffset + 4 * i, &at, 4);
    t.resize(at + block_size, 0);
    t[at] = static_cast<uint8_t>(ids[i]);
    t[at + 1] = static_cast<uint8_t>(ids[i] >> 8);
    // Recognisable contents past the id: sizes, bases and flags to be kept or replaced.
    for (uint32_t b = 4; b < block_size; ++b) t[at + b] = static_cast<uint8_t>(b * 7 + i);
  }
  return t;
}

std::vector<std::pair<std::string, Bytes>> Seeds() {
  std::vector<std::pair<std::string, Bytes>> out;
  auto add = [&out](const std::string& name, uint8_t flags, const Bytes& table) {
    Bytes b = {flags};
    b.insert(b.end(), table.begin(), table.end());
    out.emplace_back(name, b);
  };
  // The board's own table, when a peer publishes one: its bytes up to the last block's room.
  {
    sim::World world(sim::MakeComponents, Json::object());
    void* ppi = nullptr;
    if (world.foundation().LocatePpi(&SiliconPolicyPpiGuid, 0, nullptr, &ppi) == EFI_SUCCESS &&
        ppi != nullptr) {
      const auto* t = static_cast<const uint8_t*>(ppi);
      uint32_t end = kConfigBlockOffsetsOffset + 4 * t[kConfigBlockCountOffset];
      for (uint32_t i = 0; i < t[kConfigBlockCountOffset]; ++i) {
        uint32_t offset;
        std::memcpy(&offset, t + kConfigBlockOffsetsOffset + 4 * i, 4);
        if (offset < kMaxTable - 0x100) end = std::max(end, offset + 0x100);
      }
      add("board", 0, Bytes(t, t + std::min<uint32_t>(end, kMaxTable)));
    }
  }
  add("blocks-0-and-2", 0, Table({0, 2}, 0x100));
  add("blocks-0-and-2-s3", 1, Table({0, 2}, 0x100));
  add("blocks-2-and-0-mode-0", 4, Table({2, 0}, 0x80));
  add("duplicate-ids", 0, Table({2, 2, 0, 0}, 0x40));
  add("no-blocks", 0, Table({}, 0));
  // The graphics block inside the offset array: the update writes a flash address over the
  // offset entry that the cache set-up's lookup then reads.
  {
    Bytes t = Table({2}, 0x20);
    const uint32_t size = 0x28, offset = 4;
    t.resize(size);
    std::memcpy(t.data() + kConfigBlockTableSizeOffset, &size, 4);
    std::memcpy(t.data() + kConfigBlockOffsetsOffset, &offset, 4);
    t[4] = 2;
    t[5] = 0;
    add("block-over-offsets", 0, t);
  }
  add("other-ids", 0, Table({1, 3, 0xFFFF, 0x200}, 0x40));
  return out;
}

const fuzz::Register kRegister({"config_block_table", One, Seeds});

}  // namespace
