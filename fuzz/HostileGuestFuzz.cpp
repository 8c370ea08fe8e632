// A hostile guest on the checked engine: the module's image in the built-in board's volume is
// patched before the boot, so the emulated processor runs code the build never made, and the
// host (the Foundation's services, the engine, the guard checks, the report's walks) must come
// through whatever that code does. A guest fault, a stop or a broken promise of the board is
// the guest's own doing and no finding; a crash, a sanitizer report, a hang or a host that
// grows past libFuzzer's memory limit is.
//
// Input: [mode] [...]; mode bits 0-1 say what is patched:
//   0  a program at the entry point, made of operations (below) that call the services table,
//      the CpuIo and PciCfg PPIs and functions the guest found, with fuzzed arguments;
//   1  raw bytes at the entry point;
//   2  (offset, value) byte pairs over the TE header and its section headers, then a program;
//   3  the section retyped PE32, with a PE32 header of fuzzed fields, then a program.
// Each boot runs at most kInstructionBudget instructions.
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "fuzz/FuzzSupport.h"
#include "pi/FirmwareVolume.h"
#include "pi/PeiServices.h"
#include "sim/components/Components.h"
#include "sim/engine/EmulatedEngine.h"
#include "sim/foundation/FvImage.h"

namespace {

using fuzz::Bytes;
using fuzz::Json;

// A boot of the real module runs some 200,000 instructions on the default board; a guest loop
// stops after five times that (each instruction's loads and stores checked, under the
// sanitizers, a loop to the budget takes seconds).
constexpr uint64_t kInstructionBudget = 1'000'000;
constexpr size_t kMaxOperations = 48;
constexpr size_t kMaxRawCode = 512;
constexpr uint32_t kScratchBytes = 0x400;  // the program's buffer on its own stack
constexpr size_t kTeHeaderSize = 40;
constexpr size_t kTeSectionHeaderSize = 40;
constexpr uint8_t kSlotCount = (sizeof(EFI_PEI_SERVICES) - sizeof(EFI_TABLE_HEADER)) / 4;
constexpr uint8_t kCpuIoSlot = offsetof(EFI_PEI_SERVICES, CpuIo) / 4;
constexpr uint8_t kPciCfgSlot = offsetof(EFI_PEI_SERVICES, PciCfg) / 4;

void Emit(Bytes& code, std::initializer_list<uint8_t> bytes) {
  code.insert(code.end(), bytes.begin(), bytes.end());
}
void Emit32(Bytes& code, uint32_t value) { fuzz::PutUint(code, value, 4); }

// Values an argument takes: what a service's parameters most often are.
uint32_t Immediate(fuzz::Input& in) {
  static const uint32_t kInteresting[] = {0,          1,          2,          0x10,
                                          0x1000,     0x7FFFFFFF, 0x80000000, 0xFFFFFFFF,
                                          0x50000000, 0x50000004, 0x50200000, 0x53000000,
                                          0xD0000000, 0xFFFFA000, 0xFFE00000};
  const uint8_t pick = in.U8();
  if (pick < sizeof(kInteresting) / sizeof(kInteresting[0])) return kInteresting[pick];
  return static_cast<uint32_t>(in.Uint(4, pick));
}

// Pushes one argument (in the program, esi holds PeiServices and edi the scratch buffer).
void PushArgument(fuzz::Input& in, Bytes& code) {
  const uint8_t kind = in.U8();
  switch (kind % 5) {
    case 0:
      Emit(code, {0x68});  // push imm32
      Emit32(code, Immediate(in));
      break;
    case 1:
      Emit(code, {0x56});  // push esi: the services pointer
      break;
    case 2:
      Emit(code, {0x8D, 0x47, static_cast<uint8_t>(in.U8() & 0x7C), 0x50});  // lea eax,[edi+d]
      break;
    case 3:
      Emit(code, {0xFF, 0x77, static_cast<uint8_t>(in.U8() & 0x7C)});  // push [edi+d]
      break;
    default:
      Emit(code, {0x6A, in.U8()});  // push imm8 (sign-extended)
  }
}

// Pushes up to six arguments, calls the function the `load` bytes leave in eax at
// [eax + offset], and pops them again.
void CallWithArguments(fuzz::Input& in, Bytes& code, const Bytes& load, uint8_t offset) {
  const uint8_t count = in.U8() % 7;
  for (uint8_t i = 0; i < count; ++i) PushArgument(in, code);
  code.insert(code.end(), load.begin(), load.end());
  Emit(code, {0xFF, 0x50, offset});  // call [eax + offset]
  if (count != 0) Emit(code, {0x83, 0xC4, static_cast<uint8_t>(count * 4)});
}

// The program: a frame with a scratch buffer, the operations, then a return with a status.
Bytes Program(fuzz::Input& in) {
  Bytes code;
  Emit(code, {0x55, 0x89, 0xE5, 0x56, 0x57});  // push ebp; mov ebp,esp; push esi; push edi
  Emit(code, {0x81, 0xEC});
  Emit32(code, kScratchBytes);                 // sub esp, scratch
  Emit(code, {0x8B, 0x75, 0x0C, 0x89, 0xE7});  // mov esi,[ebp+12]; mov edi,esp
  // The scratch buffer starts zeroed: xor eax,eax; mov ecx,dwords; rep stosd; mov edi,esp.
  Emit(code, {0x31, 0xC0, 0xB9});
  Emit32(code, kScratchBytes / 4);
  Emit(code, {0xF3, 0xAB, 0x89, 0xE7});
  const size_t operations = in.U8() % kMaxOperations;
  for (size_t n = 0; n < operations && in.left() != 0; ++n) {
    const uint8_t op = in.U8();
    const uint8_t slot = in.U8() % kSlotCount;
    const uint8_t table = sizeof(EFI_TABLE_HEADER) + slot * 4;
    switch (op % 6) {
      case 0:
      case 1:  // a service: mov eax,[esi]; call [eax + slot]
        CallWithArguments(in, code, {0x8B, 0x06}, table);
        break;
      case 2: {  // a CpuIo or PciCfg function: mov eax,[esi]; mov eax,[eax + ppi]; call [eax + n]
        const uint8_t ppi = sizeof(EFI_TABLE_HEADER) + 4 * (op & 8 ? kCpuIoSlot : kPciCfgSlot);
        const uint8_t function = (in.U8() % 16) * 4;
        CallWithArguments(in, code, {0x8B, 0x06, 0x8B, 0x40, ppi}, function);
        break;
      }
      case 3: {  // a function in something a service returned: mov eax,[edi+d]; call [eax + n]
        const uint8_t at = in.U8() & 0x7C;
        const uint8_t function = (in.U8() % 16) * 4;
        CallWithArguments(in, code, {0x8B, 0x47, at}, function);
        break;
      }
      case 4:  // a store anywhere: mov dword [addr], value
        Emit(code, {0xC7, 0x05});
        Emit32(code, Immediate(in));
        Emit32(code, Immediate(in));
        break;
      default: {  // raw instruction bytes
        const Bytes raw = in.Take(in.U8() % 16);
        code.insert(code.end(), raw.begin(), raw.end());
      }
    }
  }
  Emit(code, {0xB8});
  Emit32(code, Immediate(in));  // mov eax, status
  Emit(code,
       {0x8D, 0x65, 0xF8, 0x5F, 0x5E, 0x5D, 0xC3});  // lea esp,[ebp-8]; pop edi; esi; ebp; ret
  return code;
}

// The TE image's entry point within the section's bytes (entry RVA at 8, StrippedSize at 6).
size_t TeEntryOffset(const uint8_t* te) {
  uint32_t entry = 0, stripped = 0;
  std::memcpy(&entry, te + 8, 4);
  std::memcpy(&stripped, te + 6, 2);
  return entry - stripped + kTeHeaderSize;
}

void Put(uint8_t* at, size_t room, size_t offset, uint32_t value, uint8_t bytes) {
  for (uint8_t i = 0; i < bytes && offset + i < room; ++i)
    at[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// A PE32 header over the section's bytes, each field fuzzed around a value that loads: one
// section of code at 0x200 where the entry point is, no relocations. Returns the entry offset.
size_t WritePe32(fuzz::Input& in, uint8_t* image, size_t size) {
  constexpr uint32_t kPeAt = 0x40, kHeaders = 0x200;
  const uint32_t body = static_cast<uint32_t>(size > kHeaders ? size - kHeaders : 0);
  std::memset(image, 0, std::min<size_t>(size, kHeaders));
  const auto field = [&](uint32_t at, uint32_t fallback, uint8_t bytes) {
    const uint32_t value = in.U8() == 0xA5 ? static_cast<uint32_t>(in.Uint(bytes, 0)) : fallback;
    Put(image, size, at, value, bytes);
  };
  field(0, 0x5A4D, 2);      // MZ
  field(0x3C, kPeAt, 4);    // e_lfanew
  field(kPeAt, 0x4550, 4);  // PE\0\0
  const uint32_t coff = kPeAt + 4, optional = coff + 20, section = optional + 0xE0;
  field(coff + 0, 0x14C, 2);  // Machine: IA-32
  field(coff + 2, 1, 2);      // NumberOfSections
  field(coff + 16, 0xE0, 2);  // SizeOfOptionalHeader
  field(coff + 18, 0x2102, 2);
  field(optional + 0, 0x10B, 2);             // Magic: PE32
  field(optional + 16, kHeaders, 4);         // AddressOfEntryPoint
  field(optional + 28, 0, 4);                // ImageBase
  field(optional + 32, 0x20, 4);             // SectionAlignment
  field(optional + 36, 0x20, 4);             // FileAlignment
  field(optional + 56, kHeaders + body, 4);  // SizeOfImage
  field(optional + 60, kHeaders, 4);         // SizeOfHeaders
  field(optional + 68, 0xB, 2);              // Subsystem: EFI boot service driver
  field(optional + 92, 16, 4);               // NumberOfRvaAndSizes
  field(optional + 96 + 5 * 8, 0, 4);        // base relocation directory RVA
  field(optional + 100 + 5 * 8, 0, 4);       // and size
  Put(image, size, section, 0x7865742E, 4);  // ".tex"
  field(section + 8, body, 4);               // VirtualSize
  field(section + 12, kHeaders, 4);          // VirtualAddress
  field(section + 16, body, 4);              // SizeOfRawData
  field(section + 20, kHeaders, 4);          // PointerToRawData
  field(section + 36, 0x60000020, 4);        // code, execute, read
  return kHeaders;
}

// Runs `patch` over the TE section of the module's file in the board's module volume (its
// header, so that the section can be retyped, and its bytes) and fixes the file's checksum.
bool PatchModuleFile(sim::World& world,
                     const std::function<void(uint8_t* section_type, uint8_t* te, size_t)>& patch) {
  for (const sim::FlashVolume& v : world.foundation().volumes()) {
    if (!v.module_volume) continue;
    sim::FvReader reader(v.host, v.size);
    const EFI_FFS_FILE_HEADER* file = reader.FindNextFile(EFI_FV_FILETYPE_PEIM, nullptr);
    uint32_t te_size = 0;
    auto* te = const_cast<uint8_t*>(
        file != nullptr ? reader.FindSection(file, EFI_SECTION_TE, &te_size) : nullptr);
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    if (te == nullptr || !reader.GetFileData(file, &data, &size)) return false;
    uint8_t before = 0;
    for (uint32_t i = 0; i < size; ++i) before += data[i];
    patch(te - 1, te, te_size);
    uint8_t after = 0;
    for (uint32_t i = 0; i < size; ++i) after += data[i];
    auto* header = const_cast<EFI_FFS_FILE_HEADER*>(file);
    header->FileChecksum = static_cast<uint8_t>(header->FileChecksum + before - after);
    return true;
  }
  return false;
}

void WriteCode(uint8_t* te, size_t size, size_t at, const Bytes& code) {
  if (at >= size || code.empty()) return;
  std::memcpy(te + at, code.data(), std::min(code.size(), size - at));
}

int One(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.U8() & 3;
  sim::World world(sim::MakeComponents, fuzz::WithHarnessTiming(Json::object()), "", "checked");
  static_cast<sim::EmulatedEngine&>(world.engine()).set_instruction_budget(kInstructionBudget);
  const bool patched = PatchModuleFile(world, [&](uint8_t* type, uint8_t* te, size_t te_size) {
    if (te_size < kTeHeaderSize) return;
    switch (mode) {
      case 0:
        WriteCode(te, te_size, TeEntryOffset(te), Program(in));
        break;
      case 1:
        WriteCode(te, te_size, TeEntryOffset(te), in.Take(kMaxRawCode));
        break;
      case 2: {
        const size_t entry = TeEntryOffset(te);
        const size_t headers = kTeHeaderSize + kTeSectionHeaderSize * te[4];  // NumberOfSections
        for (uint8_t pairs = in.U8() % 16; pairs != 0; --pairs) {
          const uint8_t offset = in.U8();
          const uint8_t value = in.U8();
          if (offset < std::min(headers, te_size)) te[offset] = value;
        }
        WriteCode(te, te_size, entry, Program(in));
        break;
      }
      default:
        *type = EFI_SECTION_PE32;
        WriteCode(te, te_size, WritePe32(in, te, te_size), Program(in));
    }
  });
  if (!patched) std::abort();  // the built-in board always carries the module's file
  // The guest's loops end at budgets far below a whole board's (the built-in board makes some
  // 120 service calls and 200,000 accesses), so that an input costs a fraction of a second under
  // the sanitizers; what a budget stop does is the same at any limit.
  sim::WatchdogLimits limits = world.bus().watchdog();
  limits.service_calls = 1u << 12;
  limits.accesses = 1u << 22;
  limits.trace_entries = 1u << 18;
  world.bus().set_watchdog(limits);
  world.Boot();
  if (fuzz::ReportSampled(data, size)) (void)sim::BuildReport(world);
  return 0;
}

Bytes Seed(uint8_t mode, const Bytes& body) {
  Bytes out = {mode};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<std::pair<std::string, Bytes>> Seeds() {
  std::vector<std::pair<std::string, Bytes>> out;
  // Programs: each service given the services pointer alone, then with three scratch pointers
  // after it, and a located PPI's first function called.
  Bytes each;
  each.push_back(kSlotCount);
  for (uint8_t slot = 0; slot < kSlotCount; ++slot) Emit(each, {0, slot, 1, 1});
  each.push_back(0);
  out.emplace_back("program-each-service", Seed(0, each));
  Bytes pointers = {kSlotCount};
  for (uint8_t slot = 0; slot < kSlotCount; ++slot)
    Emit(pointers, {1, slot, 4, 2, 16, 2, 8, 2, 0, 1});
  pointers.push_back(0);
  out.emplace_back("program-scratch-pointers", Seed(0, pointers));
  // LocatePpi(services, guid = scratch, 0, &descriptor, &ppi) then a call through the PPI.
  const uint8_t locate = offsetof(EFI_PEI_SERVICES, LocatePpi) / 4 - sizeof(EFI_TABLE_HEADER) / 4;
  out.emplace_back("program-locate-and-call",
                   Seed(0, {2, 0, locate, 5, 2, 0x20, 2, 0x10, 4, 0, 2, 0, 1, 3, 0, 0x20, 0, 0}));
  out.emplace_back("program-stores", Seed(0, {2, 4, 0, 9, 2, 4, 0, 4, 0, 0}));
  // Raw code: the known ways in (a loop of port reads, a GetBootMode loop, an owner overwrite).
  out.emplace_back("raw-port-loop", Seed(1, {0xE4, 0x61, 0xE4, 0x62, 0xE4, 0x63, 0xEB, 0xF8}));
  out.emplace_back("raw-boot-mode-loop",
                   Seed(1, {0x8B, 0x74, 0x24, 0x08, 0x83, 0xEC, 0x04, 0x89, 0xE7, 0x8B, 0x06,
                            0x57, 0x56, 0xFF, 0x50, 0x28, 0x83, 0xC4, 0x08, 0xEB, 0xF4}));
  out.emplace_back("raw-unsupported", Seed(1, {0xB8, 0x03, 0x00, 0x00, 0x80, 0xC3}));
  // Header mutations: the section count, the entry point, the relocation directory's size.
  out.emplace_back("te-sections", Seed(2, {1, 4, 9, 0}));
  out.emplace_back("te-entry", Seed(2, {2, 8, 0xFF, 9, 0xFF, 0}));
  out.emplace_back("te-relocations", Seed(2, {2, 28, 0, 29, 0x10, 0}));
  out.emplace_back("pe32", Seed(3, {}));
  return out;
}

const fuzz::Register kRegister({"hostile_guest", One, Seeds});

}  // namespace
