// Memory the module is handed: the services table and IDT, peer PPIs and HOBs, the HOB list, the
// pool and the flash images. It lies at one fixed host address, so that the pointers the module
// stores in its records are the same from run to run and reports can be compared.
#pragma once
#include <cstddef>
#include <cstdint>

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
  bool Contains(const void* p, size_t size = 1) const {
    const auto* b = static_cast<const uint8_t*>(p);
    return b >= base_ && size <= kSize && b - base_ <= static_cast<ptrdiff_t>(kSize - size);
  }
  bool fixed() const { return fixed_; }
  // Held by the one Foundation that lays its tables here; a second one at the same time aborts.
  void Take();
  void Give() { taken_ = false; }

 private:
  GuestMemory();
  uint8_t* base_;
  bool fixed_;
  bool taken_ = false;
};

}  // namespace sim
