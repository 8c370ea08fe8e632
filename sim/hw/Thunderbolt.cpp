/*
 * Models a POST-code port that logs what the guest writes, and a Thunderbolt controller driven by
 * a force-power line and two mailbox registers. The constructor hooks the controller's behavior
 * into its PCI function, so guest configuration accesses arrive as handler calls. A command starts
 * with a mailbox write, advances only as the guest polls the reply register, and ends when the
 * guest writes the mailbox with the start bit clear. Delays are measured on the bus's virtual
 * clock.
 */
#include "sim/hw/Thunderbolt.h"

#include <cstdio>

#include "regs/Thunderbolt.h"

namespace sim {

// --- POST codes.

PostCodePort::PostCodePort(Bus& bus) : bus_(bus) {
  bus_.Map(AccessKind::kIo, regs::kPostCodePort, 1, this);
}

bool PostCodePort::Read(AccessKind, uint64_t, uint8_t, uint64_t* value, const char** reg) {
  *reg = "POST";
  *value = codes_.empty() ? 0xFF : codes_.back().code;
  return true;
}

bool PostCodePort::Write(AccessKind, uint64_t, uint8_t width, uint64_t value, const char** reg) {
  *reg = "POST";
  const auto code = static_cast<uint8_t>(value);
  // A wrong width is logged, yet the low byte is still recorded as the code.
  if (width != 1) bus_.GuestErrorf("POST code written with width %u", width);
  codes_.push_back(Code{bus_.clock().now_ns(), code});
  char text[8];
  std::snprintf(text, sizeof(text), "0x%02X", code);
  bus_.trace().AddEvent(bus_.clock().now_ns(), "post", text);
  return true;
}

// --- The controller.

ThunderboltController::ThunderboltController(Bus& bus, PciConfigSpace& pci,
                                             const ThunderboltConfig& config)
    : bus_(bus), config_(config) {
  function_ = &pci.AddFunction(regs::kTbtBus, regs::kTbtDevice, regs::kTbtFunction, "tbt",
                               config_.vendor_id, config_.device_id);
  function_->set_upstream(config_.root_port_bdf);
  // This handler and those below capture this, so the controller must not move and must outlive
  // guest accesses to the function.
  function_->answers = [this] { return Answers(); };
  RegisterFile& cfg = function_->config();
  // The id as one dword, as the resume wait reads it; all-ones while the controller
  // re-enumerates after command 0x08.
  RegisterDef& id = cfg.Define(regs::kTbtVendorDeviceId, 4, "VID_DID",
                               config_.vendor_id | (static_cast<uint32_t>(config_.device_id) << 16),
                               RegMode::kRO);
  id.on_read = [this](uint64_t stored) -> uint64_t {
    if (id_never_) return 0xFFFFFFFF;
    if (id_ready_ns_ && bus_.clock().now_ns() < *id_ready_ns_) return 0xFFFFFFFF;
    return stored;
  };
  RegisterDef& to_host =
      cfg.Define(regs::kTbtToHostMailbox, 4, "TbtToHostMailbox", 0, RegMode::kRO);
  to_host.on_read = [this](uint64_t) { return ReadMailbox(); };
  RegisterDef& to_tbt = cfg.Define(regs::kHostToTbtMailbox, 4, "HostToTbtMailbox", 0, RegMode::kRW);
  to_tbt.on_write = [this](uint64_t value) { WriteMailbox(value); };
  // Set directly rather than through SetForcePower, so no power change is recorded and Answers
  // applies no power-up delay.
  powered_ = config_.powered_at_reset;
}

void ThunderboltController::SetForcePower(bool on) {
  // Repeating the current level must not restart the power-up delay or add a power change.
  if (on == powered_) return;
  powered_ = on;
  powered_since_ns_ = bus_.clock().now_ns();
  power_changes_.push_back(PowerChange{powered_since_ns_, on});
  bus_.trace().AddEvent(powered_since_ns_, "tbt", on ? "force power on" : "force power off");
  if (!on) active_ = false;  // a command in flight is lost with power
}

bool ThunderboltController::Answers() const {
  if (!config_.answers || !powered_) return false;
  // Any recorded change means power came on after reset, so the delay counts from the latest one.
  if (!config_.powered_at_reset || !power_changes_.empty()) {
    return bus_.clock().now_ns() >= powered_since_ns_ + config_.power_up_delay_ns;
  }
  return true;  // powered since reset
}

std::optional<uint32_t> ThunderboltController::DonePolls(uint8_t command) const {
  auto it = config_.done_after_polls_by_command.find(command);
  // An entry holding nullopt is returned as such: that command never finishes, whatever the
  // default is.
  if (it != config_.done_after_polls_by_command.end()) return it->second;
  return config_.done_after_polls;
}

uint64_t ThunderboltController::ReadMailbox() {
  if (!active_ || commands_.empty()) return 0;
  Command& c = commands_.back();
  // Each full-width read of the reply register counts as one poll. With 3 polls needed, command
  // 0x08 reads 0x08, 0x08, then 0x09 until the guest clears it.
  ++c.polls;
  const std::optional<uint32_t> needed = DonePolls(c.command);
  if (needed && c.polls >= *needed) {
    // The completion effects run once; otherwise each further poll would push the id's ready time
    // later.
    if (!c.done) {
      c.done = true;
      if (c.command == regs::kTbtCommandResume) {
        if (config_.resume_id_delay_ns) {
          id_ready_ns_ = bus_.clock().now_ns() + *config_.resume_id_delay_ns;
        } else {
          id_never_ = true;
        }
      }
    }
    return static_cast<uint64_t>(c.command) | 1u;
  }
  return c.command;  // busy: the command echoed, done bit clear
}

void ThunderboltController::WriteMailbox(uint64_t value) {
  const uint64_t now = bus_.clock().now_ns();
  if (regs::kTbtMailboxStart.Get(static_cast<uint32_t>(value)) != 0) {
    active_ = true;
    // Bit 0 is dropped because replies use it as the done flag. A fresh entry starts with zero
    // polls, even if the previous command was never cleared.
    commands_.push_back(Command{now, static_cast<uint8_t>(value & 0xFE)});
    char text[48];
    std::snprintf(text, sizeof(text), "mailbox command 0x%02X",
                  static_cast<unsigned>(value & 0xFE));
    bus_.trace().AddEvent(now, "tbt", text);
    return;
  }
  // The clear time is stamped only on a command still active, so a repeated clear, or one after
  // power loss, leaves the history alone.
  if (active_ && !commands_.empty()) commands_.back().cleared_ns = now;
  active_ = false;
}

}  // namespace sim
