// The simulated flash: firmware volumes copied into guest memory, each at a physical base. A
// host process cannot map flash at its physical address, so the module sees flash either at the
// host addresses of its bytes or, when the engine's CPU maps it there, at its physical addresses;
// the translations here are the one place that knows which. Flash is read-only to the module:
// each image is kept as it was copied.
#pragma once
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "pi/PeiServices.h"
#include "sim/foundation/Guards.h"

namespace sim {

struct FlashVolume {
  uint32_t physical_base;
  uint8_t* host;  // in guest memory
  uint32_t size;
  bool module_volume;  // the volume that holds the running module
};

class FlashRegion {
 public:
  // The most volumes a board holds: the emulated processor maps each run of them on its own, and
  // the cost of a mapping grows with the number already made.
  static constexpr size_t kMaxVolumes = 512;

  explicit FlashRegion(bool at_physical_addresses) : at_physical_(at_physical_addresses) {}

  // Copies an FV image into flash at its physical base. Returns null when flash is full or holds
  // kMaxVolumes volumes.
  FlashVolume* AddVolume(uint32_t physical_base, const std::vector<uint8_t>& bytes,
                         bool module_volume);
  // The volume at this physical base gets these bytes instead (added when there is none); the
  // entry stays where it is in the volume list.
  FlashVolume* ReplaceVolume(uint32_t physical_base, const std::vector<uint8_t>& bytes,
                             bool module_volume);
  const std::vector<FlashVolume>& volumes() const { return volumes_; }
  // The first PEIM file of the module's volume (null when there is none).
  EFI_PEI_FILE_HANDLE ModuleFile() const;

  // Physical address of a host pointer into flash, or the pointer itself elsewhere.
  uint32_t PhysicalAddress(const void* host) const;
  // Between the addresses the module holds and host bytes.
  const void* GuestToHost(uint32_t address) const;
  uint32_t HostToGuest(const void* host) const;
  // A host pointer as the module sees it.
  void* GuestPointer(const void* host) const {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(HostToGuest(host)));
  }
  // Host pointer of a physical flash address, or null.
  uint8_t* FlashHost(uint32_t physical, uint32_t size = 1) const;
  const FlashVolume* VolumeOfHost(const void* host) const;
  // A volume handle is the volume's physical address; an engine may pass it on as the host
  // address of the volume's bytes.
  const FlashVolume* VolumeOfHandle(EFI_PEI_FV_HANDLE handle) const;

  // Flash bytes the module changed.
  void ScanImages(std::vector<GuardViolation>& out) const;

 private:
  uint8_t* CopyToFlash(const std::vector<uint8_t>& bytes);

  bool at_physical_;
  std::vector<FlashVolume> volumes_;
  uint32_t used_ = 0;
  std::vector<std::pair<const uint8_t*, std::vector<uint8_t>>> snapshots_;
};

}  // namespace sim
