// The emulated engine: the module's firmware image, taken from its FFS file in the simulated
// flash as a Foundation takes it, executed instruction by instruction on an IA-32 CPU emulator
// against the same board. The image is shadowed into RAM and relocated there, as a Foundation
// does once memory is installed (the module writes module-wide state, which flash would not
// keep); flash is seen at its physical addresses.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/engine/EngineCache.h"
#include "sim/engine/GuestCpu.h"
#include "sim/foundation/Engine.h"
#include "sim/foundation/FlashRegion.h"
#include "sim/foundation/PeImage.h"

namespace sim {

// A guest load or store outside everything the guest may touch.
struct MemoryViolation {
  uint32_t address;
  uint32_t size;
  bool write;
  std::string object;  // what it ran past or into: "pool allocation 3 (12 bytes at 0x50200010)"
  uint32_t eip;
  std::string symbol;  // the module function at eip
  uint64_t count;      // times this instruction made such an access to this object
};

// A range of the 32-bit address space that the emulated engine lays out for itself: [begin, end).
struct ReservedRange {
  uint64_t begin;
  uint64_t end;
  const char* what;
};

class EmulatedEngine : public Engine {
 public:
  // check_memory: every guest load and store is checked against what the guest may touch (the
  // live pool allocations, peer memory and HOBs with their stated lengths, the stack, the image,
  // flash for reads, the Foundation's tables for reads); slow. The processor comes from `cache`
  // when the last boot left one there, and goes back there after the boot.
  explicit EmulatedEngine(EngineCache& cache, bool check_memory = false);
  ~EmulatedEngine() override;

  const char* Name() const override { return check_memory_ ? "checked" : "emulated"; }
  void Attach(Foundation& foundation) override { foundation_ = &foundation; }
  void LoadPeim(EFI_PEI_FILE_HANDLE file) override;
  EFI_STATUS RunPeim(EFI_PEI_FILE_HANDLE file, const EFI_PEI_SERVICES** services) override;
  uint64_t CallGuest(uintptr_t function, std::span<const uint32_t> args) override;
  bool FlashAtPhysicalAddresses() const override { return true; }
  std::string Fault() const override { return fault_; }
  void Report(Json& report) const override;
  std::string SymbolAt(uint32_t address) const override;
  std::pair<uint32_t, uint32_t> ImageRange() const override {
    return {load_address_, load_address_ + (image_ ? image_->size_of_image : 0)};
  }

  // The guest CPU's layout without the flash: guest RAM is the arena at its own address, with
  // the GDT in its system area, the IDT the bus's, and the stack (GuestMemory::kStackOffset).
  static GuestCpuConfig ArenaConfig(const Bus& bus);
  // What the emulated engine keeps for itself: guest memory and the pages of this program's
  // image. A board whose flash or device registers lay there would be a different board to each
  // engine, so the scenario reader refuses them for every engine alike.
  static std::vector<ReservedRange> ReservedRanges();

  // Instructions a boot may execute before it counts as a runaway.
  void set_instruction_budget(uint64_t budget) { budget_ = budget; }
  // Every run of this engine's processor is handed to `debugger` (see GuestDebugger), from the
  // next LoadPeim on; null: none.
  void set_debugger(GuestDebugger* debugger) { debugger_ = debugger; }
  const GuestCpu* cpu() const { return cpu_.get(); }
  const std::vector<MemoryViolation>& memory_violations() const { return violations_; }

 private:
  void Stop(const std::string& what);
  // The guest RAM regions that show the volumes at their physical addresses, besides the arena.
  static std::vector<GuestRegion> FlashRegions(const std::vector<FlashVolume>& volumes);
  // A processor for this boot: the last boot's, made ready for this board, or a new one.
  std::unique_ptr<GuestCpu> MakeCpu(Bus& bus, const GuestCpuConfig& config);
  // Hands this boot's processor on to the next boot, or ends it.
  void KeepCpu();
  void NoteFault();
  // Lets the guest call the host functions handed out since the last time.
  void AllowNewHostFunctions();
  static void CheckAccess(void* self, uint32_t address, uint32_t size, bool write, uint32_t eip);
  // Records an instruction of the image and, after a conditional jump, the way it went.
  static void CountInstruction(void* self, uint32_t address, uint32_t size);
  // What [address, address + size) lies in, or an error naming what it ran past; empty when the
  // guest may make this access.
  std::string Violation(uint32_t address, uint32_t size, bool write) const;
  // The section a write into the image lands in when that part is not writable, or empty.
  std::string ReadOnlyPartOfImage(uint32_t address, uint32_t size) const;
  // What holds a guest address, in a few words ("the stack", "the pool"), for fault messages.
  std::string Region(uint32_t address) const;

  Foundation* foundation_ = nullptr;
  EngineCache& cache_;
  std::unique_ptr<GuestCpu> cpu_;
  // 13 times the most a board of the suite or bench/ runs (77,326,125 instructions).
  uint64_t budget_ = 1ull << 30;
  std::optional<ImageInfo> image_;
  uint8_t image_section_type_ = 0;
  uint32_t image_flash_address_ = 0;  // the TE or PE32 section data in flash
  uint32_t load_address_ = 0;
  std::string fault_;
  size_t registered_ = 0;
  std::vector<uint8_t> fallback_volume_;  // holds the build's file when the board has none
  bool check_memory_;
  GuestDebugger* debugger_ = nullptr;
  std::vector<MemoryViolation> violations_;
  uint64_t violation_count_ = 0;
  ExecutedCode* coverage_ = nullptr;  // this boot's, when the cache asks for coverage
  uint32_t pending_branch_ = 0;       // RVA + 1 of the conditional jump that just ran, or 0
  uint32_t pending_fall_through_ = 0;
};

}  // namespace sim
