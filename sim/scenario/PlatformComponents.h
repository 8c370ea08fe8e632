// Board components of the platform blocks: the GPIO communities ("gpio"), the PCIe
// controllers' root-port function map ("root_ports"), and the serial-I/O I2C controllers with
// the devices on their buses ("i2c").
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "sim/hw/Expander.h"
#include "sim/hw/Gpio.h"
#include "sim/hw/I2c.h"
#include "sim/scenario/World.h"

namespace sim {

struct GpioPadSettings {
  std::optional<uint32_t> dw0;
  bool input = false;
  uint8_t owner = 0;
  bool gpe_status = false;
  bool smi_status = false;
};

class GpioComponent : public Component {
 public:
  // Groups 0, 1 and 2 routed to GPE0 dwords 0, 1 and 2.
  static constexpr uint32_t kDefaultGpeRouting = 0x00000210;

  const char* Name() const override { return "gpio"; }
  void Configure(ConfigSection& root) override;
  void Describe(Json& root) const override;
  void Build(World& world) override;
  void Report(const World& world, Json& report) const override;
  // The communities of the detected series (after Build).
  GpioCommunities& communities() const { return *communities_; }

 private:
  uint32_t gpe_routing_ = kDefaultGpeRouting;
  std::map<uint32_t, GpioPadSettings> pads_;
  std::unique_ptr<GpioCommunities> communities_;
};

class RootPortComponent : public Component {
 public:
  static constexpr uint32_t kControllers = 5;
  static constexpr uint32_t kIdentityMap = 0x00003210;  // port k at function k

  const char* Name() const override { return "root_ports"; }
  void Configure(ConfigSection& root) override;
  void Describe(Json& root) const override;
  void Build(World& world) override;
  // Device and function where PCH root port `index` answers on this board, or nothing when the
  // series has no such port.
  std::optional<std::pair<uint32_t, uint32_t>> Location(uint32_t index) const;

 private:
  uint32_t port_config_[kControllers] = {kIdentityMap, kIdentityMap, kIdentityMap, kIdentityMap,
                                         kIdentityMap};
  uint32_t controllers_present_ = 0;  // 5 on H, 3 on LP (after Build)
};

struct I2cControllerSettings {
  bool pci_function = true;  // the serial-I/O PCI function answers (vendor id, BAR0)
  uint32_t mmio_base = 0;    // where the controller's registers answer; BAR0 holds it
  bool answers = true;       // false: nothing at the base (reads all-ones)
  DwI2cController::Fault fault = DwI2cController::Fault::kNone;
};

struct ExpanderSettings {
  uint32_t controller = 4;
  uint32_t inputs = 0;
  uint32_t output = 0xFFFFFF;
  uint32_t polarity = 0;
  uint32_t config = 0xFFFFFF;
  IoExpander::Fault fault = IoExpander::Fault::kNone;
};

class I2cComponent : public Component {
 public:
  const char* Name() const override { return "i2c"; }
  void Configure(ConfigSection& root) override;
  void Describe(Json& root) const override;
  void Build(World& world) override;
  void Report(const World& world, Json& report) const override;
  // Null when the board has no such controller or expander.
  DwI2cController* controller(uint32_t number) const;
  I2cBus* bus(uint32_t number) const;
  IoExpander* expander(uint8_t address) const;

 private:
  struct Built {
    std::unique_ptr<I2cBus> bus;
    std::unique_ptr<DwI2cController> controller;
  };
  std::map<uint32_t, I2cControllerSettings> controllers_;
  std::map<uint8_t, ExpanderSettings> expanders_;
  std::map<uint32_t, Built> built_;
  std::map<uint8_t, std::unique_ptr<IoExpander>> built_expanders_;
  std::map<uint32_t, std::string> names_;
};

}  // namespace sim
