#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "sim/components/Components.h"
#include "sim/scenario/World.h"
#include "support/Harness.h"

TEST(WorldSmoke, DefaultBoardBoots) {
  sim::World world(sim::MakeComponents, sim::Json::object());
  world.Boot();
  EXPECT_EQ(world.result().entry_status, 0u);
}

// A later phase walks the HOB list by each header's length: on the default board, after the
// module's odd-length HOBs, that walk still meets every created HOB and ends at the end HOB.
TEST(FoundationHobs, TheListStaysWalkableByLengthAfterTheModulesHobs) {
  auto world = test::Boot();
  const sim::Foundation& f = world->foundation();
  std::set<uint32_t> seen;
  const uint8_t* p = f.hob_list();
  const uint8_t* end =
      reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(f.phit()->EfiEndOfHobList));
  int steps = 0;
  for (; p < end && steps < 1000; ++steps) {
    const auto* h = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(p);
    const uint32_t length = h->HobLength;  // a copy: after an odd length the header is unaligned
    ASSERT_GE(length, 8u);
    seen.insert(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)));
    p += length;
  }
  EXPECT_EQ(p, end);
  const uint16_t last_type = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(p)->HobType;
  EXPECT_EQ(last_type, EFI_HOB_TYPE_END_OF_HOB_LIST);
  ASSERT_GE(f.created_hobs().size(), 2u);  // CpuInfoHob and TbtInfoHob on the default board
  for (uint32_t created : f.created_hobs()) EXPECT_EQ(seen.count(created), 1u);
}

namespace {

uint32_t Word(const void* base, uint32_t offset) {
  uint32_t w;
  std::memcpy(&w, static_cast<const uint8_t*>(base) + offset, 4);
  return w;
}

const sim::HostFunction* Exposed(const sim::Foundation& f, uint32_t address) {
  for (const sim::HostFunction& h : f.host_functions()) {
    if (h.address == address) return &h;
  }
  return nullptr;
}

}  // namespace

// Every function slot of the services table holds a host function the guest may call, under
// its service's name; the two pointer slots (CpuIo at 0x60, PciCfg at 0x64) stay null, and the
// services the module does not use share one function, listed once.
TEST(ServicesTable, EachSlotHoldsItsNamedFunctionAndTheGuestRegisterListsEachOnce) {
  sim::World world(sim::MakeComponents, sim::Json::object());
  const sim::Foundation& f = world.foundation();
  const void* table = *f.services();
  const struct {
    uint32_t offset;
    const char* name;
  } kSlots[] = {
      {0x18, "InstallPpi"},      {0x1C, "ReInstallPpi"},       {0x20, "LocatePpi"},
      {0x24, "NotifyPpi"},       {0x28, "GetBootMode"},        {0x2C, "SetBootMode"},
      {0x30, "GetHobList"},      {0x34, "CreateHob"},          {0x38, "FfsFindNextVolume"},
      {0x3C, "FfsFindNextFile"}, {0x40, "FfsFindSectionData"}, {0x44, "InstallPeiMemory"},
      {0x48, "AllocatePages"},   {0x4C, "AllocatePool"},
  };
  for (const auto& slot : kSlots) {
    SCOPED_TRACE(slot.name);
    const sim::HostFunction* h = Exposed(f, Word(table, slot.offset));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->name, slot.name);
  }
  const uint32_t unused = Word(table, 0x50);
  for (uint32_t offset = 0x50; offset < 0x88; offset += 4) {
    SCOPED_TRACE(offset);
    if (offset == 0x60 || offset == 0x64) {
      EXPECT_EQ(Word(table, offset), 0u);
    } else {
      EXPECT_EQ(Word(table, offset), unused);
    }
  }
  ASSERT_NE(Exposed(f, unused), nullptr);
  EXPECT_EQ(Exposed(f, unused)->name, "an unused PEI service");
  std::set<std::string> names;
  std::set<uintptr_t> addresses;
  for (const sim::HostFunction& h : f.host_functions()) {
    EXPECT_TRUE(names.insert(h.name).second) << h.name << " is listed twice";
    EXPECT_TRUE(addresses.insert(h.address).second) << h.name << " is listed twice";
  }
}

// The services and the peers' PPI functions find their Foundation and component on the host
// side: whatever the module writes into the word beside the services pointer and the words after
// the Foundation's and the peers' PPI interfaces, the calls still reach this board.
TEST(Services, IgnoreWhatTheGuestWroteBesideTheirTables) {
  auto world = test::Attach();
  sim::Foundation& f = world->foundation();
  const EFI_PEI_SERVICES** services = f.services();
  auto* beside_services = reinterpret_cast<uint32_t*>(services) + 1;
  void* variable_ppi = nullptr;
  void* cache_ppi = nullptr;
  for (const sim::PpiEntry& e : f.ppis()) {
    const std::string name = world->GuidName(e.guid);
    if (name == "EFI_PEI_READ_ONLY_VARIABLE2_PPI") variable_ppi = e.interface;
    if (name == "PeiCachePpi") cache_ppi = e.interface;
  }
  ASSERT_NE(variable_ppi, nullptr);
  ASSERT_NE(cache_ppi, nullptr);
  auto* beside_variable = reinterpret_cast<uint32_t*>(variable_ppi) + 2;  // after its 2 members
  auto* beside_cache = reinterpret_cast<uint32_t*>(cache_ppi) + 3;        // after its 3 members
  const uint32_t kept[] = {*beside_services, *beside_variable, *beside_cache};
  *beside_services = *beside_variable = *beside_cache = 0xDEADBEEF;

  void* located = nullptr;
  EXPECT_EQ(
      (*services)->LocatePpi(services, f.ppis().front().descriptor->Guid, 0, nullptr, &located),
      EFI_SUCCESS);
  EXPECT_EQ(located, f.ppis().front().interface);
  auto* variables = static_cast<EFI_PEI_READ_ONLY_VARIABLE2_PPI*>(variable_ppi);
  static const EFI_GUID vendor = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
  UINTN size = 0;
  EXPECT_EQ(variables->GetVariable(variables, u"NoSuchVariable", &vendor, nullptr, &size, nullptr),
            EFI_NOT_FOUND);
  using Reset = EFI_STATUS(EFIAPI*)(void* self);
  const Reset reset = reinterpret_cast<const Reset*>(cache_ppi)[1];  // ResetAttributes at +4
  EXPECT_EQ(reset(cache_ppi), EFI_SUCCESS);
  EXPECT_EQ(test::Calls(*world).back(), "PeiCachePpi.ResetAttributes()");
  const std::vector<std::string> calls = test::Calls(*world);
  EXPECT_NE(std::find(calls.begin(), calls.end(), "GetVariable(NoSuchVariable)"), calls.end());

  *beside_services = kept[0];
  *beside_variable = kept[1];
  *beside_cache = kept[2];
  test::ExpectGuardsIntact(*world);
}

// The argument-less entry points reach a board only while its World boots (or is attached for
// direct calls): the context is active for every service call of the boot, and not after.
TEST(ActiveContext, IsTheBootingWorldsForTheBootOnly) {
  ASSERT_EQ(sim::ActiveContext(), nullptr);
  {
    sim::World world(sim::MakeComponents, sim::Json::object());
    EXPECT_EQ(sim::ActiveContext(), nullptr) << "building a board activates nothing";
    size_t calls = 0;
    size_t elsewhere = 0;
    world.foundation().set_call_observer([&](const sim::ServiceCall&) {
      ++calls;
      if (sim::ActiveContext() != &world.context()) ++elsewhere;
    });
    world.Boot();
    world.foundation().set_call_observer(nullptr);
    EXPECT_GT(calls, 10u);
    EXPECT_EQ(elsewhere, 0u);
    EXPECT_EQ(sim::ActiveContext(), nullptr);
  }
  {
    auto world = test::Attach();
    EXPECT_EQ(sim::ActiveContext(), &world->context());
  }
  EXPECT_EQ(sim::ActiveContext(), nullptr) << "a World that goes takes its context along";
}
