/*
 * Stores a device's register bytes and applies each register's access mode to guest traffic.
 * Define lays out registers and their reset values; Read and Write then find the register that
 * owns the first byte accessed, move the bytes through Peek and Poke, and run the optional
 * handlers. Peek and Poke bypass modes and handlers, so a handler can call them without triggering
 * itself. Storage grows on demand, never past the file's size.
 */
#include "sim/hw/Registers.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim {

RegisterFile::RegisterFile(const char* device, uint32_t size, uint8_t fill)
    : device_(device), fill_(fill), size_(size) {}

void RegisterFile::Cover(uint32_t end) {
  if (end > size_) end = size_;
  if (end > bytes_.size()) bytes_.resize(end, fill_);
}

RegisterDef& RegisterFile::Define(uint32_t offset, uint8_t width, const char* name, uint64_t reset,
                                  RegMode mode) {
  // The sum is 32-bit, so the second test catches wraparound. The count limit keeps every index
  // within the int16_t entries of index_, where -1 means plain storage.
  if (offset + width > size_ || offset + width < offset || defs_.size() >= 0x7FFF) {
    std::fprintf(stderr, "peisim: register %s.%s outside its device\n", device_, name);
    std::abort();
  }
  Cover(offset + width);
  if (index_.size() < offset + width) index_.resize(offset + width, -1);
  defs_.push_back(RegisterDef{offset, width, name, reset, mode, nullptr, nullptr, 0});
  for (uint32_t i = 0; i < width; ++i) index_[offset + i] = static_cast<int16_t>(defs_.size() - 1);
  Poke(offset, width, reset);
  // The deque keeps this reference valid across later Define calls, so a caller can attach
  // handlers through it.
  return defs_.back();
}

void RegisterFile::Reset() {
  std::fill(bytes_.begin(), bytes_.end(), fill_);
  // Poke runs no on_write handler, so a reset has no side effects; handlers stay attached.
  for (const RegisterDef& def : defs_) Poke(def.offset, def.width, def.reset);
}

const RegisterDef* RegisterFile::Find(uint32_t offset) const {
  if (offset >= index_.size() || index_[offset] < 0) return nullptr;
  return &defs_[index_[offset]];
}

uint64_t RegisterFile::Peek(uint32_t offset, uint8_t width) const {
  uint64_t value = 0;
  if (offset + width <= bytes_.size() && offset + width >= offset) {
    // The host is little-endian, as the guest is; fixed-size copies compile to one load.
    const uint8_t* p = bytes_.data() + offset;
    switch (width) {
      case 1:
        return *p;
      case 2: {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
      }
      case 4: {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
      }
      case 8:
        std::memcpy(&value, p, 8);
        return value;
      default:
        break;
    }
  }
  // Bytes past those kept read the fill; bytes past the file read 0.
  for (uint32_t i = 0; i < width && offset + i < size_ && offset + i >= offset; ++i) {
    // With size 0x10 and fill 0xFF, an untouched file read at 0xE with width 4 gives 0x0000FFFF:
    // two fill bytes, then two zeros from past the end.
    const uint8_t byte = offset + i < bytes_.size() ? bytes_[offset + i] : fill_;
    value |= static_cast<uint64_t>(byte) << (8 * i);
  }
  return value;
}

void RegisterFile::Poke(uint32_t offset, uint8_t width, uint64_t value) {
  // Storage must grow before the copy. A write running over the end grows it to size_ at most, and
  // the byte loop below drops the excess.
  if (offset + width > bytes_.size() && offset < size_) {
    Cover(offset + width >= offset ? offset + width : size_);
  }
  if (offset + width <= bytes_.size() && offset + width >= offset) {
    uint8_t* p = bytes_.data() + offset;
    switch (width) {
      case 1:
        *p = static_cast<uint8_t>(value);
        return;
      case 2: {
        const auto v = static_cast<uint16_t>(value);
        std::memcpy(p, &v, 2);
        return;
      }
      case 4: {
        const auto v = static_cast<uint32_t>(value);
        std::memcpy(p, &v, 4);
        return;
      }
      case 8:
        std::memcpy(p, &value, 8);
        return;
      default:
        break;
    }
  }
  for (uint32_t i = 0; i < width && offset + i < bytes_.size(); ++i) {
    bytes_[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

bool RegisterFile::Read(uint32_t offset, uint8_t width, uint64_t* value, const char** reg,
                        Bus* /*bus*/) {
  if (offset + width > size_ || offset + width < offset) return false;
  uint64_t v = Peek(offset, width);
  const int16_t idx = offset < index_.size() ? index_[offset] : -1;
  if (idx >= 0) {
    const RegisterDef& def = defs_[idx];
    *reg = def.name;
    // The handler runs only for a read of the whole register; a narrower or offset read returns
    // stored bytes and triggers no side effect.
    if (def.on_read && def.offset == offset && def.width == width) v = def.on_read(v);
  }
  *value = v;
  return true;
}

bool RegisterFile::Write(uint32_t offset, uint8_t width, uint64_t value, const char** reg,
                         Bus* bus) {
  if (offset + width > size_ || offset + width < offset) return false;
  const int16_t idx = offset < index_.size() ? index_[offset] : -1;
  // Plain storage leaves reg untouched, which lets the caller supply a name of its own.
  if (idx < 0) {
    Poke(offset, width, value);
    return true;
  }
  RegisterDef& def = defs_[idx];
  *reg = def.name;
  // Sub-register accesses act on the bytes they cover.
  const uint32_t shift = 8 * (offset - def.offset);
  // Writing byte 0xAB at offset 2 of a 4-byte register gives shift 16, mask 0xFF0000 and written
  // 0xAB0000, so the other three bytes keep their old value.
  const uint64_t mask = WidthMask(width) << shift;
  const uint64_t old = Peek(def.offset, def.width);
  const uint64_t written = (value << shift) & mask;
  switch (def.mode) {
    case RegMode::kRW: {
      // Three parts are merged: bytes outside the access, ordinary bits as written, and w1c bits
      // that were set and not written as 1. With w1c_bits 0x80 and old 0x81, writing 0x82 stores
      // 0x02.
      const uint64_t w1c = def.w1c_bits & mask;
      Poke(def.offset, def.width, (old & ~mask) | (written & ~w1c) | (old & w1c & ~written));
      break;
    }
    case RegMode::kRO:
      if (bus != nullptr) {
        bus->GuestErrorf("write of 0x%llx to read-only %s.%s",
                         static_cast<unsigned long long>(value), device_, def.name);
      }
      break;
    case RegMode::kW1C:
      // Bytes outside the access are 0 in written, so their status bits survive. Old 0x0F with
      // 0x05 written leaves 0x0A.
      Poke(def.offset, def.width, old & ~written);
      break;
  }
  // Runs in every mode, even after a dropped read-only write, and gets the guest's value
  // unshifted. The store is already done, so the handler can Peek the new contents.
  if (def.on_write) def.on_write(value);
  return true;
}

}  // namespace sim
