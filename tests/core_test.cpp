// The module's spine as the Foundation sees it: services called in order, the policy mode, the
// installs and re-installs, the status flag, config-block lookup; and the Foundation's own PPI
// semantics that the spine relies on.
#include <algorithm>
#include <cstring>

#include "module/core/ModuleEntry.h"
#include "module/core/PolicyPpis.h"
#include "module/policy/cpu/CpuPolicy.h"
#include "pi/Guids.h"
#include "sim/foundation/Guid.h"
#include "sim/components/CpuPolicyPpi.h"
#include "support/Harness.h"

namespace {

using test::Json;

// Judges the module by the trail it leaves in the simulated Foundation: the service calls as text,
// the PPI events, the pool allocations, the boot result and the report. Tests of whole sequences
// run the module with test::Boot on a patched board, while tests of a single function use
// test::Attach and call it directly. ConfigTable builds raw tables in host memory and needs no
// board. The last group drives the Foundation alone and shares one global notification counter,
// which a test must reset before it counts.
constexpr const char* kVariablePpi = "LocatePpi(2AB86EF5-ECB5-4134-B556-3854CA1FE1B4)";
// This text is joined into call strings such as LocatePpi(...) and is also compared with the
// result of sim::GuidToString, so it must keep upper-case digits and no braces.
constexpr const char* kCpuPolicy = "F8D5438E-26E1-481D-B63C-30D6EFF4A420";
constexpr const char* kSiliconPolicy = "F5621AF5-F70B-4360-84F3-C2CF5143CDB8";
constexpr const char* kPolicyStatus = "AEBFFA01-7EDC-49FF-8D88-CB848C5E8670";
constexpr const char* kEndOfPei = "605EA650-C65C-42E1-BA80-91A52AB618C6";

// True when `wanted` appears in `calls` in order (other calls may lie between).
bool InOrder(const std::vector<std::string>& calls, const std::vector<std::string>& wanted) {
  // The iterator moves past each match, so an entry listed twice in `wanted` needs two separate
  // occurrences in `calls`. The spine test relies on this when it lists LocatePpi of the CPU
  // policy before and after the allocation.
  auto it = calls.begin();
  for (const std::string& w : wanted) {
    it = std::find(it, calls.end(), w);
    // Leaving here also keeps the increment below from running on the end iterator, which would be
    // undefined.
    if (it == calls.end()) return false;
    ++it;
  }
  return true;
}

// Compares whole strings, so GetVariable(Setup) does not count GetVariable(CpuSetup) or
// GetVariable(SaSetup). The mode tests depend on that distinction.
size_t CountOf(const std::vector<std::string>& calls, const std::string& call) {
  return static_cast<size_t>(std::count(calls.begin(), calls.end(), call));
}

// A scenario patch that changes the one mode byte at offset 0x358 of the Setup variable. The tests
// pass values up to 0xFF, the largest that fits.
Json PolicyMode(unsigned mode) { return test::SetByte("Setup", 0x358, mode); }

TEST(ModuleEntry, CallsServicesInTheSpineOrder) {
  auto world = test::Boot();
  const auto calls = test::Calls(*world);
  // Fatal because the two elements are indexed directly below.
  ASSERT_GE(calls.size(), 2u);
  // The entry point reads Setup first of all.
  EXPECT_EQ(calls[0], kVariablePpi);
  EXPECT_EQ(calls[1], "GetVariable(Setup)");
  // The list is a subsequence, so other services may be called in between. The second lookup of
  // the CPU policy comes after the 12-byte allocation because InstallCpuPolicyPpi obtains its new
  // descriptor before it looks for an installed policy.
  EXPECT_TRUE(InOrder(calls, {
                                 std::string("LocatePpi(") + kCpuPolicy + ")",
                                 kVariablePpi,  // the board hooks' own Setup read
                                 "GetVariable(Setup)",
                                 "AllocatePool(12)",  // the new CpuPolicyPpi descriptor
                                 std::string("LocatePpi(") + kCpuPolicy + ")",
                                 std::string("ReInstallPpi(") + kCpuPolicy + ")",
                                 std::string("LocatePpi(") + kSiliconPolicy + ")",
                                 std::string("LocatePpi(") + kPolicyStatus + ")",
                                 std::string("ReInstallPpi(") + kPolicyStatus + ")",
                                 std::string("NotifyPpi(") + kEndOfPei + ")",
                             }))
      << testing::PrintToString(calls);
  // The registration is the last thing the entry point does; the status it returns is that
  // registration's.
  const auto notify = std::find(calls.begin(), calls.end(), std::string("NotifyPpi(") + kEndOfPei + ")");
  ASSERT_NE(notify, calls.end());
  EXPECT_EQ(world->result().entry_status, EFI_SUCCESS);
  // The status is an optional, so it must be known to hold a value before the next line
  // dereferences it.
  ASSERT_TRUE(world->result().end_of_pei_status.has_value());
  EXPECT_EQ(*world->result().end_of_pei_status, EFI_SUCCESS);
}

// PolicyMode decides which setup-driven steps run. What each mode reads shows it: the CPU update
// reads CpuSetup, the overrides read it once more, and the graphics update reads SaSetup.
TEST(ModuleEntry, PolicyModeSelectsTheSetupDrivenSteps) {
  struct Reads {
    size_t cpu_setup;
    size_t sa_setup;
  };
  // Boots a fresh world for a mode, with nothing but the mode byte changed, so a difference
  // between two results can come only from the mode.
  auto reads = [](unsigned mode) {
    auto world = test::Boot(PolicyMode(mode));
    const auto calls = test::Calls(*world);
    // Confirms that the patched byte reached the module; otherwise the counts would describe some
    // other mode.
    EXPECT_EQ(sim::BuildReport(*world)["policy_mode"], mode);
    return Reads{CountOf(calls, "GetVariable(CpuSetup)"), CountOf(calls, "GetVariable(SaSetup)")};
  };
  const Reads mode0 = reads(0);
  const Reads mode1 = reads(1);
  const Reads mode2 = reads(2);
  // 3 and 7 have bit 1 set and still must behave as mode 1, not mode 2, so the mode is compared as
  // a whole value and is not a bit mask. 0x80 and 0xFF check the top of the byte in the same way.
  for (unsigned mode : {3u, 7u, 0x80u, 0xFFu}) {
    const Reads r = reads(mode);
    EXPECT_EQ(r.cpu_setup, mode1.cpu_setup) << "mode " << mode;
    EXPECT_EQ(r.sa_setup, mode1.sa_setup) << "mode " << mode;
  }
  // The counts are compared with one another and not with fixed numbers, because other steps may
  // read the same variables. CpuSetup reads must rise from mode 0 to 1 and again from 1 to 2,
  // while SaSetup reads rise once and then stay level.
  EXPECT_GT(mode1.cpu_setup, mode0.cpu_setup);
  EXPECT_GT(mode2.cpu_setup, mode1.cpu_setup);
  EXPECT_GT(mode1.sa_setup, mode0.sa_setup);
  EXPECT_EQ(mode2.sa_setup, mode1.sa_setup);
}

// 4718 bytes is the largest Setup that fits the module's image. One byte more makes the read fail
// with EFI_BUFFER_TOO_SMALL, and the module then goes on as in mode 0 even though the variable
// holds 2.
TEST(ModuleEntry, SetupLargerThanItsImageGivesPolicyModeZero) {
  for (uint32_t size : {4718u, 4719u}) {
    // Mode 2 is stored so that a successful read can be told from the fallback value 0.
    Json patch = test::Merge(PolicyMode(2), {{"variables", {{"Setup", {{"size", size}}}}}});
    auto world = test::Boot(patch);
    const auto& calls = world->foundation().calls();
    ASSERT_FALSE(calls.empty());
    // The first GetVariable of a boot is the entry point's read of Setup, as the spine test
    // establishes.
    const auto first_read = std::find_if(calls.begin(), calls.end(),
                                         [](const sim::ServiceCall& c) { return c.service == "GetVariable"; });
    ASSERT_NE(first_read, calls.end());
    if (size == 4718) {
      EXPECT_EQ(first_read->status, EFI_SUCCESS);
      EXPECT_EQ(sim::BuildReport(*world)["policy_mode"], 2);
    } else {
      EXPECT_EQ(first_read->status, EFI_BUFFER_TOO_SMALL);
      EXPECT_EQ(sim::BuildReport(*world)["policy_mode"], 0);
      EXPECT_EQ(CountOf(test::Calls(*world), "GetVariable(SaSetup)"), 0u);
    }
    EXPECT_EQ(world->result().entry_status, EFI_SUCCESS);
  }
}

// With no variable services to locate, the mode falls back to 0. The policy is still re-installed,
// the status flag is still published and the end-of-PEI notification is still registered.
TEST(ModuleEntry, WithoutAVariablePpiTheSequenceStillRuns) {
  auto world = test::Boot({{"foundation", {{"variable_ppi", false}}}});
  const auto calls = test::Calls(*world);
  EXPECT_EQ(CountOf(calls, "GetVariable(Setup)"), 0u);
  EXPECT_EQ(sim::BuildReport(*world)["policy_mode"], 0);
  EXPECT_TRUE(InOrder(calls, {std::string("ReInstallPpi(") + kCpuPolicy + ")",
                              std::string("ReInstallPpi(") + kPolicyStatus + ")",
                              std::string("NotifyPpi(") + kEndOfPei + ")"}));
  EXPECT_EQ(world->result().entry_status, EFI_SUCCESS);
}

TEST(ModuleEntry, NoCpuPolicyPpiSkipsThePolicyStepsButNotTheRest) {
  auto world = test::Boot({{"peers", {{"CpuPolicyPpi", {{"present", false}}}}}});
  const auto calls = test::Calls(*world);
  EXPECT_EQ(CountOf(calls, std::string("ReInstallPpi(") + kCpuPolicy + ")"), 0u);
  // Checked besides the re-install because InstallCpuPolicyPpi turns to InstallPpi when no policy
  // is installed; a stray call would show up here and not in the line above.
  EXPECT_EQ(CountOf(calls, std::string("InstallPpi(") + kCpuPolicy + ")"), 0u);
  EXPECT_TRUE(InOrder(calls, {std::string("ReInstallPpi(") + kPolicyStatus + ")",
                              std::string("NotifyPpi(") + kEndOfPei + ")"}));
  EXPECT_EQ(world->result().entry_status, EFI_SUCCESS);
  EXPECT_TRUE(world->result().end_of_pei_status.has_value());
}

// --- InstallCpuPolicyPpi

TEST(InstallCpuPolicyPpi, ReinstallsAnInstalledPolicyWithANewDescriptor) {
  // Attach leaves the board's own CPU policy PPI installed without running the module, so the
  // lookup below yields the original descriptor for comparison.
  auto world = test::Attach();
  void* old_interface = nullptr;
  EFI_PEI_PPI_DESCRIPTOR* old_descriptor = nullptr;
  ASSERT_EQ(world->foundation().LocatePpi(&CpuPolicyPpiGuid, 0, &old_descriptor, &old_interface), EFI_SUCCESS);
  auto* policy = static_cast<CpuPolicyPpi*>(old_interface);

  EXPECT_EQ(InstallCpuPolicyPpi(policy), EFI_SUCCESS);
  const auto& events = world->foundation().ppi_events();
  ASSERT_FALSE(events.empty());
  const sim::PpiEvent& e = events.back();
  EXPECT_EQ(e.kind, sim::PpiEvent::kReinstall);
  // Events hold addresses as 32-bit values, so host pointers are narrowed before they are
  // compared. Turning e.descriptor back into a pointer below works because this memory lies under
  // 4 GiB.
  EXPECT_EQ(e.interface, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(policy)));
  EXPECT_NE(e.descriptor, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(old_descriptor)));
  // The new descriptor: 12 bytes of pool, flags 0x80000010, the GUID, the same interface.
  const auto* d = reinterpret_cast<const EFI_PEI_PPI_DESCRIPTOR*>(static_cast<uintptr_t>(e.descriptor));
  // 0x80000010 is the PPI descriptor type bit 0x10 together with the terminate-list bit
  // 0x80000000, which marks a list of one entry.
  EXPECT_EQ(d->Flags, 0x80000010u);
  EXPECT_EQ(sim::GuidToString(*d->Guid), kCpuPolicy);
  EXPECT_EQ(d->Ppi, policy);
  ASSERT_FALSE(world->foundation().allocations().empty());
  // Twelve bytes are three 32-bit fields: the flags, the GUID pointer and the interface pointer.
  // The next check ties this allocation to the descriptor in the event.
  EXPECT_EQ(world->foundation().allocations().back().size, 12u);
  EXPECT_EQ(world->foundation().allocations().back().address, e.descriptor);
}

TEST(InstallCpuPolicyPpi, InstallsWhenNoneIsInstalled) {
  auto world = test::Attach({{"peers", {{"CpuPolicyPpi", {{"present", false}}}}}});
  auto* policy = static_cast<CpuPolicyPpi*>(world->foundation().AllocatePeerMemory(0x100));
  EXPECT_EQ(InstallCpuPolicyPpi(policy), EFI_SUCCESS);
  ASSERT_FALSE(world->foundation().ppi_events().empty());
  const sim::PpiEvent& e = world->foundation().ppi_events().back();
  EXPECT_EQ(e.kind, sim::PpiEvent::kInstall);
  EXPECT_EQ(e.interface, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(policy)));
}

TEST(InstallCpuPolicyPpi, OutOfPoolInstallsNothing) {
  auto world = test::Attach();
  // The limit is set after Attach, so it affects the descriptor allocation made by the call under
  // test and not the set-up of the board.
  world->foundation().set_pool_limit(0);
  const size_t events_before = world->foundation().ppi_events().size();
  EXPECT_EQ(InstallCpuPolicyPpi(reinterpret_cast<CpuPolicyPpi*>(0x50010000)), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(world->foundation().ppi_events().size(), events_before);
  // Not even a lookup may happen: the allocation comes first, so its failure ends the call before
  // the installed policy is touched.
  for (const std::string& call : test::Calls(*world)) {
    EXPECT_EQ(call.find("LocatePpi"), std::string::npos) << call;
  }
}

// --- The status flag

TEST(PolicyStatus, SetsBitOneKeepsTheOthersAndReinstallsTheSameDescriptor) {
  // The four values cover no bits set, other bits set (5 becomes 7), bit 1 already set (2 stays 2)
  // and bit 1 as the one missing bit (0xFFFFFFFD becomes 0xFFFFFFFF).
  for (uint32_t initial : {0x0u, 0x5u, 0x2u, 0xFFFFFFFDu}) {
    auto world = test::Boot({{"peers", {{"PolicyStatusPpi", {{"PolicyStatusFlags", sim::Hex(initial)}}}}}});
    const auto* peers = world->Get<sim::PolicyPeersComponent>();
    ASSERT_NE(peers, nullptr);
    uint32_t flags;
    std::memcpy(&flags, peers->policy_status() + 0x10, 4);
    EXPECT_EQ(flags, initial | 0x2u) << std::hex << initial;

    int reinstalls = 0;
    for (const sim::PpiEvent& e : world->foundation().ppi_events()) {
      if (sim::GuidToString(e.guid) != kPolicyStatus || e.kind != sim::PpiEvent::kReinstall) continue;
      ++reinstalls;
      EXPECT_EQ(e.interface, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(peers->policy_status())));
    }
    // Exactly one re-install is expected even when the flag was set beforehand, so publishing does
    // not depend on whether the value changed.
    EXPECT_EQ(reinstalls, 1);
  }
}

TEST(PolicyStatus, AbsentPpiIsNeitherSetNorReinstalled) {
  auto world = test::Boot({{"peers", {{"PolicyStatusPpi", {{"present", false}}}}}});
  EXPECT_EQ(CountOf(test::Calls(*world), std::string("ReInstallPpi(") + kPolicyStatus + ")"), 0u);
  EXPECT_EQ(world->result().entry_status, EFI_SUCCESS);
}

// --- GetConfigBlock

struct ConfigTable {
  // The layout GetConfigBlock walks: a u32 size at 0x00, a count byte at 0x11 and u32 block
  // offsets from 0x18 on. A block begins with its u16 id.
  uint8_t bytes[0x100] = {};
  ConfigTable() { SetSize(sizeof(bytes)); }
  void SetSize(uint32_t size) { std::memcpy(bytes, &size, 4); }  // the u32 at 0x00
  void SetCount(uint8_t count) { bytes[0x11] = count; }
  // Writes the offset entry and the id it leads to; index 1 with offset 0x60 fills 0x1C..0x1F and
  // 0x60..0x61. The count is left to SetCount, so the two can disagree on purpose. Nothing is
  // range-checked, so the offset may be at most 0xFE.
  void SetBlock(int index, uint32_t offset, uint16_t id) {
    std::memcpy(bytes + 0x18 + 4 * index, &offset, 4);
    std::memcpy(bytes + offset, &id, 2);
  }
};

TEST(GetConfigBlock, FindsTheFirstBlockWithTheId) {
  ConfigTable table;
  table.SetCount(3);
  table.SetBlock(0, 0x40, 7);
  table.SetBlock(1, 0x60, 2);
  table.SetBlock(2, 0x80, 2);  // a duplicate id: the lower index wins
  void* block = nullptr;
  EXPECT_EQ(GetConfigBlock(table.bytes, 2, &block), EFI_SUCCESS);
  EXPECT_EQ(block, table.bytes + 0x60);
  EXPECT_EQ(GetConfigBlock(table.bytes, 7, &block), EFI_SUCCESS);
  EXPECT_EQ(block, table.bytes + 0x40);

  // A recognisable value that must survive, which shows that the output is not written when no
  // block is found.
  void* untouched = reinterpret_cast<void*>(0x1234);
  EXPECT_EQ(GetConfigBlock(table.bytes, 9, &untouched), EFI_NOT_FOUND);
  EXPECT_EQ(untouched, reinterpret_cast<void*>(0x1234));
}

TEST(GetConfigBlock, CountZeroFindsNothing) {
  ConfigTable table;
  table.SetBlock(0, 0x40, 0);  // a block lies there, but the table says it has none
  void* untouched = reinterpret_cast<void*>(0x1234);
  EXPECT_EQ(GetConfigBlock(table.bytes, 0, &untouched), EFI_NOT_FOUND);
  EXPECT_EQ(untouched, reinterpret_cast<void*>(0x1234));
}

// Only what lies inside the table's stated size is a block: an offset entry past it, a block
// offset past it, or a block whose 8-byte header runs past it is skipped.
TEST(GetConfigBlock, BlocksOutsideTheStatedSizeAreSkipped) {
  // A block counts when its offset plus 8 does not exceed the size: 0xF8 + 8 = 0x100 fits, 0xF9 +
  // 8 = 0x101 does not. 0xFFFFFFF8 + 8 wraps to 0 in 32 bits, so that row catches a check done by
  // plain addition.
  const struct {
    const char* what;
    uint32_t size;
    uint32_t offset;  // of block 1 (id 2); block 0 (id 2 as well) lies at 0x80
    bool first_found;
  } kCases[] = {
      {"both inside", 0x100, 0x40, true},
      {"offset past the size", 0x100, 0x100, false},
      {"offset far past the size", 0x100, 0xFFFFFFF8, false},
      {"header runs past the size", 0x100, 0xF9, false},
      {"header ends at the size", 0x100, 0xF8, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ConfigTable table;
    table.SetSize(c.size);
    table.SetCount(2);
    // Written by hand because SetBlock would also store the id at the offset, which for two of the
    // rows lies outside the array. The guard on the next line writes the id only where it fits.
    std::memcpy(table.bytes + 0x18, &c.offset, 4);
    if (c.offset + 2 <= sizeof(table.bytes)) std::memcpy(table.bytes + c.offset, "\x02\x00", 2);
    table.SetBlock(1, 0x80, 2);
    void* block = nullptr;
    // Block 1 is valid in every row, so the lookup succeeds throughout and the returned pointer
    // tells whether block 0 was accepted or skipped.
    ASSERT_EQ(GetConfigBlock(table.bytes, 2, &block), EFI_SUCCESS);
    EXPECT_EQ(block, table.bytes + (c.first_found ? c.offset : 0x80));
  }
  // Offset entries past the stated size are not read: a table of 0x1C bytes holds one entry.
  ConfigTable table;
  table.SetSize(0x1C);
  table.SetCount(2);
  table.SetBlock(1, 0x10, 2);
  void* untouched = reinterpret_cast<void*>(0x1234);
  EXPECT_EQ(GetConfigBlock(table.bytes, 2, &untouched), EFI_NOT_FOUND);
  EXPECT_EQ(untouched, reinterpret_cast<void*>(0x1234));
}

// --- The Foundation's PPI semantics

int g_notified = 0;
// The callback is a plain function pointer and can carry no state of its own, so it counts in a
// global.
EFI_STATUS EFIAPI CountNotify(const EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR*, void*) {
  ++g_notified;
  return EFI_SUCCESS;
}
constexpr EFI_GUID kTestPpiGuid = {0x11111111, 0x2222, 0x3333, {4, 5, 6, 7, 8, 9, 10, 11}};

TEST(FoundationPpis, ReinstallSignalsNotificationsAgain) {
  auto world = test::Attach();
  sim::Foundation& f = world->foundation();
  // The counter is shared by the tests of this process and may hold the count of an earlier one.
  g_notified = 0;
  // Static because PEI keeps a registered notify descriptor by reference after NotifyPpi returns.
  // The terminate bit makes it a list of one entry.
  static EFI_PEI_NOTIFY_DESCRIPTOR notify = {
      EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
      const_cast<EFI_GUID*>(&kTestPpiGuid), CountNotify};
  ASSERT_EQ(f.NotifyPpi(&notify), EFI_SUCCESS);
  EXPECT_EQ(g_notified, 0);
  EFI_PEI_PPI_DESCRIPTOR* d = f.InstallPeerPpi(kTestPpiGuid, nullptr);
  EXPECT_EQ(g_notified, 1);
  // The same descriptor serves as old and new; replacing a PPI by itself still signals its
  // listeners, and the status flag's re-install relies on that.
  ASSERT_EQ(f.ReInstallPpi(d, d), EFI_SUCCESS);
  EXPECT_EQ(g_notified, 2);
}

// The reverse order of the previous test: the PPI exists before the registration, so NotifyPpi
// itself must run the callback, and just once.
TEST(FoundationPpis, NotifyOnAnInstalledPpiRunsAtOnceAndOnce) {
  auto world = test::Attach();
  sim::Foundation& f = world->foundation();
  g_notified = 0;
  f.InstallPeerPpi(kTestPpiGuid, nullptr);
  static EFI_PEI_NOTIFY_DESCRIPTOR notify = {
      EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
      const_cast<EFI_GUID*>(&kTestPpiGuid), CountNotify};
  ASSERT_EQ(f.NotifyPpi(&notify), EFI_SUCCESS);
  EXPECT_EQ(g_notified, 1);
}

TEST(FoundationPpis, LocateGivesInstanceZeroAndTheDescriptorOnlyWhenAsked) {
  auto world = test::Attach();
  sim::Foundation& f = world->foundation();
  int first = 1, second = 2;
  // Two interfaces share one GUID, so instance 0 must be the one installed first.
  EFI_PEI_PPI_DESCRIPTOR* d1 = f.InstallPeerPpi(kTestPpiGuid, &first);
  f.InstallPeerPpi(kTestPpiGuid, &second);
  void* ppi = nullptr;
  EFI_PEI_PPI_DESCRIPTOR* d = nullptr;
  ASSERT_EQ(f.LocatePpi(&kTestPpiGuid, 0, &d, &ppi), EFI_SUCCESS);
  EXPECT_EQ(ppi, &first);
  EXPECT_EQ(d, d1);
  // Cleared so that the second lookup has to store the interface itself and cannot pass on the
  // earlier result.
  ppi = nullptr;
  EXPECT_EQ(f.LocatePpi(&kTestPpiGuid, 0, nullptr, &ppi), EFI_SUCCESS);
  EXPECT_EQ(ppi, &first);
  constexpr EFI_GUID kOther = {0x99999999, 0, 0, {0}};
  EXPECT_EQ(f.LocatePpi(&kOther, 0, nullptr, &ppi), EFI_NOT_FOUND);
}

}  // namespace
