// Memory the module is handed: the services table and IDT, peer PPIs and HOBs, the HOB list, the
// pool and the flash images. It lies at one fixed host address, so that the pointers the module
// stores in its records are the same from run to run and reports can be compared.
#pragma once
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace sim {

class GuestMemory {
 public:
  static constexpr uint32_t kPreferredBase = 0x50000000;
  static constexpr uint32_t kSystemOffset = 0x00000000;  // services table, IDT: 64 KiB
  static constexpr uint32_t kPeerOffset = 0x00010000;    // peer PPIs: 1 MiB - 64 KiB
  static constexpr uint32_t kHobOffset = 0x00100000;     // HOB arena: up to 1 MiB
  static constexpr uint32_t kPoolOffset = 0x00200000;    // pool arena: up to 14 MiB
  static constexpr uint32_t kFlashOffset = 0x01000000;   // flash images: up to 32 MiB
  static constexpr uint32_t kImageOffset = 0x03000000;   // a module image loaded into RAM
  static constexpr uint32_t kImageSize = 0x00100000;     // 1 MiB
  // The stack of an emulated CPU: 1 MiB at the top of a 4 MiB block that holds nothing else.
  // The CPU emulator keeps its record of translated code by 4 MiB blocks of RAM, and a store
  // into a block without code skips its search for code to throw away; every call stores.
  static constexpr uint32_t kStackOffset = 0x03700000;
  static constexpr uint32_t kSize = 0x03800000;
  static_assert(kStackOffset / 0x400000 != (kImageOffset + kImageSize - 1) / 0x400000 &&
                kSize % 0x400000 == 0);

  static GuestMemory& Get();
  uint8_t* base() const { return base_; }
  uint8_t* At(uint32_t offset) const { return base_ + offset; }
  // Whether [p, p + size) lies in guest memory (summed in 64 bits: no range wraps).
  bool Contains(const void* p, size_t size = 1) const { return Within(p, size, 0, kSize); }
  // Whether [p, p + size) lies in memory the module owns and the host may write for it: peer
  // memory, the HOB arena, the pool, the module's image and its stack. The services table, the
  // IDT and the Foundation's PPIs are not, nor the flash images.
  bool Owns(const void* p, size_t size) const {
    for (const auto& [begin, end] : kOwned) {
      if (Within(p, size, begin, end)) return true;
    }
    return false;
  }
  // Those ranges as [begin, end) addresses.
  std::vector<std::pair<uint32_t, uint32_t>> OwnedRanges() const;
  bool fixed() const { return fixed_; }
  // Held by the one Foundation that lays its tables here; a second one at the same time aborts.
  void Take();
  void Give() { taken_ = false; }

 private:
  GuestMemory();
  static constexpr std::pair<uint32_t, uint32_t> kOwned[] = {{kPeerOffset, kFlashOffset},
                                                             {kImageOffset, kSize}};
  bool Within(const void* p, uint64_t size, uint32_t begin, uint32_t end) const {
    const uint64_t at = reinterpret_cast<uintptr_t>(p);
    const uint64_t base = reinterpret_cast<uintptr_t>(base_);
    return at >= base + begin && at + size <= base + end;
  }
  uint8_t* base_;
  bool fixed_;
  bool taken_ = false;
};

}  // namespace sim
