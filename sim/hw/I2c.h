// An I2C bus with its targets, and the serial-I/O I2C controller (DesignWare register set)
// that masters it. Every bus condition is traced as an "i2c" event: "start", "restart",
// "address 0x22 write ack", "write 0x05 ack", "read 0x04 nack", "stop".
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "sim/hw/Bus.h"
#include "sim/hw/Registers.h"

namespace sim {

// A device on the bus. Return false from Start or Write to leave the byte unacknowledged.
class I2cTarget {
 public:
  virtual ~I2cTarget() = default;
  virtual bool Start(bool read) = 0;
  virtual bool Write(uint8_t byte) = 0;
  virtual uint8_t Read() = 0;
  virtual void Stop() {}
};

class I2cBus {
 public:
  I2cBus(Bus& bus, std::string name) : bus_(bus), name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  // The target answering at a 7-bit address (not owned).
  void Attach(uint8_t address, I2cTarget* target) { targets_[address & 0x7F] = target; }

  // Bus conditions at virtual time time_ns. Start returns the address acknowledge.
  bool Start(uint64_t time_ns, uint8_t address, bool read);
  bool Write(uint64_t time_ns, uint8_t byte);
  // ack: whether the master acknowledges the byte (it does not for the last byte before a stop).
  uint8_t Read(uint64_t time_ns, bool ack);
  void Stop(uint64_t time_ns);
  bool held() const { return held_; }
  // One SCL period at the master's current speed: events span a bit (start, stop) or nine bits
  // (a byte and its acknowledge).
  void set_bit_ns(uint64_t ns) { bit_ns_ = ns; }

 private:
  void Event(uint64_t time_ns, std::string text, uint64_t bits);

  Bus& bus_;
  std::string name_;
  std::map<uint8_t, I2cTarget*> targets_;
  I2cTarget* current_ = nullptr;
  bool held_ = false;  // between a start and its stop
  uint64_t bit_ns_ = 2500;
};

class DwI2cController : public Device {
 public:
  // Ways a controller goes wrong, for scenarios and tests.
  enum class Fault : uint8_t {
    kNone,
    kReadsZero,      // powered off: every register reads 0
    kNeverEnables,   // IC_ENABLE_STATUS never follows IC_ENABLE to 1
    kNeverDisables,  // IC_ENABLE_STATUS never returns to 0
    kStuckActive,    // IC_STATUS reports activity for ever
  };
  static constexpr uint32_t kFifoDepth = 64;
  static constexpr uint64_t kIcClkHz = 120000000;   // controller clock the SCL counts divide
  static constexpr uint64_t kEnableDelayNs = 1000;  // IC_ENABLE_STATUS follows IC_ENABLE

  DwI2cController(Bus& bus, I2cBus& i2c, uint64_t base, const char* name, Fault fault);
  ~DwI2cController() override;
  const char* Name() const override { return name_; }
  bool Read(AccessKind kind, uint64_t address, uint8_t width, uint64_t* value,
            const char** reg) override;
  bool Write(AccessKind kind, uint64_t address, uint8_t width, uint64_t value,
             const char** reg) override;

  uint64_t base() const { return base_; }
  RegisterFile& regs() { return regs_; }
  // Brings the bus up to the current time (runs the commands whose time has come).
  void Sync();

 private:
  struct Command {
    uint16_t value;
    uint64_t queued_ns;
  };
  enum class Direction : uint8_t { kNone, kWrite, kRead };

  uint64_t BitNs() const;
  uint64_t CommandNs(const Command& command) const;
  void Execute(const Command& command, uint64_t start_ns);
  void Abort(uint32_t source, uint64_t time_ns);
  void SetEnable(bool on);
  bool Active() const;
  uint32_t Status() const;
  uint32_t RawInterrupts() const;
  bool enabled_status() const;

  Bus& bus_;
  I2cBus& i2c_;
  uint64_t base_;
  const char* name_;
  Fault fault_;
  RegisterFile regs_;

  std::deque<Command> tx_;
  std::deque<uint8_t> rx_;
  uint64_t busy_until_ns_ = 0;
  Direction direction_ = Direction::kNone;
  bool tx_flush_hold_ = false;  // after an abort, until IC_CLR_TX_ABRT is read
  uint32_t latched_intr_ = 0;
  uint32_t abort_source_ = 0;
  bool enable_target_ = false;  // IC_ENABLE bit 0 as last written
  bool enable_status_ = false;
  uint64_t enable_change_ns_ = 0;
};

}  // namespace sim
