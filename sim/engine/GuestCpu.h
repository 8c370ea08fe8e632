// An IA-32 processor that runs guest code instruction by instruction against a simulated board.
// Guest RAM is host memory shared by pointer, so host and guest see the same bytes; every other
// address of the 4 GiB space reaches the bus as MMIO of the width the guest used; `in`/`out`,
// MSRs, the TSC and CPUID reach the bus as the host build's hardware-access functions do. The
// guest calls registered host functions through the pointers it holds (cdecl), and the host calls
// guest functions, nested as deep as callbacks need. A guest fault ends the run with a recorded
// GuestFault, never a crash.
//
// Layout of the guest address space:
//   - the RAM regions of the configuration (mapped by pointer, read/write/execute);
//   - the host program's code (its text pages): a trap region. A fetch there calls the
//     registered host entry at that address, or faults naming the address. The guest reads it
//     as int3 bytes (0xCC) and cannot write it;
//   - the rest of the host program's image (its data): unmapped, so a stray host pointer is a
//     fault, as it is in the host build;
//   - everything else, the first page included (a device base register of 0 puts registers
//     there): MMIO to the bus; the window below the lowest RAM region is mapped at the guest's
//     first access to it. Accesses of 1, 2 and 4 bytes reach it as they are; an
//     8-byte access as its two 4-byte halves, low first; a misaligned read as the aligned
//     accesses of its width that cover it, a misaligned write as byte writes (the emulator
//     splits them so; the guest still sees the bytes it addressed).
//
// rdmsr, wrmsr, rdtsc and cpuid reach the bus wherever they run. The emulator cannot hook the
// first three as instructions, so each candidate address gets a code hook that does the access and
// moves EIP on: the code given to HookPrivilegedInstructions is scanned when it is given, and any
// other block (code the guest wrote, or outside the scanned code) when it is first translated,
// before it runs.
#pragma once
#include <cstdint>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sim/engine/GuestDebugger.h"
#include "sim/foundation/HostFunction.h"
#include "sim/hw/Bus.h"

struct uc_struct;
struct uc_context;
struct uc_tb;

namespace sim {

enum class GuestFaultKind : uint8_t {
  kInvalidOpcode,  // an instruction the processor does not know (#UD)
  kMemory,         // a data access or fetch to unmapped or protected memory
  kException,      // a processor exception or software interrupt (#GP, #DE, int3, int n)
  kHalt,           // hlt, or the run stopped anywhere but the return to the host
  kBudget,         // more instructions than the budget allows
  kHostAddress,    // a call or jump to a host address that is not a registered host entry
  kHostException,  // a host entry or a device model threw
  kStack,          // a host-to-guest call whose frame does not fit in guest RAM
  kStackOverflow,  // any fault while the stack pointer is below the stack's end
  kEmulator,       // another error reported by the emulator
};
const char* GuestFaultKindName(GuestFaultKind kind);

struct GuestFault {
  GuestFaultKind kind;
  // The instruction: exact for exceptions, invalid opcodes and host addresses; for a memory
  // access it is the start of the translated block that made it (the emulator does not give the
  // instruction). For int3 and int n it is the next instruction, as the processor pushes it.
  uint32_t eip;
  uint32_t address;             // memory address, vector, or host address, by kind
  std::string last_host_entry;  // name of the last host entry the guest called, or empty
  std::string message;          // one line: what happened, where, and the last host entry
};

// Host memory the guest sees at guest_base. Both addresses and the size are 4 KiB aligned.
struct GuestRegion {
  uint32_t guest_base;
  uint32_t size;
  void* host;
};

struct GuestCpuConfig {
  std::vector<GuestRegion> ram;
  uint32_t gdt_base = 0;  // 24 bytes of guest RAM for the null, code and data descriptors
  uint32_t idt_base = 0;  // IDTR (the PEI services pointer is the word just below the base)
  uint16_t idt_limit = 0x7FF;
  uint32_t stack_base = 0;  // guest RAM; host-to-guest calls start at stack_base + stack_size
  uint32_t stack_size = 0;
  uint64_t instruction_budget = 1'000'000'000;
  // Guest RAM a host entry may write through a pointer argument, as [begin, end) guest
  // addresses (the memory the guest owns, not the board's tables or flash); empty: all RAM.
  std::vector<std::pair<uint32_t, uint32_t>> host_writable;
};

class GuestCpu {
 public:
  // Flat segments: code selector 0x08, data selector 0x10 (DS, ES, SS, FS, GS).
  static constexpr uint16_t kCodeSelector = 0x08;
  static constexpr uint16_t kDataSelector = 0x10;

  // Throws std::invalid_argument when the configuration cannot be laid out (misaligned or
  // overlapping regions, a GDT or stack outside RAM) and std::runtime_error when the emulator
  // refuses it.
  GuestCpu(Bus& bus, const GuestCpuConfig& config);
  ~GuestCpu();
  GuestCpu(const GuestCpu&) = delete;
  GuestCpu& operator=(const GuestCpu&) = delete;

  Bus& bus() { return *bus_; }

  // Readies this processor for a new run on a board laid out as `config` is: RAM regions at the
  // same guest addresses and of the same sizes (their host bytes may have moved), the same GDT
  // and stack. Code whose bytes are unchanged keeps its translations, which are most of a short
  // run's host time; HookPrivilegedInstructions drops those of code that changed, and every
  // outermost run, as it starts and ends, drops those of hooked code whose bytes changed (written
  // by the guest, a host entry or the host), so no run sees code as it no longer is. Returns
  // false, and the caller builds a new processor, when the layout differs, an access check, an
  // instruction observer or a debugger was set, a run faulted, or a run executed code outside the
  // code HookPrivilegedInstructions was given (bytes this processor does not watch).
  bool Reuse(Bus& bus, const GuestCpuConfig& config);

  // --- Memory: the one translation between guest addresses and host bytes.
  // Host bytes of [guest, guest + size), or null when the range is not all in one RAM region.
  void* HostPointer(uint32_t guest, uint32_t size = 1) const;
  // Guest address of host bytes in a RAM region. Where host bytes are seen at two guest
  // addresses (flash bytes inside the arena), the region whose guest address differs from the
  // host address wins: that is the address the guest is handed.
  std::optional<uint32_t> GuestAddress(const void* host, uint32_t size = 1) const;

  // --- Code.
  // Routes rdmsr, wrmsr, rdtsc and cpuid in [guest_begin, guest_begin + size) (guest RAM) to the
  // bus: every 0F 32 / 0F 30 / 0F 31 / 0F A2 pair gets a code hook (a pair that is not an
  // instruction start never fires). Call it again after the code in the range is rewritten: it
  // also drops translations of the range (a range hooked before whose bytes are unchanged keeps
  // its hooks and translations). Returns the number of candidates hooked.
  uint32_t HookPrivilegedInstructions(uint32_t guest_begin, uint32_t size);
  // Candidates hooked as code ran because the scans of HookPrivilegedInstructions had not seen
  // them (code written at run time, or outside the scanned code), in every run.
  uint32_t privileged_at_run_time() const { return privileged_at_run_time_; }
  // On: a block outside the code given to HookPrivilegedInstructions is a memory fault before it
  // runs (for checking runs: code from the stack, pool or data).
  void set_code_only(bool on) { code_only_ = on; }

  // Makes a host function callable by the guest at its own address, as cdecl: its arguments are
  // read from the guest stack (a 64-bit argument takes two words), its result goes to EDX:EAX
  // (zero-extended), and the return address is popped. Throws std::invalid_argument when the
  // function is not in the host program's code.
  template <typename F>
  void AllowHostEntry(F* fn, std::string name) {
    AllowHostEntry(MakeHostFunction(fn, std::move(name)));
  }
  void AllowHostEntry(const HostFunction& function);

  // Calls the guest function at `address` with cdecl arguments and runs it until it returns;
  // gives EDX:EAX. Nested inside a host entry (a callback), the guest's registers at the host
  // call are preserved and the frame goes below its stack pointer. After a fault (here or in
  // any run it is nested in) it returns 0, and fault() says what happened; later calls return 0
  // at once until ClearFault(). When an access stops the boot (the bus throws BootStopped), the
  // run ends there and the exception comes out of this call, at every nesting depth, with no
  // further access made.
  uint64_t CallGuest(uint32_t address, std::span<const uint32_t> args);
  uint64_t CallGuest(uint32_t address, std::initializer_list<uint32_t> args) {
    return CallGuest(address, std::span<const uint32_t>(args.begin(), args.size()));
  }

  // Calls `check` before every guest load and store to guest RAM, with the instruction's EIP
  // (slow: for checking runs), and makes an access just below the stack while the stack pointer
  // is there a stack-overflow fault. Null turns it off again.
  using AccessCheck = void (*)(void* context, uint32_t address, uint32_t size, bool write,
                               uint32_t eip);
  void SetAccessCheck(AccessCheck check, void* context);

  // --- Debugging. Hands every instruction and every load and store to guest RAM to `debugger`
  // (slow: for debugged runs); call it before a run, never inside one. Null turns it off again.
  // A processor that had a debugger is not reused.
  void SetDebugger(GuestDebugger* debugger);
  // The registers by the emulator's names (UC_X86_REG_*), for the debugger while it stops a run.
  uint32_t ReadRegister(int reg) const { return Reg(reg); }
  void WriteRegister(int reg, uint32_t value) { SetReg(reg, value); }
  // Drops translations of [guest, guest + size) after a debugger rewrote its bytes.
  void CodeChanged(uint32_t guest, uint32_t size);
  // Whether `address` is in the host code's trap region (host entries and the return trap).
  bool IsHostCode(uint32_t address) const {
    return address - host_code_begin_ < host_code_end_ - host_code_begin_;
  }
  // Calls `observe` with the address and length of every guest instruction in
  // [guest_begin, guest_begin + size) as it starts (slow: for coverage runs). Null turns it off.
  using InstructionObserver = void (*)(void* context, uint32_t address, uint32_t size);
  void ObserveInstructions(uint32_t guest_begin, uint32_t size, InstructionObserver observe,
                           void* context);

  const std::optional<GuestFault>& fault() const { return fault_; }
  void ClearFault() { fault_.reset(); }

  // Guest instructions executed, in every run. A rep-prefixed string instruction counts once per
  // iteration; a host entry counts as no instruction; a run that faults counts its last block
  // whole, and so does a write into the block being run (the emulator runs the rest again).
  uint64_t instructions() const { return instructions_; }
  uint64_t instruction_budget() const { return budget_; }
  void set_instruction_budget(uint64_t budget) { budget_ = budget; }
  // The host entry the guest called last (for error messages), or empty.
  const std::string& last_host_entry() const { return last_host_entry_; }
  uint64_t host_entry_calls() const { return host_entry_calls_; }
  // How many CallGuest runs are active (0 outside any).
  int depth() const { return depth_; }

  // Where a host-to-guest call returns: a trap in the host code region, never a function.
  uint32_t return_trap() const { return return_trap_; }

 private:
  static constexpr uint32_t kMaxHostEntryWords = 12;
  static constexpr int kMaxDepth = 32;
  using HostInvoker = uint64_t (*)(void (*fn)(), const uint32_t* words);

  using HostEntry = HostFunction;
  struct Region {
    uint32_t guest;
    uint32_t size;
    uint8_t* host;
  };
  struct MmioWindow {
    GuestCpu* cpu;
    uint32_t base;
  };
  struct BlockInfo {
    uint32_t address = 0;
    uint32_t size = 0;
    uint32_t icount = 0;
  };

  static std::vector<Region> SortedRegions(const std::vector<GuestRegion>& ram);
  void MapAddressSpace();
  // Maps [base, base + size) as a device window to the bus; throws when the emulator refuses.
  void MapDeviceWindow(uint32_t base, uint64_t size);
  // The processor as every outermost run starts it (flat segments, the IDTR), saved in reset_.
  void SetUpProcessor(const GuestCpuConfig& config);
  void LoadSegments(uint32_t gdt_base);
  // Records the first fault and stops the run. eip_of_block: the EIP is where the block that
  // faulted starts, not the instruction.
  void Fault(GuestFaultKind kind, uint32_t eip, uint32_t address, const std::string& what,
             bool eip_of_block = false);
  void FaultFromError(int err);
  // A boot stopped by the bus (its watchdog): the run ends, no later access reaches the bus, and
  // CallGuest throws `stop` on, as the access would have thrown it out of the host build.
  void StopRun(std::exception_ptr stop);
  uint32_t Reg(int reg) const;
  void SetReg(int reg, uint32_t value);
  const BlockInfo& Block(uint32_t address);
  int64_t InstructionsBetween(uint32_t from, uint32_t to);

  // Emulator callbacks: they record a fault and stop the run, and never throw.
  static void OnBlock(uc_struct* uc, uint64_t address, uint32_t size, void* self);
  // A block translated (again): its counts and scan are redone when it next runs.
  static void OnTranslated(uc_struct* uc, uc_tb* tb, uc_tb* previous, void* self);
  void ForgetBlock(uint32_t address, bool counts);
  BlockInfo& SlotOf(uint32_t address) {
    return block_cache_[(address ^ (address >> 12)) & (block_cache_.size() - 1)];
  }
  bool InHookedCode(uint32_t address, uint64_t size) const;
  // Hooks the candidates of [begin, begin + size) that have no hook yet; returns how many.
  uint32_t AddPrivilegedHooks(uint32_t begin, const uint8_t* code, uint32_t size);
  // A block about to run with candidates no hook covers: hooks them, drops the block's
  // translation and starts it again. True when the block does not run as it was translated.
  bool HookRunTimeCode(uint32_t address, uint32_t size);
  // Hooks afresh, and drops the translations of, hooked code whose bytes changed.
  void DropChangedCode();
  // Fills a block-cache slot for the block at `address`; false for host code (not counted).
  [[gnu::noinline]] bool CacheBlock(BlockInfo& slot, uint32_t address, uint32_t size);
  [[gnu::noinline]] void OverBudget(uint32_t address);
  static void OnAccess(uc_struct* uc, int type, uint64_t address, int size, int64_t value,
                       void* self);
  static void OnDebugCode(uc_struct* uc, uint64_t address, uint32_t size, void* self);
  static void OnDebugAccess(uc_struct* uc, int type, uint64_t address, int size, int64_t value,
                            void* self);
  static void OnObservedInstruction(uc_struct* uc, uint64_t address, uint32_t size, void* self);
  // The bus work of a trap: none once the boot is stopped; a stop the bus throws ends the run
  // (StopRun); any other exception is a host-exception fault at the instruction, naming
  // `address`.
  template <typename Work>
  void Trap(uint32_t address, Work&& work);
  static void OnPrivileged(uc_struct* uc, uint64_t address, uint32_t size, void* self);
  static void OnHostEntry(uc_struct* uc, uint64_t address, uint32_t size, void* self);
  // uc_emu_start from `address`; false when the emulator aborted while translating (see OnAbort).
  bool RunInEmulator(uint32_t address, int* err);
  static uint32_t OnIn(uc_struct* uc, uint32_t port, int size, void* self);
  static void OnOut(uc_struct* uc, uint32_t port, int size, uint32_t value, void* self);
  static int OnCpuid(uc_struct* uc, void* self);
  static void OnInterrupt(uc_struct* uc, uint32_t vector, void* self);
  static bool OnInvalidInstruction(uc_struct* uc, void* self);
  static bool OnInvalidMemory(uc_struct* uc, int type, uint64_t address, int size, int64_t value,
                              void* self);
  static uint64_t OnMmioRead(uc_struct* uc, uint64_t offset, unsigned size, void* window);
  static void OnMmioWrite(uc_struct* uc, uint64_t offset, unsigned size, uint64_t value,
                          void* window);
  void Privileged(uint32_t address, uint32_t size);
  void HostCall(uint32_t address);
  // Whether [guest, guest + size) lies in memory a host entry may write for the guest.
  bool HostMayWrite(uint32_t guest, uint32_t size) const;

  // Code given to HookPrivilegedInstructions, by guest address: its bytes when hooked, and the
  // number of candidates.
  struct HookedCode {
    std::vector<uint8_t> bytes;
    uint32_t hooked = 0;
  };

  Bus* bus_;
  uc_struct* uc_ = nullptr;
  GuestCpuConfig layout_;                             // as constructed, for Reuse
  std::vector<Region> ram_;                           // sorted by guest address
  uint32_t host_code_begin_ = 0, host_code_end_ = 0;  // trap region
  uint32_t host_image_end_ = 0;                       // end of the unmapped host data
  uint32_t return_trap_ = 0;
  uint32_t stack_top_ = 0;
  std::vector<std::unique_ptr<MmioWindow>> mmio_windows_;
  uint32_t low_window_size_ = 0;  // the device window [0, size) not mapped yet, or 0
  std::unordered_map<uint32_t, HostEntry> host_entries_;
  std::map<uint32_t, size_t> privileged_hooks_;  // guest address -> hook handle
  std::map<uint32_t, HookedCode> hooked_code_;
  bool unwatched_code_ran_ = false;  // a block outside hooked_code_ and the host code
  bool code_only_ = false;
  uint32_t privileged_at_run_time_ = 0;
  std::unordered_map<uint32_t, BlockInfo> blocks_;
  std::vector<BlockInfo> block_cache_;  // direct-mapped in front of blocks_
  uint32_t block_end_ = 0;              // end of the block being executed
  std::vector<uc_context*> saved_;      // one per nesting depth
  uc_context* reset_ = nullptr;         // the processor as set up
  std::optional<GuestFault> fault_;
  std::exception_ptr stopped_;
  std::string last_host_entry_;
  uint64_t instructions_ = 0;
  uint64_t budget_;
  uint64_t host_entry_calls_ = 0;
  int depth_ = 0;
  int host_work_ = 0;               // host entries and board accesses under way in a run
  bool emulator_aborted_ = false;   // the emulator gave up translating: never used again
  AccessCheck access_check_ = nullptr;
  void* access_context_ = nullptr;
  std::vector<size_t> access_hooks_;
  GuestDebugger* debugger_ = nullptr;
  std::vector<size_t> debug_hooks_;
  bool debugged_ = false;  // a debugger was set: translations carry its hooks
  InstructionObserver observer_ = nullptr;
  void* observer_context_ = nullptr;
  std::optional<size_t> observer_hook_;
};

}  // namespace sim
