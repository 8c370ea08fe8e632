#include "sim/foundation/Foundation.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pi/Guids.h"
#include "sim/base/Address.h"
#include "sim/foundation/FvImage.h"
#include "sim/foundation/GuestMemory.h"

namespace sim {
namespace {

Foundation* g_current = nullptr;

// What the services pointer points at: the table pointer, then the Foundation it belongs to.
struct ServicesBlock {
  EFI_PEI_SERVICES* table;
  Foundation* owner;
};

struct VariablePpiBlock {
  EFI_PEI_READ_ONLY_VARIABLE2_PPI ppi;
  Foundation* owner;
};

Foundation* Self(const EFI_PEI_SERVICES** services) {
  return reinterpret_cast<const ServicesBlock*>(services)->owner;
}

EFI_STATUS EFIAPI SvcInstallPpi(const EFI_PEI_SERVICES** s, const EFI_PEI_PPI_DESCRIPTOR* d) {
  return Self(s)->InstallPpi(d, true);
}
EFI_STATUS EFIAPI SvcReInstallPpi(const EFI_PEI_SERVICES** s, const EFI_PEI_PPI_DESCRIPTOR* o,
                                  const EFI_PEI_PPI_DESCRIPTOR* n) {
  return Self(s)->ReInstallPpi(o, n);
}
EFI_STATUS EFIAPI SvcLocatePpi(const EFI_PEI_SERVICES** s, const EFI_GUID* g, UINTN i,
                               EFI_PEI_PPI_DESCRIPTOR** d, void** p) {
  return Self(s)->LocatePpi(g, i, d, p);
}
EFI_STATUS EFIAPI SvcNotifyPpi(const EFI_PEI_SERVICES** s, const EFI_PEI_NOTIFY_DESCRIPTOR* d) {
  return Self(s)->NotifyPpi(d);
}
EFI_STATUS EFIAPI SvcGetBootMode(const EFI_PEI_SERVICES** s, UINT32* mode) {
  Foundation* f = Self(s);
  if (mode == nullptr) {
    f->Log("GetBootMode", "", EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  *mode = f->boot_mode();
  f->Log("GetBootMode", "", EFI_SUCCESS);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI SvcSetBootMode(const EFI_PEI_SERVICES** s, UINT32 mode) {
  Self(s)->set_boot_mode(mode);
  Self(s)->Log("SetBootMode", std::to_string(mode), EFI_SUCCESS);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI SvcGetHobList(const EFI_PEI_SERVICES** s, void** list) {
  Foundation* f = Self(s);
  if (list == nullptr) return EFI_INVALID_PARAMETER;
  *list = const_cast<uint8_t*>(f->hob_list());
  f->Log("GetHobList", "", EFI_SUCCESS);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI SvcCreateHob(const EFI_PEI_SERVICES** s, UINT16 type, UINT16 length, void** hob) {
  return Self(s)->CreateHob(type, length, hob);
}
EFI_STATUS EFIAPI SvcFfsFindNextVolume(const EFI_PEI_SERVICES** s, UINTN i, EFI_PEI_FV_HANDLE* v) {
  return Self(s)->FfsFindNextVolume(i, v);
}
EFI_STATUS EFIAPI SvcFfsFindNextFile(const EFI_PEI_SERVICES** s, UINT8 t, EFI_PEI_FV_HANDLE v,
                                     EFI_PEI_FILE_HANDLE* f) {
  return Self(s)->FfsFindNextFile(t, v, f);
}
EFI_STATUS EFIAPI SvcFfsFindSectionData(const EFI_PEI_SERVICES** s, UINT8 t, EFI_PEI_FILE_HANDLE f,
                                        void** d) {
  return Self(s)->FfsFindSectionData(t, f, d);
}
EFI_STATUS EFIAPI SvcInstallPeiMemory(const EFI_PEI_SERVICES** s, UINT64, UINT64) {
  Self(s)->Log("InstallPeiMemory", "", EFI_UNSUPPORTED);
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SvcAllocatePages(const EFI_PEI_SERVICES** s, UINT32, UINTN, UINT64*) {
  Self(s)->Log("AllocatePages", "", EFI_UNSUPPORTED);
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SvcAllocatePool(const EFI_PEI_SERVICES** s, UINTN size, void** buffer) {
  return Self(s)->AllocatePool(size, buffer);
}
EFI_STATUS EFIAPI SvcUnused(const EFI_PEI_SERVICES** s, ...) {
  Self(s)->Log("UnusedService", "", EFI_UNSUPPORTED);
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI VarGetVariable(const EFI_PEI_READ_ONLY_VARIABLE2_PPI* self, const CHAR16* name,
                                 const EFI_GUID* vendor, UINT32* attributes, UINTN* size,
                                 void* data) {
  return reinterpret_cast<const VariablePpiBlock*>(self)->owner->GetVariable(
      name, vendor, attributes, size, data);
}
EFI_STATUS EFIAPI VarNextVariableName(const EFI_PEI_READ_ONLY_VARIABLE2_PPI* self, UINTN*, CHAR16*,
                                      EFI_GUID*) {
  reinterpret_cast<const VariablePpiBlock*>(self)->owner->Log("NextVariableName", "",
                                                              EFI_UNSUPPORTED);
  return EFI_UNSUPPORTED;
}

// The FV PPI's FindFileByName has no `this`; there is one Foundation at a time.
EFI_STATUS EFIAPI FvFindFileByName(const EFI_GUID* name, EFI_PEI_FV_HANDLE* volume,
                                   EFI_PEI_FILE_HANDLE* file) {
  return Foundation::Current()->FindFileByName(name, volume, file);
}
EFI_STATUS EFIAPI FvGetFileInfo(const EFI_PEI_FIRMWARE_VOLUME_PPI*, EFI_PEI_FILE_HANDLE file,
                                EFI_FV_FILE_INFO* info) {
  return Foundation::Current()->GetFileInfo(file, info);
}
EFI_STATUS EFIAPI FvFindSectionByType(const EFI_PEI_FIRMWARE_VOLUME_PPI*, UINT8 type,
                                      EFI_PEI_FILE_HANDLE file, void** data) {
  return Foundation::Current()->FindSectionByType(type, file, data);
}
EFI_STATUS EFIAPI FvUnusedProcessVolume(const EFI_PEI_FIRMWARE_VOLUME_PPI*, void*, UINTN,
                                        EFI_PEI_FV_HANDLE*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI FvUnusedFindFileByType(const EFI_PEI_FIRMWARE_VOLUME_PPI*, UINT8,
                                         EFI_PEI_FV_HANDLE, EFI_PEI_FILE_HANDLE*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI FvUnusedGetVolumeInfo(const EFI_PEI_FIRMWARE_VOLUME_PPI*, EFI_PEI_FV_HANDLE,
                                        void*) {
  return EFI_UNSUPPORTED;
}

// Layout of the system region of guest memory.
constexpr uint32_t kServicesBlockAt = 0x0000;
constexpr uint32_t kTableAt = 0x0100;
constexpr uint32_t kIdtAt = 0x1000;  // the services pointer is the word just below
constexpr uint32_t kVariablePpiAt = 0x2000;
constexpr uint32_t kFvPpiAt = 0x2100;
constexpr uint32_t kFoundationDescriptorsAt = 0x2200;

}  // namespace

std::string Utf16ToUtf8(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

Foundation* Foundation::Current() { return g_current; }

Foundation::Foundation(Bus& bus, const FoundationOptions& options, Engine& engine)
    : bus_(bus),
      engine_(engine),
      flash_at_physical_(engine.FlashAtPhysicalAddresses()),
      boot_mode_(options.boot_mode),
      hob_arena_size_(std::min<uint32_t>(options.hob_arena_size,
                                         GuestMemory::kPoolOffset - GuestMemory::kHobOffset)),
      pool_limit_(options.pool_limit),
      withheld_(options.withheld) {
  if (g_current != nullptr) {
    std::fprintf(stderr, "peisim: only one simulated Foundation may exist at a time\n");
    std::abort();
  }
  g_current = this;
  GuestMemory& memory = GuestMemory::Get();
  // Only what this Foundation hands out needs clearing: pool is filled as it is allocated.
  std::memset(memory.base(), 0, GuestMemory::kHobOffset + hob_arena_size_);

  table_ = reinterpret_cast<EFI_PEI_SERVICES*>(memory.At(kTableAt));
  table_->Hdr.Signature = PEI_SERVICES_SIGNATURE;
  table_->Hdr.Revision = (1u << 16) | 70;
  table_->Hdr.HeaderSize = sizeof(EFI_PEI_SERVICES);
  table_->InstallPpi = SvcInstallPpi;
  table_->ReInstallPpi = SvcReInstallPpi;
  table_->LocatePpi = SvcLocatePpi;
  table_->NotifyPpi = SvcNotifyPpi;
  table_->GetBootMode = SvcGetBootMode;
  table_->SetBootMode = SvcSetBootMode;
  table_->GetHobList = SvcGetHobList;
  table_->CreateHob = SvcCreateHob;
  table_->FfsFindNextVolume = SvcFfsFindNextVolume;
  table_->FfsFindNextFile = SvcFfsFindNextFile;
  table_->FfsFindSectionData = SvcFfsFindSectionData;
  table_->InstallPeiMemory = SvcInstallPeiMemory;
  table_->AllocatePages = SvcAllocatePages;
  table_->AllocatePool = SvcAllocatePool;
  for (EFI_PEI_SERVICE_SLOT* slot :
       {&table_->CopyMem, &table_->SetMem, &table_->ReportStatusCode, &table_->ResetSystem,
        &table_->FfsFindFileByName, &table_->FfsGetFileInfo, &table_->FfsGetVolumeInfo,
        &table_->RegisterForShadow, &table_->FindSectionData3, &table_->FfsGetFileInfo2,
        &table_->ResetSystem2, &table_->FreePages}) {
    *slot = SvcUnused;
  }

  auto* block = reinterpret_cast<ServicesBlock*>(memory.At(kServicesBlockAt));
  block->table = table_;
  block->owner = this;
  services_pointer_ = const_cast<const EFI_PEI_SERVICES**>(&block->table);
  *reinterpret_cast<uint32_t*>(memory.At(kIdtAt - 4)) = Addr(services_pointer_);
  bus_.set_idt_base(Addr(memory.At(kIdtAt)));

  // The HOB list: a hand-off HOB, then the end HOB.
  hob_start_ = memory.At(GuestMemory::kHobOffset);
  auto* phit = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(hob_start_);
  phit->Header = {EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE), 0};
  phit->Version = 9;
  phit->BootMode = boot_mode_;
  phit->EfiMemoryBottom = Addr(memory.At(GuestMemory::kPoolOffset));
  phit->EfiMemoryTop =
      phit->EfiMemoryBottom + (GuestMemory::kFlashOffset - GuestMemory::kPoolOffset);
  phit->EfiFreeMemoryBottom = phit->EfiMemoryBottom;
  phit->EfiFreeMemoryTop = phit->EfiMemoryTop;
  phit->EfiEndOfHobList = Addr(hob_start_ + sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
  auto* end =
      reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(hob_start_ + sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
  *end = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};

  pool_start_ = memory.At(GuestMemory::kPoolOffset);
  // A guard before the first allocation too, so every allocation has one on either side.
  LayGuard("pool start", pool_start_, kGuardSize);
  pool_used_ = kGuardSize;
  std::memset(pool_start_ + pool_used_, kGuardByte, PoolTailSize());
  LayHobTailGuard();

  auto* descriptors =
      reinterpret_cast<EFI_PEI_PPI_DESCRIPTOR*>(memory.At(kFoundationDescriptorsAt));
  if (options.variable_ppi && !Withheld(gEfiPeiReadOnlyVariable2PpiGuid)) {
    auto* var = reinterpret_cast<VariablePpiBlock*>(memory.At(kVariablePpiAt));
    var->ppi.GetVariable = VarGetVariable;
    var->ppi.NextVariableName = VarNextVariableName;
    var->owner = this;
    descriptors[0] = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                      const_cast<EFI_GUID*>(&gEfiPeiReadOnlyVariable2PpiGuid), &var->ppi};
    InstallPpi(&descriptors[0], false);
  }
  if (options.fv_ppi && !Withheld(gEfiFirmwareFileSystem2Guid)) {
    auto* fv = reinterpret_cast<EFI_PEI_FIRMWARE_VOLUME_PPI*>(memory.At(kFvPpiAt));
    fv->ProcessVolume = FvUnusedProcessVolume;
    fv->FindFileByType = FvUnusedFindFileByType;
    fv->FindFileByName = FvFindFileByName;
    fv->GetFileInfo = FvGetFileInfo;
    fv->GetVolumeInfo = FvUnusedGetVolumeInfo;
    fv->FindSectionByType = FvFindSectionByType;
    descriptors[1] = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                      const_cast<EFI_GUID*>(&gEfiFirmwareFileSystem2Guid), fv};
    InstallPpi(&descriptors[1], false);
  }
  ExposeToGuest(SvcInstallPpi, "InstallPpi");
  ExposeToGuest(SvcReInstallPpi, "ReInstallPpi");
  ExposeToGuest(SvcLocatePpi, "LocatePpi");
  ExposeToGuest(SvcNotifyPpi, "NotifyPpi");
  ExposeToGuest(SvcGetBootMode, "GetBootMode");
  ExposeToGuest(SvcSetBootMode, "SetBootMode");
  ExposeToGuest(SvcGetHobList, "GetHobList");
  ExposeToGuest(SvcCreateHob, "CreateHob");
  ExposeToGuest(SvcFfsFindNextVolume, "FfsFindNextVolume");
  ExposeToGuest(SvcFfsFindNextFile, "FfsFindNextFile");
  ExposeToGuest(SvcFfsFindSectionData, "FfsFindSectionData");
  ExposeToGuest(SvcInstallPeiMemory, "InstallPeiMemory");
  ExposeToGuest(SvcAllocatePages, "AllocatePages");
  ExposeToGuest(SvcAllocatePool, "AllocatePool");
  ExposeToGuest(SvcUnused, "an unused PEI service");
  ExposeToGuest(VarGetVariable, "GetVariable");
  ExposeToGuest(VarNextVariableName, "NextVariableName");
  ExposeToGuest(FvUnusedProcessVolume, "EFI_PEI_FIRMWARE_VOLUME_PPI.ProcessVolume");
  ExposeToGuest(FvUnusedFindFileByType, "EFI_PEI_FIRMWARE_VOLUME_PPI.FindFileByType");
  ExposeToGuest(FvFindFileByName, "EFI_PEI_FIRMWARE_VOLUME_PPI.FindFileByName");
  ExposeToGuest(FvGetFileInfo, "EFI_PEI_FIRMWARE_VOLUME_PPI.GetFileInfo");
  ExposeToGuest(FvUnusedGetVolumeInfo, "EFI_PEI_FIRMWARE_VOLUME_PPI.GetVolumeInfo");
  ExposeToGuest(FvFindSectionByType, "EFI_PEI_FIRMWARE_VOLUME_PPI.FindSectionByType");
  engine_.Attach(*this);
  // The module reads the services table, the IDT and the Foundation's PPIs; it never writes them.
  system_snapshot_.assign(
      memory.base(), memory.base() + kFoundationDescriptorsAt + 2 * sizeof(EFI_PEI_PPI_DESCRIPTOR));
}

Foundation::~Foundation() {
  if (g_current == this) g_current = nullptr;
}

void Foundation::AttachForDirectCalls() {
  engine_.LoadPeim(ModuleFile());
  SetCurrentBus(&bus_);
  dispatching_ = true;
}

void Foundation::Log(const char* service, std::string detail, EFI_STATUS status) {
  if (!dispatching_) return;
  calls_.push_back(ServiceCall{service, std::move(detail), status, bus_.clock().now_ns()});
  if (call_observer_) call_observer_(calls_.back());
}

std::vector<Foundation::MemoryRange> Foundation::RecordMemory() const {
  std::vector<MemoryRange> out;
  auto add = [&out](const uint8_t* from, const uint8_t* to) {
    out.push_back({Addr(from), std::vector<uint8_t>(from, to)});
  };
  const uint8_t* peers = GuestMemory::Get().At(GuestMemory::kPeerOffset);
  add(peers, peers + peer_used_);
  // The list as far as its end HOB, inside the arena whatever the hand-off HOB says.
  const uint8_t* hob_end =
      reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(phit()->EfiEndOfHobList));
  const uint8_t* arena_end = hob_start_ + hob_arena_size_;
  hob_end = hob_end < hob_start_ || hob_end > arena_end - sizeof(EFI_HOB_GENERIC_HEADER)
                ? arena_end
                : hob_end + sizeof(EFI_HOB_GENERIC_HEADER);
  add(hob_start_, hob_end);
  add(pool_start_, pool_start_ + pool_used_);
  return out;
}

void* Foundation::AllocatePeerMemory(uint32_t size) {
  const uint32_t aligned = (size + 7u) & ~7u;
  if (size > GuestMemory::kHobOffset - GuestMemory::kPeerOffset ||
      aligned + kGuardSize > GuestMemory::kHobOffset - GuestMemory::kPeerOffset - peer_used_) {
    std::fprintf(stderr, "peisim: peer memory exhausted\n");
    std::abort();
  }
  uint8_t* p = GuestMemory::Get().At(GuestMemory::kPeerOffset + peer_used_);
  peer_used_ += aligned + kGuardSize;
  std::memset(p, 0, size);
  peer_blocks_.push_back(PoolAllocation{Addr(p), size});
  // The guard takes the alignment padding too: a write one byte past the record is caught.
  char area[64];
  std::snprintf(area, sizeof(area), "peer memory (%u bytes at 0x%08X)", size, Addr(p));
  LayGuard(area, p + size, aligned - size + kGuardSize);
  return p;
}

bool Foundation::Withheld(const EFI_GUID& guid) const {
  for (const EFI_GUID& g : withheld_) {
    if (CompareGuid(&g, &guid)) return true;
  }
  return false;
}

void Foundation::LayGuard(std::string area, uint8_t* at, uint32_t size) {
  std::memset(at, kGuardByte, size);
  guards_.push_back(Guard{std::move(area), at, size});
}

// The bytes after the end HOB: a write past the end of the list lands there first.
void Foundation::LayHobTailGuard() {
  uint8_t* end = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(phit()->EfiEndOfHobList)) +
                 sizeof(EFI_HOB_GENERIC_HEADER);
  const uint32_t left = hob_arena_size_ - static_cast<uint32_t>(end - hob_start_);
  std::memset(end, kGuardByte, std::min(left, kGuardSize));
}

namespace {

// Adds a violation when any of `size` bytes at `at` differs from `expected` (null: the guard byte).
void ScanGuard(std::vector<GuardViolation>& out, const std::string& area, const uint8_t* at,
               const uint8_t* expected, uint32_t size) {
  // Nearly every guard is intact: compare it whole first, byte by byte only when it is not.
  if (expected != nullptr) {
    if (size == 0 || std::memcmp(at, expected, size) == 0) return;
  } else {
    static const std::vector<uint8_t> kGuard(kPoolTailGuardSize, kGuardByte);
    bool intact = true;
    for (uint32_t done = 0; done < size && intact; done += kPoolTailGuardSize) {
      const uint32_t n = std::min(size - done, kPoolTailGuardSize);
      intact = std::memcmp(at + done, kGuard.data(), n) == 0;
    }
    if (intact) return;
  }
  uint32_t changed = 0;
  const uint8_t* first = nullptr;
  for (uint32_t i = 0; i < size; ++i) {
    if (at[i] != (expected != nullptr ? expected[i] : kGuardByte)) {
      if (first == nullptr) first = at + i;
      ++changed;
    }
  }
  if (changed != 0) out.push_back(GuardViolation{area, Addr(first), changed});
}

}  // namespace

// The end HOB and the guard after it. A write past the last HOB the module created changes the
// end HOB first.
void Foundation::ScanHobListEnd(std::vector<GuardViolation>& out) const {
  const uint8_t* end =
      reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(phit()->EfiEndOfHobList));
  const EFI_HOB_GENERIC_HEADER end_hob = {EFI_HOB_TYPE_END_OF_HOB_LIST,
                                          sizeof(EFI_HOB_GENERIC_HEADER), 0};
  ScanGuard(out, "the end HOB", end, reinterpret_cast<const uint8_t*>(&end_hob), sizeof(end_hob));
  end += sizeof(EFI_HOB_GENERIC_HEADER);
  const uint32_t left = hob_arena_size_ - static_cast<uint32_t>(end - hob_start_);
  ScanGuard(out, "after the HOB list end", end, nullptr, std::min(left, kGuardSize));
}

uint32_t Foundation::PoolTailSize() const {
  const uint32_t arena = GuestMemory::kFlashOffset - GuestMemory::kPoolOffset;
  return std::min(kPoolTailGuardSize, arena - pool_used_);
}

void Foundation::ScanPoolTail(std::vector<GuardViolation>& out) const {
  ScanGuard(out, "free pool after the last allocation", pool_start_ + pool_used_, nullptr,
            PoolTailSize());
}

std::vector<GuardViolation> Foundation::CheckGuards() const {
  std::vector<GuardViolation> out = hob_end_violations_;
  out.insert(out.end(), pool_tail_violations_.begin(), pool_tail_violations_.end());
  ScanPoolTail(out);
  for (const Guard& g : guards_) ScanGuard(out, g.area, g.at, nullptr, g.size);
  ScanHobListEnd(out);
  ScanGuard(out, "Foundation services table, IDT and PPIs", GuestMemory::Get().base(),
            system_snapshot_.data(), static_cast<uint32_t>(system_snapshot_.size()));
  for (const auto& [host, bytes] : flash_snapshots_) {
    char area[48];
    std::snprintf(area, sizeof(area), "flash 0x%08X", PhysicalAddress(host));
    ScanGuard(out, area, host, bytes.data(), static_cast<uint32_t>(bytes.size()));
  }
  return out;
}

std::vector<EFI_GUID> Foundation::PublishedGuids() const {
  std::vector<EFI_GUID> out;
  auto add = [&out](const EFI_GUID& g) {
    for (const EFI_GUID& seen : out) {
      if (CompareGuid(&seen, &g)) return;
    }
    out.push_back(g);
  };
  for (const PpiEntry& e : ppis_) add(e.guid);
  const uint8_t* end =
      reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(phit()->EfiEndOfHobList));
  for (const uint8_t* p = hob_start_; p < end;) {
    const auto* h = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(p);
    if (h->HobLength < sizeof(EFI_HOB_GENERIC_HEADER) || h->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST)
      break;
    if (h->HobType == EFI_HOB_TYPE_GUID_EXTENSION && h->HobLength >= sizeof(EFI_HOB_GUID_TYPE)) {
      add(reinterpret_cast<const EFI_HOB_GUID_TYPE*>(p)->Name);
    }
    p += h->HobLength;
  }
  return out;
}

EFI_PEI_PPI_DESCRIPTOR* Foundation::InstallPeerPpi(const EFI_GUID& guid, void* interface) {
  auto* guid_copy = static_cast<EFI_GUID*>(AllocatePeerMemory(sizeof(EFI_GUID)));
  *guid_copy = guid;
  auto* descriptor =
      static_cast<EFI_PEI_PPI_DESCRIPTOR*>(AllocatePeerMemory(sizeof(EFI_PEI_PPI_DESCRIPTOR)));
  *descriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, guid_copy,
                 interface};
  if (!Withheld(guid)) InstallPpi(descriptor, false);
  return descriptor;
}

void* Foundation::AddRawHob(const void* bytes, uint32_t size) {
  auto* phit = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(hob_start_);
  uint8_t* end = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(phit->EfiEndOfHobList));
  const uint32_t used = static_cast<uint32_t>(end - hob_start_);
  if (size > hob_arena_size_ || used + size + sizeof(EFI_HOB_GENERIC_HEADER) > hob_arena_size_) {
    return nullptr;
  }
  // A withheld GUID HOB goes to peer memory: its publisher still has its bytes, the list not.
  const auto* header = static_cast<const EFI_HOB_GUID_TYPE*>(bytes);
  if (size >= sizeof(EFI_HOB_GUID_TYPE) && header->Header.HobType == EFI_HOB_TYPE_GUID_EXTENSION &&
      header->Header.HobLength == size && Withheld(header->Name)) {
    void* copy = AllocatePeerMemory(size);
    std::memcpy(copy, bytes, size);
    return copy;
  }
  // The list grows over its end: what a stray write left there is kept before it is overwritten.
  ScanHobListEnd(hob_end_violations_);
  std::memcpy(end, bytes, size);
  auto* new_end = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(end + size);
  *new_end = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
  phit->EfiEndOfHobList = Addr(new_end);
  LayHobTailGuard();
  return end;
}

EFI_HOB_GUID_TYPE* Foundation::AddGuidHob(const EFI_GUID& name, const void* data, uint32_t size,
                                          bool exact_length) {
  if (size > 0xFFFF - sizeof(EFI_HOB_GUID_TYPE)) return nullptr;
  const uint32_t length = exact_length ? sizeof(EFI_HOB_GUID_TYPE) + size
                                       : (sizeof(EFI_HOB_GUID_TYPE) + size + 7u) & ~7u;
  if (length > 0xFFF8 && !exact_length) return nullptr;
  std::vector<uint8_t> bytes(length, 0);
  EFI_HOB_GUID_TYPE header{{EFI_HOB_TYPE_GUID_EXTENSION, static_cast<UINT16>(length), 0}, name};
  std::memcpy(bytes.data(), &header, sizeof(header));
  if (size != 0) std::memcpy(bytes.data() + sizeof(header), data, size);
  return static_cast<EFI_HOB_GUID_TYPE*>(AddRawHob(bytes.data(), length));
}

void Foundation::SetVariable(const std::u16string& name, const EFI_GUID& vendor,
                             std::vector<uint8_t> data, uint32_t attributes) {
  variables_[{name, GuidToString(vendor)}] = VariableValue{std::move(data), attributes};
}

void Foundation::RemoveVariable(const std::u16string& name, const EFI_GUID& vendor) {
  variables_.erase({name, GuidToString(vendor)});
}

const std::vector<uint8_t>* Foundation::FindVariable(const std::u16string& name,
                                                     const EFI_GUID& vendor) const {
  auto it = variables_.find({name, GuidToString(vendor)});
  return it == variables_.end() ? nullptr : &it->second.data;
}

uint8_t* Foundation::CopyToFlash(const std::vector<uint8_t>& bytes) {
  const uint32_t capacity = GuestMemory::kImageOffset - GuestMemory::kFlashOffset;
  const uint32_t aligned = (static_cast<uint32_t>(bytes.size()) + 0xFFFu) & ~0xFFFu;
  if (bytes.size() > capacity || aligned > capacity - flash_used_) return nullptr;
  uint8_t* host = GuestMemory::Get().At(GuestMemory::kFlashOffset + flash_used_);
  if (!bytes.empty()) std::memcpy(host, bytes.data(), bytes.size());
  flash_used_ += aligned;
  // Flash is read-only to the module.
  flash_snapshots_.emplace_back(host, bytes);
  return host;
}

FlashVolume* Foundation::ReplaceVolume(uint32_t physical_base, const std::vector<uint8_t>& bytes,
                                       bool module_volume) {
  for (FlashVolume& v : volumes_) {
    if (v.physical_base != physical_base) continue;
    uint8_t* host = CopyToFlash(bytes);
    if (host == nullptr) return nullptr;
    std::erase_if(flash_snapshots_, [&v](const auto& s) { return s.first == v.host; });
    v.host = host;
    v.size = static_cast<uint32_t>(bytes.size());
    v.module_volume = module_volume;
    return &v;
  }
  return AddVolume(physical_base, bytes, module_volume);
}

FlashVolume* Foundation::AddVolume(uint32_t physical_base, const std::vector<uint8_t>& bytes,
                                   bool module_volume) {
  uint8_t* host = CopyToFlash(bytes);
  if (host == nullptr) return nullptr;
  FlashVolume volume{physical_base, host, static_cast<uint32_t>(bytes.size()), module_volume};
  // The module's own volume is volume 0, as the boot volume is.
  if (module_volume) {
    volumes_.insert(volumes_.begin(), volume);
    return &volumes_.front();
  }
  volumes_.push_back(volume);
  return &volumes_.back();
}

EFI_PEI_FILE_HANDLE Foundation::ModuleFile() const {
  for (const FlashVolume& v : volumes_) {
    if (!v.module_volume) continue;
    FvReader reader(v.host, v.size);
    return const_cast<EFI_FFS_FILE_HEADER*>(reader.FindNextFile(EFI_FV_FILETYPE_PEIM, nullptr));
  }
  return nullptr;
}

EFI_STATUS Foundation::DispatchModule() {
  SetCurrentBus(&bus_);
  dispatching_ = true;
  return engine_.RunPeim(ModuleFile(), services_pointer_);
}

EFI_STATUS Foundation::RunNotify(const EFI_PEI_NOTIFY_DESCRIPTOR* descriptor, void* ppi) {
  // The descriptor was read when it was registered; its callback is read again as the
  // module may have changed it since.
  const EFI_PEI_NOTIFY_DESCRIPTOR* h = Readable(descriptor);
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  const uint32_t args[] = {Addr(services_pointer_), Addr(descriptor), Addr(ppi)};
  return static_cast<EFI_STATUS>(engine_.CallGuest(reinterpret_cast<uintptr_t>(h->Notify), args));
}

void Foundation::SignalEndOfPei() {
  SetCurrentBus(&bus_);
  dispatching_ = true;
  auto* descriptor =
      static_cast<EFI_PEI_PPI_DESCRIPTOR*>(AllocatePeerMemory(sizeof(EFI_PEI_PPI_DESCRIPTOR)));
  *descriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                 const_cast<EFI_GUID*>(&gEfiEndOfPeiSignalPpiGuid), nullptr};
  InstallPpi(descriptor, false);
}

// --- PPI database.

EFI_STATUS Foundation::InstallPpi(const EFI_PEI_PPI_DESCRIPTOR* descriptor, bool by_module) {
  if (descriptor == nullptr) {
    Log("InstallPpi", "null", EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  // A list of descriptors ends with the one that has the end-of-list flag.
  // Each descriptor and its GUID are read only where the module has memory.
  std::vector<std::pair<const EFI_PEI_PPI_DESCRIPTOR*, const EFI_PEI_PPI_DESCRIPTOR*>> list;
  for (const EFI_PEI_PPI_DESCRIPTOR* d = descriptor; list.size() < 64; ++d) {
    const EFI_PEI_PPI_DESCRIPTOR* h = Readable(d);
    if (h == nullptr || (h->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0 ||
        Readable(h->Guid) == nullptr) {
      Log("InstallPpi", "bad descriptor", EFI_INVALID_PARAMETER);
      return EFI_INVALID_PARAMETER;
    }
    list.emplace_back(d, h);
    if (h->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) break;
  }
  for (const auto& [d, h] : list) {
    const EFI_GUID guid = *Readable(h->Guid);
    ppis_.push_back(PpiEntry{d, guid, h->Ppi});
    ppi_events_.push_back(PpiEvent{PpiEvent::kInstall, guid, Addr(d), Addr(h->Ppi), by_module,
                                   bus_.clock().now_ns()});
    Log("InstallPpi", GuidToString(guid), EFI_SUCCESS);
    SignalNotifications(guid, h->Ppi);
  }
  return EFI_SUCCESS;
}

EFI_STATUS Foundation::ReInstallPpi(const EFI_PEI_PPI_DESCRIPTOR* old_ppi,
                                    const EFI_PEI_PPI_DESCRIPTOR* new_ppi) {
  const EFI_PEI_PPI_DESCRIPTOR* h = Readable(new_ppi);
  if (old_ppi == nullptr || h == nullptr || Readable(h->Guid) == nullptr ||
      (h->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0) {
    Log("ReInstallPpi", "bad descriptor", EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  const EFI_GUID guid = *Readable(h->Guid);
  for (PpiEntry& entry : ppis_) {
    if (entry.descriptor == old_ppi) {
      entry = PpiEntry{new_ppi, guid, h->Ppi};
      ppi_events_.push_back(PpiEvent{PpiEvent::kReinstall, guid, Addr(new_ppi), Addr(h->Ppi), true,
                                     bus_.clock().now_ns()});
      Log("ReInstallPpi", GuidToString(guid), EFI_SUCCESS);
      SignalNotifications(guid, h->Ppi);
      return EFI_SUCCESS;
    }
  }
  Log("ReInstallPpi", GuidToString(guid), EFI_NOT_FOUND);
  return EFI_NOT_FOUND;
}

EFI_STATUS Foundation::LocatePpi(const EFI_GUID* guid, UINTN instance,
                                 EFI_PEI_PPI_DESCRIPTOR** descriptor, void** ppi) {
  guid = Readable(guid);
  if (guid == nullptr || ppi == nullptr) {
    Log("LocatePpi", "null", EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  UINTN seen = 0;
  for (const PpiEntry& entry : ppis_) {
    if (!CompareGuid(&entry.guid, guid)) continue;
    if (seen++ != instance) continue;
    if (descriptor != nullptr) *descriptor = const_cast<EFI_PEI_PPI_DESCRIPTOR*>(entry.descriptor);
    *ppi = entry.interface;
    Log("LocatePpi", GuidToString(*guid), EFI_SUCCESS);
    return EFI_SUCCESS;
  }
  Log("LocatePpi", GuidToString(*guid), EFI_NOT_FOUND);
  return EFI_NOT_FOUND;
}

EFI_STATUS Foundation::NotifyPpi(const EFI_PEI_NOTIFY_DESCRIPTOR* descriptor) {
  if (descriptor == nullptr) {
    Log("NotifyPpi", "null", EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  std::vector<std::pair<const EFI_PEI_NOTIFY_DESCRIPTOR*, EFI_GUID>> list;
  for (const EFI_PEI_NOTIFY_DESCRIPTOR* d = descriptor; list.size() < 64; ++d) {
    const UINT32 kinds =
        EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH;
    const EFI_PEI_NOTIFY_DESCRIPTOR* h = Readable(d);
    if (h == nullptr || (h->Flags & kinds) == 0 || Readable(h->Guid) == nullptr ||
        h->Notify == nullptr) {
      Log("NotifyPpi", "bad descriptor", EFI_INVALID_PARAMETER);
      return EFI_INVALID_PARAMETER;
    }
    list.emplace_back(d, *Readable(h->Guid));
    if (h->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) break;
  }
  for (const auto& [d, guid] : list) {
    notifies_.emplace_back(d, guid);
    Log("NotifyPpi", GuidToString(guid), EFI_SUCCESS);
  }
  // A notification whose PPI is already installed runs at once.
  for (const auto& [d, guid] : list) {
    for (const PpiEntry& entry : ppis_) {
      if (CompareGuid(&entry.guid, &guid)) {
        const EFI_STATUS status = RunNotify(d, entry.interface);
        notify_runs_.push_back(NotifyRun{guid, status, bus_.clock().now_ns()});
        break;
      }
    }
  }
  return EFI_SUCCESS;
}

void Foundation::SignalNotifications(const EFI_GUID& guid, void* interface) {
  // Copy: a callback may register further notifications.
  const auto registered = notifies_;
  for (const auto& [descriptor, notify_guid] : registered) {
    if (!CompareGuid(&notify_guid, &guid)) continue;
    const EFI_STATUS status = RunNotify(descriptor, interface);
    notify_runs_.push_back(NotifyRun{guid, status, bus_.clock().now_ns()});
    if (CompareGuid(&guid, &gEfiEndOfPeiSignalPpiGuid)) end_of_pei_status_ = status;
  }
}

// --- HOBs and pool.

EFI_STATUS Foundation::CreateHob(UINT16 type, UINT16 length, void** hob) {
  ++create_hob_count_;
  const std::string detail = "type " + std::to_string(type) + " length " + std::to_string(length);
  if (hob == nullptr || length < sizeof(EFI_HOB_GENERIC_HEADER)) {
    Log("CreateHob", detail, EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  if (fail_hobs_.count(create_hob_count_) != 0) {
    Log("CreateHob", detail + " (injected failure)", EFI_OUT_OF_RESOURCES);
    return EFI_OUT_OF_RESOURCES;
  }
  // The header keeps the length asked for and the next HOB follows right after it, so every walk
  // that steps by the header's length (ours, the report's, a later phase's) finds the next HOB,
  // even after an odd-length HOB.
  std::vector<uint8_t> bytes(length, 0);
  EFI_HOB_GENERIC_HEADER header{type, length, 0};
  std::memcpy(bytes.data(), &header, sizeof(header));
  void* placed = AddRawHob(bytes.data(), length);
  if (placed == nullptr) {
    Log("CreateHob", detail, EFI_OUT_OF_RESOURCES);
    return EFI_OUT_OF_RESOURCES;
  }
  *hob = placed;
  created_hobs_.push_back(Addr(placed));
  Log("CreateHob", detail, EFI_SUCCESS);
  return EFI_SUCCESS;
}

EFI_STATUS Foundation::AllocatePool(UINTN size, void** buffer) {
  ++allocation_count_;
  const std::string detail = std::to_string(size);
  if (buffer == nullptr) {
    Log("AllocatePool", detail, EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  if (fail_allocations_.count(allocation_count_) != 0) {
    Log("AllocatePool", detail + " (injected failure)", EFI_OUT_OF_RESOURCES);
    return EFI_OUT_OF_RESOURCES;
  }
  const uint32_t aligned = (static_cast<uint32_t>(size) + 7u) & ~7u;
  const uint32_t arena = GuestMemory::kFlashOffset - GuestMemory::kPoolOffset;
  const uint32_t limit = std::min(pool_limit_, arena);
  // Each allocation is followed by its guard (alignment padding included); the limit counts both.
  if (size > limit || pool_used_ > limit || aligned + kGuardSize > limit - pool_used_) {
    Log("AllocatePool", detail, EFI_OUT_OF_RESOURCES);
    return EFI_OUT_OF_RESOURCES;
  }
  // The allocation takes over the free pool: what a stray write left there is kept first.
  ScanPoolTail(pool_tail_violations_);
  uint8_t* p = pool_start_ + pool_used_;
  // Fresh pool is not zeroed on real hardware; a recognisable fill shows reads of unset bytes.
  std::memset(p, 0xAF, size);
  char area[64];
  std::snprintf(area, sizeof(area), "pool allocation %u (%u bytes at 0x%08X)",
                static_cast<uint32_t>(allocations_.size() + 1), static_cast<uint32_t>(size),
                Addr(p));
  LayGuard(area, p + size, aligned - static_cast<uint32_t>(size) + kGuardSize);
  pool_used_ += aligned + kGuardSize;
  std::memset(pool_start_ + pool_used_, kGuardByte, PoolTailSize());
  allocations_.push_back(PoolAllocation{Addr(p), static_cast<uint32_t>(size)});
  *buffer = p;
  Log("AllocatePool", detail, EFI_SUCCESS);
  return EFI_SUCCESS;
}

// --- Variables.

EFI_STATUS Foundation::GetVariable(const CHAR16* name, const EFI_GUID* vendor, UINT32* attributes,
                                   UINTN* data_size, void* data) {
  if (name == nullptr || vendor == nullptr || data_size == nullptr) {
    Log("GetVariable", "null", EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  vendor = Readable(vendor);
  if (vendor == nullptr) {
    Log("GetVariable", "bad vendor", EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  std::u16string key;
  for (const CHAR16* c = name; key.size() < 256; ++c) {
    const CHAR16* h = Readable(c);
    if (h == nullptr) {
      Log("GetVariable", "bad name", EFI_INVALID_PARAMETER);
      return EFI_INVALID_PARAMETER;
    }
    if (*h == 0) break;
    key.push_back(*h);
  }
  const std::string detail = Utf16ToUtf8(key);
  auto fault = variable_faults_.find({key, GuidToString(*vendor)});
  if (fault != variable_faults_.end()) {
    Log("GetVariable", detail, fault->second);
    return fault->second;
  }
  auto it = variables_.find({key, GuidToString(*vendor)});
  if (it == variables_.end()) {
    Log("GetVariable", detail, EFI_NOT_FOUND);
    return EFI_NOT_FOUND;
  }
  const VariableValue& value = it->second;
  if (*data_size < value.data.size()) {
    *data_size = static_cast<UINTN>(value.data.size());
    Log("GetVariable", detail, EFI_BUFFER_TOO_SMALL);
    return EFI_BUFFER_TOO_SMALL;
  }
  if (data == nullptr && !value.data.empty()) {
    Log("GetVariable", detail, EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  if (!value.data.empty() &&
      GuestBytes(Addr(data), static_cast<uint32_t>(value.data.size())) != data) {
    Log("GetVariable", detail, EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  if (!value.data.empty()) std::memcpy(data, value.data.data(), value.data.size());
  *data_size = static_cast<UINTN>(value.data.size());
  if (attributes != nullptr) *attributes = value.attributes;
  Log("GetVariable", detail, EFI_SUCCESS);
  return EFI_SUCCESS;
}

// --- Firmware volumes.

uint32_t Foundation::PhysicalAddress(const void* host) const {
  const auto* p = static_cast<const uint8_t*>(host);
  for (const FlashVolume& v : volumes_) {
    if (p >= v.host && p < v.host + v.size)
      return v.physical_base + static_cast<uint32_t>(p - v.host);
  }
  return Addr(host);
}

const void* Foundation::GuestToHost(uint32_t address) const {
  if (flash_at_physical_) {
    if (uint8_t* host = FlashHost(address)) return host;
  }
  return reinterpret_cast<const void*>(static_cast<uintptr_t>(address));
}

const uint8_t* Foundation::GuestBytes(uint32_t address, uint32_t size) const {
  const auto* host = static_cast<const uint8_t*>(GuestToHost(address));
  if (GuestMemory::Get().Contains(host, size)) return host;
  // The module's image, and this program's own constants (what the Foundation and the peers
  // hand over themselves): readable without a fault, whatever the engine.
  const auto [begin, end] = engine_.ImageRange();
  if (address >= begin && address <= end && size <= end - address) return host;
  return HostProgram().Holds(address, size) ? host : nullptr;
}

uint32_t Foundation::HostToGuest(const void* host) const {
  return flash_at_physical_ ? PhysicalAddress(host) : Addr(host);
}

uint8_t* Foundation::FlashHost(uint32_t physical, uint32_t size) const {
  for (const FlashVolume& v : volumes_) {
    if (physical >= v.physical_base && size <= v.size &&
        physical - v.physical_base <= v.size - size) {
      return v.host + (physical - v.physical_base);
    }
  }
  return nullptr;
}

const FlashVolume* Foundation::VolumeOfHost(const void* host) const {
  const auto* p = static_cast<const uint8_t*>(host);
  for (const FlashVolume& v : volumes_) {
    if (p >= v.host && p < v.host + v.size) return &v;
  }
  return nullptr;
}

const FlashVolume* Foundation::VolumeOfHandle(EFI_PEI_FV_HANDLE handle) const {
  // A volume handle is the volume's physical address; an engine may pass it on as the host
  // address of the volume's bytes.
  const uint32_t physical = PhysicalAddress(handle);
  for (const FlashVolume& v : volumes_) {
    if (v.physical_base == physical) return &v;
  }
  return nullptr;
}

EFI_STATUS Foundation::FfsFindNextVolume(UINTN instance, EFI_PEI_FV_HANDLE* volume) {
  if (volume == nullptr) return EFI_INVALID_PARAMETER;
  if (instance >= volumes_.size()) {
    Log("FfsFindNextVolume", std::to_string(instance), EFI_NOT_FOUND);
    return EFI_NOT_FOUND;
  }
  *volume =
      reinterpret_cast<EFI_PEI_FV_HANDLE>(static_cast<uintptr_t>(volumes_[instance].physical_base));
  Log("FfsFindNextVolume", std::to_string(instance), EFI_SUCCESS);
  return EFI_SUCCESS;
}

EFI_STATUS Foundation::FfsFindNextFile(UINT8 type, EFI_PEI_FV_HANDLE volume,
                                       EFI_PEI_FILE_HANDLE* file) {
  char detail[48];
  std::snprintf(detail, sizeof(detail), "type 0x%02X volume 0x%08X", type, PhysicalAddress(volume));
  const FlashVolume* v = VolumeOfHandle(volume);
  if (file == nullptr || v == nullptr) {
    Log("FfsFindNextFile", detail, EFI_NOT_FOUND);
    return file == nullptr ? EFI_INVALID_PARAMETER : EFI_NOT_FOUND;
  }
  FvReader reader(v->host, v->size);
  // A handle that is not a file of this volume finds nothing rather than restarting the search.
  const auto* previous = static_cast<const EFI_FFS_FILE_HEADER*>(GuestToHost(Addr(*file)));
  size_t resume = 0;
  const EFI_FFS_FILE_HEADER* next =
      previous != nullptr && previous == last_file_.file && v->host == last_file_.volume
          ? reader.FindNextFileFrom(type, last_file_.resume, &resume)
          : reader.FindNextFile(type, previous, &resume);
  if (next == nullptr) {
    Log("FfsFindNextFile", detail, EFI_NOT_FOUND);
    return EFI_NOT_FOUND;
  }
  last_file_ = FileCursor{v->host, next, resume};
  *file = GuestPointer(next);
  Log("FfsFindNextFile", detail, EFI_SUCCESS);
  return EFI_SUCCESS;
}

EFI_STATUS Foundation::FfsFindSectionData(UINT8 type, EFI_PEI_FILE_HANDLE file, void** data) {
  return FindSectionByType(type, file, data);
}

EFI_STATUS Foundation::FindFileByName(const EFI_GUID* name, EFI_PEI_FV_HANDLE* volume,
                                      EFI_PEI_FILE_HANDLE* file) {
  if (name == nullptr || volume == nullptr || file == nullptr) {
    Log("FindFileByName", "null", EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  for (const FlashVolume& v : volumes_) {
    if (*volume != nullptr && Addr(*volume) != v.physical_base) continue;
    FvReader reader(v.host, v.size);
    if (const EFI_FFS_FILE_HEADER* found = reader.FindFileByName(*name)) {
      *volume = reinterpret_cast<EFI_PEI_FV_HANDLE>(static_cast<uintptr_t>(v.physical_base));
      *file = GuestPointer(found);
      Log("FindFileByName", GuidToString(*name), EFI_SUCCESS);
      return EFI_SUCCESS;
    }
  }
  Log("FindFileByName", GuidToString(*name), EFI_NOT_FOUND);
  return EFI_NOT_FOUND;
}

EFI_STATUS Foundation::GetFileInfo(EFI_PEI_FILE_HANDLE guest_file, EFI_FV_FILE_INFO* info) {
  const void* file = GuestToHost(Addr(guest_file));
  const FlashVolume* v = VolumeOfHost(file);
  if (v == nullptr || info == nullptr) {
    Log("GetFileInfo", "", EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  FvReader reader(v->host, v->size);
  const bool ok = reader.GetFileInfo(static_cast<const EFI_FFS_FILE_HEADER*>(file), info);
  if (ok) info->Buffer = GuestPointer(info->Buffer);
  Log("GetFileInfo", "", ok ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
  return ok ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

EFI_STATUS Foundation::FindSectionByType(UINT8 type, EFI_PEI_FILE_HANDLE guest_file, void** data) {
  const void* file = GuestToHost(Addr(guest_file));
  char detail[16];
  std::snprintf(detail, sizeof(detail), "type 0x%02X", type);
  const FlashVolume* v = VolumeOfHost(file);
  if (v == nullptr || data == nullptr) {
    Log("FindSectionByType", detail, EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  FvReader reader(v->host, v->size);
  const uint8_t* section = reader.FindSection(static_cast<const EFI_FFS_FILE_HEADER*>(file), type);
  if (section == nullptr) {
    Log("FindSectionByType", detail, EFI_NOT_FOUND);
    return EFI_NOT_FOUND;
  }
  *data = GuestPointer(section);
  Log("FindSectionByType", detail, EFI_SUCCESS);
  return EFI_SUCCESS;
}

}  // namespace sim
