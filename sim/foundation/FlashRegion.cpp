/*
 * Places volume images one after another in the flash window of guest memory and translates
 * between their host bytes and physical addresses. Each copy also leaves a snapshot, which
 * ScanImages later compares with the live bytes. Lookups scan the volume list in order, so the
 * first volume that fits decides. Space is only ever handed out, never taken back, even when a
 * volume is replaced.
 */
#include "sim/foundation/FlashRegion.h"

#include <cstdio>
#include <cstring>

#include "sim/base/Address.h"
#include "sim/foundation/FvImage.h"
#include "sim/foundation/GuestMemory.h"

namespace sim {

uint8_t* FlashRegion::CopyToFlash(const std::vector<uint8_t>& bytes) {
  const uint32_t capacity = GuestMemory::kImageOffset - GuestMemory::kFlashOffset;
  // Rounds up to whole 4 KiB pages so each image starts on a page boundary: 0x1001 bytes take
  // 0x2000.
  const uint32_t aligned = (static_cast<uint32_t>(bytes.size()) + 0xFFFu) & ~0xFFFu;
  // The size test comes first because the rounding is done in 32 bits; subtracting used_ from
  // capacity, rather than adding to it, cannot wrap.
  if (bytes.size() > capacity || aligned > capacity - used_) return nullptr;
  uint8_t* host = GuestMemory::Get().At(GuestMemory::kFlashOffset + used_);
  if (!bytes.empty()) std::memcpy(host, bytes.data(), bytes.size());
  used_ += aligned;
  snapshots_.emplace_back(host, bytes);
  return host;
}

FlashVolume* FlashRegion::ReplaceVolume(uint32_t physical_base, const std::vector<uint8_t>& bytes,
                                        bool module_volume) {
  for (FlashVolume& v : volumes_) {
    if (v.physical_base != physical_base) continue;
    // The copy is made before the entry changes, so when flash is full the old volume and its
    // snapshot stay intact.
    uint8_t* host = CopyToFlash(bytes);
    if (host == nullptr) return nullptr;
    // The old bytes no longer belong to a volume, so their snapshot goes too.
    std::erase_if(snapshots_, [&v](const auto& s) { return s.first == v.host; });
    v.host = host;
    v.size = static_cast<uint32_t>(bytes.size());
    v.module_volume = module_volume;
    return &v;
  }
  return AddVolume(physical_base, bytes, module_volume);
}

// The returned pointer is into the vector, so a later add can invalidate it. Adding a module
// volume also shifts the index of every volume already listed.
FlashVolume* FlashRegion::AddVolume(uint32_t physical_base, const std::vector<uint8_t>& bytes,
                                    bool module_volume) {
  if (volumes_.size() >= kMaxVolumes) return nullptr;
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

// Gives a host pointer, not the module's view of it. Only the first volume marked as the module's
// is searched.
EFI_PEI_FILE_HANDLE FlashRegion::ModuleFile() const {
  for (const FlashVolume& v : volumes_) {
    if (!v.module_volume) continue;
    FvReader reader(v.host, v.size);
    return const_cast<EFI_FFS_FILE_HEADER*>(reader.FindNextFile(EFI_FV_FILETYPE_PEIM, nullptr));
  }
  return nullptr;
}

uint32_t FlashRegion::PhysicalAddress(const void* host) const {
  const auto* p = static_cast<const uint8_t*>(host);
  for (const FlashVolume& v : volumes_) {
    if (p >= v.host && p < v.host + v.size)
      return v.physical_base + static_cast<uint32_t>(p - v.host);
  }
  return Addr(host);
}

const void* FlashRegion::GuestToHost(uint32_t address) const {
  if (at_physical_) {
    // Guest memory outside flash has one address for both sides, so an address no volume covers
    // falls through unchanged.
    if (uint8_t* host = FlashHost(address)) return host;
  }
  return reinterpret_cast<const void*>(static_cast<uintptr_t>(address));
}

uint32_t FlashRegion::HostToGuest(const void* host) const {
  return at_physical_ ? PhysicalAddress(host) : Addr(host);
}

uint8_t* FlashRegion::FlashHost(uint32_t physical, uint32_t size) const {
  for (const FlashVolume& v : volumes_) {
    // Compares offsets instead of end addresses, as a volume may end at 4 GiB: with base
    // 0xFFF00000 and size 0x100000, the last byte has offset 0xFFFFF, while physical + size would
    // wrap to 0.
    if (physical >= v.physical_base && size <= v.size &&
        physical - v.physical_base <= v.size - size) {
      return v.host + (physical - v.physical_base);
    }
  }
  return nullptr;
}

const FlashVolume* FlashRegion::VolumeOfHost(const void* host) const {
  const auto* p = static_cast<const uint8_t*>(host);
  for (const FlashVolume& v : volumes_) {
    if (p >= v.host && p < v.host + v.size) return &v;
  }
  return nullptr;
}

const FlashVolume* FlashRegion::VolumeOfHandle(EFI_PEI_FV_HANDLE handle) const {
  // A host address becomes the physical one and a physical handle passes through unchanged, so one
  // comparison serves both. An address inside a volume but past its start matches nothing.
  const uint32_t physical = PhysicalAddress(handle);
  for (const FlashVolume& v : volumes_) {
    if (v.physical_base == physical) return &v;
  }
  return nullptr;
}

void FlashRegion::ScanImages(std::vector<GuardViolation>& out) const {
  for (const auto& [host, bytes] : snapshots_) {
    char area[48];
    std::snprintf(area, sizeof(area), "flash 0x%08X", PhysicalAddress(host));
    ScanGuard(out, area, host, bytes.data(), static_cast<uint32_t>(bytes.size()));
  }
}

}  // namespace sim
