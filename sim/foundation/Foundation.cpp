#include "sim/foundation/Foundation.h"

#include <cstring>

#include "pi/Guids.h"
#include "sim/base/Address.h"
#include "sim/foundation/GuestMemory.h"
#include "sim/foundation/ServiceTable.h"

namespace sim {
namespace {

// Layout of the system region of guest memory.
constexpr uint32_t kServicesBlockAt = 0x0000;  // the table pointer the services pointer points at
constexpr uint32_t kTableAt = 0x0100;
constexpr uint32_t kIdtAt = 0x1000;  // the services pointer is the word just below
constexpr uint32_t kVariablePpiAt = 0x2000;
constexpr uint32_t kFvPpiAt = 0x2100;
constexpr uint32_t kFoundationDescriptorsAt = 0x2200;
// The GUIDs the Foundation's own descriptors point at: the module reads them where it reads
// every descriptor, in guest memory.
constexpr uint32_t kFoundationGuidsAt =
    kFoundationDescriptorsAt + 2 * sizeof(EFI_PEI_PPI_DESCRIPTOR);
enum FoundationGuid : uint32_t { kVariableGuid, kFvGuid, kEndOfPeiGuid, kFoundationGuids };
constexpr uint32_t kSystemEnd = kFoundationGuidsAt + kFoundationGuids * sizeof(EFI_GUID);

EFI_GUID* FoundationGuidSlot(FoundationGuid which) {
  return reinterpret_cast<EFI_GUID*>(
      GuestMemory::Get().At(kFoundationGuidsAt + which * sizeof(EFI_GUID)));
}

// Every Foundation lays its tables, HOBs and pool in the one guest memory: it takes that memory
// before any of its parts writes there.
SimContext& TakeGuestMemory(SimContext& context) {
  GuestMemory::Get().Take();
  return context;
}

template <typename Table>
void AddFunctions(std::vector<HostFunction>& out, const std::vector<SlotRow<Table>>& rows) {
  for (const SlotRow<Table>& row : rows) out.push_back(row.function);
}

}  // namespace

Foundation::Foundation(SimContext& context, const FoundationOptions& options, Engine& engine)
    : context_(TakeGuestMemory(context)),
      engine_(engine),
      boot_mode_(options.boot_mode),
      withheld_(options.withheld),
      log_(context.bus()),
      flash_(engine.FlashAtPhysicalAddresses()),
      guest_(flash_, engine),
      pool_(log_, guards_, options.pool_limit),
      hobs_(log_, pool_, withheld_, options.hob_arena_size, options.boot_mode),
      variables_(log_, guest_),
      ffs_(log_, flash_),
      ppis_(log_, guest_, context.bus().clock(),
            [this](const EFI_PEI_NOTIFY_DESCRIPTOR* d, void* ppi) { return RunNotify(d, ppi); }) {
  GuestMemory& memory = GuestMemory::Get();
  // Only what this Foundation hands out needs clearing: the HOB list clears its arena, pool is
  // filled as it is allocated.
  std::memset(memory.base(), 0, GuestMemory::kHobOffset);

  const auto services_rows = ServicesTableRows();
  const auto variable_rows = VariablePpiRows();
  const auto fv_rows = FirmwareVolumePpiRows();

  auto* table = reinterpret_cast<EFI_PEI_SERVICES*>(memory.At(kTableAt));
  table->Hdr.Signature = PEI_SERVICES_SIGNATURE;
  table->Hdr.Revision = (1u << 16) | 70;
  table->Hdr.HeaderSize = sizeof(EFI_PEI_SERVICES);
  Fill(*table, services_rows);
  // The services pointer points at the table pointer. The word after it stays zero: nothing of
  // the host is kept where the module could write it.
  auto** block = reinterpret_cast<EFI_PEI_SERVICES**>(memory.At(kServicesBlockAt));
  *block = table;
  services_pointer_ = const_cast<const EFI_PEI_SERVICES**>(block);
  *reinterpret_cast<uint32_t*>(memory.At(kIdtAt - 4)) = Addr(services_pointer_);
  context_.bus().set_idt_base(Addr(memory.At(kIdtAt)));

  *FoundationGuidSlot(kVariableGuid) = gEfiPeiReadOnlyVariable2PpiGuid;
  *FoundationGuidSlot(kFvGuid) = gEfiFirmwareFileSystem2Guid;
  *FoundationGuidSlot(kEndOfPeiGuid) = gEfiEndOfPeiSignalPpiGuid;
  auto* descriptors =
      reinterpret_cast<EFI_PEI_PPI_DESCRIPTOR*>(memory.At(kFoundationDescriptorsAt));
  if (options.variable_ppi && !Withheld(gEfiPeiReadOnlyVariable2PpiGuid)) {
    auto* var = reinterpret_cast<EFI_PEI_READ_ONLY_VARIABLE2_PPI*>(memory.At(kVariablePpiAt));
    Fill(*var, variable_rows);
    descriptors[0] = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                      FoundationGuidSlot(kVariableGuid), var};
    InstallPpi(&descriptors[0], false);
  }
  if (options.fv_ppi && !Withheld(gEfiFirmwareFileSystem2Guid)) {
    auto* fv = reinterpret_cast<EFI_PEI_FIRMWARE_VOLUME_PPI*>(memory.At(kFvPpiAt));
    Fill(*fv, fv_rows);
    descriptors[1] = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                      FoundationGuidSlot(kFvGuid), fv};
    InstallPpi(&descriptors[1], false);
  }
  AddFunctions(host_functions_, services_rows);
  AddFunctions(host_functions_, variable_rows);
  AddFunctions(host_functions_, fv_rows);
  engine_.Attach(*this);
  // The module reads the services table, the IDT and the Foundation's PPIs; it never writes them.
  guards_.Snapshot("Foundation services table, IDT and PPIs", memory.base(), kSystemEnd);
  context_.set_foundation(this);
}

Foundation::~Foundation() {
  if (context_.foundation() == this) context_.set_foundation(nullptr);
  GuestMemory::Get().Give();
}

void Foundation::AttachForDirectCalls() {
  engine_.LoadPeim(ModuleFile());
  SetActiveContext(&context_);
  log_.Start();
}

EFI_STATUS Foundation::DispatchModule() {
  log_.Start();
  return engine_.RunPeim(ModuleFile(), services_pointer_);
}

void Foundation::SignalEndOfPei() {
  log_.Start();
  auto* descriptor =
      static_cast<EFI_PEI_PPI_DESCRIPTOR*>(AllocatePeerMemory(sizeof(EFI_PEI_PPI_DESCRIPTOR)));
  *descriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                 FoundationGuidSlot(kEndOfPeiGuid), nullptr};
  InstallPpi(descriptor, false);
}

EFI_STATUS Foundation::RunNotify(const EFI_PEI_NOTIFY_DESCRIPTOR* descriptor, void* ppi) {
  // The descriptor was read when it was registered; its callback is read again as the
  // module may have changed it since.
  const EFI_PEI_NOTIFY_DESCRIPTOR* h = Readable(descriptor);
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  const uint32_t args[] = {Addr(services_pointer_), Addr(descriptor), Addr(ppi)};
  return static_cast<EFI_STATUS>(engine_.CallGuest(reinterpret_cast<uintptr_t>(h->Notify), args));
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

std::vector<EFI_GUID> Foundation::PublishedGuids() const {
  std::vector<EFI_GUID> out;
  for (const PpiEntry& e : ppis_.ppis()) {
    if (!ContainsGuid(out, e.guid)) out.push_back(e.guid);
  }
  hobs_.AddGuids(out);
  return out;
}

std::vector<Foundation::MemoryRange> Foundation::RecordMemory() const {
  std::vector<MemoryRange> out;
  auto add = [&out](const uint8_t* from, const uint8_t* to) {
    out.push_back({Addr(from), std::vector<uint8_t>(from, to)});
  };
  add(pool_.peer_start(), pool_.peer_start() + pool_.peer_used());
  add(hobs_.start(), hobs_.BytesEnd());
  add(pool_.pool_start(), pool_.pool_start() + pool_.pool_used());
  return out;
}

std::vector<GuardViolation> Foundation::CheckGuards() const {
  std::vector<GuardViolation> out;
  hobs_.ScanKeptEnd(out);
  pool_.ScanFreePool(out);
  guards_.ScanLaid(out);
  hobs_.ScanEnd(out);
  hobs_.ScanHandOff(out);
  guards_.ScanSnapshots(out);
  flash_.ScanImages(out);
  return out;
}

}  // namespace sim
