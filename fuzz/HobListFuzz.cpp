// The HOB list: fuzzed bytes appended after what the board's peers left, as raw HOBs, so every
// walk of the module (GUID HOB searches, input HOBs, the SMRAM HOB, the PHIT-skipping search)
// and the report's own walk meet them. With flag bit 0 the board's own GUID HOBs are withheld,
// so the fuzzed HOBs are the first of their names.
//
// Input: [flags] [raw HOB bytes...]; flags bits 1-2: boot mode (normal, S3, S4, normal).
#include <cstring>

#include "fuzz/FuzzSupport.h"
#include "module/core/Services.h"
#include "pi/Hob.h"
#include "sim/components/Components.h"

namespace {

using fuzz::Bytes;
using fuzz::Json;

constexpr uint32_t kMaxHobBytes = 0x8000;
const char* const kBootModes[] = {"normal", "s3", "s4", "normal"};

// GUID HOBs of the built-in board, and its HOB bytes between the hand-off HOB and the end.
struct BoardHobs {
  Json guids = Json::array();
  Bytes bytes;
};

const BoardHobs& Board() {
  static const BoardHobs board = [] {
    BoardHobs b;
    sim::World world(sim::MakeComponents, Json::object());
    const sim::Foundation& f = world.foundation();
    const uint8_t* start = f.hob_list() + f.phit()->Header.HobLength;
    const uint8_t* end =
        reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(f.phit()->EfiEndOfHobList));
    b.bytes.assign(start, end);
    for (const uint8_t* p = start; p < end;) {
      const auto* h = reinterpret_cast<const EFI_HOB_GUID_TYPE*>(p);
      if (h->Header.HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) break;
      if (h->Header.HobType == EFI_HOB_TYPE_GUID_EXTENSION)
        b.guids.push_back(sim::GuidToString(h->Name));
      p += h->Header.HobLength;
    }
    return b;
  }();
  return board;
}

int One(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t flags = in.U8();
  Json patch = {{"boot_mode", kBootModes[(flags >> 1) & 3]}};
  if (flags & 1) patch["foundation"]["withhold"] = Board().guids;
  const Bytes hobs = in.Take(kMaxHobBytes);
  try {
    sim::World world(sim::MakeComponents, fuzz::WithHarnessTiming(patch));
    if (!hobs.empty() &&
        world.foundation().AddRawHob(hobs.data(), static_cast<uint32_t>(hobs.size())) == nullptr) {
      return 0;
    }
    fuzz::BootAndCheck(world, data, size);
    // The module's own search, for every name the list holds: what it finds is a GUID HOB of
    // that name within the list's bytes (which end with the end HOB's header).
    const sim::Foundation& f = world.foundation();
    const uint8_t* start = f.hob_list();
    const uint8_t* end =
        reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(f.phit()->EfiEndOfHobList));
    for (const EFI_GUID& name : f.PublishedGuids()) {
      const EFI_HOB_GUID_TYPE* found = FindGuidHobFrom(start, &name);
      if (found == nullptr) continue;
      const auto* at = reinterpret_cast<const uint8_t*>(found);
      if (at < start || at + sizeof(EFI_HOB_GUID_TYPE) > end + sizeof(EFI_HOB_GENERIC_HEADER) ||
          found->Header.HobType != EFI_HOB_TYPE_GUID_EXTENSION ||
          !CompareGuid(&found->Name, &name)) {
        std::abort();
      }
    }
  } catch (const sim::ScenarioError&) {
  }
  return 0;
}

Bytes GuidHob(const EFI_GUID& name, const Bytes& data) {
  Bytes out;
  const uint32_t length =
      (sizeof(EFI_HOB_GUID_TYPE) + static_cast<uint32_t>(data.size()) + 7u) & ~7u;
  fuzz::PutUint(out, EFI_HOB_TYPE_GUID_EXTENSION, 2);
  fuzz::PutUint(out, length, 2);
  fuzz::PutUint(out, 0, 4);
  const auto* g = reinterpret_cast<const uint8_t*>(&name);
  out.insert(out.end(), g, g + sizeof(EFI_GUID));
  out.insert(out.end(), data.begin(), data.end());
  out.resize(length, 0);
  return out;
}

std::vector<std::pair<std::string, Bytes>> Seeds() {
  std::vector<std::pair<std::string, Bytes>> out;
  // The board's own HOBs, found as the fuzzed copy (flags 1), in every boot mode.
  for (uint8_t mode = 0; mode < 3; ++mode) {
    Bytes b = {static_cast<uint8_t>(1 | (mode << 1))};
    b.insert(b.end(), Board().bytes.begin(), Board().bytes.end());
    out.emplace_back("board-hobs-" + std::string(kBootModes[mode]), b);
  }
  out.emplace_back("empty", Bytes{0});
  // A resource descriptor, a GUID HOB with a short body, one that claims to run past the list,
  // and an end HOB in the middle.
  Bytes mixed = {1};
  const Bytes resource = {0x03, 0x00, 0x30, 0x00, 0, 0, 0, 0};
  mixed.insert(mixed.end(), resource.begin(), resource.end());
  mixed.resize(mixed.size() + 0x28, 0);
  const EFI_GUID any = {
      0x6DADF1D1, 0xD4CC, 0x4910, {0xBB, 0x6E, 0x82, 0xB1, 0xFD, 0x80, 0xFF, 0x3D}};
  Bytes block;  // one SMRAM descriptor: 4 MiB at 0x7A000000, state 0x0A
  fuzz::PutUint(block, 1, 4);
  for (uint64_t field : {0x7A000000ull, 0x7A000000ull, 0x400000ull, 0x0Aull})
    fuzz::PutUint(block, field, 8);
  const Bytes smram = GuidHob(any, block);
  mixed.insert(mixed.end(), smram.begin(), smram.end());
  Bytes overlong = GuidHob(any, Bytes(8, 0xEE));
  overlong[2] = 0xF0;
  overlong[3] = 0xFF;
  mixed.insert(mixed.end(), overlong.begin(), overlong.end());
  out.emplace_back("mixed", mixed);
  return out;
}

const fuzz::Register kRegister({"hob_list", One, Seeds});

}  // namespace
