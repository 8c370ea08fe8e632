#include "sim/engine/GuestCpu.h"

#include <unicorn/unicorn.h>

#include <csetjmp>
#include <csignal>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <iterator>
#include <stdexcept>

#include "sim/base/Address.h"
#include "sim/base/Format.h"

// The end of the host program's code, from the linker (its bounds are in Address.h).
extern "C" char etext[];

namespace sim {

namespace {

constexpr uint32_t kPage = 0x1000;
constexpr size_t kBlockCacheSize = 4096;
constexpr uint8_t kTrapByte = 0xCC;        // int3: a fetch there that no hook takes still faults
constexpr uint32_t kStackGuard = 0x10000;  // below the stack: where an overflow first lands

bool IsCandidate(const uint8_t* code) {
  const uint8_t op = code[1];
  return code[0] == 0x0F && (op == 0x30 || op == 0x31 || op == 0x32 || op == 0xA2);
}

uint32_t PageDown(uintptr_t a) { return static_cast<uint32_t>(a & ~uintptr_t{kPage - 1}); }
uint32_t PageUp(uintptr_t a) { return PageDown(a + kPage - 1); }

const char* VectorName(uint32_t vector) {
  static const char* const kNames[] = {"#DE", "#DB", "NMI", "#BP", "#OF", "#BR", "#UD",
                                       "#NM", "#DF", "?",   "#TS", "#NP", "#SS", "#GP",
                                       "#PF", "?",   "#MF", "#AC", "#MC", "#XM"};
  return vector < sizeof(kNames) / sizeof(kNames[0]) ? kNames[vector] : "interrupt";
}

void Check(uc_err err, const char* what) {
  if (err != UC_ERR_OK) {
    throw std::runtime_error(std::string("guest cpu: ") + what + ": " + uc_strerror(err));
  }
}

// The emulator's own abort: Unicorn 2.0.1's code generator gives up on some guest instructions
// (a lock-prefixed compare with a memory operand, where a processor raises #UD) and aborts the
// process as it translates them, before any hook sees the bytes. While a run is in the emulator
// and no host work of ours is under way, that abort leaves the run instead (RunInEmulator); the
// processor is not used again. Any other abort goes on as it would have.
thread_local sigjmp_buf* g_emulator_abort = nullptr;
thread_local const int* g_host_work = nullptr;
struct sigaction g_previous_abort;

void OnAbort(int) {
  if (g_emulator_abort != nullptr && *g_host_work == 0) siglongjmp(*g_emulator_abort, 1);
  sigaction(SIGABRT, &g_previous_abort, nullptr);
  raise(SIGABRT);  // delivered, to the handler that was there, once this one returns
}

// Counts host work of ours (a host entry, a board access) while it runs inside a guest run.
struct HostWork {
  explicit HostWork(int& count) : count_(count) { ++count_; }
  ~HostWork() { --count_; }
  int& count_;
};

}  // namespace

const char* GuestFaultKindName(GuestFaultKind kind) {
  switch (kind) {
    case GuestFaultKind::kInvalidOpcode:
      return "invalid opcode";
    case GuestFaultKind::kMemory:
      return "memory";
    case GuestFaultKind::kException:
      return "exception";
    case GuestFaultKind::kHalt:
      return "halt";
    case GuestFaultKind::kBudget:
      return "instruction budget";
    case GuestFaultKind::kHostAddress:
      return "host address";
    case GuestFaultKind::kHostException:
      return "host exception";
    case GuestFaultKind::kStack:
      return "stack";
    case GuestFaultKind::kStackOverflow:
      return "stack overflow";
    case GuestFaultKind::kEmulator:
      return "emulator";
  }
  return "?";
}

GuestCpu::GuestCpu(Bus& bus, const GuestCpuConfig& config)
    : bus_(&bus),
      layout_(config),
      block_cache_(kBlockCacheSize),
      budget_(config.instruction_budget) {
  host_code_begin_ = PageDown(reinterpret_cast<uintptr_t>(__executable_start));
  host_code_end_ = PageUp(reinterpret_cast<uintptr_t>(etext));
  host_image_end_ = PageUp(reinterpret_cast<uintptr_t>(_end));
  // The first byte of the image is its ELF header, never a function.
  return_trap_ = host_code_begin_;

  for (const GuestRegion& r : config.ram) {
    const auto host = reinterpret_cast<uintptr_t>(r.host);
    if (r.size == 0 || r.guest_base % kPage != 0 || r.size % kPage != 0 || host % kPage != 0 ||
        uint64_t{r.guest_base} + r.size > (uint64_t{1} << 32)) {
      throw std::invalid_argument("guest cpu: RAM region at " + Hex(r.guest_base, 8) +
                                  " is not page aligned or wraps");
    }
  }
  ram_ = SortedRegions(config.ram);
  for (size_t i = 0; i < ram_.size(); ++i) {
    const Region& r = ram_[i];
    const uint64_t end = uint64_t{r.guest} + r.size;
    if ((i + 1 < ram_.size() && end > ram_[i + 1].guest) || r.guest < kPage ||
        (r.guest < host_image_end_ && end > host_code_begin_)) {
      throw std::invalid_argument("guest cpu: RAM region at " + Hex(r.guest, 8) +
                                  " overlaps another region, the first page or the host program");
    }
  }
  if (HostPointer(config.stack_base, config.stack_size) == nullptr || config.stack_size < 64) {
    throw std::invalid_argument("guest cpu: the stack is not in guest RAM");
  }
  stack_top_ = config.stack_base + config.stack_size;

  Check(uc_open(UC_ARCH_X86, UC_MODE_32, &uc_), "open");
  try {
    MapAddressSpace();
    SetUpProcessor(config);
  } catch (...) {
    uc_close(uc_);
    throw;
  }
}

GuestCpu::~GuestCpu() {
  for (uc_context* context : saved_) uc_context_free(context);
  if (reset_ != nullptr) uc_context_free(reset_);
  uc_close(uc_);
}

bool GuestCpu::Reuse(Bus& bus, const GuestCpuConfig& config) {
  if (depth_ > 0 || fault_ || stopped_ || access_check_ != nullptr || observer_ != nullptr ||
      unwatched_code_ran_ || debugged_ || config.gdt_base != layout_.gdt_base ||
      config.stack_base != layout_.stack_base || config.stack_size != layout_.stack_size ||
      config.ram.size() != layout_.ram.size()) {
    return false;
  }
  const std::vector<Region> ram = SortedRegions(config.ram);
  for (size_t i = 0; i < ram.size(); ++i) {
    if (ram[i].guest != ram_[i].guest || ram[i].size != ram_[i].size ||
        reinterpret_cast<uintptr_t>(ram[i].host) % kPage != 0) {
      return false;
    }
  }
  // Regions whose bytes moved are mapped again where they were; the guest ran no code there.
  for (size_t i = 0; i < ram.size(); ++i) {
    if (ram[i].host == ram_[i].host) continue;
    Check(uc_mem_unmap(uc_, ram_[i].guest, ram_[i].size), "unmap RAM");
    Check(uc_mem_map_ptr(uc_, ram[i].guest, ram[i].size, UC_PROT_ALL, ram[i].host), "map RAM");
    ram_[i].host = ram[i].host;
  }
  bus_ = &bus;
  layout_ = config;
  budget_ = config.instruction_budget;
  host_entries_.clear();
  last_host_entry_.clear();
  instructions_ = 0;
  host_entry_calls_ = 0;
  block_end_ = 0;
  uc_context_restore(uc_, reset_);
  SetUpProcessor(config);
  return true;
}

std::vector<GuestCpu::Region> GuestCpu::SortedRegions(const std::vector<GuestRegion>& ram) {
  std::vector<Region> sorted;
  for (const GuestRegion& r : ram) {
    sorted.push_back(Region{r.guest_base, r.size, static_cast<uint8_t*>(r.host)});
  }
  std::sort(sorted.begin(), sorted.end(),
            [](const Region& a, const Region& b) { return a.guest < b.guest; });
  return sorted;
}

void GuestCpu::SetUpProcessor(const GuestCpuConfig& config) {
  LoadSegments(config.gdt_base);
  uc_x86_mmr idtr{0, config.idt_base, config.idt_limit, 0};
  Check(uc_reg_write(uc_, UC_X86_REG_IDTR, &idtr), "IDTR");
  if (reset_ == nullptr) Check(uc_context_alloc(uc_, &reset_), "context");
  Check(uc_context_save(uc_, reset_), "context");
}

void GuestCpu::MapAddressSpace() {
  for (const Region& r : ram_) {
    Check(uc_mem_map_ptr(uc_, r.guest, r.size, UC_PROT_ALL, r.host), "map RAM");
  }
  // The host code: trap bytes, readable (the emulator stops enforcing execute-only on a page
  // once it has run code there, so reads are allowed everywhere alike) but not writable.
  Check(uc_mem_map(uc_, host_code_begin_, host_code_end_ - host_code_begin_,
                   UC_PROT_READ | UC_PROT_EXEC),
        "map host code");
  const std::vector<uint8_t> traps(host_code_end_ - host_code_begin_, kTrapByte);
  Check(uc_mem_write(uc_, host_code_begin_, traps.data(), traps.size()), "fill host code");

  // Every gap between RAM and the host image is a device window, the first page too: a device
  // base register of 0 puts registers there, and the host build reaches the bus for them.
  // The window below the lowest RAM region is mapped when the guest first reaches into it: the
  // emulator looks up the mapped region of every store to RAM, and answers at once for the
  // lowest mapped region, which is then guest RAM (most boots never touch that window).
  std::vector<std::pair<uint64_t, uint64_t>> taken = {{host_code_begin_, host_image_end_}};
  for (const Region& r : ram_) taken.emplace_back(r.guest, uint64_t{r.guest} + r.size);
  std::sort(taken.begin(), taken.end());
  uint64_t at = 0;
  taken.emplace_back(uint64_t{1} << 32, uint64_t{1} << 32);
  for (const auto& [begin, end] : taken) {
    if (begin > at && at == 0) {
      low_window_size_ = static_cast<uint32_t>(begin);
    } else if (begin > at) {
      MapDeviceWindow(static_cast<uint32_t>(at), begin - at);
    }
    at = std::max(at, end);
  }

  uc_hook hook;
  Check(uc_hook_add(uc_, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(&OnBlock), this, 1, 0),
        "block hook");
  // Called as a block is translated, never as it runs: the first block of each run is not
  // reported, so a run forgets its first block itself (CallGuest).
  Check(uc_hook_add(uc_, &hook, UC_HOOK_EDGE_GENERATED, reinterpret_cast<void*>(&OnTranslated),
                    this, 1, 0),
        "translation hook");
  Check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&OnHostEntry), this,
                    host_code_begin_, host_code_end_ - 1),
        "host entry hook");
  Check(uc_hook_add(uc_, &hook, UC_HOOK_INSN, reinterpret_cast<void*>(&OnIn), this, 1, 0,
                    UC_X86_INS_IN),
        "in hook");
  Check(uc_hook_add(uc_, &hook, UC_HOOK_INSN, reinterpret_cast<void*>(&OnOut), this, 1, 0,
                    UC_X86_INS_OUT),
        "out hook");
  // CPUID outside the code HookPrivilegedInstructions covered still reaches the bus, slower.
  Check(uc_hook_add(uc_, &hook, UC_HOOK_INSN, reinterpret_cast<void*>(&OnCpuid), this, 1, 0,
                    UC_X86_INS_CPUID),
        "cpuid hook");
  Check(uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(&OnInterrupt), this, 1, 0),
        "interrupt hook");
  Check(uc_hook_add(uc_, &hook, UC_HOOK_INSN_INVALID,
                    reinterpret_cast<void*>(&OnInvalidInstruction), this, 1, 0),
        "invalid instruction hook");
  Check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&OnInvalidMemory),
                    this, 1, 0),
        "invalid memory hook");
}

void GuestCpu::MapDeviceWindow(uint32_t base, uint64_t size) {
  mmio_windows_.push_back(std::make_unique<MmioWindow>(MmioWindow{this, base}));
  Check(uc_mmio_map(uc_, base, static_cast<size_t>(size), &OnMmioRead, mmio_windows_.back().get(),
                    &OnMmioWrite, mmio_windows_.back().get()),
        "map device window");
}

void GuestCpu::LoadSegments(uint32_t gdt_base) {
  constexpr uint64_t kGdt[3] = {
      0,
      0x00CF9B000000FFFFull,  // code: base 0, 4 GiB, 32-bit, execute/read, DPL 0, accessed
      0x00CF93000000FFFFull,  // data: base 0, 4 GiB, read/write, DPL 0, accessed
  };
  void* gdt = HostPointer(gdt_base, sizeof(kGdt));
  if (gdt == nullptr) throw std::invalid_argument("guest cpu: the GDT is not in guest RAM");
  std::memcpy(gdt, kGdt, sizeof(kGdt));
  uc_x86_mmr gdtr{0, gdt_base, sizeof(kGdt) - 1, 0};
  Check(uc_reg_write(uc_, UC_X86_REG_GDTR, &gdtr), "GDTR");
  SetReg(UC_X86_REG_CR0, Reg(UC_X86_REG_CR0) | 1);  // PE
  uint64_t selector = kCodeSelector;
  Check(uc_reg_write(uc_, UC_X86_REG_CS, &selector), "CS");
  selector = kDataSelector;
  for (int reg : {UC_X86_REG_SS, UC_X86_REG_DS, UC_X86_REG_ES, UC_X86_REG_FS, UC_X86_REG_GS}) {
    Check(uc_reg_write(uc_, reg, &selector), "data segment");
  }
  SetReg(UC_X86_REG_EFLAGS, 0x2);
}

uint32_t GuestCpu::Reg(int reg) const {
  uint64_t value = 0;  // the emulator may store more than 32 bits for some registers
  uc_reg_read(uc_, reg, &value);
  return static_cast<uint32_t>(value);
}

void GuestCpu::SetReg(int reg, uint32_t value) {
  uint64_t wide = value;
  uc_reg_write(uc_, reg, &wide);
}

void* GuestCpu::HostPointer(uint32_t guest, uint32_t size) const {
  for (const Region& r : ram_) {
    const uint32_t offset = guest - r.guest;
    if (guest >= r.guest && offset < r.size && size <= r.size - offset) return r.host + offset;
  }
  return nullptr;
}

std::optional<uint32_t> GuestCpu::GuestAddress(const void* host, uint32_t size) const {
  const auto p = reinterpret_cast<uintptr_t>(host);
  std::optional<uint32_t> identity;
  for (const Region& r : ram_) {
    const auto base = reinterpret_cast<uintptr_t>(r.host);
    const uintptr_t offset = p - base;
    if (p < base || offset >= r.size || size > r.size - offset) continue;
    const uint32_t guest = r.guest + static_cast<uint32_t>(offset);
    if (base != r.guest) return guest;
    identity = guest;
  }
  return identity;
}

void GuestCpu::SetAccessCheck(AccessCheck check, void* context) {
  for (size_t hook : access_hooks_) uc_hook_del(uc_, hook);
  access_hooks_.clear();
  access_check_ = check;
  access_context_ = context;
  if (check == nullptr) return;
  for (const Region& r : ram_) {
    uc_hook hook;
    Check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                      reinterpret_cast<void*>(&OnAccess), this, r.guest,
                      uint64_t{r.guest} + r.size - 1),
          "access hook");
    access_hooks_.push_back(hook);
  }
}

void GuestCpu::OnAccess(uc_struct*, int type, uint64_t address, int size, int64_t, void* self) {
  auto* cpu = static_cast<GuestCpu*>(self);
  if (cpu->access_check_ == nullptr) return;
  // The stack grows down into memory that holds nothing the guest may touch: the first access
  // there while the stack pointer has followed is the overflow itself (Fault names it).
  const uint32_t stack_base = cpu->layout_.stack_base;
  if (address < stack_base && address + size > uint64_t{stack_base} - kStackGuard &&
      cpu->Reg(UC_X86_REG_ESP) < stack_base) {
    cpu->Fault(GuestFaultKind::kMemory, cpu->Reg(UC_X86_REG_EIP), static_cast<uint32_t>(address),
               std::to_string(size) + "-byte access to " + Hex(static_cast<uint32_t>(address), 8) +
                   " below the stack");
    return;
  }
  cpu->access_check_(cpu->access_context_, static_cast<uint32_t>(address),
                     static_cast<uint32_t>(size), type == UC_MEM_WRITE, cpu->Reg(UC_X86_REG_EIP));
}

void GuestCpu::SetDebugger(GuestDebugger* debugger) {
  if (depth_ > 0) throw std::logic_error("guest cpu: debugger set while the guest runs");
  for (size_t hook : debug_hooks_) uc_hook_del(uc_, hook);
  debug_hooks_.clear();
  debugger_ = debugger;
  if (debugger == nullptr) return;
  debugged_ = true;
  uc_hook hook;
  Check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&OnDebugCode), this, 1, 0),
        "debug code hook");
  debug_hooks_.push_back(hook);
  for (const Region& r : ram_) {
    Check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                      reinterpret_cast<void*>(&OnDebugAccess), this, r.guest,
                      uint64_t{r.guest} + r.size - 1),
          "debug access hook");
    debug_hooks_.push_back(hook);
  }
  // Hooks take effect when code is translated: everything is translated afresh.
  Check(uc_ctl_remove_cache(uc_, 0, uint64_t{1} << 32), "drop translations");
}

void GuestCpu::CodeChanged(uint32_t guest, uint32_t size) {
  Check(uc_ctl_remove_cache(uc_, guest, uint64_t{guest} + size), "drop translations");
}

void GuestCpu::OnDebugCode(uc_struct*, uint64_t address, uint32_t, void* self) {
  auto* cpu = static_cast<GuestCpu*>(self);
  const auto a = static_cast<uint32_t>(address);
  // A privileged instruction's own hook may have run it already (EIP moved on).
  if (cpu->debugger_ == nullptr || cpu->IsHostCode(a) || cpu->stopped_ || cpu->fault_ ||
      cpu->Reg(UC_X86_REG_EIP) != a) {
    return;
  }
  if (!cpu->debugger_->BeforeInstruction(*cpu, a, cpu->depth_)) {
    WatchdogStop stop{};
    stop.message = "the debugger ended the boot";
    cpu->StopRun(std::make_exception_ptr(BootStopped(std::move(stop))));
  }
}

void GuestCpu::OnDebugAccess(uc_struct*, int type, uint64_t address, int size, int64_t,
                             void* self) {
  auto* cpu = static_cast<GuestCpu*>(self);
  if (cpu->debugger_ == nullptr) return;
  cpu->debugger_->OnAccess(*cpu, static_cast<uint32_t>(address), static_cast<uint32_t>(size),
                           type == UC_MEM_WRITE);
}

void GuestCpu::ObserveInstructions(uint32_t guest_begin, uint32_t size, InstructionObserver observe,
                                   void* context) {
  if (observer_hook_) uc_hook_del(uc_, *observer_hook_);
  observer_hook_.reset();
  observer_ = observe;
  observer_context_ = context;
  if (observe == nullptr || size == 0) return;
  uc_hook hook;
  Check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&OnObservedInstruction), this,
                    guest_begin, uint64_t{guest_begin} + size - 1),
        "instruction hook");
  observer_hook_ = hook;
}

void GuestCpu::OnObservedInstruction(uc_struct*, uint64_t address, uint32_t size, void* self) {
  auto* cpu = static_cast<GuestCpu*>(self);
  if (cpu->observer_ == nullptr) return;
  cpu->observer_(cpu->observer_context_, static_cast<uint32_t>(address), size);
}

void GuestCpu::AllowHostEntry(const HostFunction& function) {
  const uintptr_t address = function.address;
  if (address < host_code_begin_ || address >= host_code_end_ || address == return_trap_) {
    throw std::invalid_argument("guest cpu: host entry " + function.name + " at " +
                                Hex(address, 8) + " is not in the host program's code");
  }
  host_entries_[static_cast<uint32_t>(address)] = function;
}

uint32_t GuestCpu::HookPrivilegedInstructions(uint32_t guest_begin, uint32_t size) {
  if (depth_ > 0) throw std::logic_error("guest cpu: code hooked while the guest runs");
  const auto* code = static_cast<const uint8_t*>(HostPointer(guest_begin, size));
  if (code == nullptr) {
    throw std::invalid_argument("guest cpu: code at " + Hex(guest_begin, 8) +
                                " is not in guest RAM");
  }
  const uint64_t end = uint64_t{guest_begin} + size;
  const auto same = hooked_code_.find(guest_begin);
  if (same != hooked_code_.end() && same->second.bytes.size() == size &&
      std::memcmp(same->second.bytes.data(), code, size) == 0) {
    return same->second.hooked;
  }
  // Code hooked before that overlaps the range is hooked afresh with it.
  for (auto it = hooked_code_.begin(); it != hooked_code_.end();) {
    const bool overlaps = it->first < end && guest_begin < it->first + it->second.bytes.size();
    it = overlaps ? hooked_code_.erase(it) : std::next(it);
  }
  for (auto it = privileged_hooks_.lower_bound(guest_begin);
       it != privileged_hooks_.end() && it->first < end;) {
    uc_hook_del(uc_, it->second);
    it = privileged_hooks_.erase(it);
  }
  const uint32_t hooked = AddPrivilegedHooks(guest_begin, code, size);
  // Hooks take effect when code is translated, and the code may be new: translate it afresh.
  Check(uc_ctl_remove_cache(uc_, uint64_t{guest_begin}, end), "drop translations");
  blocks_.clear();
  std::fill(block_cache_.begin(), block_cache_.end(), BlockInfo{});
  hooked_code_[guest_begin] = HookedCode{std::vector<uint8_t>(code, code + size), hooked};
  return hooked;
}

uint32_t GuestCpu::AddPrivilegedHooks(uint32_t begin, const uint8_t* code, uint32_t size) {
  uint32_t added = 0;
  for (uint32_t i = 0; i + 1 < size; ++i) {
    if (!IsCandidate(code + i) || privileged_hooks_.count(begin + i) != 0) continue;
    uc_hook hook;
    Check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&OnPrivileged), this,
                      begin + i, begin + i),
          "privileged instruction hook");
    privileged_hooks_[begin + i] = hook;
    ++added;
  }
  return added;
}

bool GuestCpu::HookRunTimeCode(uint32_t address, uint32_t size) {
  const auto* code = static_cast<const uint8_t*>(HostPointer(address, size));
  if (code == nullptr) return false;
  try {
    const uint32_t added = AddPrivilegedHooks(address, code, size);
    if (added == 0) return false;
    privileged_at_run_time_ += added;
    // Hooks take effect when code is translated: the block starts again, translated afresh.
    Check(uc_ctl_remove_cache(uc_, uint64_t{address}, uint64_t{address} + size),
          "drop translations");
  } catch (const std::exception& e) {
    Fault(GuestFaultKind::kEmulator, address, address, e.what());
    return true;
  }
  // The counts of blocks translated before the guest rewrote the code are stale too.
  blocks_.clear();
  std::fill(block_cache_.begin(), block_cache_.end(), BlockInfo{});
  SetReg(UC_X86_REG_EIP, address);
  return true;
}

void GuestCpu::DropChangedCode() {
  std::vector<std::pair<uint32_t, uint32_t>> changed;
  for (const auto& [begin, code] : hooked_code_) {
    const auto size = static_cast<uint32_t>(code.bytes.size());
    const void* now = HostPointer(begin, size);
    if (now != nullptr && std::memcmp(now, code.bytes.data(), size) != 0) {
      changed.emplace_back(begin, size);
    }
  }
  for (const auto& [begin, size] : changed) HookPrivilegedInstructions(begin, size);
}

// ---------------------------------------------------------------------------------------------
// Runs.

uint64_t GuestCpu::CallGuest(uint32_t address, std::span<const uint32_t> args) {
  if (stopped_) std::rethrow_exception(stopped_);
  if (fault_) return 0;
  if (depth_ >= kMaxDepth) {
    Fault(GuestFaultKind::kStack, address, address, "host-to-guest calls nested too deep");
    return 0;
  }
  const int outer = depth_;
  if (outer == 0) {
    // Every outermost call starts from the processor as it was set up, whatever an earlier run
    // (or fault) left in it, and from the code as the host left it.
    DropChangedCode();
    uc_context_restore(uc_, reset_);
  } else {
    // A callback inside a host entry: the guest that called the host entry resumes afterwards.
    while (saved_.size() < static_cast<size_t>(outer)) {
      uc_context* context = nullptr;
      Check(uc_context_alloc(uc_, &context), "context");
      saved_.push_back(context);
    }
    uc_context_save(uc_, saved_[outer - 1]);
  }
  // cdecl: arguments 16-byte aligned at the call, the return address below them.
  const uint32_t sp_from = outer > 0 ? Reg(UC_X86_REG_ESP) : stack_top_;
  const uint32_t args_bytes = static_cast<uint32_t>(args.size() * 4);
  const uint32_t sp = ((sp_from - args_bytes) & ~15u) - 4;
  auto* frame = static_cast<uint8_t*>(HostPointer(sp, args_bytes + 4));
  uint64_t result = 0;
  if (frame == nullptr || sp >= sp_from) {
    Fault(GuestFaultKind::kStack, address, sp,
          "no room in guest RAM for the frame of a call to " + Hex(address, 8));
  } else {
    std::memcpy(frame, &return_trap_, 4);
    if (!args.empty()) std::memcpy(frame + 4, args.data(), args_bytes);
    SetReg(UC_X86_REG_ESP, sp);
    SetReg(UC_X86_REG_EFLAGS, 0x2);  // DF clear, as the calling convention needs
    ++depth_;
    ForgetBlock(address, false);  // the emulator does not report the run's first translation
    int err = UC_ERR_OK;
    const bool ran = RunInEmulator(address, &err);
    --depth_;
    if (!ran) {
      emulator_aborted_ = true;
      Fault(GuestFaultKind::kEmulator, address, address,
            "the CPU emulator aborted while translating the guest's code (its code generator "
            "cannot translate some instructions, such as a lock-prefixed compare with a memory "
            "operand) in the run that began at " + Hex(address, 8));
    } else if (!fault_ && !stopped_) {
      const uint32_t eip = Reg(UC_X86_REG_EIP);
      if (err != UC_ERR_OK) {
        FaultFromError(err);
      } else if (eip != return_trap_) {
        const auto* before = static_cast<const uint8_t*>(HostPointer(eip - 1));
        Fault(GuestFaultKind::kHalt, eip, eip,
              before != nullptr && *before == 0xF4 ? "hlt" : "the guest stopped");
      } else {
        result = (uint64_t{Reg(UC_X86_REG_EDX)} << 32) | Reg(UC_X86_REG_EAX);
      }
    }
  }
  if (outer > 0 && !emulator_aborted_) uc_context_restore(uc_, saved_[outer - 1]);
  // Translations of code that changed while the guest ran must not outlive the run: the next one
  // may start from other bytes (the loader's, in the next boot).
  if (outer == 0 && !emulator_aborted_) DropChangedCode();
  if (stopped_) {
    // Out through the host functions this call is nested in, as far as the outermost call,
    // which leaves the processor ready for another run.
    std::exception_ptr stop = stopped_;
    if (outer == 0) stopped_ = nullptr;
    std::rethrow_exception(stop);
  }
  return fault_ ? 0 : result;
}

bool GuestCpu::RunInEmulator(uint32_t address, int* err) {
  sigjmp_buf here;
  sigjmp_buf* const enclosing = g_emulator_abort;
  const int* const enclosing_work = g_host_work;
  if (enclosing == nullptr) {
    struct sigaction on_abort = {};
    on_abort.sa_handler = &OnAbort;
    sigemptyset(&on_abort.sa_mask);
    sigaction(SIGABRT, &on_abort, &g_previous_abort);
  }
  bool ran = true;
  if (sigsetjmp(here, 1) == 0) {
    g_emulator_abort = &here;
    g_host_work = &host_work_;
    *err = uc_emu_start(uc_, address, return_trap_, 0, 0);
  } else {
    ran = false;
  }
  g_emulator_abort = enclosing;
  g_host_work = enclosing_work;
  if (enclosing == nullptr) sigaction(SIGABRT, &g_previous_abort, nullptr);
  return ran;
}

void GuestCpu::Fault(GuestFaultKind kind, uint32_t eip, uint32_t address, const std::string& what,
                     bool eip_of_block) {
  if (depth_ > 0) uc_emu_stop(uc_);
  if (fault_) return;  // the first fault is the cause
  std::string cause = what;
  const uint32_t esp = Reg(UC_X86_REG_ESP);
  if (depth_ > 0 && esp < layout_.stack_base) {
    kind = GuestFaultKind::kStackOverflow;
    cause = "ESP " + Hex(esp, 8) + " is below the stack's end " + Hex(layout_.stack_base, 8) +
            "; " + what;
  }
  std::string message = "guest fault (" + std::string(GuestFaultKindName(kind)) + "): " + cause +
                        (eip_of_block ? ", in the block at EIP " : ", EIP ") + Hex(eip, 8);
  message += last_host_entry_.empty() ? ", no host entry called yet"
                                      : ", last host entry " + last_host_entry_;
  fault_ = GuestFault{kind, eip, address, last_host_entry_, std::move(message)};
}

void GuestCpu::StopRun(std::exception_ptr stop) {
  if (!stopped_) stopped_ = stop;
  if (depth_ > 0) uc_emu_stop(uc_);
}

void GuestCpu::FaultFromError(int err) {
  const uint32_t eip = Reg(UC_X86_REG_EIP);
  const std::string what = std::string("emulator: ") + uc_strerror(static_cast<uc_err>(err));
  switch (err) {
    case UC_ERR_INSN_INVALID:
      Fault(GuestFaultKind::kInvalidOpcode, eip, eip, what);
      break;
    case UC_ERR_READ_UNMAPPED:
    case UC_ERR_WRITE_UNMAPPED:
    case UC_ERR_READ_PROT:
    case UC_ERR_WRITE_PROT:
      Fault(GuestFaultKind::kMemory, eip, eip, what, true);
      break;
    case UC_ERR_FETCH_UNMAPPED:
    case UC_ERR_FETCH_PROT:
      Fault(GuestFaultKind::kMemory, eip, eip, what);
      break;
    case UC_ERR_EXCEPTION:
      Fault(GuestFaultKind::kException, eip, eip, what);
      break;
    default:
      Fault(GuestFaultKind::kEmulator, eip, eip, what);
      break;
  }
}

// ---------------------------------------------------------------------------------------------
// Instruction counting. The block hook adds the instruction count of each translated block as
// it starts (counted once per block address, then cached). A privileged-instruction hook that
// moves EIP past its instruction leaves the block there, and the rest of the block runs again
// as a block of its own, so the hook takes off what the first count included of that rest.

const GuestCpu::BlockInfo& GuestCpu::Block(uint32_t address) {
  auto it = blocks_.find(address);
  if (it != blocks_.end()) return it->second;
  uc_tb tb{};
  BlockInfo info{address, 0, 0};
  if (uc_ctl_request_cache(uc_, uint64_t{address}, &tb) == UC_ERR_OK) {
    info.size = tb.size;
    info.icount = tb.icount;
  }
  if (!InHookedCode(address, info.size)) unwatched_code_ran_ = true;
  return blocks_.emplace(address, info).first->second;
}

bool GuestCpu::InHookedCode(uint32_t address, uint64_t size) const {
  auto code = hooked_code_.upper_bound(address);
  return code != hooked_code_.begin() &&
         address + size <= std::prev(code)->first + std::prev(code)->second.bytes.size();
}

void GuestCpu::OnTranslated(uc_struct*, uc_tb* tb, uc_tb*, void* self) {
  static_cast<GuestCpu*>(self)->ForgetBlock(static_cast<uint32_t>(tb->pc), true);
}

void GuestCpu::ForgetBlock(uint32_t address, bool counts) {
  BlockInfo& slot = SlotOf(address);
  if (slot.address == address) slot = BlockInfo{};
  if (counts) blocks_.erase(address);
}

int64_t GuestCpu::InstructionsBetween(uint32_t from, uint32_t to) {
  // A block from a later start ends at the same place or further on (translation stops at the
  // first branch, or at a length counted from the block's own start), so this converges.
  int64_t total = 0;
  int64_t sign = 1;
  for (int step = 0; step < 16 && from != to; ++step) {
    const BlockInfo& block = Block(from);
    if (block.size == 0) break;
    const uint32_t end = from + block.size;
    total += sign * block.icount;
    if (end == to) break;
    if (end < to) {
      from = end;
    } else {  // the block runs past `to`: take off its part in [to, end)
      from = to;
      to = end;
      sign = -sign;
    }
  }
  return total;
}

// Runs at the start of every guest block: the cached block is the common case, kept short.
void GuestCpu::OnBlock(uc_struct*, uint64_t address, uint32_t size, void* self) {
  auto* cpu = static_cast<GuestCpu*>(self);
  const auto a = static_cast<uint32_t>(address);
  BlockInfo& slot = cpu->SlotOf(a);
  if (slot.address != a || slot.size != size) [[unlikely]] {
    if (!cpu->CacheBlock(slot, a, size)) return;
  }
  cpu->instructions_ += slot.icount;
  cpu->block_end_ = a + size;
  if (cpu->instructions_ > cpu->budget_) [[unlikely]] {
    cpu->OverBudget(a);
  }
}

bool GuestCpu::CacheBlock(BlockInfo& slot, uint32_t address, uint32_t size) {
  // The host code's trap bytes are no guest instructions; they are never cached.
  if (address - host_code_begin_ < host_code_end_ - host_code_begin_) return false;
  if (code_only_ && !InHookedCode(address, size)) {
    Fault(GuestFaultKind::kMemory, address, address,
          "execution at " + Hex(address, 8) + ", outside the code it was given");
    return false;
  }
  if (HookRunTimeCode(address, size)) return false;
  if (slot.address == address) blocks_.erase(address);  // another size here: the code changed
  slot = Block(address);
  if (slot.size != size) {
    // A block the emulator does not keep (it runs the instruction after a write into its own
    // block on its own): count it through the blocks it does keep.
    slot = BlockInfo{address, size,
                     static_cast<uint32_t>(InstructionsBetween(address, address + size))};
  }
  return true;
}

void GuestCpu::OverBudget(uint32_t address) {
  Fault(GuestFaultKind::kBudget, address, address,
        "more than " + std::to_string(budget_) + " instructions");
}

// ---------------------------------------------------------------------------------------------
// The board.

template <typename Work>
void GuestCpu::Trap(uint32_t address, Work&& work) {
  if (stopped_) return;
  const HostWork busy(host_work_);
  try {
    work();
  } catch (const BootStopped&) {
    StopRun(std::current_exception());
  } catch (const std::exception& e) {
    Fault(GuestFaultKind::kHostException, Reg(UC_X86_REG_EIP), address, e.what());
  }
}

void GuestCpu::OnPrivileged(uc_struct*, uint64_t address, uint32_t size, void* self) {
  auto* cpu = static_cast<GuestCpu*>(self);
  cpu->Trap(0, [&] { cpu->Privileged(static_cast<uint32_t>(address), size); });
}

void GuestCpu::Privileged(uint32_t address, uint32_t size) {
  const auto* op = static_cast<const uint8_t*>(HostPointer(address, 2));
  if (op == nullptr || op[0] != 0x0F) return;
  switch (op[1]) {
    case 0x32: {  // rdmsr
      const uint64_t value = bus_->Read(AccessKind::kMsr, Reg(UC_X86_REG_ECX), 8);
      SetReg(UC_X86_REG_EAX, static_cast<uint32_t>(value));
      SetReg(UC_X86_REG_EDX, static_cast<uint32_t>(value >> 32));
      break;
    }
    case 0x30:  // wrmsr
      bus_->Write(AccessKind::kMsr, Reg(UC_X86_REG_ECX), 8,
                  (uint64_t{Reg(UC_X86_REG_EDX)} << 32) | Reg(UC_X86_REG_EAX));
      break;
    case 0x31: {  // rdtsc: costs about an MSR access, as in the host build
      const uint64_t tsc = bus_->ReadTsc();
      SetReg(UC_X86_REG_EAX, static_cast<uint32_t>(tsc));
      SetReg(UC_X86_REG_EDX, static_cast<uint32_t>(tsc >> 32));
      break;
    }
    case 0xA2: {  // cpuid
      uint32_t out[4];
      bus_->Cpuid(Reg(UC_X86_REG_EAX), out);
      SetReg(UC_X86_REG_EAX, out[0]);
      SetReg(UC_X86_REG_EBX, out[1]);
      SetReg(UC_X86_REG_ECX, out[2]);
      SetReg(UC_X86_REG_EDX, out[3]);
      break;
    }
    default:
      return;  // not one of ours after all: the processor runs it
  }
  instructions_ -= InstructionsBetween(address + size, block_end_);
  SetReg(UC_X86_REG_EIP, address + size);
}

int GuestCpu::OnCpuid(uc_struct*, void* self) {
  auto* cpu = static_cast<GuestCpu*>(self);
  cpu->Trap(0, [&] {
    uint32_t out[4];
    cpu->bus_->Cpuid(cpu->Reg(UC_X86_REG_EAX), out);
    cpu->SetReg(UC_X86_REG_EAX, out[0]);
    cpu->SetReg(UC_X86_REG_EBX, out[1]);
    cpu->SetReg(UC_X86_REG_ECX, out[2]);
    cpu->SetReg(UC_X86_REG_EDX, out[3]);
  });
  return 1;  // the instruction is done
}

uint32_t GuestCpu::OnIn(uc_struct*, uint32_t port, int size, void* self) {
  auto* cpu = static_cast<GuestCpu*>(self);
  uint32_t value = 0;
  cpu->Trap(port, [&] {
    // By width, as the host build's IoRead8/16/32 make them: a read continuing a poll (a
    // timer in a delay loop) is answered inline.
    Bus& bus = *cpu->bus_;
    const uint32_t p = port & 0xFFFF;
    switch (size) {
      case 4:
        value = static_cast<uint32_t>(bus.ReadAs<AccessKind::kIo, 4>(p));
        break;
      case 2:
        value = static_cast<uint32_t>(bus.ReadAs<AccessKind::kIo, 2>(p));
        break;
      case 1:
        value = static_cast<uint32_t>(bus.ReadAs<AccessKind::kIo, 1>(p));
        break;
      default:
        value = static_cast<uint32_t>(bus.Read(AccessKind::kIo, p, static_cast<uint8_t>(size)));
    }
  });
  return value;
}

void GuestCpu::OnOut(uc_struct*, uint32_t port, int size, uint32_t value, void* self) {
  auto* cpu = static_cast<GuestCpu*>(self);
  cpu->Trap(port, [&] {
    cpu->bus_->Write(AccessKind::kIo, port & 0xFFFF, static_cast<uint8_t>(size), value);
  });
}

uint64_t GuestCpu::OnMmioRead(uc_struct*, uint64_t offset, unsigned size, void* window) {
  auto* w = static_cast<MmioWindow*>(window);
  const uint32_t address = static_cast<uint32_t>(w->base + offset);
  uint64_t value = 0;
  w->cpu->Trap(address, [&] {
    value = w->cpu->bus_->Read(AccessKind::kMmio, address, static_cast<uint8_t>(size));
  });
  return value;
}

void GuestCpu::OnMmioWrite(uc_struct*, uint64_t offset, unsigned size, uint64_t value,
                           void* window) {
  auto* w = static_cast<MmioWindow*>(window);
  const uint32_t address = static_cast<uint32_t>(w->base + offset);
  w->cpu->Trap(address, [&] {
    w->cpu->bus_->Write(AccessKind::kMmio, address, static_cast<uint8_t>(size), value);
  });
}

// ---------------------------------------------------------------------------------------------
// Host entries.

void GuestCpu::OnHostEntry(uc_struct*, uint64_t address, uint32_t, void* self) {
  auto* cpu = static_cast<GuestCpu*>(self);
  const auto a = static_cast<uint32_t>(address);
  if (cpu->stopped_) {
    uc_emu_stop(cpu->uc_);
    return;
  }
  const HostWork busy(cpu->host_work_);
  try {
    cpu->HostCall(a);
  } catch (const BootStopped&) {
    cpu->StopRun(std::current_exception());
  } catch (const std::exception& e) {
    cpu->Fault(GuestFaultKind::kHostException, a, a,
               "host entry " + cpu->last_host_entry_ + " threw: " + e.what());
  } catch (...) {
    cpu->Fault(GuestFaultKind::kHostException, a, a,
               "host entry " + cpu->last_host_entry_ + " threw");
  }
}

bool GuestCpu::HostMayWrite(uint32_t guest, uint32_t size) const {
  if (layout_.host_writable.empty()) return true;
  const uint64_t end = uint64_t{guest} + size;
  for (const auto& [begin, limit] : layout_.host_writable) {
    if (guest >= begin && end <= limit) return true;
  }
  return false;
}

void GuestCpu::HostCall(uint32_t address) {
  const auto it = host_entries_.find(address);
  if (it == host_entries_.end()) {
    Fault(GuestFaultKind::kHostAddress, address, address,
          "call or jump to host address " + Hex(address, 8) + ", not a registered host entry");
    return;
  }
  const HostEntry& entry = it->second;
  const uint32_t esp = Reg(UC_X86_REG_ESP);
  const void* frame = HostPointer(esp, 4 + 4 * entry.words);
  if (frame == nullptr) {
    Fault(GuestFaultKind::kMemory, address, esp,
          "the stack of a call to host entry " + entry.name + " is not in guest RAM");
    return;
  }
  uint32_t words[1 + kMaxHostEntryWords];
  std::memcpy(words, frame, 4 + 4 * entry.words);
  // Pointer arguments reach the host as the host addresses of the guest's bytes; one that does
  // not point into guest RAM ends the run before the host could follow it.
  for (uint32_t i = 0; i < entry.words; ++i) {
    const uint32_t guest = words[1 + i];
    if (entry.pointee[i] == 0 || guest == 0) continue;
    void* host = HostPointer(guest, entry.pointee[i]);
    if (host == nullptr) {
      Fault(GuestFaultKind::kMemory, words[0], guest,
            "host entry " + entry.name + " given a pointer outside guest RAM: " + Hex(guest, 8));
      return;
    }
    if (guest % entry.align[i] != 0) {
      Fault(GuestFaultKind::kMemory, words[0], guest,
            "host entry " + entry.name + " given a pointer not aligned to " +
                std::to_string(entry.align[i]) + " bytes: " + Hex(guest, 8));
      return;
    }
    if (entry.writes[i] && !HostMayWrite(guest, entry.pointee[i])) {
      Fault(GuestFaultKind::kMemory, words[0], guest,
            "host entry " + entry.name + " given a pointer to write outside the guest's own " +
                "memory: " + Hex(guest, 8));
      return;
    }
    words[1 + i] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(host));
  }
  last_host_entry_ = entry.name;
  ++host_entry_calls_;
  const uint64_t result = entry.invoke(entry.fn, words + 1);
  if (fault_) {  // a callback it ran faulted: the whole run ends
    uc_emu_stop(uc_);
    return;
  }
  // The host entry's `ret`: the result in EDX:EAX, the return address popped.
  SetReg(UC_X86_REG_EAX, static_cast<uint32_t>(result));
  SetReg(UC_X86_REG_EDX, static_cast<uint32_t>(result >> 32));
  SetReg(UC_X86_REG_ESP, esp + 4);
  SetReg(UC_X86_REG_EIP, words[0]);
}

// ---------------------------------------------------------------------------------------------
// Faults.

void GuestCpu::OnInterrupt(uc_struct*, uint32_t vector, void* self) {
  auto* cpu = static_cast<GuestCpu*>(self);
  const uint32_t eip = cpu->Reg(UC_X86_REG_EIP);
  cpu->Fault(GuestFaultKind::kException, eip, vector,
             std::string(VectorName(vector)) + " (vector " + std::to_string(vector) + ")");
}

bool GuestCpu::OnInvalidInstruction(uc_struct*, void* self) {
  auto* cpu = static_cast<GuestCpu*>(self);
  const uint32_t eip = cpu->Reg(UC_X86_REG_EIP);
  cpu->Fault(GuestFaultKind::kInvalidOpcode, eip, eip, "invalid opcode (#UD)");
  return false;
}

bool GuestCpu::OnInvalidMemory(uc_struct*, int type, uint64_t address, int size, int64_t,
                               void* self) {
  auto* cpu = static_cast<GuestCpu*>(self);
  const auto a = static_cast<uint32_t>(address);
  if (a < cpu->low_window_size_) {
    if (type == UC_MEM_READ_UNMAPPED || type == UC_MEM_WRITE_UNMAPPED) {
      // The device window below guest RAM, reached for the first time: the access is made
      // again, through it.
      const uint32_t window = cpu->low_window_size_;
      cpu->low_window_size_ = 0;
      try {
        cpu->MapDeviceWindow(0, window);
        return true;
      } catch (const std::exception& e) {
        cpu->Fault(GuestFaultKind::kEmulator, cpu->Reg(UC_X86_REG_EIP), a, e.what(), true);
        return false;
      }
    }
    if (type == UC_MEM_FETCH_UNMAPPED) type = UC_MEM_FETCH_PROT;  // device memory
  }
  const bool in_host_image = a >= cpu->host_code_begin_ && a < cpu->host_image_end_;
  const std::string where = Hex(a, 8);
  const std::string bytes = std::to_string(size) + "-byte ";
  switch (type) {
    case UC_MEM_FETCH_UNMAPPED:
    case UC_MEM_FETCH_PROT:
      if (in_host_image) {
        cpu->Fault(GuestFaultKind::kHostAddress, a, a,
                   "call or jump to host address " + where + ", not a registered host entry");
      } else {
        cpu->Fault(GuestFaultKind::kMemory, a, a,
                   "instruction fetch from " + where +
                       (type == UC_MEM_FETCH_PROT ? " (device memory)" : " (unmapped)"));
      }
      break;
    case UC_MEM_READ_UNMAPPED:
    case UC_MEM_WRITE_UNMAPPED:
    case UC_MEM_READ_PROT:
    case UC_MEM_WRITE_PROT: {
      const bool write = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
      const char* what = a < kPage       ? " (the null page)"
                         : in_host_image ? " (host program memory the guest does not share)"
                                         : "";
      cpu->Fault(GuestFaultKind::kMemory, cpu->Reg(UC_X86_REG_EIP), a,
                 bytes + (write ? "write to " : "read of ") + where + what, true);
      break;
    }
    default:
      cpu->Fault(GuestFaultKind::kMemory, cpu->Reg(UC_X86_REG_EIP), a, "access to " + where, true);
  }
  return false;
}

}  // namespace sim
