#include "sim/engine/NativeEngine.h"

#include <cstring>
#include <vector>

#include "module/core/ModuleEntry.h"
#include "module/core/ModuleState.h"
#include "module/platform/Ec.h"
#include "sim/base/Address.h"
#include "sim/foundation/GuestMemory.h"

extern "C" char __start_module_state[];
extern "C" char __stop_module_state[];

// Calls a cdecl function with `count` 32-bit stack arguments and returns EDX:EAX. Written in
// assembly so that any function the module hands out can be called by address alone, as the
// Foundation of a real board calls it, whatever its C++ type. Its unwind information lets a
// stopped boot unwind through it.
extern "C" uint64_t SimCallCdecl(uintptr_t function, const uint32_t* args, uint32_t count);
asm(R"(
  .text
  .globl SimCallCdecl
  .type SimCallCdecl, @function
SimCallCdecl:
  .cfi_startproc
  pushl %ebp
  .cfi_def_cfa_offset 8
  .cfi_offset %ebp, -8
  movl %esp, %ebp
  .cfi_def_cfa_register %ebp
  pushl %esi
  .cfi_offset %esi, -12
  pushl %edi
  .cfi_offset %edi, -16
  movl 16(%ebp), %ecx
  movl 12(%ebp), %esi
  leal 0(,%ecx,4), %eax
  subl %eax, %esp
  andl $-16, %esp
  movl %esp, %edi
  cld
  rep movsl
  call *8(%ebp)
  leal -8(%ebp), %esp
  popl %edi
  popl %esi
  popl %ebp
  .cfi_def_cfa %esp, 4
  ret
  .cfi_endproc
  .size SimCallCdecl, .-SimCallCdecl
)");

namespace sim {
namespace {

// Names the state so that its object is linked in and the section bounds exist.
[[gnu::used]] void* const kStateWords[] = {&mTbtInfoHob, &PchIdCache, &PchGenerationCache};

// Taken before main runs, before any boot or test could have changed the state.
const std::vector<char> kInitialState(__start_module_state, __stop_module_state);

}  // namespace

void NativeEngine::LoadPeim(EFI_PEI_FILE_HANDLE /*file*/) {
  std::memcpy(__start_module_state, kInitialState.data(), kInitialState.size());
}

EFI_STATUS NativeEngine::RunPeim(EFI_PEI_FILE_HANDLE file, const EFI_PEI_SERVICES** services) {
  LoadPeim(file);
  return _ModuleEntryPoint(file, services);
}

uint64_t NativeEngine::CallGuest(uintptr_t function, std::span<const uint32_t> args) {
  return SimCallCdecl(function, args.data(), static_cast<uint32_t>(args.size()));
}

// The functions the module hands out by address, as the host build has them.
std::string NativeEngine::SymbolAt(uint32_t address) const {
  if (address == static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&EcAccess))) return "EcAccess";
  return "";
}

std::pair<uint32_t, uint32_t> NativeEngine::ImageRange() const {
  const HostProgramRange program = HostProgram();
  return {program.begin, program.end};
}

bool NativeEngine::ModuleHostMemory(uint32_t address, uint32_t size, bool write) const {
  constexpr uint32_t kNullPage = 0x1000;
  const uint64_t end = uint64_t{address} + size;
  const uint64_t guest = Addr(GuestMemory::Get().base());
  if (address < kNullPage || end > uint64_t{1} << 32 ||
      (address < guest + GuestMemory::kSize && guest < end)) {
    return false;
  }
  const HostProgramRange program = HostProgram();
  if (end <= program.begin || address >= program.end) return true;
  if (!write) return program.Holds(address, size);
  return address >= Addr(__start_module_state) && end <= Addr(__stop_module_state);
}

}  // namespace sim
