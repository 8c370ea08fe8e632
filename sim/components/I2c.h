// "i2c": the serial-I/O I2C controllers and the devices on their buses (the I/O expander).
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "sim/hw/Expander.h"
#include "sim/hw/I2c.h"
#include "sim/scenario/World.h"

namespace sim {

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
