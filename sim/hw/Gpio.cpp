/*
 * Builds the GPIO registers of one PCH series inside the PCR ports and keeps the input and output
 * level of each pad beside them. The constructor walks the series' group table, defines each
 * group's registers and hooks each pad's first configuration word. A guest read of that word picks
 * up the level the board applied; a guest write and SetPadConfig both end in OutputMaybeChanged,
 * which traces a change and tells the observers. The board-side pad functions find their register
 * through Row, which aborts on a pad outside the table.
 */
#include "sim/hw/Gpio.h"

#include <cstdio>
#include <cstdlib>

#include "regs/Gpio.h"

namespace sim {

// The match is exact. An ID in neither list gives kUnknown, for which GpioCommunities has no
// table, defines no group and rejects each pad.
PchSeriesKind PchSeriesOf(uint16_t id) {
  static constexpr uint16_t kH[] = {0xA142, 0xA143, 0xA144, 0xA145, 0xA146, 0xA147, 0xA148, 0xA140,
                                    0xA141, 0xA14D, 0xA14E, 0xA14F, 0xA149, 0xA14A, 0xA150, 0xA14B};
  static constexpr uint16_t kLp[] = {0x9D40, 0x9D41, 0x9D42, 0x9D43, 0x9D46, 0x9D48};
  for (uint16_t h : kH) {
    if (h == id) return PchSeriesKind::kH;
  }
  for (uint16_t lp : kLp) {
    if (lp == id) return PchSeriesKind::kLp;
  }
  return PchSeriesKind::kUnknown;
}

const char* PchSeriesName(PchSeriesKind series) {
  switch (series) {
    case PchSeriesKind::kH:
      return "H";
    case PchSeriesKind::kLp:
      return "LP";
    case PchSeriesKind::kUnknown:
      break;
  }
  return "unknown";
}

namespace {

// A pad holds the series in bits 31..24, the group in bits 23..16 and the number in bits 15..0, so
// 0x01020005 is pad 5 of group 2 in the H series.
uint32_t Group(GpioPad pad) { return (pad >> 16) & 0xFF; }
uint32_t Number(GpioPad pad) { return pad & 0xFFFF; }

[[noreturn]] void NoSuchPad(GpioPad pad) {
  std::fprintf(stderr, "peisim: GPIO model asked for pad 0x%08X, which the board lacks\n", pad);
  std::abort();
}

}  // namespace

GpioCommunities::GpioCommunities(Bus& bus, PcrWindow& pcr, PwrmRegion* pwrm, PchSeriesKind series,
                                 uint32_t gpe_routing)
    : bus_(bus), pcr_(pcr), pwrm_(pwrm), series_(series) {
  if (series_ == PchSeriesKind::kH) {
    table_ = GpioGroupTableH;
    group_count_ = kGpioGroupCountH;
  } else if (series_ == PchSeriesKind::kLp) {
    table_ = GpioGroupTableLp;
    group_count_ = kGpioGroupCountLp;
  }
  // This register does not depend on the group table, so it is defined for an unknown series too.
  if (pwrm_ != nullptr) {
    pwrm_->regs().Define(regs::kPwrmGpioCfg, 4, "GPIO_CFG", gpe_routing);
  }
  pads_.resize(group_count_);
  for (uint32_t g = 0; g < group_count_; ++g) {
    const GpioGroupRecord& row = table_[g];
    RegisterFile& port = Port(row);
    // Rounds up so that a partly used last register is defined as well: with 8 pads to a register,
    // 24 pads take 3 registers and 25 take 4.
    const uint32_t owner_regs =
        (row.PadCount + regs::kPadOwnPadsPerReg - 1) / regs::kPadOwnPadsPerReg;
    for (uint32_t i = 0; i < owner_regs; ++i) {
      port.Define(row.OwnerRegOffset + 4 * i, 4, Name(g, "PAD_OWN_", i), 0, RegMode::kRO);
    }
    struct Simple {
      uint32_t offset;
      const char* name;
      RegMode mode;
    };
    const Simple simple[] = {
        {row.HostSwOwnerRegOffset, "HOSTSW_OWN", RegMode::kRW},
        {row.IntStatusRegOffset, "GPI_IS", RegMode::kW1C},
        {row.IntEnableRegOffset, "GPI_IE", RegMode::kRW},
        {row.GpeStatusRegOffset, "GPI_GPE_STS", RegMode::kW1C},
        {row.GpeEnableRegOffset, "GPI_GPE_EN", RegMode::kRW},
        {row.SmiStatusRegOffset, "GPI_SMI_STS", RegMode::kW1C},
        {row.SmiEnableRegOffset, "GPI_SMI_EN", RegMode::kRW},
        {row.NmiStatusRegOffset, "GPI_NMI_STS", RegMode::kW1C},
        {row.NmiEnableRegOffset, "GPI_NMI_EN", RegMode::kRW},
        {row.LockRegOffset, "PADCFGLOCK", RegMode::kRW},
        {row.TxLockRegOffset, "PADCFGLOCKTX", RegMode::kRW},
    };
    for (const Simple& s : simple) {
      // The row of a group that lacks this register holds the marker instead of an offset, and
      // defining it would place a register at a meaningless address.
      if (s.offset == kGpioNoRegister) continue;
      port.Define(s.offset, 4, Name(g, s.name, kNoNumber), 0, s.mode);
    }
    pads_[g].resize(row.PadCount);
    for (uint32_t n = 0; n < row.PadCount; ++n) {
      const GpioPad pad = MakeGpioPad(static_cast<uint32_t>(series_), g, n);
      const uint32_t dw0 = row.PadConfigBase + regs::kPadCfgStride * n;
      // The hooks below live in the PCR port's register file and hold this object's address, so
      // the object has to outlive the guest accesses that can run them.
      RegisterDef& def = port.Define(dw0, 4, Name(g, "PAD_CFG_DW0_", n), kPadDw0Reset);
      // Bit 1 is the pad's sampled level, whatever the guest stores there.
      def.on_read = [this, pad](uint64_t stored) -> uint64_t {
        return (stored & ~uint64_t{regs::kPadCfgRxState}) |
               (State(pad).input ? regs::kPadCfgRxState : 0);
      };
      // The hook ignores its argument and takes the whole word from the register file, so it
      // relies on the write being stored before the hook runs.
      def.on_write = [this, pad, &port, dw0](uint64_t) {
        OutputMaybeChanged(pad, static_cast<uint32_t>(port.Peek(dw0, 4)));
      };
      port.Define(dw0 + 4, 4, Name(g, "PAD_CFG_DW1_", n), 0);
    }
  }
}

const char* GpioCommunities::Name(uint32_t group, const char* base, uint32_t n) {
  // A deque keeps its elements in place when it grows at the end. In a vector, growth would move
  // the strings and could invalidate the c_str() pointers already handed out.
  std::string& name = names_.emplace_back("G" + std::to_string(group) + "." + base);
  if (n != kNoNumber) name += std::to_string(n);
  return name.c_str();
}

bool GpioCommunities::HasPad(GpioPad pad) const {
  // The order matters: the row may be read only once the table exists and the group is known to be
  // in range.
  if (table_ == nullptr || (pad >> 24) != static_cast<uint32_t>(series_)) return false;
  return Group(pad) < group_count_ && Number(pad) < table_[Group(pad)].PadCount;
}

const GpioGroupRecord& GpioCommunities::Row(GpioPad pad) const {
  if (!HasPad(pad)) NoSuchPad(pad);
  return table_[Group(pad)];
}

RegisterFile& GpioCommunities::Port(const GpioGroupRecord& row) const {
  return pcr_.Port(static_cast<uint8_t>(row.PortId)).regs();
}

GpioCommunities::PadState& GpioCommunities::State(GpioPad pad) {
  // Called only for its check, so that an unknown pad aborts here and does not index past the end
  // of pads_.
  Row(pad);
  return pads_[Group(pad)][Number(pad)];
}

const GpioCommunities::PadState& GpioCommunities::State(GpioPad pad) const {
  Row(pad);
  return pads_[Group(pad)][Number(pad)];
}

uint64_t GpioCommunities::PadConfigAddress(GpioPad pad) const {
  const GpioGroupRecord& row = Row(pad);
  // Each PCR port takes 64 KiB of the window, hence the shift by 16. Port 0xAF, a pad base of
  // 0x400 and a stride of 8 would put pad 3 at window offset 0xAF0418.
  return kPcrWindowBase + (uint64_t{row.PortId} << 16) + row.PadConfigBase +
         regs::kPadCfgStride * Number(pad);
}

void GpioCommunities::SetPadConfig(GpioPad pad, uint32_t dw0) {
  const GpioGroupRecord& row = Row(pad);
  Port(row).Poke(row.PadConfigBase + regs::kPadCfgStride * Number(pad), 4, dw0);
  // Reports a board change in the same way as a guest write. If the level is already recorded,
  // this does nothing.
  OutputMaybeChanged(pad, dw0);
}

void GpioCommunities::OutputMaybeChanged(GpioPad pad, uint32_t dw0) {
  PadState& state = State(pad);
  const bool level = (dw0 & regs::kPadCfgTxState) != 0;
  // The cached level starts false, which agrees with bit 0 of kPadDw0Reset, so the first write to
  // a pad counts as a change only when it drives the pad high.
  if (level == state.output) return;
  // Stored before the observers run, so one that calls PadOutput sees the new level, and one that
  // sets the same level again stops at the check above.
  state.output = level;
  char text[48];
  std::snprintf(text, sizeof(text), "pad 0x%08X output %d", pad, level ? 1 : 0);
  bus_.trace().AddEvent(bus_.clock().now_ns(), "gpio", text);
  for (const OutputObserver& observer : observers_) observer(pad, level);
}

bool GpioCommunities::PadOutput(GpioPad pad) const { return State(pad).output; }
void GpioCommunities::SetPadInput(GpioPad pad, bool level) { State(pad).input = level; }

void GpioCommunities::SetPadOwner(GpioPad pad, uint8_t owner) {
  const GpioGroupRecord& row = Row(pad);
  const uint32_t n = Number(pad);
  // With 8 pads to a register, pad 10 has its nibble in the second register (offset + 4) at bits
  // 11..8.
  const uint32_t offset = row.OwnerRegOffset + 4 * (n / regs::kPadOwnPadsPerReg);
  const uint32_t shift = 4 * (n % regs::kPadOwnPadsPerReg);
  const uint32_t word = static_cast<uint32_t>(Port(row).Peek(offset, 4));
  Port(row).Poke(offset, 4, (word & ~(0xFu << shift)) | (uint32_t{owner & 0xFu} << shift));
}

void GpioCommunities::LatchStatus(GpioPad pad, uint32_t GpioGroupRecord::*reg) {
  const GpioGroupRecord& row = Row(pad);
  if (row.*reg == kGpioNoRegister) return;
  // The pad number is the bit number, so a group with status registers can have at most 32 pads.
  Port(row).Latch(row.*reg, 4, 1u << Number(pad));
}

bool GpioCommunities::StatusBit(GpioPad pad, uint32_t GpioGroupRecord::*reg) const {
  const GpioGroupRecord& row = Row(pad);
  if (row.*reg == kGpioNoRegister) return false;
  return ((Port(row).Peek(row.*reg, 4) >> Number(pad)) & 1) != 0;
}

void GpioCommunities::LatchGpeStatus(GpioPad pad) {
  LatchStatus(pad, &GpioGroupRecord::GpeStatusRegOffset);
}
bool GpioCommunities::GpeStatus(GpioPad pad) const {
  return StatusBit(pad, &GpioGroupRecord::GpeStatusRegOffset);
}
void GpioCommunities::LatchSmiStatus(GpioPad pad) {
  LatchStatus(pad, &GpioGroupRecord::SmiStatusRegOffset);
}
bool GpioCommunities::SmiStatus(GpioPad pad) const {
  return StatusBit(pad, &GpioGroupRecord::SmiStatusRegOffset);
}

uint32_t GpioCommunities::gpe_routing() const {
  // Reads the register and not the constructor's argument, so a value the guest has written since
  // is the one returned. Without a PWRM region the result is 0.
  return pwrm_ == nullptr ? 0 : static_cast<uint32_t>(pwrm_->regs().Peek(regs::kPwrmGpioCfg, 4));
}

}  // namespace sim
