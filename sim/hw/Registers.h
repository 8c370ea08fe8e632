// Declarative registers: each has a name, a reset value and an access mode, so the trace can
// name it and misuse can be logged. Bytes no register covers are plain read-write storage.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "sim/hw/Bus.h"

namespace sim {

enum class RegMode : uint8_t {
  kRW,   // read-write
  kRO,   // read-only: writes are dropped and logged
  kW1C,  // write-one-to-clear: a written 1 clears the bit, a written 0 leaves it
};

struct RegisterDef {
  uint32_t offset;
  uint8_t width;
  const char* name;
  uint64_t reset;
  RegMode mode;
  // Optional side effects: on_read may replace the value read; on_write runs after the store
  // with the value written by the guest.
  std::function<uint64_t(uint64_t stored)> on_read;
  std::function<void(uint64_t written)> on_write;
  // kRW only: bits that are write-one-to-clear, for control/status registers mixing both.
  uint64_t w1c_bits = 0;
};

class RegisterFile {
 public:
  RegisterFile(const char* device, uint32_t size, uint8_t fill = 0);

  RegisterDef& Define(uint32_t offset, uint8_t width, const char* name, uint64_t reset = 0,
                      RegMode mode = RegMode::kRW);
  // Restores every register to its reset value (plain storage to the fill byte).
  void Reset();

  // Guest accesses. Returns false when the access falls outside the file.
  bool Read(uint32_t offset, uint8_t width, uint64_t* value, const char** reg, Bus* bus);
  bool Write(uint32_t offset, uint8_t width, uint64_t value, const char** reg, Bus* bus);

  // Direct access for scenarios, tests and models: no side effects, no access mode.
  uint64_t Peek(uint32_t offset, uint8_t width) const;
  void Poke(uint32_t offset, uint8_t width, uint64_t value);
  // Sets bits that hardware latched (for write-one-to-clear status).
  void Latch(uint32_t offset, uint8_t width, uint64_t bits) {
    Poke(offset, width, Peek(offset, width) | bits);
  }

  uint32_t size() const { return size_; }
  const RegisterDef* Find(uint32_t offset) const;
  // For a model that adds a side effect to a register another model defined.
  RegisterDef* Find(uint32_t offset) {
    return const_cast<RegisterDef*>(static_cast<const RegisterFile*>(this)->Find(offset));
  }

 private:
  // Makes bytes_ cover [0, end) (end at most size_), the new bytes holding the fill.
  void Cover(uint32_t end);

  const char* device_;
  uint8_t fill_;
  uint32_t size_;
  // The bytes up to the highest one defined or written; past them every byte reads the fill. A
  // 64 KiB window that holds a few registers costs only what it uses.
  std::vector<uint8_t> bytes_;
  std::deque<RegisterDef> defs_;  // a definition stays where it is as others are added
  // Register index per byte offset up to the end of the highest register, -1 for plain storage.
  std::vector<int16_t> index_;
};

}  // namespace sim
