/*
 * Models the board's GPIO pads, PCIe root-port function map and serial-I/O I2C controllers with
 * their expanders. Configure merges scenario settings into maps and arrays, and Build turns those
 * into devices and registers. Build also asks the PCH component for the chipset series, which
 * decides what pads, root-port controllers and PCI device ids the board gets, so checks that
 * depend on the series wait until then. Reports combine the final device state with events picked
 * from the bus trace.
 */
#include "sim/scenario/PlatformComponents.h"

#include "module/platform/PcieRootPort.h"
#include "module/platform/SerialIo.h"
#include "regs/I2c.h"
#include "sim/scenario/CoreComponents.h"

namespace sim {

namespace {

// A board without a PCH component has an unknown series. Root ports then get no controllers, and
// the I2C device ids use the numbering for boards that are not LP.
PchSeriesKind BoardSeries(const World& world) {
  const PchComponent* pch = world.Get<PchComponent>();
  return pch == nullptr ? PchSeriesKind::kUnknown : PchSeriesOf(pch->lpc_device_id());
}

template <typename Enum>
struct Named {
  const char* name;
  Enum value;
};

// The "none" entry must stay first: ReadChoice and ChoiceName fall back to the first name when a
// value is not in the table.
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

// Looks a setting up by its exact text. A missing key returns the fallback, which callers pass as
// the current setting. Any other text, or a value that is not a string, fails with a message
// listing the accepted names.
template <typename Enum, size_t N>
Enum ReadChoice(ConfigSection& section, const char* key, const Named<Enum> (&table)[N],
                Enum fallback) {
  // This name serves only the error message, which tells the reader what the setting is now.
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
  section.Fail(key, "expected one of " + all + ", got " + raw->dump() + " (now " + current + ")");
}

template <typename Enum, size_t N>
const char* ChoiceName(const Named<Enum> (&table)[N], Enum value) {
  for (const auto& entry : table) {
    if (entry.value == value) return entry.name;
  }
  return table[0].name;
}

}  // namespace

// --- GPIO communities.

void GpioComponent::Configure(ConfigSection& root) {
  ConfigSection gpio = root.Child("gpio");
  gpe_routing_ = static_cast<uint32_t>(gpio.Number("gpe_routing", gpe_routing_, 0xFFFFFFFF));
  ConfigSection pads = gpio.Child("pads");
  for (const std::string& key : pads.Keys()) {
    const std::string path = pads.path() + "." + key;
    const auto pad = static_cast<uint32_t>(ParseNumber(Json(key), path, 0xFFFFFFFF));
    // A pad key without a value removes the pad, so a scenario can drop one that was set up
    // earlier.
    if (!pads.Has(key.c_str())) {
      pads_.erase(pad);
      continue;
    }
    ConfigSection p = pads.Child(key.c_str());
    // Indexing creates the pad with default settings or finds the existing one. The reads below
    // use the current values as fallbacks, so a scenario need only give what it changes.
    GpioPadSettings& settings = pads_[pad];
    // dw0 stays unset unless it is given. Build then leaves the pad's configuration as the
    // community model created it, and Describe omits the key; a default of 0 would overwrite that
    // configuration.
    if (p.Has("dw0")) settings.dw0 = static_cast<uint32_t>(p.Number("dw0", 0, 0xFFFFFFFF));
    (void)p.Raw("dw0");
    settings.input = p.Number("input", settings.input ? 1 : 0, 1) != 0;
    settings.owner = static_cast<uint8_t>(p.Number("owner", settings.owner, 3));
    settings.gpe_status = p.Bool("gpe_status", settings.gpe_status);
    settings.smi_status = p.Bool("smi_status", settings.smi_status);
  }
}

void GpioComponent::Describe(Json& root) const {
  Json pads = Json::object();
  for (const auto& [pad, settings] : pads_) {
    Json p = Json::object();
    if (settings.dw0) p["dw0"] = Hex(*settings.dw0, 8);
    p["input"] = settings.input ? 1 : 0;
    p["owner"] = settings.owner;
    p["gpe_status"] = settings.gpe_status;
    p["smi_status"] = settings.smi_status;
    pads[Hex(pad, 8)] = p;
  }
  root["gpio"] = {{"gpe_routing", Hex(gpe_routing_, 8)}, {"pads", pads}};
}

void GpioComponent::Build(World& world) {
  const PchComponent* pch = world.Get<PchComponent>();
  // The PWRM region is borrowed from the PCH component and may be null. The pointer is taken as it
  // stands now, so the PCH must be set up before this runs.
  communities_ = std::make_unique<GpioCommunities>(world.bus(), world.pcr(),
                                                   pch == nullptr ? nullptr : pch->pwrm(),
                                                   BoardSeries(world), gpe_routing_);
  for (const auto& [pad, settings] : pads_) {
    // Whether a pad exists depends on the series, so it can be checked only here and not in
    // Configure. The check comes before the setters so that a wrong number is reported by its
    // scenario path.
    if (!communities_->HasPad(pad)) {
      throw ScenarioError("gpio.pads." + Hex(pad, 8) + ": no such pad on the " +
                          PchSeriesName(communities_->series()) + " series");
    }
    if (settings.dw0) communities_->SetPadConfig(pad, *settings.dw0);
    communities_->SetPadInput(pad, settings.input);
    communities_->SetPadOwner(pad, settings.owner);
    // The status flags only ever latch a bit. False makes no call and so does not clear anything.
    if (settings.gpe_status) communities_->LatchGpeStatus(pad);
    if (settings.smi_status) communities_->LatchSmiStatus(pad);
  }
}

void GpioComponent::Report(const World& world, Json& report) const {
  Json outputs = Json::array();
  // The trace is shared with other devices, so only gpio events are picked, in the order in which
  // they were recorded. The series and routing below come from the built communities, so Build
  // must have run.
  for (const TraceEvent& e : world.bus().trace().events()) {
    if (e.category == "gpio")
      outputs.push_back({{"time_us", e.time_ns / 1000.0}, {"event", e.text}});
  }
  report["gpio"] = {{"series", PchSeriesName(communities_->series())},
                    {"gpe_routing", Hex(communities_->gpe_routing(), 8)},
                    {"output_changes", outputs}};
}

// --- PCIe root-port function map.

void RootPortComponent::Configure(ConfigSection& root) {
  ConfigSection ports = root.Child("root_ports");
  ConfigSection map = ports.Child("port_config");
  for (const std::string& key : map.Keys()) {
    const std::string path = map.path() + "." + key;
    const auto port_id = ParseNumber(Json(key), path, 0xFF);
    // kControllers is one past the last row and stands for "not found". The port id is searched
    // for in the table, so settings are stored by table row and not by id.
    uint32_t row = kControllers;
    for (uint32_t i = 0; i < kControllers; ++i) {
      if (PcieControllerTable[i].PortId == port_id) row = i;
    }
    if (row == kControllers) {
      throw ScenarioError(path + ": not a PCIe controller port (0xE0 to 0xE4)");
    }
    port_config_[row] =
        static_cast<uint32_t>(map.Number(key.c_str(), port_config_[row], 0xFFFFFFFF));
  }
}

void RootPortComponent::Describe(Json& root) const {
  Json map = Json::object();
  for (uint32_t i = 0; i < kControllers; ++i) {
    map[Hex(PcieControllerTable[i].PortId, 2)] = Hex(port_config_[i], 8);
  }
  root["root_ports"] = {{"port_config", map}};
}

void RootPortComponent::Build(World& world) {
  const PchSeriesKind series = BoardSeries(world);
  // The count also limits Location. Rows are taken from the top of the table, so on an LP board
  // settings for rows 3 and 4 are accepted and described but define no register.
  controllers_present_ = series == PchSeriesKind::kH ? 5 : series == PchSeriesKind::kLp ? 3 : 0;
  for (uint32_t i = 0; i < controllers_present_; ++i) {
    world.pcr()
        .Port(PcieControllerTable[i].PortId)
        .regs()
        .Define(0, 4, "PCD", port_config_[i], RegMode::kRO);
  }
}

// Each controller covers four port indexes and has one nibble per port in its configuration value;
// the low three bits of the nibble are the function number. For index 6 the row is 1. If that
// row's FirstIndex is 4, the port is 2, and a configuration of 0x00000300 shifted right by 8 gives
// function 3. Indexes beyond the controllers present give nullopt, so Build must run first.
std::optional<std::pair<uint32_t, uint32_t>> RootPortComponent::Location(uint32_t index) const {
  const uint32_t row = index / 4;
  if (row >= controllers_present_) return std::nullopt;
  const uint32_t port = index - PcieControllerTable[row].FirstIndex;
  return std::make_pair(uint32_t{PcieControllerTable[row].Device},
                        (port_config_[row] >> (4 * port)) & 7);
}

// --- Serial-I/O I2C controllers and their buses.

void I2cComponent::Configure(ConfigSection& root) {
  // The built-in board: controller 4 at its fixed base with the expander at 0x22.
  if (controllers_.empty() && expanders_.empty()) {
    // The defaults go in before the section is read, so a scenario can adjust them or remove them.
    // They are added only while both maps are empty; a later call that finds any entry keeps what
    // is there.
    controllers_[kExpanderSerialIoController].mmio_base =
        SerialIoFixedBarTable[kExpanderSerialIoController].Bar0;
    expanders_[kExpanderBaseAddress] = ExpanderSettings{};
  }
  ConfigSection i2c = root.Child("i2c");
  ConfigSection controllers = i2c.Child("controllers");
  for (const std::string& key : controllers.Keys()) {
    // The upper limit keeps n a valid index into the fixed BAR and device/function tables, here
    // and in Build.
    const auto n = static_cast<uint32_t>(
        ParseNumber(Json(key), controllers.path() + "." + key, kSerialIoControllerCount - 1));
    if (!controllers.Has(key.c_str())) {
      // Removing a controller does not remove its expanders. One that still names this controller
      // makes Build throw.
      controllers_.erase(n);
      continue;
    }
    ConfigSection c = controllers.Child(key.c_str());
    // try_emplace leaves an existing entry alone and reports whether it made a new one. Only a new
    // controller gets the table's base address, so a base set earlier is not overwritten.
    auto [it, fresh] = controllers_.try_emplace(n);
    I2cControllerSettings& settings = it->second;
    if (fresh) settings.mmio_base = SerialIoFixedBarTable[n].Bar0;
    settings.pci_function = c.Bool("pci_function", settings.pci_function);
    settings.mmio_base =
        static_cast<uint32_t>(c.Number("mmio_base", settings.mmio_base, 0xFFFFF000));
    // The limit above still lets unaligned values through, such as 0xFE030800, so page alignment
    // is checked separately.
    if (settings.mmio_base % 0x1000 != 0) c.Fail("mmio_base", "must be a multiple of 0x1000");
    settings.answers = c.Bool("answers", settings.answers);
    settings.fault = ReadChoice(c, "fault", kControllerFaults, settings.fault);
  }
  ConfigSection expanders = i2c.Child("expanders");
  for (const std::string& key : expanders.Keys()) {
    // I2C addresses here have seven bits, hence the limit of 0x7F.
    const auto address =
        static_cast<uint8_t>(ParseNumber(Json(key), expanders.path() + "." + key, 0x7F));
    if (!expanders.Has(key.c_str())) {
      expanders_.erase(address);
      continue;
    }
    ConfigSection e = expanders.Child(key.c_str());
    ExpanderSettings& settings = expanders_[address];
    settings.controller = static_cast<uint32_t>(
        e.Number("controller", settings.controller, kSerialIoControllerCount - 1));
    // The four register values are 24 bits wide, which is why Describe prints them with six hex
    // digits.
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
    // Controllers are keyed by decimal number and expanders by hex address; Configure reads both
    // kinds of key through ParseNumber.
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
    // The name is kept in a member because the controller is given its c_str(). Map entries do not
    // move when others are added, so the pointer stays good after this loop.
    names_[n] = "i2c" + std::to_string(n);
    Built& built = built_[n];
    // The bus is made even for a controller that does not answer, so expanders can still be
    // attached to it.
    built.bus = std::make_unique<I2cBus>(world.bus(), names_[n]);
    const SerialIoDevFn& devfn = SerialIoDevFnTable[n];
    if (settings.pci_function) {
      // Device ids are the model's own numbering: one per controller and series.
      const uint16_t device_id = static_cast<uint16_t>((lp ? 0x9D60 : 0xA160) + n);
      // On an LP board controller 4 gets 0x9D64, on others 0xA164. The PCI function and the
      // register block are separate settings: a controller can appear in PCI space without
      // answering at its base, or answer without appearing.
      PciFunction& function = world.pci().AddFunction(0, devfn.Device, devfn.Function,
                                                      "serial-io " + names_[n], 0x8086, device_id);
      function.config().Define(regs::kSerialIoBar0, 4, "BAR0", settings.mmio_base);
    }
    if (settings.answers) {
      built.controller = std::make_unique<DwI2cController>(
          world.bus(), *built.bus, settings.mmio_base, names_[n].c_str(), settings.fault);
    }
  }
  // Expanders need a second pass because the buses they attach to must all exist first.
  for (const auto& [address, settings] : expanders_) {
    auto it = built_.find(settings.controller);
    if (it == built_.end()) {
      throw ScenarioError("i2c.expanders." + Hex(address, 2) + ": controller " +
                          std::to_string(settings.controller) + " is not on this board");
    }
    auto expander = std::make_unique<IoExpander>(settings.fault);
    expander->Load(settings.output, settings.polarity, settings.config);
    expander->SetInputs(settings.inputs);
    // The bus gets a plain pointer while built_expanders_ takes ownership on the next line. Moving
    // the unique_ptr does not move the expander, so the pointer stays valid for as long as the map
    // keeps the entry.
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
    // An empty line means that a new transaction begins, so its time is that of the first event
    // and not of the stop.
    if (line.empty()) start_ns = e.time_ns;
    line += (line.empty() ? "" : ", ") + e.text;
    // The stop is added to the text before the line is closed, so a finished transaction ends in
    // "stop".
    if (e.text == "stop") {
      transactions.push_back({{"time_us", start_ns / 1000.0}, {"bus", line}});
      line.clear();
    }
  }
  // A transaction that never reached its stop is still reported, which shows where the traffic
  // broke off.
  if (!line.empty()) transactions.push_back({{"time_us", start_ns / 1000.0}, {"bus", line}});
  Json expanders = Json::object();
  for (const auto& [address, expander] : built_expanders_) {
    expanders[Hex(address, 2)] = {{"output", Hex(expander->output(), 6)},
                                  {"config", Hex(expander->config(), 6)}};
  }
  report["i2c"] = {{"transactions", transactions}, {"expanders", expanders}};
}

// Null means either that the number is not on the board or that the controller is configured not
// to answer; bus() tells the two apart. The component keeps ownership of the result.
DwI2cController* I2cComponent::controller(uint32_t number) const {
  auto it = built_.find(number);
  return it == built_.end() ? nullptr : it->second.controller.get();
}

I2cBus* I2cComponent::bus(uint32_t number) const {
  auto it = built_.find(number);
  return it == built_.end() ? nullptr : it->second.bus.get();
}

// The lookup is by address alone, since the expander map has one entry per address across all
// buses. It finds nothing before Build.
IoExpander* I2cComponent::expander(uint8_t address) const {
  auto it = built_expanders_.find(address);
  return it == built_expanders_.end() ? nullptr : it->second.get();
}

}  // namespace sim
