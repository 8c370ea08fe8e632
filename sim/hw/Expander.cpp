/*
 * Serves the expander's registers to the I2C bus one byte at a time. The first byte after a write
 * start sets command_, which Write and Read then use as the register pointer and Advance moves on
 * after each data byte. Neither a stop nor a read start touches command_, so a read continues from
 * the register that an earlier write selected. WriteRegister compares the output latches before
 * and after a write and tells the observers which pins flipped.
 */
#include "sim/hw/Expander.h"

namespace sim {

bool IoExpander::Start(bool read) {
  expect_command_ = !read;
  return true;
}

bool IoExpander::Write(uint8_t byte) {
  if (fault_ == Fault::kNackData) return false;
  if (expect_command_) {
    command_ = byte;
    expect_command_ = false;
    return true;
  }
  WriteRegister(command_ & 0x7F, byte);
  Advance();
  return true;
}

uint8_t IoExpander::Read() {
  const uint8_t value = Register(command_ & 0x7F);
  Advance();
  return value;
}

// Auto-increment steps through the three ports of a bank and wraps to port 0.
void IoExpander::Advance() {
  if ((command_ & 0x80) == 0) return;
  const uint8_t reg = command_ & 0x7F;
  // The wrap stays inside the bank: 0x04, 0x05, 0x06, then 0x04 again.
  const uint8_t next = (reg & 3) >= 2 ? (reg & ~3) : reg + 1;
  command_ = static_cast<uint8_t>(0x80 | next);
}

uint32_t IoExpander::Port(Bank bank) const {
  if (bank == kInput) {
    uint32_t levels = 0;
    const uint32_t outputs = ~Port(kConfig) & 0xFFFFFF;
    // With a configuration of 0xFFFFFE pin 0 is the one output, so bit 0 comes from the latch and
    // the other 23 bits from inputs_.
    levels = (Port(kOutput) & outputs) | (inputs_ & ~outputs);
    return (levels ^ Port(kPolarity)) & 0xFFFFFF;
  }
  const auto& b = banks_[bank];
  return b[0] | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16);
}

uint8_t IoExpander::Register(uint8_t reg) const {
  const uint32_t port = reg & 3;
  // The bound keeps reg >> 2 within the four banks, as the 7-bit register number could reach 31.
  if (reg > 0x0E || port == 3) return 0xFF;
  return static_cast<uint8_t>(Port(static_cast<Bank>(reg >> 2)) >> (8 * port));
}

void IoExpander::WriteRegister(uint8_t reg, uint8_t value) {
  const uint32_t port = reg & 3;
  const Bank bank = static_cast<Bank>((reg >> 2) & 3);
  if (reg > 0x0E || port == 3 || bank == kInput) return;  // read-only or no such register
  // Only the latches are compared, so a polarity or configuration write runs no observer, even
  // when it turns a pin into an output.
  const uint32_t before = Port(kOutput);
  banks_[bank][port] = value;
  const uint32_t changed = before ^ Port(kOutput);
  for (uint32_t pin = 0; pin < kPins; ++pin) {
    if ((changed >> pin) & 1) {
      for (const OutputObserver& observer : observers_) observer(pin, OutputLatch(pin));
    }
  }
}

void IoExpander::SetInput(uint32_t pin, bool level) {
  if (pin >= kPins) return;
  inputs_ = level ? (inputs_ | (1u << pin)) : (inputs_ & ~(1u << pin));
}

void IoExpander::Load(uint32_t output, uint32_t polarity, uint32_t config) {
  for (uint32_t port = 0; port < 3; ++port) {
    banks_[kOutput][port] = static_cast<uint8_t>(output >> (8 * port));
    banks_[kPolarity][port] = static_cast<uint8_t>(polarity >> (8 * port));
    banks_[kConfig][port] = static_cast<uint8_t>(config >> (8 * port));
  }
}

}  // namespace sim
