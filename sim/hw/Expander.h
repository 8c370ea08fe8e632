// A 24-pin I2C I/O expander: three 8-bit ports, each with input, output, polarity-inversion and
// configuration registers (0x00-0x02, 0x04-0x06, 0x08-0x0A, 0x0C-0x0E). The first byte after a
// write start is the command: the register number, bit 7 asking for auto-increment. A
// configuration bit of 0 makes the pin an output; the input port reads each pin's level (the
// output latch for an output, the level the board applies for an input) XOR its polarity bit.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "sim/hw/I2c.h"

namespace sim {

class IoExpander : public I2cTarget {
 public:
  static constexpr uint32_t kPins = 24;
  enum class Fault : uint8_t {
    kNone,
    kNackData,  // acknowledges its address, but no byte written after it
  };

  explicit IoExpander(Fault fault = Fault::kNone) : fault_(fault) {}

  bool Start(bool read) override;
  bool Write(uint8_t byte) override;
  uint8_t Read() override;
  void Stop() override { expect_command_ = false; }

  // Board side. Pins are 0..23, port p >> 3, bit p & 7; 24-bit values hold port 0 in bits 7..0.
  void SetInput(uint32_t pin, bool level);
  void SetInputs(uint32_t levels) { inputs_ = levels & 0xFFFFFF; }
  uint32_t inputs() const { return inputs_; }
  bool OutputLatch(uint32_t pin) const { return (Port(kOutput) >> pin) & 1; }
  bool IsOutput(uint32_t pin) const { return ((Port(kConfig) >> pin) & 1) == 0; }
  uint32_t output() const { return Port(kOutput); }
  uint32_t polarity() const { return Port(kPolarity); }
  uint32_t config() const { return Port(kConfig); }
  // Initial register contents (no observer runs).
  void Load(uint32_t output, uint32_t polarity, uint32_t config);
  // A register as the bus reads it (0xFF for the unused numbers).
  uint8_t Register(uint8_t reg) const;

  // Called when a pin's output-latch bit changes; a pin drives the level only while IsOutput.
  using OutputObserver = std::function<void(uint32_t pin, bool level)>;
  void AddOutputObserver(OutputObserver observer) { observers_.push_back(std::move(observer)); }

 private:
  enum Bank : uint8_t { kInput = 0, kOutput = 1, kPolarity = 2, kConfig = 3 };
  uint32_t Port(Bank bank) const;
  void WriteRegister(uint8_t reg, uint8_t value);
  void Advance();

  Fault fault_;
  std::array<std::array<uint8_t, 3>, 4> banks_ = {
      {{0, 0, 0}, {0xFF, 0xFF, 0xFF}, {0, 0, 0}, {0xFF, 0xFF, 0xFF}}};
  uint32_t inputs_ = 0;
  uint8_t command_ = 0;
  bool expect_command_ = false;
  std::vector<OutputObserver> observers_;
};

}  // namespace sim
