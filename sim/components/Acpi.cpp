/*
 * Parses the "acpi" and "lan" scenario sections, writes them back into the described scenario, and
 * turns them into I/O register blocks on the simulated bus and a PCI function. Configure puts an
 * entry in latched_ for each row of the status table. Describe and Build read those entries with
 * at(), which throws on a missing key, so Configure has to run before either of them. Build also
 * asks the PCH component for the ACPI base, while the TCO block is created whether or not the PMC
 * is there.
 */
#include "sim/components/Acpi.h"

#include "regs/Acpi.h"
#include "sim/components/Pch.h"

namespace sim {
namespace {

// The name is the scenario key, the key into latched_ and the key in the described scenario, so it
// must match the literals Build passes to at(). The width is in bytes.
struct StatusRegister {
  const char* name;
  bool tco;  // in the TCO block, else in the ACPI block
  uint16_t offset;
  uint8_t width;
};
// The write-one-to-clear status registers a scenario may latch bits in.
const StatusRegister kStatusRegisters[] = {
    {"PM1_STS", false, regs::kPm1Sts, 2},
    {"SMI_STS", false, regs::kSmiSts, 4},
    {"DEVACT_STS", false, regs::kDevActSts, 2},
    {"GPE0_STS_31_0", false, regs::kGpe0Sts31_0, 4},
    {"GPE0_STS_63_32", false, regs::kGpe0Sts63_32, 4},
    {"GPE0_STS_95_64", false, regs::kGpe0Sts95_64, 4},
    {"GPE0_STS_127_96", false, regs::kGpe0Sts127_96, 4},
    {"TCO1_STS", true, regs::kTco1Sts, 2},
    {"TCO2_STS", true, regs::kTco2Sts, 2},
};

}  // namespace

// Each member is passed as the default for its own key, so a key the scenario omits keeps the
// value set in the class.
void AcpiComponent::Configure(ConfigSection& root) {
  ConfigSection acpi = root.Child("acpi");
  tco_base_ = static_cast<uint16_t>(acpi.Number("tco_base", tco_base_, 0xFFFF));
  // With the 0x20 alignment the message names, 0x0400 and 0x0420 are accepted and 0x0410 is
  // refused.
  if ((tco_base_ & ~regs::kTcoBaseMask) != 0) acpi.Fail("tco_base", "must be a multiple of 0x20");
  ConfigSection latched = acpi.Child("latched");
  for (const StatusRegister& r : kStatusRegisters) {
    // The limit follows the register width, so a 2-byte register cannot be given bits above
    // 0xFFFF. A register the scenario omits still gets an entry, with 0, which the later at()
    // calls rely on.
    latched_[r.name] =
        static_cast<uint32_t>(latched.Number(r.name, 0, r.width == 2 ? 0xFFFF : 0xFFFFFFFF));
  }
  ConfigSection lan = root.Child("lan");
  lan_present_ = lan.Bool("present", lan_present_);
  lan_device_id_ = static_cast<uint16_t>(lan.Number("device_id", lan_device_id_, 0xFFFF));
  lan_pmcsr_ = static_cast<uint16_t>(lan.Number("PMCSR", lan_pmcsr_, 0xFFFF));
}

void AcpiComponent::Describe(Json& root) const {
  Json latched = Json::object();
  // Two hex digits per byte: PM1_STS at 2 bytes asks for 4 digits, SMI_STS at 4 bytes for 8.
  for (const StatusRegister& r : kStatusRegisters)
    latched[r.name] = Hex(latched_.at(r.name), r.width * 2);
  root["acpi"] = {{"tco_base", Hex(tco_base_, 4)}, {"latched", latched}};
  root["lan"] = {{"present", lan_present_},
                 {"device_id", Hex(lan_device_id_, 4)},
                 {"PMCSR", Hex(lan_pmcsr_, 4)}};
}

void AcpiComponent::Build(World& world) {
  const auto* pch = world.Get<PchComponent>();
  // The ACPI I/O block is decoded by the PMC: without it nothing answers at the ACPI base.
  if (pch != nullptr && pch->pmc_present()) {
    acpi_ = std::make_unique<IoRegisterBlock>(world.bus(), "acpi-pm", regs::kAcpiIoSize);
    RegisterFile& r = acpi_->regs();
    // The latched bits are the starting value, and writing ones clears them: with 0x0101 latched,
    // a write of 0x0001 leaves 0x0100.
    r.Define(regs::kPm1Sts, 2, "PM1_STS", latched_.at("PM1_STS"), RegMode::kW1C);
    r.Define(regs::kPm1En, 2, "PM1_EN");
    r.Define(regs::kPm1Cnt, 4, "PM1_CNT");
    r.Define(regs::kSmiEn, 4, "SMI_EN");
    r.Define(regs::kSmiSts, 4, "SMI_STS", latched_.at("SMI_STS"), RegMode::kW1C);
    r.Define(regs::kDevActSts, 2, "DEVACT_STS", latched_.at("DEVACT_STS"), RegMode::kW1C);
    r.Define(regs::kGpe0Sts31_0, 4, "GPE0_STS_31_0", latched_.at("GPE0_STS_31_0"), RegMode::kW1C);
    r.Define(regs::kGpe0Sts63_32, 4, "GPE0_STS_63_32", latched_.at("GPE0_STS_63_32"),
             RegMode::kW1C);
    r.Define(regs::kGpe0Sts95_64, 4, "GPE0_STS_95_64", latched_.at("GPE0_STS_95_64"),
             RegMode::kW1C);
    r.Define(regs::kGpe0Sts127_96, 4, "GPE0_STS_127_96", latched_.at("GPE0_STS_127_96"),
             RegMode::kW1C);
    r.Define(regs::kGpe0En31_0, 4, "GPE0_EN_31_0");
    r.Define(regs::kGpe0En63_32, 4, "GPE0_EN_63_32");
    r.Define(regs::kGpe0En95_64, 4, "GPE0_EN_95_64");
    r.Define(regs::kGpe0En127_96, 4, "GPE0_EN_127_96");
    // The PM timer keeps answering at its fixed port, inside the block when the base is 0x1800.
    acpi_->MapAt(pch->acpi_base() & regs::kAcpiBaseMask, regs::kAcpiPmTimerPort, 4);
  }

  // The TCO base lives in the DMI PCR space; its decode-enable bit is set as firmware leaves it.
  world.pcr()
      .Port(regs::kTcoBasePcrPort, "dmi")
      .regs()
      .Define(regs::kTcoBasePcrOffset, 4, "TCOBASE", tco_base_ | regs::kTcoBaseEnable);
  tco_ = std::make_unique<IoRegisterBlock>(world.bus(), "tco", regs::kTcoIoSize);
  RegisterFile& t = tco_->regs();
  t.Define(regs::kTcoRld, 2, "TCO_RLD");
  t.Define(regs::kTcoDatIn, 1, "TCO_DAT_IN");
  t.Define(regs::kTcoDatOut, 1, "TCO_DAT_OUT");
  t.Define(regs::kTco1Sts, 2, "TCO1_STS", latched_.at("TCO1_STS"), RegMode::kW1C);
  t.Define(regs::kTco2Sts, 2, "TCO2_STS", latched_.at("TCO2_STS"), RegMode::kW1C);
  t.Define(regs::kTco1Cnt, 2, "TCO1_CNT");
  t.Define(regs::kTco2Cnt, 2, "TCO2_CNT");
  t.Define(regs::kTcoMessage, 2, "TCO_MESSAGE");
  t.Define(regs::kTcoTmr, 2, "TCO_TMR");
  // The PM timer's port is passed here as well, because a configured TCO base can also cover it.
  tco_->MapAt(tco_base_, regs::kAcpiPmTimerPort, 4);

  // When absent, no PCI function is added, so the configured device id and PMCSR have no effect on
  // the bus, though Describe still lists them.
  if (lan_present_) {
    PciFunction& lan = world.pci().AddFunction(0, regs::kLanDevice, regs::kLanFunction, "lan",
                                               0x8086, lan_device_id_);
    // PME_Status (bit 15) is write-one-to-clear; the power state and PME enable are read-write.
    lan.config().Define(regs::kLanPmcsr, 2, "PMCSR", lan_pmcsr_).w1c_bits =
        regs::kLanPmcsrPmeStatus;
  }
}

}  // namespace sim
