// The PCH GPIO communities as the module reaches them: for each group of the detected series,
// its registers in the community's PCR port at the offsets of the module's group tables, and
// the GPIO-to-GPE routing register in the PWRM region.
//
// A pad's first configuration word drives the pad from bit 0 and samples it into bit 1; the
// sampled level is whatever the board wires to the pad (SetPadInput). Ownership nibbles are
// read-only to the host; GPE and SMI status are write-one-to-clear and latched by the board.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "regs/GpioGroups.h"
#include "sim/hw/Pcr.h"
#include "sim/hw/Pwrm.h"

namespace sim {

enum class PchSeriesKind : uint8_t { kH = 1, kLp = 2, kUnknown = 3 };
PchSeriesKind PchSeriesOf(uint16_t lpc_device_id);
const char* PchSeriesName(PchSeriesKind series);

class GpioCommunities {
 public:
  // Reset value of each pad's first configuration word: GPIO mode, output 0.
  static constexpr uint32_t kPadDw0Reset = 0x44000200;

  // Defines the registers of every group of the series (none for an unknown series). The
  // routing register is defined when the PWRM region exists.
  GpioCommunities(Bus& bus, PcrWindow& pcr, PwrmRegion* pwrm, PchSeriesKind series,
                  uint32_t gpe_routing);

  PchSeriesKind series() const { return series_; }
  // True when the pad (GpioPad encoding) names a pad of this series' table.
  bool HasPad(GpioPad pad) const;
  // The PCR address of the pad's first configuration word (the pad must exist).
  uint64_t PadConfigAddress(GpioPad pad) const;

  // Board side of a pad. Every function aborts on a pad HasPad rejects (a simulator bug).
  void SetPadConfig(GpioPad pad, uint32_t dw0);
  bool PadOutput(GpioPad pad) const;  // bit 0 of DW0
  void SetPadInput(GpioPad pad, bool level);
  void SetPadOwner(GpioPad pad, uint8_t owner);
  // Latches the pad's GPE or SMI status bit, as an edge on the pad would.
  void LatchGpeStatus(GpioPad pad);
  bool GpeStatus(GpioPad pad) const;
  void LatchSmiStatus(GpioPad pad);
  bool SmiStatus(GpioPad pad) const;
  uint32_t gpe_routing() const;

  // Called whenever a pad's output level (bit 0 of DW0) changes, by the guest or the board.
  using OutputObserver = std::function<void(GpioPad pad, bool level)>;
  void AddOutputObserver(OutputObserver observer) { observers_.push_back(std::move(observer)); }

 private:
  struct PadState {
    bool input = false;
    bool output = false;
  };
  const GpioGroupRecord& Row(GpioPad pad) const;
  RegisterFile& Port(const GpioGroupRecord& row) const;
  PadState& State(GpioPad pad);
  const PadState& State(GpioPad pad) const;
  void OutputMaybeChanged(GpioPad pad, uint32_t dw0);
  // The pad's bit of one of its group's status registers (a GpioGroupRecord offset member); a
  // group without that register latches nothing and reads 0.
  void LatchStatus(GpioPad pad, uint32_t GpioGroupRecord::*reg);
  bool StatusBit(GpioPad pad, uint32_t GpioGroupRecord::*reg) const;
  // "G<group>.<base><n>" (no number when n is kNoNumber), kept as long as the communities: the
  // registers and the trace keep the pointers.
  static constexpr uint32_t kNoNumber = ~0u;
  const char* Name(uint32_t group, const char* base, uint32_t n);

  Bus& bus_;
  PcrWindow& pcr_;
  PwrmRegion* pwrm_;
  PchSeriesKind series_;
  const GpioGroupRecord* table_ = nullptr;
  uint32_t group_count_ = 0;
  std::deque<std::string> names_;
  std::vector<std::vector<PadState>> pads_;  // per group, per pad
  std::vector<OutputObserver> observers_;
};

}  // namespace sim
