#include "sim/engine/EmulatedEngine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "pi/PeCoff.h"
#include "sim/base/Address.h"
#include "sim/engine/ModuleFirmware.h"
#include "sim/foundation/Foundation.h"
#include "sim/foundation/FvImage.h"
#include "sim/foundation/GuestMemory.h"

namespace sim {
namespace {

constexpr uint32_t kPage = 0x1000;
// The flat descriptors go in the Foundation's system area, clear of its table, IDT and PPIs.
constexpr uint32_t kGdtOffset = GuestMemory::kSystemOffset + 0xF000;

bool IsCode(const ImageSection& s) {
  return (s.characteristics & (EFI_IMAGE_SCN_CNT_CODE | EFI_IMAGE_SCN_MEM_EXECUTE)) != 0;
}

// Regions whose guest and host bytes both run on from one to the next become one: the processor's
// mapping of a region costs more the more regions it has mapped.
std::vector<GuestRegion> MergeRunningOn(std::vector<GuestRegion> regions) {
  std::sort(regions.begin(), regions.end(),
            [](const GuestRegion& a, const GuestRegion& b) { return a.guest_base < b.guest_base; });
  std::vector<GuestRegion> merged;
  for (const GuestRegion& r : regions) {
    if (!merged.empty()) {
      GuestRegion& last = merged.back();
      if (uint64_t{last.guest_base} + last.size == r.guest_base &&
          static_cast<uint8_t*>(last.host) + last.size == r.host) {
        last.size += r.size;
        continue;
      }
    }
    merged.push_back(r);
  }
  return merged;
}

}  // namespace

GuestCpuConfig EmulatedEngine::ArenaConfig(const Bus& bus) {
  const GuestMemory& memory = GuestMemory::Get();
  GuestCpuConfig config;
  config.ram.push_back({Addr(memory.base()), GuestMemory::kSize, memory.base()});
  config.gdt_base = Addr(memory.At(kGdtOffset));
  config.idt_base = bus.idt_base();
  config.stack_base = Addr(memory.At(GuestMemory::kStackOffset));
  config.stack_size = GuestMemory::kSize - GuestMemory::kStackOffset;
  config.host_writable = memory.OwnedRanges();
  return config;
}

std::vector<ReservedRange> EmulatedEngine::ReservedRanges() {
  const GuestMemory& memory = GuestMemory::Get();
  const HostProgramRange program = HostProgram();
  // The processor maps the program's image by whole pages.
  return {{Addr(memory.base()), uint64_t{Addr(memory.base())} + GuestMemory::kSize, "guest memory"},
          {program.begin & ~(kPage - 1), (uint64_t{program.end} + kPage - 1) & ~uint64_t{kPage - 1},
           "this program's image"}};
}

std::vector<GuestRegion> EmulatedEngine::FlashRegions(const std::vector<FlashVolume>& volumes) {
  const std::vector<ReservedRange> reserved = ReservedRanges();
  std::vector<GuestRegion> regions;
  for (const FlashVolume& v : volumes) {
    const uint64_t base = v.physical_base;
    const uint64_t length = (uint64_t{v.size} + kPage - 1) & ~uint64_t{kPage - 1};
    // Only page-aligned volumes clear of the first page and of what the engine reserves are
    // mapped. A volume under an earlier one (a flash image below the board's volumes) stays
    // hidden, as the Foundation's own lookup finds the earlier one first.
    bool hidden = base % kPage != 0 || length == 0 || base < kPage;
    for (const ReservedRange& r : reserved)
      hidden = hidden || (base < r.end && r.begin < base + length);
    for (const GuestRegion& r : regions) {
      hidden = hidden || (base < uint64_t{r.guest_base} + r.size && r.guest_base < base + length);
    }
    if (!hidden) regions.push_back({v.physical_base, static_cast<uint32_t>(length), v.host});
  }
  return MergeRunningOn(std::move(regions));
}

EmulatedEngine::EmulatedEngine(EngineCache& cache, bool check_memory)
    : cache_(cache), check_memory_(check_memory) {}
EmulatedEngine::~EmulatedEngine() { KeepCpu(); }

void EmulatedEngine::KeepCpu() {
  // A checked processor carries the access check in its translations: it ends with its boot.
  // So does one that observed every instruction. Whether a kept one can serve again is
  // GuestCpu::Reuse's to say.
  if (cpu_ == nullptr || check_memory_ || coverage_ != nullptr) {
    cpu_.reset();
    return;
  }
  cache_.KeepCpu(std::move(cpu_));
}

std::unique_ptr<GuestCpu> EmulatedEngine::MakeCpu(Bus& bus, const GuestCpuConfig& config) {
  if (!check_memory_ && coverage_ == nullptr) {
    std::unique_ptr<GuestCpu> spare = cache_.TakeCpu();
    if (spare != nullptr && spare->Reuse(bus, config)) return spare;
  }
  return std::make_unique<GuestCpu>(bus, config);
}

void EmulatedEngine::Stop(const std::string& what) {
  if (fault_.empty()) fault_ = what;
}

void EmulatedEngine::AllowNewHostFunctions() {
  const std::vector<HostFunction>& all = foundation_->host_functions();
  for (; registered_ < all.size(); ++registered_) cpu_->AllowHostEntry(all[registered_]);
}

void EmulatedEngine::LoadPeim(EFI_PEI_FILE_HANDLE file) {
  KeepCpu();
  image_.reset();
  fault_.clear();
  coverage_ = cache_.coverage();
  pending_branch_ = 0;
  if (foundation_ == nullptr) return Stop("the emulated engine has no Foundation");
  Foundation& f = *foundation_;
  GuestMemory& memory = GuestMemory::Get();
  if (!memory.fixed()) return Stop("guest memory is not at its fixed address");

  // The image as a Foundation finds it: the TE (or else PE32) section of the PEIM's file. A
  // board whose module volume holds no module file (a test of the module's own lookups) still
  // runs the module: from the firmware build's file (or the one given in its place), outside
  // the simulated flash, as the host build runs without one.
  const FlashVolume* volume = f.VolumeOfHost(file);
  const EFI_FFS_FILE_HEADER* header = static_cast<const EFI_FFS_FILE_HEADER*>(file);
  if (file == nullptr || volume == nullptr) {
    FvLayout layout;
    layout.files.push_back(FfsFileLayout{});
    const ModuleImage* given = cache_.image();
    const std::span<const uint8_t> ffs =
        given != nullptr ? std::span<const uint8_t>(given->ffs) : ModuleFfsFile();
    layout.files.back().prebuilt.assign(ffs.begin(), ffs.end());
    fallback_volume_ = BuildFirmwareVolume(layout);
  } else {
    fallback_volume_.clear();
  }
  const uint8_t* volume_bytes = volume != nullptr ? volume->host : fallback_volume_.data();
  const size_t volume_size = volume != nullptr ? volume->size : fallback_volume_.size();
  FvReader reader(volume_bytes, volume_size);
  if (volume == nullptr) header = reader.FindNextFile(EFI_FV_FILETYPE_PEIM, nullptr);
  uint32_t size = 0;
  const uint8_t* bytes = FindPeimImage(reader, header, &image_section_type_, &size);
  if (bytes == nullptr) return Stop("the module's file has no TE or PE32 section");
  ImageInfo info;
  std::string error;
  if (!ParseSectionImage(bytes, size, image_section_type_, &info, &error)) {
    return Stop("the module's image: " + error);
  }
  if (info.size_of_image > GuestMemory::kImageSize) {
    return Stop("the module's image does not fit in the image area");
  }
  load_address_ = Addr(memory.At(GuestMemory::kImageOffset));
  if (!LoadImage(bytes, size, info, load_address_, memory.At(GuestMemory::kImageOffset), &error)) {
    return Stop("the module's image: " + error);
  }
  image_ = info;
  image_flash_address_ = volume != nullptr ? f.PhysicalAddress(bytes) : 0;

  // Each volume is also seen at its physical address.
  GuestCpuConfig config = ArenaConfig(f.bus());
  const std::vector<GuestRegion> flash = FlashRegions(f.volumes());
  config.ram.insert(config.ram.end(), flash.begin(), flash.end());
  config.instruction_budget = budget_;
  try {
    cpu_ = MakeCpu(f.bus(), config);
  } catch (const std::exception& e) {
    return Stop(e.what());
  }
  registered_ = 0;
  AllowNewHostFunctions();
  violations_.clear();
  violation_count_ = 0;
  if (check_memory_) cpu_->SetAccessCheck(&CheckAccess, this);
  // Observed first, so that an instruction the bus takes over (rdmsr, ...) is seen as well.
  if (coverage_ != nullptr) {
    cpu_->ObserveInstructions(load_address_, info.size_of_image, &CountInstruction, this);
  }
  cpu_->set_code_only(check_memory_);
  // The image's code, as its section headers say; an image that marks none is all code.
  bool any_code = false;
  for (const ImageSection& s : info.sections) {
    const uint32_t length = std::max(s.virtual_size, s.raw_size);  // inside the image
    if (!IsCode(s) || length == 0) continue;
    cpu_->HookPrivilegedInstructions(load_address_ + s.rva, length);
    any_code = true;
  }
  if (!any_code) cpu_->HookPrivilegedInstructions(load_address_, info.size_of_image);
  if (debugger_ != nullptr) cpu_->SetDebugger(debugger_);
}

EFI_STATUS EmulatedEngine::RunPeim(EFI_PEI_FILE_HANDLE file, const EFI_PEI_SERVICES** services) {
  LoadPeim(file);
  if (cpu_ == nullptr || !image_) return EFI_LOAD_ERROR;
  const uint32_t args[] = {foundation_->HostToGuest(file), Addr(services)};
  return static_cast<EFI_STATUS>(CallGuest(load_address_ + image_->entry_rva, args));
}

uint64_t EmulatedEngine::CallGuest(uintptr_t function, std::span<const uint32_t> args) {
  if (cpu_ == nullptr || !fault_.empty()) return EFI_DEVICE_ERROR;
  AllowNewHostFunctions();
  // The guest reaches the board through its own instructions. With no board attached for the
  // host build's hardware-access functions, a host function of the module that ran by mistake
  // would stop the program at once instead of passing unseen.
  struct Detach {
    SimContext& context;
    Bus* attached = context.host_bus();
    explicit Detach(SimContext& c) : context(c) { context.set_host_bus(nullptr); }
    ~Detach() { context.set_host_bus(attached); }  // also when the bus stops the boot
  };
  uint64_t result = 0;
  {
    const Detach detach(foundation_->context());
    result = cpu_->CallGuest(static_cast<uint32_t>(function), args);
  }
  NoteFault();
  // A run that faulted did not return: its caller sees a device error, not success.
  return fault_.empty() ? result : EFI_DEVICE_ERROR;
}

namespace {

std::string Object(const char* what, size_t index, const PoolAllocation& a) {
  char text[96];
  std::snprintf(text, sizeof(text), "%s %zu (%u bytes at 0x%08X)", what, index + 1, a.size,
                a.address);
  return text;
}

// The block of a sorted list whose start is the last at or below the address.
const PoolAllocation* Below(const std::vector<PoolAllocation>& blocks, uint32_t address,
                            size_t* index) {
  auto it = std::upper_bound(blocks.begin(), blocks.end(), address,
                             [](uint32_t a, const PoolAllocation& b) { return a < b.address; });
  if (it == blocks.begin()) return nullptr;
  --it;
  *index = static_cast<size_t>(it - blocks.begin());
  return &*it;
}

bool Within(uint64_t address, uint64_t size, uint64_t begin, uint64_t length) {
  return address >= begin && address + size <= begin + length;
}

}  // namespace

std::string EmulatedEngine::Violation(uint32_t address, uint32_t size, bool write) const {
  const GuestMemory& memory = GuestMemory::Get();
  const uint32_t base = Addr(memory.base());
  const Foundation& f = *foundation_;
  if (Within(address, size, base + GuestMemory::kStackOffset,
             GuestMemory::kSize - GuestMemory::kStackOffset)) {
    return "";
  }
  if (image_ && Within(address, size, load_address_, image_->size_of_image)) {
    return write ? ReadOnlyPartOfImage(address, size) : "";
  }
  if (address < base || address - base >= GuestMemory::kSize) {
    if (f.FlashHost(address, size) != nullptr) return write ? "flash (read-only)" : "";
    return "memory outside every object";
  }
  const uint32_t offset = address - base;
  if (offset < GuestMemory::kPeerOffset) {
    return write ? "the Foundation's tables (read-only)" : "";
  }
  size_t index = 0;
  if (offset < GuestMemory::kHobOffset) {
    const PoolAllocation* b = Below(f.peer_blocks(), address, &index);
    if (b != nullptr && Within(address, size, b->address, b->size)) return "";
    return b != nullptr ? "past " + Object("peer block", index, *b) : "peer memory, no block";
  }
  if (offset < GuestMemory::kPoolOffset) {
    // The HOB list, walked by the stated lengths: an access must lie inside one HOB.
    const uint8_t* p = f.hob_list();
    const uint8_t* end = p + (GuestMemory::kPoolOffset - GuestMemory::kHobOffset);
    while (p + sizeof(EFI_HOB_GENERIC_HEADER) <= end) {
      EFI_HOB_GENERIC_HEADER h;
      std::memcpy(&h, p, sizeof(h));
      const uint32_t at = Addr(p);
      if (Within(address, size, at, h.HobLength)) return "";
      if (address >= at && address < at + h.HobLength) {
        char text[80];
        std::snprintf(text, sizeof(text), "past the HOB at 0x%08X (type 0x%04X, length %u)", at,
                      h.HobType, h.HobLength);
        return text;
      }
      if (h.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || h.HobLength < sizeof(h)) break;
      p += h.HobLength;
    }
    return "past the end of the HOB list";
  }
  if (offset < GuestMemory::kFlashOffset) {
    const PoolAllocation* a = Below(f.allocations(), address, &index);
    if (a != nullptr && Within(address, size, a->address, a->size)) return "";
    return a != nullptr ? "past " + Object("pool allocation", index, *a)
                        : "pool memory, no allocation";
  }
  if (offset < GuestMemory::kImageOffset) return write ? "flash (read-only)" : "";
  return "memory outside every object";
}

std::string EmulatedEngine::ReadOnlyPartOfImage(uint32_t address, uint32_t size) const {
  const uint32_t rva = address - load_address_;
  if (rva < image_->header_size) return "the image's headers (read-only)";
  for (const ImageSection& s : image_->sections) {
    const uint64_t length = std::max(s.virtual_size, s.raw_size);
    if (rva + uint64_t{size} <= s.rva || rva >= s.rva + length) continue;
    if ((s.characteristics & EFI_IMAGE_SCN_MEM_WRITE) != 0) continue;
    return "the image's section " + s.name + " (read-only)";
  }
  return "";
}

std::string EmulatedEngine::Region(uint32_t address) const {
  const GuestMemory& memory = GuestMemory::Get();
  const uint32_t offset = address - Addr(memory.base());
  if (image_ && address - load_address_ < image_->size_of_image) return "the image";
  if (offset >= GuestMemory::kSize) {
    return foundation_->FlashHost(address, 1) != nullptr ? "flash" : "outside guest memory";
  }
  if (offset >= GuestMemory::kStackOffset) return "the stack";
  if (offset >= GuestMemory::kImageOffset) return "RAM outside every object";
  if (offset >= GuestMemory::kFlashOffset) return "flash";
  if (offset >= GuestMemory::kPoolOffset) return "the pool";
  if (offset >= GuestMemory::kHobOffset) return "the HOB list";
  if (offset >= GuestMemory::kPeerOffset) return "peer memory";
  return "the Foundation's tables";
}

void EmulatedEngine::CheckAccess(void* self, uint32_t address, uint32_t size, bool write,
                                 uint32_t eip) {
  auto* engine = static_cast<EmulatedEngine*>(self);
  // Violation answers the stack's accesses (most of them) before it looks anything up.
  const std::string object = engine->Violation(address, size, write);
  if (object.empty()) return;
  ++engine->violation_count_;
  for (MemoryViolation& v : engine->violations_) {
    if (v.eip == eip && v.object == object && v.write == write) {
      ++v.count;
      return;
    }
  }
  if (engine->violations_.size() >= 64) return;
  engine->violations_.push_back(
      MemoryViolation{address, size, write, object, eip, engine->SymbolAt(eip), 1});
}

namespace {

// jcc rel8, loop, loope, loopne, jecxz; jcc rel32. Only these decode as such at these lengths.
bool IsConditionalJump(const uint8_t* op, uint32_t size) {
  if (size == 2) return (op[0] >= 0x70 && op[0] <= 0x7F) || (op[0] >= 0xE0 && op[0] <= 0xE3);
  return size == 6 && op[0] == 0x0F && op[1] >= 0x80 && op[1] <= 0x8F;
}

}  // namespace

void EmulatedEngine::CountInstruction(void* self, uint32_t address, uint32_t size) {
  auto* engine = static_cast<EmulatedEngine*>(self);
  ExecutedCode& code = *engine->coverage_;
  const uint32_t rva = address - engine->load_address_;
  ++code.instructions[rva];
  // The instruction after a conditional jump is the way it went.
  if (engine->pending_branch_ != 0) {
    BranchOutcomes& b = code.branches[engine->pending_branch_ - 1];
    ++(address == engine->pending_fall_through_ ? b.not_taken : b.taken);
    engine->pending_branch_ = 0;
  }
  const auto* op = static_cast<const uint8_t*>(engine->cpu_->HostPointer(address, size));
  if (op != nullptr && IsConditionalJump(op, size)) {
    engine->pending_branch_ = rva + 1;
    engine->pending_fall_through_ = address + size;
  }
}

std::string EmulatedEngine::SymbolAt(uint32_t address) const {
  if (!image_ || address < load_address_ || address - load_address_ >= image_->size_of_image) {
    return "";
  }
  const ModuleImage* given = cache_.image();
  const uint32_t rva = address - load_address_;
  return given != nullptr ? given->SymbolAt(rva) : ModuleSymbolAt(rva);
}

void EmulatedEngine::NoteFault() {
  if (cpu_ == nullptr || !cpu_->fault() || !fault_.empty()) return;
  fault_ = cpu_->fault()->message;
  const uint32_t eip = cpu_->fault()->eip;
  const std::string symbol = SymbolAt(eip);
  if (!symbol.empty()) {
    fault_ += " (in " + symbol + ")";
  } else if (cpu_->HostPointer(eip) != nullptr) {
    fault_ += " (EIP in " + Region(eip) + ")";
  }
}

void EmulatedEngine::Report(Json& report) const {
  Json engine = {{"name", Name()}};
  if (image_) {
    engine["image"] = {
        {"form", image_section_type_ == EFI_SECTION_TE ? "TE" : "PE32"},
        {"flash_address", image_flash_address_ != 0 ? Json(Hex(image_flash_address_, 8))
                                                    : Json("none: the firmware build's file")},
        {"placement", "shadowed into RAM and relocated"},
        {"load_address", Hex(load_address_, 8)},
        {"image_base", Hex(image_->image_base, 8)},
        {"entry_point", Hex(load_address_ + image_->entry_rva, 8)},
        {"size", Hex(image_->size_of_image)}};
    if (const ModuleImage* given = cache_.image()) {
      engine["image"]["source"] = {{"file", given->path},
                                   {"form", given->form},
                                   {"file_size", given->file_size},
                                   {"builds_own", given->builds_own},
                                   {"symbols", given->SymbolsFrom()}};
    }
  }
  if (cpu_ != nullptr) {
    engine["instructions"] = cpu_->instructions();
    engine["host_calls"] = cpu_->host_entry_calls();
    if (cpu_->privileged_at_run_time() != 0) {
      engine["privileged_at_run_time"] = cpu_->privileged_at_run_time();
    }
  }
  engine["fault"] = fault_.empty() ? Json(nullptr) : Json(fault_);
  if (check_memory_) {
    Json list = Json::array();
    for (const MemoryViolation& v : violations_) {
      list.push_back({{"access", v.write ? "write" : "read"},
                      {"address", Hex(v.address, 8)},
                      {"size", v.size},
                      {"object", v.object},
                      {"eip", Hex(v.eip, 8)},
                      {"function", v.symbol},
                      {"count", v.count}});
    }
    engine["memory_violations"] = list;
    engine["memory_violation_count"] = violation_count_;
  }
  report["engine"] = engine;
}

}  // namespace sim
