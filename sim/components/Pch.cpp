/*
 * Turns the scenario's "pch" section into a simulated PCH: an LPC function with the configured
 * device id, an optional PMC function with its base registers and PWRM region, a PM timer, and
 * preset dwords in PCR space. Configure fills the members that Build consumes and Describe prints,
 * so it has to run before either for scenario values to count. BoardSeries lets other components
 * derive the series from the same device id.
 */
#include "sim/components/Pch.h"

#include "regs/Pch.h"
#include "sim/hw/PmTimer.h"
#include "sim/scenario/Placement.h"

namespace sim {

PchSeriesKind BoardSeries(const World& world) {
  const PchComponent* pch = world.Get<PchComponent>();
  return pch == nullptr ? PchSeriesKind::kUnknown : PchSeriesOf(pch->lpc_device_id());
}

void PchComponent::Configure(ConfigSection& root) {
  ConfigSection pch = root.Child("pch");
  lpc_device_id_ = static_cast<uint16_t>(pch.Number("lpc_device_id", lpc_device_id_, 0xFFFF));
  pmc_present_ = pch.Bool("pmc_present", pmc_present_);
  acpi_base_ = static_cast<uint16_t>(pch.Number("acpi_base", acpi_base_, 0xFFFF));
  pwrm_base_ = static_cast<uint32_t>(pch.Number("pwrm_base", pwrm_base_, 0xFFFFFFFF));
  if (pmc_present_) {
    // Build masks the base the same way, so the window checked here is the one the PWRM region
    // will occupy. Without a PMC no region is created and the base needs no check.
    CheckDeviceWindow(pch, "pwrm_base", pwrm_base_ & regs::kPmcPwrmBaseMask, PwrmRegion::kSize);
  }
  ConfigSection pcr = pch.Child("pcr");
  for (const std::string& key : pcr.Keys()) {
    const auto colon = key.find(':');
    const std::string path = pcr.path() + "." + key;
    if (colon == std::string::npos) {
      throw ScenarioError(path + ": expected \"PORT:OFFSET\", for example \"0xEF:0x2778\"");
    }
    // A key such as "0xEF:0x2778" splits into port 0xEF and offset 0x2778. The limits match the
    // casts, and 0xFFFC is the last dword offset in a 64 KiB port.
    const auto port =
        static_cast<uint8_t>(ParseNumber(Json(key.substr(0, colon)), path + " (port)", 0xFF));
    const auto offset =
        static_cast<uint16_t>(ParseNumber(Json(key.substr(colon + 1)), path + " (offset)", 0xFFFC));
    if (offset % 4 != 0) throw ScenarioError(path + ": offset must be a multiple of 4");
    // The map is keyed by the parsed numbers, so two spellings of one port and offset share an
    // entry and the one read last wins.
    pcr_values_[{port, offset}] =
        static_cast<uint32_t>(ParseNumber(*pcr.Raw(key.c_str()), path, 0xFFFFFFFF));
  }
}

void PchComponent::Describe(Json& root) const {
  Json pcr = Json::object();
  for (const auto& [where, value] : pcr_values_) {
    pcr[Hex(where.first, 2) + ":" + Hex(where.second, 4)] = Hex(value, 8);
  }
  root["pch"] = {{"lpc_device_id", Hex(lpc_device_id_, 4)},
                 {"pmc_present", pmc_present_},
                 {"acpi_base", Hex(acpi_base_, 4)},
                 {"pwrm_base", Hex(pwrm_base_, 8)},
                 {"pcr", pcr}};
}

void PchComponent::Build(World& world) {
  world.pci().AddFunction(0, regs::kLpcDevice, regs::kLpcFunction, "lpc", 0x8086, lpc_device_id_);
  if (pmc_present_) {
    PciFunction& pmc =
        world.pci().AddFunction(0, regs::kPmcDevice, regs::kPmcFunction, "pmc", 0x8086, 0xA121);
    // Bit 0 is set on top of the configured base, so the default 0x1800 reads back as 0x1801.
    pmc.config().Define(regs::kPmcAcpiBase, 4, "ABASE", acpi_base_ | 1u, RegMode::kRO);
    pmc.config().Define(regs::kPmcPwrmBase, 4, "PWRMBASE", pwrm_base_, RegMode::kRO);
    pwrm_ = std::make_unique<PwrmRegion>(world.bus(), pwrm_base_ & regs::kPmcPwrmBaseMask);
  }
  pm_timer_ = std::make_unique<PmTimer>(world.bus());
  for (const auto& [where, value] : pcr_values_) {
    world.pcr().Port(where.first).regs().Poke(where.second, 4, value);
  }
}

}  // namespace sim
