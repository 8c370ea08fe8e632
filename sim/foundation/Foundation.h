// The simulated PEI Foundation: a real services table reached through the IDT, a PPI database,
// a HOB list, a pool, a variable store and firmware volumes in a simulated flash region. Each of
// those is a part of its own (sim/foundation/*.h); this is the face the board, the engines, the
// reports and the tests use, and what dispatches the module.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pi/FirmwareVolume.h"
#include "pi/Hob.h"
#include "pi/PeiServices.h"
#include "pi/Variable.h"
#include "sim/foundation/CallLog.h"
#include "sim/foundation/Engine.h"
#include "sim/foundation/FfsServices.h"
#include "sim/foundation/FlashRegion.h"
#include "sim/foundation/Guards.h"
#include "sim/foundation/GuestView.h"
#include "sim/foundation/Guid.h"
#include "sim/foundation/HobList.h"
#include "sim/foundation/HostFunction.h"
#include "sim/foundation/Pool.h"
#include "sim/foundation/PpiDatabase.h"
#include "sim/foundation/VariableStore.h"
#include "sim/hw/Bus.h"
#include "sim/hw/Context.h"

namespace sim {

struct FoundationOptions {
  uint32_t boot_mode = 0;
  uint32_t hob_arena_size = 0x10000;
  uint32_t pool_limit = 0x100000;
  bool variable_ppi = true;  // install the read-only variable PPI
  bool fv_ppi = true;        // install the firmware-volume PPI
  // PPIs and GUID HOBs (by GUID) that peers and the Foundation itself do not publish, so a test
  // can take away any one input whatever component provides it.
  std::vector<EFI_GUID> withheld;
};

class Foundation {
 public:
  // The Foundation of `context`'s board (one at a time: they share the guest memory), known to
  // the context while it exists. The engine runs the module's code; it outlives the Foundation.
  Foundation(SimContext& context, const FoundationOptions& options, Engine& engine);
  ~Foundation();
  Foundation(const Foundation&) = delete;
  Foundation& operator=(const Foundation&) = delete;

  const EFI_PEI_SERVICES** services() const { return services_pointer_; }
  SimContext& context() { return context_; }
  Bus& bus() { return context_.bus(); }
  Engine& engine() { return engine_; }
  uint32_t boot_mode() const { return boot_mode_; }
  void set_boot_mode(uint32_t mode) { boot_mode_ = mode; }

  // --- What peers leave before the module runs.
  void* AllocatePeerMemory(uint32_t size) { return pool_.AllocatePeerMemory(size); }
  EFI_PEI_PPI_DESCRIPTOR* InstallPeerPpi(const EFI_GUID& guid, void* interface);
  // A GUID HOB with the data; returns the HOB (data at +24), or null when the arena is full. Its
  // length is rounded up to 8 with zero bytes, or with `exact_length` stays 24 + size, so a HOB
  // can state less data than its readers want.
  EFI_HOB_GUID_TYPE* AddGuidHob(const EFI_GUID& name, const void* data, uint32_t size,
                                bool exact_length = false) {
    return hobs_.AddGuidHob(name, data, size, exact_length);
  }
  // Any HOB, bytes as given (header included); for malformed-list tests.
  void* AddRawHob(const void* bytes, uint32_t size) { return hobs_.AddRawHob(bytes, size); }
  void SetVariable(const std::u16string& name, const EFI_GUID& vendor, std::vector<uint8_t> data,
                   uint32_t attributes = 7) {
    variables_.Set(name, vendor, std::move(data), attributes);
  }
  void RemoveVariable(const std::u16string& name, const EFI_GUID& vendor) {
    variables_.Remove(name, vendor);
  }
  const std::vector<uint8_t>* FindVariable(const std::u16string& name,
                                           const EFI_GUID& vendor) const {
    return variables_.Find(name, vendor);
  }
  // Copies an FV image into flash at its physical base. Returns null when flash is full.
  FlashVolume* AddVolume(uint32_t physical_base, const std::vector<uint8_t>& bytes,
                         bool module_volume) {
    return flash_.AddVolume(physical_base, bytes, module_volume);
  }
  // The volume at this physical base gets these bytes instead (added when there is none); the
  // entry stays where it is in the volume list.
  FlashVolume* ReplaceVolume(uint32_t physical_base, const std::vector<uint8_t>& bytes,
                             bool module_volume) {
    return flash_.ReplaceVolume(physical_base, bytes, module_volume);
  }
  // GUIDs of the PPIs installed and GUID HOBs in the list, in order (what earlier modules left,
  // when asked before the boot).
  std::vector<EFI_GUID> PublishedGuids() const;

  // --- Host functions the module may call: every function pointer the Foundation and the peers
  // hand it (services, PPI members). An engine that runs machine code lets the module call these
  // and nothing else of the host.
  template <typename F>
  void ExposeToGuest(F* fn, std::string name) {
    host_functions_.push_back(MakeHostFunction(fn, std::move(name)));
  }
  const std::vector<HostFunction>& host_functions() const { return host_functions_; }

  // --- Faults.
  void FailAllocation(uint32_t nth) { pool_.FailAllocation(nth); }  // 1-based
  void FailCreateHob(uint32_t nth) { hobs_.FailCreateHob(nth); }    // 1-based
  void set_pool_limit(uint32_t limit) { pool_.set_limit(limit); }
  // GetVariable of this variable fails with `status` (an error code), whatever the store holds.
  void FailVariable(const std::u16string& name, const EFI_GUID& vendor, EFI_STATUS status) {
    variables_.Fail(name, vendor, status);
  }
  bool Withheld(const EFI_GUID& guid) const { return ContainsGuid(withheld_, guid); }

  // --- Guards: every guarded range whose bytes changed since it was laid down.
  std::vector<GuardViolation> CheckGuards() const;

  // --- Boot: dispatch the module, then signal the end of PEI; the caller makes the context active
  // for both (World::Boot does), and the module's service calls are logged from then on.
  // The first PEIM file of the module's volume (null when there is none).
  EFI_PEI_FILE_HANDLE ModuleFile() const { return flash_.ModuleFile(); }
  EFI_STATUS DispatchModule();
  // For tests that call module operations one by one: a fresh module image, this board attached
  // (the context active until it goes), service calls logged.
  void AttachForDirectCalls();
  void SignalEndOfPei();

  // --- Services, as the module calls them (public for peers and tests).
  EFI_STATUS InstallPpi(const EFI_PEI_PPI_DESCRIPTOR* descriptor, bool by_module) {
    return ppis_.InstallPpi(descriptor, by_module);
  }
  EFI_STATUS ReInstallPpi(const EFI_PEI_PPI_DESCRIPTOR* old_ppi,
                          const EFI_PEI_PPI_DESCRIPTOR* new_ppi) {
    return ppis_.ReInstallPpi(old_ppi, new_ppi);
  }
  EFI_STATUS LocatePpi(const EFI_GUID* guid, UINTN instance, EFI_PEI_PPI_DESCRIPTOR** descriptor,
                       void** ppi) {
    return ppis_.LocatePpi(guid, instance, descriptor, ppi);
  }
  EFI_STATUS NotifyPpi(const EFI_PEI_NOTIFY_DESCRIPTOR* descriptor) {
    return ppis_.NotifyPpi(descriptor);
  }
  EFI_STATUS CreateHob(UINT16 type, UINT16 length, void** hob) {
    return hobs_.CreateHob(type, length, hob);
  }
  EFI_STATUS AllocatePool(UINTN size, void** buffer) { return pool_.AllocatePool(size, buffer); }
  EFI_STATUS GetVariable(const CHAR16* name, const EFI_GUID* vendor, UINT32* attributes,
                         UINTN* data_size, void* data) {
    return variables_.GetVariable(name, vendor, attributes, data_size, data);
  }
  EFI_STATUS FfsFindNextVolume(UINTN instance, EFI_PEI_FV_HANDLE* volume) {
    return ffs_.FfsFindNextVolume(instance, volume);
  }
  EFI_STATUS FfsFindNextFile(UINT8 type, EFI_PEI_FV_HANDLE volume, EFI_PEI_FILE_HANDLE* file) {
    return ffs_.FfsFindNextFile(type, volume, file);
  }
  EFI_STATUS FfsFindSectionData(UINT8 type, EFI_PEI_FILE_HANDLE file, void** data) {
    return ffs_.FindSectionByType(type, file, data);
  }
  EFI_STATUS FindFileByName(const EFI_GUID* name, EFI_PEI_FV_HANDLE* volume,
                            EFI_PEI_FILE_HANDLE* file) {
    return ffs_.FindFileByName(name, volume, file);
  }
  EFI_STATUS GetFileInfo(EFI_PEI_FILE_HANDLE file, EFI_FV_FILE_INFO* info) {
    return ffs_.GetFileInfo(file, info);
  }
  EFI_STATUS FindSectionByType(UINT8 type, EFI_PEI_FILE_HANDLE file, void** data) {
    return ffs_.FindSectionByType(type, file, data);
  }

  // --- What the module produced.
  const std::vector<ServiceCall>& calls() const { return log_.calls(); }
  const std::vector<PpiEntry>& ppis() const { return ppis_.ppis(); }
  const std::vector<PpiEvent>& ppi_events() const { return ppis_.events(); }
  const std::vector<NotifyRun>& notify_runs() const { return ppis_.notify_runs(); }
  const std::vector<PoolAllocation>& allocations() const { return pool_.allocations(); }
  // Memory the peers were given (their PPIs, tables and descriptors), in order.
  const std::vector<PoolAllocation>& peer_blocks() const { return pool_.peer_blocks(); }
  const std::vector<uint32_t>& created_hobs() const { return hobs_.created(); }  // addresses
  const uint8_t* hob_list() const { return hobs_.start(); }
  // The end HOB, where the Foundation put it (whatever the hand-off HOB now says).
  const uint8_t* hob_list_end() const { return hobs_.end(); }
  const EFI_HOB_HANDOFF_INFO_TABLE* phit() const { return hobs_.phit(); }
  const std::vector<FlashVolume>& volumes() const { return flash_.volumes(); }
  std::optional<EFI_STATUS> end_of_pei_status() const { return ppis_.end_of_pei_status(); }
  // Physical address of a host pointer into flash, or the pointer itself elsewhere.
  uint32_t PhysicalAddress(const void* host) const { return flash_.PhysicalAddress(host); }
  // The one translation between the addresses the module holds and host bytes. Guest memory is
  // the same bytes at the same address for both; flash is too, unless the engine's CPU sees it at
  // its physical addresses, where these two translate.
  const void* GuestToHost(uint32_t address) const { return flash_.GuestToHost(address); }
  uint32_t HostToGuest(const void* host) const { return flash_.HostToGuest(host); }
  // Host bytes of [address, address + size) at an address the module handed out, when all of it
  // is memory the module has: guest memory, flash, or the module's own image. Null otherwise, so
  // a report never follows a wild pointer of the module's.
  const uint8_t* GuestBytes(uint32_t address, uint32_t size) const {
    return guest_.GuestBytes(address, size);
  }
  // A record the module points at, as host bytes, or null when it is not all memory the module
  // has (see GuestBytes). Services read every record the module hands them through this.
  template <typename T>
  const T* Readable(const T* p) const {
    return guest_.Readable(p);
  }
  // Host bytes of [address, address + size) the module hands a service to fill, when all of it
  // is memory the module owns: never the Foundation's tables, flash or this program's image.
  uint8_t* WritableBytes(uint32_t address, uint32_t size) const {
    return guest_.WritableBytes(address, size);
  }
  // The address shown in reports for an address the module holds: physical for flash, whichever
  // way the module sees it, so both engines' reports agree.
  uint32_t ShownAddress(uint32_t address) const { return PhysicalAddress(GuestToHost(address)); }
  // Host pointer of a physical flash address, or null.
  uint8_t* FlashHost(uint32_t physical, uint32_t size = 1) const {
    return flash_.FlashHost(physical, size);
  }
  const FlashVolume* VolumeOfHost(const void* host) const { return flash_.VolumeOfHost(host); }

  void Log(const char* service, std::string detail, EFI_STATUS status) {
    log_.Log(service, std::move(detail), status);
  }
  // Runs after every logged service call, with the call (a report can watch the boot's state).
  void set_call_observer(std::function<void(const ServiceCall&)> observer) {
    log_.set_observer(std::move(observer));
  }

  // The memory the module's records and HOBs live in, as it is now: the peers' memory, the HOB
  // list and the pool in use. Each range is its guest address and its bytes.
  struct MemoryRange {
    uint32_t address;
    std::vector<uint8_t> bytes;
  };
  std::vector<MemoryRange> RecordMemory() const;

 private:
  // Runs a notify callback of the module through the engine.
  EFI_STATUS RunNotify(const EFI_PEI_NOTIFY_DESCRIPTOR* descriptor, void* ppi);

  SimContext& context_;
  Engine& engine_;
  uint32_t boot_mode_;
  std::vector<EFI_GUID> withheld_;
  CallLog log_;
  Guards guards_;
  FlashRegion flash_;
  GuestView guest_;
  Pool pool_;
  HobList hobs_;
  VariableStore variables_;
  FfsServices ffs_;
  PpiDatabase ppis_;
  const EFI_PEI_SERVICES** services_pointer_ = nullptr;
  std::vector<HostFunction> host_functions_;
};

}  // namespace sim
