/*
 * Models the board's I2C side: serial-I/O controllers, one bus for each, and I/O expanders
 * attached to those buses. Configure starts from a built-in board and lets the scenario add,
 * change or remove entries in two settings maps. Build creates the buses and controllers first and
 * then attaches the expanders, since an expander names its controller by number. The lookups and
 * Report work on the built objects, so they find nothing before Build.
 */
#include "sim/components/I2c.h"

#include "regs/I2c.h"
#include "regs/SerialIo.h"
#include "sim/components/Pch.h"
#include "sim/scenario/Placement.h"

namespace sim {

namespace {

// Pairs a scenario word with an enum value, so that one table serves both parsing and printing.
template <typename Enum>
struct Named {
  const char* name;
  Enum value;
};

// The first entry doubles as the name printed for a value the table lacks, so "none" should stay
// first.
constexpr Named<DwI2cController::Fault> kControllerFaults[] = {
    {"none", DwI2cController::Fault::kNone},
    {"reads_zero", DwI2cController::Fault::kReadsZero},
    {"never_enables", DwI2cController::Fault::kNeverEnables},
    {"never_disables", DwI2cController::Fault::kNeverDisables},
    {"stuck_active", DwI2cController::Fault::kStuckActive},
};
constexpr Named<IoExpander::Fault> kExpanderFaults[] = {
    {"none", IoExpander::Fault::kNone},
    {"nack_data", IoExpander::Fault::kNackData},
};

// Returns the fallback when the key is absent and the matching value when the text equals a table
// name exactly. Anything else, including a non-string, reaches Fail, which must not return because
// no value follows it.
template <typename Enum, size_t N>
Enum ReadChoice(ConfigSection& section, const char* key, const Named<Enum> (&table)[N],
                Enum fallback) {
  // Finds the name of the value now in force, used only in the error message.
  const char* current = table[0].name;
  for (const auto& entry : table) {
    if (entry.value == fallback) current = entry.name;
  }
  const Json* raw = section.Raw(key);
  if (raw == nullptr) return fallback;
  if (raw->is_string()) {
    for (const auto& entry : table) {
      if (raw->get<std::string>() == entry.name) return entry.value;
    }
  }
  std::string all;
  for (const auto& entry : table) all += (all.empty() ? "" : ", ") + std::string(entry.name);
  section.Fail(key, "expected one of " + all + ", got " + Shown(*raw) + " (now " + current + ")");
}

// The reverse of ReadChoice: what Describe prints with it can be read back as the same value.
template <typename Enum, size_t N>
const char* ChoiceName(const Named<Enum> (&table)[N], Enum value) {
  for (const auto& entry : table) {
    if (entry.value == value) return entry.name;
  }
  return table[0].name;
}

}  // namespace

void I2cComponent::Configure(ConfigSection& root) {
  // The built-in board: controller 4 at its fixed base with the expander at 0x22.
  if (controllers_.empty() && expanders_.empty()) {
    // Seeding happens before the scenario is read, so its keys can modify or remove the built-in
    // devices like any others.
    controllers_[regs::kExpanderSerialIoController].mmio_base =
        regs::SerialIoFixedBarTable[regs::kExpanderSerialIoController].Bar0;
    expanders_[regs::kExpanderBaseAddress] = ExpanderSettings{};
  }
  ConfigSection i2c = root.Child("i2c");
  ConfigSection controllers = i2c.Child("controllers");
  for (const std::string& key : controllers.Keys()) {
    // The bound keeps n below kSerialIoControllerCount, as it later indexes the fixed BAR and
    // device/function tables.
    const auto n = static_cast<uint32_t>(
        ParseNumber(Json(key), controllers.path() + "." + key, regs::kSerialIoControllerCount - 1));
    if (!controllers.Has(key.c_str())) {
      controllers_.erase(n);
      continue;
    }
    ConfigSection c = controllers.Child(key.c_str());
    auto [it, fresh] = controllers_.try_emplace(n);
    I2cControllerSettings& settings = it->second;
    // Only a newly added controller takes its base from the table; an existing one keeps the base
    // set earlier.
    if (fresh) settings.mmio_base = regs::SerialIoFixedBarTable[n].Bar0;
    settings.pci_function = c.Bool("pci_function", settings.pci_function);
    settings.mmio_base =
        static_cast<uint32_t>(c.Number("mmio_base", settings.mmio_base, 0xFFFFF000));
    // The register window is one 4 KiB page, so 0x1800 is refused. The 0xFFFFF000 bound above is
    // the last page below 4 GiB.
    if (settings.mmio_base % 0x1000 != 0) c.Fail("mmio_base", "must be a multiple of 0x1000");
    CheckDeviceWindow(c, "mmio_base", settings.mmio_base, 0x1000);
    settings.answers = c.Bool("answers", settings.answers);
    settings.fault = ReadChoice(c, "fault", kControllerFaults, settings.fault);
  }
  ConfigSection expanders = i2c.Child("expanders");
  for (const std::string& key : expanders.Keys()) {
    // I2C addresses here are 7 bits wide, so 0x7F is the highest and the cast loses nothing.
    const auto address =
        static_cast<uint8_t>(ParseNumber(Json(key), expanders.path() + "." + key, 0x7F));
    if (!expanders.Has(key.c_str())) {
      expanders_.erase(address);
      continue;
    }
    ConfigSection e = expanders.Child(key.c_str());
    ExpanderSettings& settings = expanders_[address];
    // Only the number's range is checked here; Build checks that the controller is really on the
    // board.
    settings.controller = static_cast<uint32_t>(
        e.Number("controller", settings.controller, regs::kSerialIoControllerCount - 1));
    // The expander's registers are handled as 24-bit values, which is why Describe and Report
    // print six hex digits.
    settings.inputs = static_cast<uint32_t>(e.Number("inputs", settings.inputs, 0xFFFFFF));
    settings.output = static_cast<uint32_t>(e.Number("output", settings.output, 0xFFFFFF));
    settings.polarity = static_cast<uint32_t>(e.Number("polarity", settings.polarity, 0xFFFFFF));
    settings.config = static_cast<uint32_t>(e.Number("config", settings.config, 0xFFFFFF));
    settings.fault = ReadChoice(e, "fault", kExpanderFaults, settings.fault);
  }
}

void I2cComponent::Describe(Json& root) const {
  Json controllers = Json::object();
  for (const auto& [n, settings] : controllers_) {
    controllers[std::to_string(n)] = {{"pci_function", settings.pci_function},
                                      {"mmio_base", Hex(settings.mmio_base, 8)},
                                      {"answers", settings.answers},
                                      {"fault", ChoiceName(kControllerFaults, settings.fault)}};
  }
  Json expanders = Json::object();
  for (const auto& [address, settings] : expanders_) {
    expanders[Hex(address, 2)] = {{"controller", settings.controller},
                                  {"inputs", Hex(settings.inputs, 6)},
                                  {"output", Hex(settings.output, 6)},
                                  {"polarity", Hex(settings.polarity, 6)},
                                  {"config", Hex(settings.config, 6)},
                                  {"fault", ChoiceName(kExpanderFaults, settings.fault)}};
  }
  root["i2c"] = {{"controllers", controllers}, {"expanders", expanders}};
}

void I2cComponent::Build(World& world) {
  const bool lp = BoardSeries(world) == PchSeriesKind::kLp;
  for (const auto& [n, settings] : controllers_) {
    // The name is stored in the component because the controller below receives its c_str(). Map
    // nodes do not move when others are added, so that pointer stays valid while the loop goes on.
    names_[n] = "i2c" + std::to_string(n);
    Built& built = built_[n];
    // The bus is created even when the controller does not answer, so expanders can still be
    // attached to it.
    built.bus = std::make_unique<I2cBus>(world.bus(), names_[n]);
    const regs::SerialIoDevFn& devfn = regs::SerialIoDevFnTable[n];
    // The PCI function and the register block are switched independently, so a scenario can have
    // either one answer without the other.
    if (settings.pci_function) {
      // Device ids are the model's own numbering: one per controller and series.
      const uint16_t device_id = static_cast<uint16_t>((lp ? 0x9D60 : 0xA160) + n);
      // Controller 4, for example, gets 0x9D64 on the LP series and 0xA164 otherwise.
      PciFunction& function = world.pci().AddFunction(0, devfn.Device, devfn.Function,
                                                      "serial-io " + names_[n], 0x8086, device_id);
      function.config().Define(regs::kSerialIoBar0, 4, "BAR0", settings.mmio_base);
    }
    if (settings.answers) {
      built.controller = std::make_unique<DwI2cController>(
          world.bus(), *built.bus, settings.mmio_base, names_[n].c_str(), settings.fault);
    }
  }
  for (const auto& [address, settings] : expanders_) {
    auto it = built_.find(settings.controller);
    if (it == built_.end()) {
      throw ScenarioError("i2c.expanders." + Hex(address, 2) + ": controller " +
                          std::to_string(settings.controller) + " is not on this board");
    }
    auto expander = std::make_unique<IoExpander>(settings.fault);
    expander->Load(settings.output, settings.polarity, settings.config);
    expander->SetInputs(settings.inputs);
    // The bus receives a raw pointer and built_expanders_ takes ownership. Moving the unique_ptr
    // does not move the expander, so the attached address remains right.
    it->second.bus->Attach(address, expander.get());
    built_expanders_[address] = std::move(expander);
  }
}

void I2cComponent::Report(const World& world, Json& report) const {
  // One line per transaction, start to stop, for reading at a glance.
  Json transactions = Json::array();
  std::string line;
  uint64_t start_ns = 0;
  for (const TraceEvent& e : world.bus().trace().events()) {
    if (e.category != "i2c") continue;
    // An empty line marks the beginning of a transaction, whose first event supplies the reported
    // time.
    if (line.empty()) start_ns = e.time_ns;
    line += (line.empty() ? "" : ", ") + e.text;
    if (e.text == "stop") {
      transactions.push_back({{"time_us", start_ns / 1000.0}, {"bus", line}});
      line.clear();
    }
  }
  // A transaction still open when the trace ends has no stop event, so it is written out here
  // rather than lost.
  if (!line.empty()) transactions.push_back({{"time_us", start_ns / 1000.0}, {"bus", line}});
  Json expanders = Json::object();
  for (const auto& [address, expander] : built_expanders_) {
    expanders[Hex(address, 2)] = {{"output", Hex(expander->output(), 6)},
                                  {"config", Hex(expander->config(), 6)}};
  }
  report["i2c"] = {{"transactions", transactions}, {"expanders", expanders}};
}

// Null covers two cases: no controller has this number, or it was configured not to answer and
// only its bus was built.
DwI2cController* I2cComponent::controller(uint32_t number) const {
  auto it = built_.find(number);
  return it == built_.end() ? nullptr : it->second.controller.get();
}

I2cBus* I2cComponent::bus(uint32_t number) const {
  auto it = built_.find(number);
  return it == built_.end() ? nullptr : it->second.bus.get();
}

IoExpander* I2cComponent::expander(uint8_t address) const {
  auto it = built_expanders_.find(address);
  return it == built_expanders_.end() ? nullptr : it->second.get();
}

}  // namespace sim
