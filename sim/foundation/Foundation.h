// The simulated PEI Foundation: a real services table reached through the IDT, a PPI database,
// a HOB list, a pool, a variable store and firmware volumes in a simulated flash region.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pi/FirmwareVolume.h"
#include "pi/Hob.h"
#include "pi/PeiServices.h"
#include "pi/Variable.h"
#include "sim/foundation/Engine.h"
#include "sim/foundation/Guid.h"
#include "sim/foundation/HostFunction.h"
#include "sim/hw/Bus.h"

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

// Bytes next to memory the module was given that it must never write: the guard after each pool
// allocation and each peer allocation, the bytes after the HOB list's end, the Foundation's own
// tables and the flash images.
inline constexpr uint32_t kGuardSize = 16;
inline constexpr uint32_t kPoolTailGuardSize = 256;
inline constexpr uint8_t kGuardByte = 0xFD;

struct GuardViolation {
  std::string area;  // "pool allocation 3 (12 bytes at 0x50200010)", "flash 0xFF820000", ...
  uint32_t address;  // the first changed byte
  uint32_t bytes;    // how many bytes of the guarded range changed
};

// One call the module made to a service, in order.
struct ServiceCall {
  std::string service;  // "LocatePpi", "GetVariable", ...
  std::string detail;   // the GUID, variable name, type or size the call named
  EFI_STATUS status;
  uint64_t time_ns;
};

struct PpiEntry {
  const EFI_PEI_PPI_DESCRIPTOR* descriptor;
  EFI_GUID guid;
  void* interface;
};

struct PpiEvent {
  enum Kind { kInstall, kReinstall };
  Kind kind;
  EFI_GUID guid;
  uint32_t descriptor;
  uint32_t interface;
  bool by_module;  // false: a peer installed it before the module ran, or the Foundation did
  uint64_t time_ns;
};

struct NotifyRun {
  EFI_GUID guid;
  EFI_STATUS status;
  uint64_t time_ns;
};

struct PoolAllocation {
  uint32_t address;
  uint32_t size;
};

struct FlashVolume {
  uint32_t physical_base;
  uint8_t* host;  // in guest memory
  uint32_t size;
  bool module_volume;  // the volume that holds the running module
};

class Foundation {
 public:
  // The engine runs the module's code; it outlives the Foundation.
  Foundation(Bus& bus, const FoundationOptions& options, Engine& engine);
  ~Foundation();
  Foundation(const Foundation&) = delete;
  Foundation& operator=(const Foundation&) = delete;

  const EFI_PEI_SERVICES** services() const { return services_pointer_; }
  Bus& bus() { return bus_; }
  Engine& engine() { return engine_; }
  uint32_t boot_mode() const { return boot_mode_; }
  void set_boot_mode(uint32_t mode) { boot_mode_ = mode; }

  // --- What peers leave before the module runs.
  void* AllocatePeerMemory(uint32_t size);  // zeroed, lives as long as the Foundation
  EFI_PEI_PPI_DESCRIPTOR* InstallPeerPpi(const EFI_GUID& guid, void* interface);
  // A GUID HOB with the data; returns the HOB (data at +24), or null when the arena is full. Its
  // length is rounded up to 8 with zero bytes, or with `exact_length` stays 24 + size, so a HOB
  // can state less data than its readers want.
  EFI_HOB_GUID_TYPE* AddGuidHob(const EFI_GUID& name, const void* data, uint32_t size,
                                bool exact_length = false);
  // Any HOB, bytes as given (header included); for malformed-list tests.
  void* AddRawHob(const void* bytes, uint32_t size);
  void SetVariable(const std::u16string& name, const EFI_GUID& vendor, std::vector<uint8_t> data,
                   uint32_t attributes = 7);
  void RemoveVariable(const std::u16string& name, const EFI_GUID& vendor);
  const std::vector<uint8_t>* FindVariable(const std::u16string& name,
                                           const EFI_GUID& vendor) const;
  // Copies an FV image into flash at its physical base. Returns null when flash is full.
  FlashVolume* AddVolume(uint32_t physical_base, const std::vector<uint8_t>& bytes,
                         bool module_volume);
  // The volume at this physical base gets these bytes instead (added when there is none); the
  // entry stays where it is in the volume list.
  FlashVolume* ReplaceVolume(uint32_t physical_base, const std::vector<uint8_t>& bytes,
                             bool module_volume);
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
  void FailAllocation(uint32_t nth) { fail_allocations_.insert(nth); }  // 1-based
  void FailCreateHob(uint32_t nth) { fail_hobs_.insert(nth); }          // 1-based
  void set_pool_limit(uint32_t limit) { pool_limit_ = limit; }
  // GetVariable of this variable fails with `status` (an error code), whatever the store holds.
  void FailVariable(const std::u16string& name, const EFI_GUID& vendor, EFI_STATUS status) {
    variable_faults_[{name, GuidToString(vendor)}] = status;
  }
  bool Withheld(const EFI_GUID& guid) const;

  // --- Guards: every guarded range whose bytes changed since it was laid down.
  std::vector<GuardViolation> CheckGuards() const;

  // --- Boot: dispatch the module, then signal the end of PEI.
  // The first PEIM file of the module's volume (null when there is none).
  EFI_PEI_FILE_HANDLE ModuleFile() const;
  EFI_STATUS DispatchModule();
  // For tests that call module operations one by one: a fresh module image, this board attached,
  // service calls logged.
  void AttachForDirectCalls();
  void SignalEndOfPei();

  // --- Services, as the module calls them (public for peers and tests).
  EFI_STATUS InstallPpi(const EFI_PEI_PPI_DESCRIPTOR* descriptor, bool by_module);
  EFI_STATUS ReInstallPpi(const EFI_PEI_PPI_DESCRIPTOR* old_ppi,
                          const EFI_PEI_PPI_DESCRIPTOR* new_ppi);
  EFI_STATUS LocatePpi(const EFI_GUID* guid, UINTN instance, EFI_PEI_PPI_DESCRIPTOR** descriptor,
                       void** ppi);
  EFI_STATUS NotifyPpi(const EFI_PEI_NOTIFY_DESCRIPTOR* descriptor);
  EFI_STATUS CreateHob(UINT16 type, UINT16 length, void** hob);
  EFI_STATUS AllocatePool(UINTN size, void** buffer);
  EFI_STATUS GetVariable(const CHAR16* name, const EFI_GUID* vendor, UINT32* attributes,
                         UINTN* data_size, void* data);
  EFI_STATUS FfsFindNextVolume(UINTN instance, EFI_PEI_FV_HANDLE* volume);
  EFI_STATUS FfsFindNextFile(UINT8 type, EFI_PEI_FV_HANDLE volume, EFI_PEI_FILE_HANDLE* file);
  EFI_STATUS FfsFindSectionData(UINT8 type, EFI_PEI_FILE_HANDLE file, void** data);
  EFI_STATUS FindFileByName(const EFI_GUID* name, EFI_PEI_FV_HANDLE* volume,
                            EFI_PEI_FILE_HANDLE* file);
  EFI_STATUS GetFileInfo(EFI_PEI_FILE_HANDLE file, EFI_FV_FILE_INFO* info);
  EFI_STATUS FindSectionByType(UINT8 type, EFI_PEI_FILE_HANDLE file, void** data);

  // --- What the module produced.
  const std::vector<ServiceCall>& calls() const { return calls_; }
  const std::vector<PpiEntry>& ppis() const { return ppis_; }
  const std::vector<PpiEvent>& ppi_events() const { return ppi_events_; }
  const std::vector<NotifyRun>& notify_runs() const { return notify_runs_; }
  const std::vector<PoolAllocation>& allocations() const { return allocations_; }
  // Memory the peers were given (their PPIs, tables and descriptors), in order.
  const std::vector<PoolAllocation>& peer_blocks() const { return peer_blocks_; }
  const std::vector<uint32_t>& created_hobs() const { return created_hobs_; }  // addresses
  const uint8_t* hob_list() const { return hob_start_; }
  const EFI_HOB_HANDOFF_INFO_TABLE* phit() const {
    return reinterpret_cast<const EFI_HOB_HANDOFF_INFO_TABLE*>(hob_start_);
  }
  const std::vector<FlashVolume>& volumes() const { return volumes_; }
  std::optional<EFI_STATUS> end_of_pei_status() const { return end_of_pei_status_; }
  // Physical address of a host pointer into flash, or the pointer itself elsewhere.
  uint32_t PhysicalAddress(const void* host) const;
  // The one translation between the addresses the module holds and host bytes. Guest memory is
  // the same bytes at the same address for both; flash is too, unless the engine's CPU sees it at
  // its physical addresses, where these two translate.
  const void* GuestToHost(uint32_t address) const;
  uint32_t HostToGuest(const void* host) const;
  // Host bytes of [address, address + size) at an address the module handed out, when all of it
  // is memory the module has: guest memory, flash, or the module's own image. Null otherwise, so
  // a report never follows a wild pointer of the module's.
  const uint8_t* GuestBytes(uint32_t address, uint32_t size) const;
  // A record the module points at, as host bytes, or null when it is not all memory the module
  // has (see GuestBytes). Services read every record the module hands them through this.
  template <typename T>
  const T* Readable(const T* p) const {
    const auto address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
    return p == nullptr ? nullptr : reinterpret_cast<const T*>(GuestBytes(address, sizeof(T)));
  }
  // The address shown in reports for an address the module holds: physical for flash, whichever
  // way the module sees it, so both engines' reports agree.
  uint32_t ShownAddress(uint32_t address) const { return PhysicalAddress(GuestToHost(address)); }
  // Host pointer of a physical flash address, or null.
  uint8_t* FlashHost(uint32_t physical, uint32_t size = 1) const;
  const FlashVolume* VolumeOfHost(const void* host) const;

  static Foundation* Current();
  void Log(const char* service, std::string detail, EFI_STATUS status);
  // Runs after every logged service call, with the call (a report can watch the boot's state).
  void set_call_observer(std::function<void(const ServiceCall&)> observer) {
    call_observer_ = std::move(observer);
  }

  // The memory the module's records and HOBs live in, as it is now: the peers' memory, the HOB
  // list and the pool in use. Each range is its guest address and its bytes.
  struct MemoryRange {
    uint32_t address;
    std::vector<uint8_t> bytes;
  };
  std::vector<MemoryRange> RecordMemory() const;

 private:
  void SignalNotifications(const EFI_GUID& guid, void* interface);
  // Runs a notify callback of the module through the engine.
  EFI_STATUS RunNotify(const EFI_PEI_NOTIFY_DESCRIPTOR* descriptor, void* ppi);
  struct Guard {
    std::string area;
    uint8_t* at;
    uint32_t size;
  };
  void LayGuard(std::string area, uint8_t* at, uint32_t size);
  void LayHobTailGuard();
  void ScanHobListEnd(std::vector<GuardViolation>& out) const;
  // The free pool just past the last allocation's guard.
  uint32_t PoolTailSize() const;
  void ScanPoolTail(std::vector<GuardViolation>& out) const;
  uint8_t* CopyToFlash(const std::vector<uint8_t>& bytes);
  const FlashVolume* VolumeOfHandle(EFI_PEI_FV_HANDLE handle) const;
  // A host pointer as the module sees it.
  void* GuestPointer(const void* host) const {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(HostToGuest(host)));
  }

  Bus& bus_;
  Engine& engine_;
  bool flash_at_physical_ = false;
  uint32_t boot_mode_;
  const EFI_PEI_SERVICES** services_pointer_ = nullptr;
  EFI_PEI_SERVICES* table_ = nullptr;
  uint32_t peer_used_ = 0;

  std::vector<PpiEntry> ppis_;
  std::vector<PpiEvent> ppi_events_;
  std::vector<std::pair<const EFI_PEI_NOTIFY_DESCRIPTOR*, EFI_GUID>> notifies_;
  std::vector<NotifyRun> notify_runs_;
  bool dispatching_ = false;

  uint8_t* hob_start_ = nullptr;
  uint32_t hob_arena_size_;
  std::set<uint32_t> fail_hobs_;
  uint32_t create_hob_count_ = 0;
  std::vector<uint32_t> created_hobs_;

  uint8_t* pool_start_ = nullptr;
  uint32_t pool_used_ = 0;
  uint32_t pool_limit_;
  std::set<uint32_t> fail_allocations_;
  uint32_t allocation_count_ = 0;
  std::vector<PoolAllocation> allocations_;
  std::vector<PoolAllocation> peer_blocks_;

  struct VariableValue {
    std::vector<uint8_t> data;
    uint32_t attributes;
  };
  std::map<std::pair<std::u16string, std::string>, VariableValue> variables_;
  std::map<std::pair<std::u16string, std::string>, EFI_STATUS> variable_faults_;

  std::vector<FlashVolume> volumes_;
  uint32_t flash_used_ = 0;
  // The file FfsFindNextFile last gave, and where its volume's walk goes on after it: the next
  // call with that file as the previous one resumes there.
  struct FileCursor {
    const uint8_t* volume = nullptr;  // host bytes of the volume
    const void* file = nullptr;
    size_t resume = 0;
  };
  FileCursor last_file_;

  std::vector<EFI_GUID> withheld_;
  std::vector<Guard> guards_;
  std::vector<GuardViolation> hob_end_violations_;    // found when a new HOB moved the end
  std::vector<GuardViolation> pool_tail_violations_;  // found when an allocation took the tail
  std::vector<uint8_t> system_snapshot_;              // services table, IDT, Foundation PPIs
  std::vector<std::pair<const uint8_t*, std::vector<uint8_t>>> flash_snapshots_;

  std::vector<ServiceCall> calls_;
  std::function<void(const ServiceCall&)> call_observer_;
  std::optional<EFI_STATUS> end_of_pei_status_;
  std::vector<HostFunction> host_functions_;
};

std::string Utf16ToUtf8(const std::u16string& s);

}  // namespace sim
