// The Thunderbolt host controller behind its root port, and the POST-code port its bring-up
// reports on.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/hw/Bus.h"
#include "sim/hw/Pci.h"
#include "sim/hw/Registers.h"

namespace sim {

// I/O port 0x80: every code written, with its virtual time, also as a trace event "post".
class PostCodePort : public Device {
 public:
  struct Code {
    uint64_t time_ns;
    uint8_t code;
  };
  explicit PostCodePort(Bus& bus);
  const char* Name() const override { return "post"; }
  bool Read(AccessKind kind, uint64_t address, uint8_t width, uint64_t* value,
            const char** reg) override;
  bool Write(AccessKind kind, uint64_t address, uint8_t width, uint64_t value,
             const char** reg) override;
  const std::vector<Code>& codes() const { return codes_; }

 private:
  Bus& bus_;
  std::vector<Code> codes_;
};

struct ThunderboltConfig {
  uint32_t root_port_bdf = Bdf(0, 0x1C, 0);
  uint16_t vendor_id = 0x8086;
  uint16_t device_id = 0x15D3;
  // false: the controller never answers configuration reads (dead or absent firmware).
  bool answers = true;
  bool powered_at_reset = false;
  uint64_t power_up_delay_ns = 50000000;  // from force power on to the first answer
  // Polls of TbtToHostMailbox until a command shows done; nullopt: never.
  std::optional<uint32_t> done_after_polls = 3;
  std::map<uint8_t, std::optional<uint32_t>> done_after_polls_by_command;
  // After command 0x08 is done, the vendor and device id read all-ones for this long
  // (nullopt: until the end of the boot).
  std::optional<uint64_t> resume_id_delay_ns = 0;
};

// The controller at bus 0x70, device 0, function 0. It answers only while its root port routes
// bus 0x70 and while it is powered; otherwise every read is all-ones.
class ThunderboltController {
 public:
  struct Command {
    uint64_t time_ns;
    uint8_t command;
    uint32_t polls = 0;
    bool done = false;
    uint64_t cleared_ns = 0;
  };
  struct PowerChange {
    uint64_t time_ns;
    bool on;
  };

  ThunderboltController(Bus& bus, PciConfigSpace& pci, const ThunderboltConfig& config);

  // The force-power line: on starts the power-up delay, off removes power at once.
  void SetForcePower(bool on);
  bool powered() const { return powered_; }
  // Powered long enough and not dead; routing through the root port is checked by the bus.
  bool Answers() const;

  const std::vector<Command>& commands() const { return commands_; }
  const std::vector<PowerChange>& power_changes() const { return power_changes_; }
  PciFunction& function() { return *function_; }

 private:
  uint64_t ReadMailbox();
  void WriteMailbox(uint64_t value);
  std::optional<uint32_t> DonePolls(uint8_t command) const;

  Bus& bus_;
  ThunderboltConfig config_;
  PciFunction* function_ = nullptr;
  bool powered_ = false;
  uint64_t powered_since_ns_ = 0;
  bool active_ = false;
  std::optional<uint64_t> id_ready_ns_;  // set while the id reads all-ones after 0x08
  bool id_never_ = false;
  std::vector<Command> commands_;
  std::vector<PowerChange> power_changes_;
};

}  // namespace sim
