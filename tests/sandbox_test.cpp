// The emulated engines run images the build did not make: whatever code sits at the entry point,
// the host keeps running, writes only memory the guest owns, never follows a pointer the guest
// wrote outside guest memory, and the boot ends with a named fault or a refused service call.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "regs/PlatformNames.h"
#include "sim/base/Address.h"
#include "sim/components/Components.h"
#include "sim/report/Report.h"
#include "support/Harness.h"
#include "support/PatchedModule.h"

namespace {

using sim::Json;

// Host program data a guest might aim a service's buffer at (a GOT entry in the issue).
uint32_t g_host_word = 0x600DF00D;

constexpr const char* kGuestEngines[] = {"emulated", "checked"};

struct GuestBoot {
  Json report;
  std::string fault;
};

// Boots the board with `code` at the module's entry point (the image's relocations dropped, so
// the code's absolute addresses stay as written).
GuestBoot BootWithEntry(const char* engine, const std::vector<uint8_t>& code,
                        const Json& scenario = Json::object()) {
  sim::World world(sim::MakeComponents, scenario, "", engine);
  test::PatchModuleFile(world, [&code](uint8_t* te) {
    std::memset(te + 28, 0, 4);
    std::memcpy(test::EntryCode(te), code.data(), code.size());
  });
  // The patched volume is the board's flash as laid down: its guard watches the patched bytes.
  for (const sim::FlashVolume& v : world.foundation().volumes()) {
    if (!v.module_volume) continue;
    const std::vector<uint8_t> bytes(v.host, v.host + v.size);
    EXPECT_NE(world.foundation().ReplaceVolume(v.physical_base, bytes, true), nullptr);
    break;
  }
  world.Boot();
  return {sim::BuildReport(world), world.engine().Fault()};
}

void PutWord(std::vector<uint8_t>& code, size_t at, uint32_t value) {
  std::memcpy(code.data() + at, &value, sizeof(value));
}

// The logged calls of one service, as "detail status" lines.
std::vector<std::string> Calls(const Json& report, const std::string& service) {
  std::vector<std::string> out;
  for (const Json& c : report["services"]) {
    if (c["service"] == service) {
      out.push_back(c["detail"].get<std::string>() + " " + c["status"].get<std::string>());
    }
  }
  return out;
}

std::string GuardAreas(const Json& report) {
  std::string out;
  for (const Json& g : report["guard_violations"]) out += g.dump() + "\n";
  return out;
}

// GetVariable("X", vendor, NULL, &size (4), data) through the Foundation's variable PPI at
// 0x50002000; the entry returns the status.
std::vector<uint8_t> GetVariableInto(uint32_t data) {
  std::vector<uint8_t> code = {
      0x6A, 0x58,                    // push 'X'            (the name)
      0x89, 0xE6,                    // mov esi, esp
      0x68, 0x36, 0xB2, 0x0D, 0xA9,  // push                (the vendor GUID)
      0x68, 0xA1, 0xE5, 0x3F, 0x3E,  // push
      0x68, 0xA4, 0xEB, 0xB5, 0x4B,  // push
      0x68, 0x43, 0xD6, 0x87, 0xEC,  // push
      0x89, 0xE7,                    // mov edi, esp
      0x6A, 0x04,                    // push 4              (the data size)
      0x89, 0xE3,                    // mov ebx, esp
      0x68, 0,    0,    0,    0,     // push data
      0x53,                          // push ebx
      0x6A, 0x00,                    // push 0              (attributes)
      0x57,                          // push edi
      0x56,                          // push esi
      0x68, 0x00, 0x20, 0x00, 0x50,  // push 0x50002000     (the PPI)
      0xA1, 0x00, 0x20, 0x00, 0x50,  // mov eax, [0x50002000]
      0xFF, 0xD0,                    // call eax            (GetVariable)
      0x83, 0xC4, 0x30,              // add esp, 0x30
      0xC3,                          // ret
  };
  PutWord(code, 31, data);
  return code;
}

const Json kVariableX = {
    {"variables",
     {{"X", {{"guid", "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9"}, {"bytes", "efbeadde"}}}}}};

// A buffer outside the memory the guest owns is refused with EFI_INVALID_PARAMETER, the call's
// log names it, and nothing there changes.
TEST(Sandbox, GetVariableWritesOnlyMemoryTheGuestOwns) {
  struct Case {
    const char* what;
    uint32_t data;
  };
  const Case cases[] = {
      {"host program data", sim::Addr(&g_host_word)},
      {"the services table", 0x50000100},
      {"flash", 0xFFE00100},
      {"an address whose end wraps guest memory's offset", 0xFFFFA000},
      {"the page below guest memory", 0x4FFFF000},
  };
  for (const char* engine : kGuestEngines) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(engine) + ": " + c.what);
      const GuestBoot boot = BootWithEntry(engine, GetVariableInto(c.data), kVariableX);
      EXPECT_EQ(g_host_word, 0x600DF00Du);
      EXPECT_EQ(boot.report["entry_status"], "0x80000002");
      EXPECT_EQ(Calls(boot.report, "GetVariable"),
                std::vector<std::string>{"X: data buffer " + sim::Hex(c.data, 8) +
                                         " refused 0x80000002"});
      EXPECT_EQ(boot.fault, "");
      EXPECT_TRUE(boot.report["guard_violations"].empty()) << GuardAreas(boot.report);
    }
  }
}

TEST(Sandbox, GetVariableFillsAGuestBuffer) {
  // The stack the entry point runs on is the guest's own: the copy lands there.
  for (const char* engine : kGuestEngines) {
    SCOPED_TRACE(engine);
    const GuestBoot boot = BootWithEntry(engine, GetVariableInto(0x537FFF00), kVariableX);
    EXPECT_EQ(boot.report["entry_status"], "0x00000000");
    EXPECT_EQ(Calls(boot.report, "GetVariable"), std::vector<std::string>{"X 0x00000000"});
  }
}

// LocatePpi(BoardDataPpi), then GetBoardData(services, 0x435, its GUID, &size (1), buffer);
// the entry returns GetBoardData's status.
std::vector<uint8_t> GetBoardDataInto(uint32_t buffer) {
  std::vector<uint8_t> code = {0x55, 0x89, 0xE5,         // push ebp; mov ebp, esp
                               0x8B, 0x74, 0x24, 0x0C};  // mov esi, [esp+12] (services)
  uint32_t guid[4];
  std::memcpy(guid, &regs::BoardDataPpiGuid, sizeof(guid));
  for (int i = 3; i >= 0; --i) {
    code.push_back(0x68);  // push the GUID, last word first
    code.resize(code.size() + 4);
    PutWord(code, code.size() - 4, guid[i]);
  }
  const uint8_t rest[] = {
      0x89, 0xE7,                    // mov edi, esp        (the GUID)
      0x6A, 0x00,                    // push 0              (the PPI slot)
      0x89, 0xE3,                    // mov ebx, esp
      0x53, 0x6A, 0x00, 0x6A, 0x00,  // push ebx; push 0; push 0
      0x57, 0x56,                    // push edi; push esi
      0x8B, 0x06,                    // mov eax, [esi]
      0xFF, 0x50, 0x20,              // call [eax+0x20]     (LocatePpi)
      0x8B, 0x03,                    // mov eax, [ebx]      (the PPI)
      0x6A, 0x01,                    // push 1              (the size)
      0x89, 0xE1,                    // mov ecx, esp
      0x68, 0,    0,    0,    0,     // push buffer
      0x51, 0x57,                    // push ecx; push edi
      0x68, 0x35, 0x04, 0x00, 0x00,  // push 0x435
      0x56,                          // push esi
      0xFF, 0x50, 0x04,              // call [eax+4]        (GetBoardData)
      0x89, 0xEC, 0x5D,              // mov esp, ebp; pop ebp
      0xC3,                          // ret
  };
  const size_t at = code.size();
  code.insert(code.end(), std::begin(rest), std::end(rest));
  PutWord(code, at + 25, buffer);
  return code;
}

// The board's peer PPI writes its answer byte only into memory the guest owns.
TEST(Sandbox, GetBoardDataWritesOnlyMemoryTheGuestOwns) {
  struct Case {
    const char* what;
    uint32_t buffer;
    const char* status;
    const char* detail;
  };
  const uint32_t host = sim::Addr(&g_host_word);
  const std::string refused = ": buffer " + sim::Hex(host, 8) + " refused";
  const Case cases[] = {
      {"host program data", host, "0x80000002", refused.c_str()},
      {"the services table", 0x50000100, "0x80000002", ": buffer 0x50000100 refused"},
      {"the top of the address space", 0xFFFFFFFF, "0x80000002", ": buffer 0xFFFFFFFF refused"},
      // Accepted: the item is not found under the PPI's own GUID.
      {"the guest's stack", 0x537FFF00, "0x8000000E", ""},
  };
  for (const char* engine : kGuestEngines) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(engine) + ": " + c.what);
      const GuestBoot boot = BootWithEntry(engine, GetBoardDataInto(c.buffer));
      EXPECT_EQ(g_host_word, 0x600DF00Du);
      EXPECT_EQ(boot.fault, "");
      EXPECT_EQ(boot.report["entry_status"], c.status);
      EXPECT_EQ(Calls(boot.report, "BoardDataPpi.GetBoardData"),
                std::vector<std::string>{std::string("0x435") + c.detail + " " + c.status});
      EXPECT_TRUE(boot.report["guard_violations"].empty()) << GuardAreas(boot.report);
    }
  }
}

// The host build of the module is this program's code: it may hand over its own stack, but a
// service still writes neither the Foundation's tables, nor flash, nor the program's image.
TEST(Sandbox, TheHostBuildsBuffersAreJudgedAlike) {
  auto world = test::Attach(kVariableX);
  sim::Foundation& f = world->foundation();
  const EFI_GUID vendor = {
      0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
  uint32_t on_stack = 0;
  // The host's stack can lie where a board puts flash at its physical addresses (the top of the
  // 4 GiB space): the host build does not see flash there, so its stack stays its own.
  ASSERT_NE(f.AddVolume(sim::Addr(&on_stack) & ~0xFFFu, std::vector<uint8_t>(0x2000, 0xFF), false),
            nullptr);
  struct Case {
    const char* what;
    void* data;
    EFI_STATUS status;
  };
  const Case cases[] = {
      {"the services table", reinterpret_cast<void*>(uintptr_t{0x50000100}), EFI_INVALID_PARAMETER},
      {"flash", f.volumes().front().host + 0x100, EFI_INVALID_PARAMETER},
      {"host program data", &g_host_word, EFI_INVALID_PARAMETER},
      {"its own stack", &on_stack, EFI_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UINTN size = 4;
    EXPECT_EQ(f.GetVariable(u"X", &vendor, nullptr, &size, c.data), c.status);
  }
  EXPECT_EQ(g_host_word, 0x600DF00Du);
  EXPECT_EQ(on_stack, 0xDEADBEEFu);
  test::ExpectGuardsIntact(*world);
}

// GetBootMode(services, mode); the entry returns the status.
std::vector<uint8_t> GetBootModeInto(uint32_t mode) {
  std::vector<uint8_t> code = {
      0x8B, 0x74, 0x24, 0x08,     // mov esi, [esp+8]      (services)
      0x68, 0,    0,    0,    0,  // push mode
      0x56,                       // push esi
      0x8B, 0x06,                 // mov eax, [esi]
      0xFF, 0x50, 0x28,           // call [eax+0x28]       (GetBootMode)
      0x83, 0xC4, 0x08,           // add esp, 8
      0xC3,                       // ret
  };
  PutWord(code, 5, mode);
  return code;
}

// A typed OUT pointer into the board's own memory ends the run before the host writes there:
// GetBootMode(services, mode).
TEST(Sandbox, AnOutPointerIntoTheBoardsMemoryIsAGuestFault) {
  for (const char* engine : kGuestEngines) {
    for (uint32_t mode : {0x50000100u, 0xFFE00100u}) {
      SCOPED_TRACE(std::string(engine) + " " + sim::Hex(mode, 8));
      const GuestBoot boot = BootWithEntry(engine, GetBootModeInto(mode));
      EXPECT_NE(boot.fault.find("host entry GetBootMode given a pointer to write outside the "
                                "guest's own memory: " +
                                sim::Hex(mode, 8)),
                std::string::npos)
          << boot.fault;
      EXPECT_TRUE(Calls(boot.report, "GetBootMode").empty());
      EXPECT_TRUE(boot.report["guard_violations"].empty()) << GuardAreas(boot.report);
    }
  }
}

// GetBootMode into the guest's own stack, at an address no UINT32 may have: the interfaces take
// naturally aligned records, so the host never stores through it.
TEST(Sandbox, AnOutPointerNotAlignedToItsTypeIsAGuestFault) {
  for (const char* engine : kGuestEngines) {
    SCOPED_TRACE(engine);
    const GuestBoot boot = BootWithEntry(engine, GetBootModeInto(0x537FFBE2));
    EXPECT_NE(boot.fault.find("host entry GetBootMode given a pointer not aligned to 4 bytes: "
                              "0x537FFBE2"),
              std::string::npos)
        << boot.fault;
    EXPECT_TRUE(Calls(boot.report, "GetBootMode").empty());
  }
}

// InstallPpi of a descriptor whose GUID pointer lies far above guest memory: refused as a bad
// descriptor, never read.
TEST(Sandbox, AGuidPointerAboveGuestMemoryIsRefused) {
  std::vector<uint8_t> code = {
      0x8B, 0x74, 0x24, 0x08,        // mov esi, [esp+8]
      0x6A, 0x00,                    // push 0              (Ppi)
      0x68, 0,    0,    0,    0,     // push guid
      0x68, 0x10, 0x00, 0x00, 0x80,  // push 0x80000010     (PPI, end of list)
      0x89, 0xE2,                    // mov edx, esp
      0x52,                          // push edx
      0x56,                          // push esi
      0x8B, 0x06,                    // mov eax, [esi]
      0xFF, 0x50, 0x18,              // call [eax+0x18]     (InstallPpi)
      0x83, 0xC4, 0x14,              // add esp, 0x14
      0xC3,                          // ret
  };
  for (const char* engine : kGuestEngines) {
    for (uint32_t guid : {0xD0000000u, 0xF0000000u, 0xFFFFFFF8u}) {
      SCOPED_TRACE(std::string(engine) + " " + sim::Hex(guid, 8));
      PutWord(code, 7, guid);
      const GuestBoot boot = BootWithEntry(engine, code);
      EXPECT_EQ(boot.fault, "");
      EXPECT_EQ(boot.report["entry_status"], "0x80000002");
      // The module's call; the Foundation's end-of-PEI signal follows.
      EXPECT_EQ(Calls(boot.report, "InstallPpi").front(), "bad descriptor 0x80000002");
    }
  }
}

// The services find the Foundation through the boot, not through guest memory: a word written
// next to the services pointer changes nothing but itself, which the guard names.
TEST(Sandbox, AnOwnerWordInGuestMemoryIsNeverFollowed) {
  const std::vector<uint8_t> code = {
      0x8B, 0x44, 0x24, 0x08,                    // mov eax, [esp+8]
      0xC7, 0x40, 0x04, 0x41, 0x41, 0x41, 0x41,  // mov dword [eax+4], 0x41414141
      0x8B, 0x08,                                // mov ecx, [eax]
      0x6A, 0x00,                                // push 0
      0x50,                                      // push eax
      0xFF, 0x51, 0x18,                          // call [ecx+0x18]  (InstallPpi)
      0x83, 0xC4, 0x08,                          // add esp, 8
      0xC3,                                      // ret
  };
  for (const char* engine : kGuestEngines) {
    SCOPED_TRACE(engine);
    const GuestBoot boot = BootWithEntry(engine, code);
    EXPECT_EQ(boot.report["entry_status"], "0x80000002");
    EXPECT_EQ(Calls(boot.report, "InstallPpi").front(), "null 0x80000002");
    ASSERT_EQ(boot.report["guard_violations"].size(), 1u) << GuardAreas(boot.report);
    EXPECT_EQ(boot.report["guard_violations"][0]["address"], "0x50000004");
  }
}

// The end-of-boot scans walk the HOB list the Foundation built: a guest-written end pointer in
// the hand-off HOB is reported as what it is, and not followed.
TEST(Sandbox, AGuestWrittenEndOfHobListIsReportedNotFollowed) {
  const std::vector<uint8_t> code = {
      0xC7, 0x05, 0x30, 0x00, 0x10, 0x50, 0x00, 0x10, 0x00, 0x00,  // mov [0x50100030], 0x1000
      0xB8, 0x03, 0x00, 0x00, 0x80,                                // mov eax, 0x80000003
      0xC3,                                                        // ret
  };
  for (const char* engine : kGuestEngines) {
    SCOPED_TRACE(engine);
    const GuestBoot boot = BootWithEntry(engine, code);
    EXPECT_EQ(boot.fault, "");
    EXPECT_EQ(boot.report["entry_status"], "0x80000003");
    ASSERT_EQ(boot.report["guard_violations"].size(), 1u) << GuardAreas(boot.report);
    const Json& g = boot.report["guard_violations"][0];
    EXPECT_NE(g["area"].get<std::string>().find("EfiEndOfHobList, 0x00001000"), std::string::npos)
        << g;
    // The report's HOB list is the Foundation's, from the hand-off HOB to the end HOB.
    const Json& hobs = boot.report["hobs"];
    ASSERT_GE(hobs.size(), 2u);
    EXPECT_EQ(hobs.front()["name"], "PHIT");
    EXPECT_EQ(hobs.back()["name"], "end");
  }
}

// The CPU emulator's code generator aborts the process on a lock-prefixed compare with a memory
// operand, where a processor raises #UD: the boot ends with a fault naming it, and the next boot
// in the same process runs as ever.
TEST(Sandbox, TheEmulatorsAbortOnGuestCodeEndsTheBootNotTheProgram) {
  const std::vector<uint8_t> code = {
      0xF0, 0x38, 0x00,  // lock cmp [eax], al
      0xC3,              // ret
  };
  for (const char* engine : kGuestEngines) {
    SCOPED_TRACE(engine);
    const GuestBoot boot = BootWithEntry(engine, code);
    EXPECT_NE(boot.fault.find("the CPU emulator aborted while translating the guest's code"),
              std::string::npos)
        << boot.fault;
    EXPECT_EQ(boot.report["entry_status"], "0x80000007");  // EFI_DEVICE_ERROR: it never returned
    const GuestBoot next = BootWithEntry(engine, {0x31, 0xC0, 0xC3});  // xor eax, eax; ret
    EXPECT_EQ(next.fault, "");
    EXPECT_EQ(next.report["entry_status"], "0x00000000");
  }
}

// The report reads the CPU policy's CpuConfig through the pointer the module left in the
// policy PPI (at 0x50010000): one the guest aimed at the null page is not followed.
TEST(Sandbox, TheReportFollowsNoWildRecordPointer) {
  const std::vector<uint8_t> code = {
      0xC7, 0x05, 0x14, 0x00, 0x01, 0x50, 0x00, 0x01, 0x00, 0x00,  // mov [0x50010014], 0x100
      0x31, 0xC0,                                                  // xor eax, eax
      0xC3,                                                        // ret
  };
  for (const char* engine : kGuestEngines) {
    SCOPED_TRACE(engine);
    const GuestBoot boot = BootWithEntry(engine, code);
    EXPECT_EQ(boot.fault, "");
    EXPECT_FALSE(boot.report["ec"].contains("EcAccessFunction"));
  }
}

}  // namespace
