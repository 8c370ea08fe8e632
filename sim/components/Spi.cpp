/*
 * Models the SPI controller at a configurable BAR with three flash descriptor dwords taken from
 * the scenario. Configure checks the BAR's alignment and window, and Build creates the controller
 * and then loads the dwords into it. A scenario that marks the controller absent gets no device at
 * all.
 */
#include "sim/components/Spi.h"

#include "regs/Spi.h"
#include "sim/components/Pch.h"
#include "sim/scenario/Placement.h"

namespace sim {

void SpiComponent::Configure(ConfigSection& root) {
  ConfigSection spi = root.Child("spi");
  present_ = spi.Bool("present", present_);
  bar_ = static_cast<uint32_t>(spi.Number("bar", bar_));
  // Bits outside the mask are refused, not dropped: 0xFE010800 fails because of its 0x800. This
  // applies even when the controller is absent, unlike the window check.
  if ((bar_ & ~regs::kSpiBar0Mask) != 0) spi.Fail("bar", "must be 4 KiB aligned");
  if (present_) CheckDeviceWindow(spi, "bar", bar_, regs::kSpiRegisterSpace);
  flvalsig_ = static_cast<uint32_t>(spi.Number("flvalsig", flvalsig_));
  flmap0_ = static_cast<uint32_t>(spi.Number("flmap0", flmap0_));
  flcomp_ = static_cast<uint32_t>(spi.Number("flcomp", flcomp_));
}

void SpiComponent::Describe(Json& root) const {
  root["spi"] = {{"present", present_},
                 {"bar", Hex(bar_, 8)},
                 {"flvalsig", Hex(flvalsig_, 8)},
                 {"flmap0", Hex(flmap0_, 8)},
                 {"flcomp", Hex(flcomp_, 8)}};
}

void SpiComponent::Build(World& world) {
  if (!present_) return;
  spi_ = std::make_unique<SpiController>(world.bus(), world.pci(), bar_);
  spi_->SetDescriptorDword(regs::kDescriptorSectionMap, 0, flvalsig_);
  spi_->SetDescriptorDword(regs::kDescriptorSectionMap, regs::kFlmap0Index, flmap0_);
  spi_->SetDescriptorDword(regs::kDescriptorSectionComponent, regs::kFlcompIndex, flcomp_);
}

}  // namespace sim
