/*
 * Turns the scenario's Thunderbolt settings into a simulated controller, its root port, power line
 * and event line, and afterwards reports what the guest did with them. Configure fills the
 * settings; Build makes the devices and hangs hooks on register writes and pin changes; while the
 * guest runs, those hooks drive the controller's power and record root-port writes. Install raises
 * the first event, and in held mode the status hooks raise it again while the controller does not
 * answer. Report reads the recorded data and the bus trace, so Build must have run first, even on
 * a board without a controller.
 */
#include "sim/components/Thunderbolt.h"

#include <algorithm>

#include "module/thunderbolt/TbtInfoHob.h"
#include "regs/Acpi.h"
#include "regs/GpioGroups.h"
#include "regs/PlatformNames.h"
#include "regs/Thunderbolt.h"
#include "sim/base/Format.h"
#include "sim/components/Acpi.h"
#include "sim/components/Gpio.h"
#include "sim/components/I2c.h"
#include "sim/components/Pch.h"
#include "sim/scenario/Records.h"

namespace sim {
namespace {

// Used when none of the three routed GPE0 dwords carries the event pad's group. It still lies
// inside the 128-bit status block: 111 is byte 13, bit 7.
constexpr uint32_t kSharedGpe = 111;

// A number, or the word "never".
std::optional<uint64_t> NumberOrNever(ConfigSection& s, const char* key,
                                      std::optional<uint64_t> fallback, uint64_t max) {
  // No value keeps the caller's fallback, while an empty result stands for the word "never".
  // Callers must keep the two apart, since the fallback can itself be "never".
  const Json* v = s.Raw(key);
  if (v == nullptr) return fallback;
  if (v->is_string() && v->get<std::string>() == "never") return std::nullopt;
  return ParseNumber(*v, s.path() + "." + key, max);
}

// Writes the form NumberOrNever reads, so a described scenario can be fed back to Configure.
Json NumberOrNeverJson(const std::optional<uint64_t>& v) { return v ? Json(*v) : Json("never"); }

// Names a wait by the last POST code seen before it. Report passes 0 when no code came first, and
// that takes the default branch too.
const char* WaitWhat(uint8_t last_code) {
  switch (last_code) {
    case regs::kPostMailboxWritten:
      return "mailbox poll";
    case regs::kPostResumeWaitBegins:
      return "resume wait poll";
    case regs::kPostPowerCyclePass:
      return "power-cycle pass";
    default:
      return "force-power delay";
  }
}

}  // namespace

// Each key is read with the member's present value as its fallback, so a scenario only has to name
// what differs from the defaults in the class.
void ThunderboltComponent::Configure(ConfigSection& root) {
  ConfigSection t = root.Child("thunderbolt");
  present_ = t.Bool("present", present_);
  ConfigSection rp = t.Child("root_port");
  // The limits are those of PCI addressing: 5 bits of device number and 3 bits of function number.
  root_device_ = static_cast<uint32_t>(rp.Number("device", root_device_, 31));
  root_function_ = static_cast<uint32_t>(rp.Number("function", root_function_, 7));
  bus_numbers_ = static_cast<uint32_t>(rp.Number("bus_numbers", bus_numbers_));
  bridge_control_ = static_cast<uint16_t>(rp.Number("bridge_control", bridge_control_, 0xFFFF));

  ConfigSection c = t.Child("controller");
  config_.vendor_id = static_cast<uint16_t>(c.Number("vendor_id", config_.vendor_id, 0xFFFF));
  config_.device_id = static_cast<uint16_t>(c.Number("device_id", config_.device_id, 0xFFFF));
  config_.answers = c.Bool("answers", config_.answers);
  config_.powered_at_reset = c.Bool("powered_at_reset", config_.powered_at_reset);
  // Scenarios give microseconds but the config holds nanoseconds, so the fallback is divided by
  // 1000 on the way in and the result multiplied on the way out: 250 becomes 250000. The limit is
  // 100 seconds.
  config_.power_up_delay_ns =
      c.Number("power_up_delay_us", config_.power_up_delay_ns / 1000, 100000000) * 1000;
  // The same unit change as above, but an empty optional means the ID never comes back, so it has
  // to pass through both conversions untouched.
  std::optional<uint64_t> resume = NumberOrNever(
      c, "resume_id_delay_us",
      config_.resume_id_delay_ns ? std::optional<uint64_t>(*config_.resume_id_delay_ns / 1000)
                                 : std::nullopt,
      100000000);
  config_.resume_id_delay_ns = resume ? std::optional<uint64_t>(*resume * 1000) : std::nullopt;

  ConfigSection m = t.Child("mailbox");
  // The 32-bit limit is what makes the narrowing cast below lossless.
  std::optional<uint64_t> done =
      NumberOrNever(m, "done_after_polls", config_.done_after_polls, 0xFFFFFFFF);
  config_.done_after_polls =
      done ? std::optional<uint32_t>(static_cast<uint32_t>(*done)) : std::nullopt;
  ConfigSection by = m.Child("by_command");
  // Keys are command bytes written as text. They are parsed before they are stored, so two
  // spellings of one byte share an entry and the one visited last wins. The limit 0xFF keeps the
  // cast to a byte exact.
  for (const std::string& key : by.Keys()) {
    const auto command = static_cast<uint8_t>(ParseNumber(Json(key), by.path() + " key", 0xFF));
    std::optional<uint64_t> n = NumberOrNever(by, key.c_str(), 0, 0xFFFFFFFF);
    config_.done_after_polls_by_command[command] =
        n ? std::optional<uint32_t>(static_cast<uint32_t>(*n)) : std::nullopt;
  }

  ConfigSection fp = t.Child("force_power");
  force_power_line_ = fp.Choice("line", {"gpio", "expander"}, force_power_line_);
  // The pad is set only when the key is there. An empty optional lets the wiring code pick the
  // default later, because that default depends on the PCH series, which is looked up during
  // Build.
  if (fp.Has("pad")) force_power_pad_ = static_cast<uint32_t>(fp.Number("pad", 0));
  // Index 0 or 1, added to 0x22 in WireForcePower to give the I2C address 0x22 or 0x23.
  force_power_expander_ = static_cast<uint32_t>(fp.Number("expander", force_power_expander_, 1));
  force_power_pin_ =
      static_cast<uint32_t>(fp.Number("pin", force_power_pin_, IoExpander::kPins - 1));
  active_level_ = static_cast<uint8_t>(fp.Number("active_level", active_level_, 1));

  ConfigSection ev = t.Child("event");
  if (ev.Has("pad")) event_pad_ = static_cast<uint32_t>(ev.Number("pad", 0));
  event_mode_ = ev.Choice("mode", {"none", "pulse", "held"}, event_mode_);
  pwrm_tbt_config_ = static_cast<uint32_t>(t.Number("pwrm_tbt_config", pwrm_tbt_config_));
}

// Writes the settings in effect, defaults included, under the keys and in the units that Configure
// reads; delays therefore go back to microseconds.
void ThunderboltComponent::Describe(Json& root) const {
  Json by = Json::object();
  for (const auto& [command, n] : config_.done_after_polls_by_command) {
    by[Hex(command, 2)] = n ? Json(*n) : Json("never");
  }
  Json t = Json::object();
  t["present"] = present_;
  t["root_port"] = {{"device", Hex(root_device_, 2)},
                    {"function", root_function_},
                    {"bus_numbers", Hex(bus_numbers_, 8)},
                    {"bridge_control", Hex(bridge_control_, 4)}};
  t["controller"] = {
      {"vendor_id", Hex(config_.vendor_id, 4)},
      {"device_id", Hex(config_.device_id, 4)},
      {"answers", config_.answers},
      {"powered_at_reset", config_.powered_at_reset},
      {"power_up_delay_us", config_.power_up_delay_ns / 1000},
      {"resume_id_delay_us",
       NumberOrNeverJson(config_.resume_id_delay_ns
                             ? std::optional<uint64_t>(*config_.resume_id_delay_ns / 1000)
                             : std::nullopt)}};
  t["mailbox"] = {{"done_after_polls",
                   NumberOrNeverJson(config_.done_after_polls
                                         ? std::optional<uint64_t>(*config_.done_after_polls)
                                         : std::nullopt)},
                  {"by_command", by}};
  Json fp = {{"line", force_power_line_}, {"active_level", active_level_}};
  // An unset pad is left out rather than shown as its default, so reading the description back
  // still follows the PCH series.
  if (force_power_pad_) fp["pad"] = Hex(*force_power_pad_, 8);
  fp["expander"] = force_power_expander_;
  fp["pin"] = force_power_pin_;
  t["force_power"] = fp;
  Json ev = {{"mode", event_mode_}};
  if (event_pad_) ev["pad"] = Hex(*event_pad_, 8);
  t["event"] = ev;
  t["pwrm_tbt_config"] = Hex(pwrm_tbt_config_, 8);
  root["thunderbolt"] = t;
}

// Takes pointers to the ACPI, PCH, I2C and GPIO models once and keeps hooks on them, so those
// components have to be built before this one and must outlive the run. The POST-code port, the
// GPE0 hooks and the PWRM register come first because they exist even without a controller.
void ThunderboltComponent::Build(World& world) {
  Bus& bus = world.bus();
  post_ = std::make_unique<PostCodePort>(bus);
  // GPE0 status lives in the ACPI block (at ACPI base + 0x80); a held event asserts its bit
  // again after the guest clears it.
  const auto* acpi = world.Get<AcpiComponent>();
  acpi_ = acpi == nullptr ? nullptr : acpi->acpi();
  if (acpi_ != nullptr) {
    // Four dwords of status cover GPE 0 to 127. All of them are hooked because the event's GPE
    // number is not worked out until WireEventPad runs.
    for (uint32_t dw = 0; dw < 4; ++dw) {
      RegisterDef* sts = acpi_->regs().Find(regs::kGpe0Sts31_0 + 4 * dw);
      if (sts == nullptr) continue;
      // The hook that was there before is kept and called first. Re-latching comes after it, so
      // the held bit is set last.
      auto previous = sts->on_write;
      sts->on_write = [this, previous](uint64_t written) {
        if (previous) previous(written);
        RelatchIfHeld();
      };
    }
  }
  const auto* pch = world.Get<PchComponent>();
  if (pch != nullptr && pch->pwrm() != nullptr) {
    pwrm_ = &pch->pwrm()->regs();
    pwrm_->Define(regs::kPwrmTbtConfig, 4, "TBT_PWRM_CFG", pwrm_tbt_config_, RegMode::kRW);
  }
  // From here on a null controller_ means that the board has none; RelatchIfHeld, Install and
  // Report test for it.
  if (!present_) return;

  // The root port in front of the controller: another model may have made it already.
  PciFunction* port = world.pci().Find(Bdf(0, root_device_, root_function_));
  if (port == nullptr)
    port = &world.pci().AddRootPort(root_device_, root_function_, "tbt-root-port", 0xA110);
  RegisterFile& cfg = port->config();
  RegisterDef& numbers =
      cfg.Define(regs::kPciBridgeBusNumbers, 4, "BNUM", bus_numbers_, RegMode::kRW);
  // The register is read back instead of using the written value, so the history holds what the
  // register contains after the write. Simulated time is taken in the hook, which keeps the
  // history in the order of the writes.
  numbers.on_write = [this, &cfg, &bus](uint64_t) {
    root_port_history_.push_back({bus.clock().now_ns(), "BNUM",
                                  static_cast<uint32_t>(cfg.Peek(regs::kPciBridgeBusNumbers, 4))});
  };
  RegisterDef& bridge =
      cfg.Define(regs::kPciBridgeControl, 2, "BCTRL", bridge_control_, RegMode::kRW);
  bridge.on_write = [this, &cfg, &bus](uint64_t) {
    root_port_history_.push_back({bus.clock().now_ns(), "BCTRL",
                                  static_cast<uint32_t>(cfg.Peek(regs::kPciBridgeControl, 2))});
  };

  // The root port's address has to be in config_ before the controller is constructed from it. The
  // wiring calls come last because WireForcePower may switch the controller's power at once and so
  // needs controller_ to exist.
  config_.root_port_bdf = Bdf(0, root_device_, root_function_);
  controller_ = std::make_unique<ThunderboltController>(bus, world.pci(), config_);
  WireForcePower(world);
  WireEventPad(world);
}

// Builds a pad identifier with the series and group in the upper 16 bits and the pad number in the
// lower 16. Number 0x10 gives 0x02060010 on an LP PCH and 0x01060010 otherwise; a world without a
// PCH counts as not LP.
uint32_t ThunderboltComponent::DefaultPad(const World& world, uint32_t number) {
  const auto* pch = world.Get<PchComponent>();
  const bool lp = pch != nullptr && PchSeriesOf(pch->lpc_device_id()) == PchSeriesKind::kLp;
  // Group 6 of the series (0x0206 on LP, 0x0106 otherwise).
  return ((lp ? 0x0206u : 0x0106u) << 16) | number;
}

// Connects one output, an expander pin or a GPIO pad, to the controller's force-power input. If
// the chosen line does not exist the method returns quietly, and the controller then gets no
// force-power signal from here.
void ThunderboltComponent::WireForcePower(World& world) {
  const bool on = active_level_ != 0;
  if (force_power_line_ == "expander") {
    const auto* i2c = world.Get<I2cComponent>();
    IoExpander* expander = i2c == nullptr
                               ? nullptr
                               : i2c->expander(static_cast<uint8_t>(0x22 + force_power_expander_));
    if (expander == nullptr || force_power_pin_ >= IoExpander::kPins) return;  // not wired
    // Earlier platform code made the pin an output.
    expander->Load(expander->output(), expander->polarity(),
                   expander->config() & ~(1u << force_power_pin_));
    const uint32_t pin = force_power_pin_;
    // Comparing the level with the active level handles both polarities: with active_level 0, on
    // is false, so a low pin gives false == false and turns the power on. The pin is captured by
    // value because the observer outlives this call.
    expander->AddOutputObserver([this, pin, on](uint32_t changed, bool level) {
      if (changed == pin) controller_->SetForcePower(level == on);
    });
    // The observer hears only later changes, so a pin that already sits at its active level must
    // be applied by hand.
    if (expander->OutputLatch(pin) == on) controller_->SetForcePower(true);
    return;
  }
  auto* gpio = world.Get<GpioComponent>();
  const uint32_t pad = force_power_pad_.value_or(DefaultPad(world, regs::kTbtForcePowerPadNumber));
  if (gpio == nullptr || !gpio->communities().HasPad(pad)) return;  // no such pad: not wired
  GpioCommunities& communities = gpio->communities();
  // The line is wired back to the pad's input: once driven, the pad samples the level it
  // drives (before that, the level the scenario wires to it).
  communities.AddOutputObserver([this, &communities, pad, on](GpioPad changed, bool level) {
    if (changed != pad) return;
    communities.SetPadInput(pad, level);
    controller_->SetForcePower(level == on);
  });
  // As for the expander, a pad already driven to its active level before the observer was added
  // has to be applied here.
  if (communities.PadOutput(pad) == on) controller_->SetForcePower(true);
}

// Works out which GPE the event pad raises and hooks the pad group's own status register. Pad
// value and GPE are set before the first return, so without such a pad LatchEvent still raises the
// shared GPE in the ACPI block.
void ThunderboltComponent::WireEventPad(World& world) {
  auto* gpio = world.Get<GpioComponent>();
  event_pad_value_ = event_pad_.value_or(DefaultPad(world, regs::kTbtEventPadNumber));
  event_gpe_ = kSharedGpe;
  if (gpio == nullptr || !gpio->communities().HasPad(event_pad_value_)) return;
  communities_ = &gpio->communities();
  // The GPE the pad raises: its number in the GPE0 dword its group is routed to, else the
  // shared GPE 111 (the first routed dword wins).
  const uint32_t routing = communities_->gpe_routing();
  const uint32_t group = (event_pad_value_ >> 16) & 0xFF;
  // Each dword has a 4-bit routing field holding a group number. For pad 0x01060002 the group is
  // 6; with routing 0x60 the match is at dword 1, so the GPE is 2 + 32 = 34.
  for (uint32_t dw = 0; dw < 3; ++dw) {
    if (((routing >> (4 * dw)) & 0xF) == group) {
      event_gpe_ = (event_pad_value_ & 0xFFFF) + 32 * dw;
      break;
    }
  }
  // A held event asserts its status again after the guest clears it.
  const GpioGroupRecord& row =
      (PchSeriesOf(world.Get<PchComponent>()->lpc_device_id()) == PchSeriesKind::kLp
           ? GpioGroupTableLp
           : GpioGroupTableH)[group];
  // A group without a status register has nothing more to hook; the GPE0 hooks set in Build still
  // keep a held event up.
  if (row.GpeStatusRegOffset == kGpioNoRegister) return;
  RegisterDef* sts =
      world.pcr().Port(static_cast<uint8_t>(row.PortId)).regs().Find(row.GpeStatusRegOffset);
  if (sts == nullptr) return;
  auto previous = sts->on_write;
  // Clearing the status here brings back the ACPI bit as well, and the reverse, because LatchEvent
  // sets both.
  sts->on_write = [this, previous](uint64_t written) {
    if (previous) previous(written);
    RelatchIfHeld();
  };
}

// Sets the event in both places the guest can look: the pad group's status register and the GPE0
// block, each skipped if it is not there.
void ThunderboltComponent::LatchEvent() {
  if (communities_ != nullptr) communities_->LatchGpeStatus(event_pad_value_);
  if (acpi_ != nullptr && event_gpe_ < 128) {
    // GPE0 is addressed by byte, so GPE 34 is byte 4 with mask 0x04, and the shared GPE 111 is
    // byte 13 with mask 0x80.
    acpi_->regs().Latch(regs::kGpe0Sts31_0 + event_gpe_ / 8, 1, 1u << (event_gpe_ % 8));
  }
}

// Uses the same byte and bit split as LatchEvent. A GPE outside the 128 status bits reads as
// false.
bool ThunderboltComponent::Gpe0Status(uint32_t gpe) const {
  if (acpi_ == nullptr || gpe >= 128) return false;
  return ((acpi_->regs().Peek(regs::kGpe0Sts31_0 + gpe / 8, 1) >> (gpe % 8)) & 1) != 0;
}

// Runs on every hooked status write, whichever bit was written. Once the controller answers, a
// cleared bit stays clear. The null test is needed because the GPE0 hooks are set even on a board
// without a controller.
void ThunderboltComponent::RelatchIfHeld() {
  // A held event stays asserted while the controller does not answer.
  if (event_mode_ == "held" && controller_ != nullptr && !controller_->Answers()) LatchEvent();
}

void ThunderboltComponent::Install(World& world) {
  world.NameGuid(regs::TbtInfoHobGuid, "TbtInfoHob");
  world.NameGuid(regs::TbtStatusVariableGuid, "TbtStatusVariableGuid");
  // Pulse and held modes both start with this one latch; they differ only after the guest clears
  // it, when held mode sets it again.
  if (controller_ != nullptr && event_mode_ != "none") LatchEvent();
}

void ThunderboltComponent::Report(const World& world, Json& report) const {
  Json post = Json::array();
  for (const PostCodePort::Code& c : post_->codes()) {
    post.push_back({{"time_us", Us(c.time_ns)}, {"code", Hex(c.code, 2)}});
  }
  report["post_codes"] = post;

  // The TbtInfoHob the module created (the first, should there be more).
  const TbtInfoHob* hob = nullptr;
  for (uint32_t address : world.foundation().created_hobs()) {
    // The 32-bit HOB address is used directly as a host pointer, so guest memory has to be mapped
    // at the same addresses in this process.
    const auto* h = reinterpret_cast<const EFI_HOB_GUID_TYPE*>(static_cast<uintptr_t>(address));
    // The order matters: only a GUID extension HOB has a Name to compare, and the length test
    // makes sure every field read through the cast below lies inside the HOB.
    if (h->Header.HobType == EFI_HOB_TYPE_GUID_EXTENSION &&
        h->Header.HobLength >= sizeof(TbtInfoHob) && CompareGuid(&h->Name, &regs::TbtInfoHobGuid)) {
      hob = reinterpret_cast<const TbtInfoHob*>(h);
      break;
    }
  }
  Json tbt = Json::object();
  if (hob != nullptr) {
// Name, offset and size all come from one identifier, so an entry cannot disagree with the
// structure's layout.
#define TBT_FIELD(name) \
  FieldDesc { #name, offsetof(TbtInfoHob, name), sizeof(TbtInfoHob::name) }
    static const FieldDesc kFields[] = {
        TBT_FIELD(InfoRevision),
        TBT_FIELD(SeriesBitMask),
        TBT_FIELD(InfoField1D),
        TBT_FIELD(InfoField1E),
        TBT_FIELD(ForcePowerAccessType),
        TBT_FIELD(ForcePowerExpander),
        TBT_FIELD(ForcePowerPad),
        TBT_FIELD(ForcePowerActiveValue),
        TBT_FIELD(EventAccessType),
        TBT_FIELD(EventExpander),
        TBT_FIELD(EventPad),
        TBT_FIELD(InfoField39),
        TBT_FIELD(AcpiEventMethod),
        TBT_FIELD(GpeStatusPort),
        TBT_FIELD(GpeStatusBit),
        TBT_FIELD(GpeNumber),
        TBT_FIELD(InfoField46),
        TBT_FIELD(TbtMode),
        TBT_FIELD(TbtRootPort),
        TBT_FIELD(RootPortIndex),
        TBT_FIELD(RootPortBus),
        TBT_FIELD(RootPortDevice),
        TBT_FIELD(RootPortFunction),
        TBT_FIELD(TbtOptionFF5),
        TBT_FIELD(TbtPwrmConfig),
        TBT_FIELD(TbtPowerOnCommand),
        TBT_FIELD(TbtOptionFF0),
        TBT_FIELD(TbtOptionFF1),
        TBT_FIELD(ForcePowerGroup),
        TBT_FIELD(ForcePowerPadNumber),
        TBT_FIELD(EventGroup),
        TBT_FIELD(EventPadNumber),
        TBT_FIELD(TbtOptionFE4),
        TBT_FIELD(TbtOption1002),
        TBT_FIELD(TbtOptionFFF),
        TBT_FIELD(TbtOption1000),
        TBT_FIELD(TbtOption100E),
        TBT_FIELD(TbtOptionFFA),
        TBT_FIELD(TbtOptionFFB),
        TBT_FIELD(TbtOption1005),
        TBT_FIELD(TbtOption1011),
        TBT_FIELD(TbtOption1013),
        TBT_FIELD(TbtOptionFF7),
        TBT_FIELD(TbtOption1015),
    };
#undef TBT_FIELD
    AddRecord(world.foundation(), report, "TbtInfoHob", hob, sizeof(TbtInfoHob), kFields);
    // The method name fills its four bytes with no terminating NUL, hence the explicit length.
    tbt["acpi_event_method"] = std::string(reinterpret_cast<const char*>(hob->AcpiEventMethod), 4);
  }

  if (controller_ != nullptr) {
    tbt["root_port"] = {{"device", Hex(root_device_, 2)}, {"function", root_function_}};
    Json history = Json::array();
    // The hooks record only writes, so the configured starting values are added at time 0 and
    // marked as initial.
    history.push_back({{"time_us", 0.0},
                       {"register", "BNUM"},
                       {"value", Hex(bus_numbers_, 8)},
                       {"initial", true}});
    history.push_back({{"time_us", 0.0},
                       {"register", "BCTRL"},
                       {"value", Hex(bridge_control_, 4)},
                       {"initial", true}});
    for (const RootPortWrite& w : root_port_history_) {
      // The register name decides the width: 8 digits for the 32-bit BNUM, 4 for the 16-bit BCTRL.
      // Wrapping it in std::string compares the text, not the pointers.
      history.push_back({{"time_us", Us(w.time_ns)},
                         {"register", w.reg},
                         {"value", Hex(w.value, std::string(w.reg) == "BNUM" ? 8 : 4)}});
    }
    tbt["root_port_history"] = history;
    Json commands = Json::array();
    for (const ThunderboltController::Command& c : controller_->commands()) {
      commands.push_back({{"time_us", Us(c.time_ns)},
                          {"command", Hex(c.command, 2)},
                          {"polls_seen", c.polls},
                          {"done", c.done}});
    }
    tbt["mailbox_commands"] = commands;
    Json power = Json::array();
    for (const ThunderboltController::PowerChange& c : controller_->power_changes()) {
      power.push_back({{"time_us", Us(c.time_ns)}, {"force_power", c.on}});
    }
    tbt["force_power"] = power;
  }

  // Waits: the PM-timer polls of the end-of-PEI callback, named by the POST code before them.
  uint64_t from_ns = 0;
  // The last end_of_pei event wins. Without one, from_ns stays 0 and polls from the whole run are
  // listed.
  for (const TraceEvent& e : world.bus().trace().events()) {
    if (e.category == "phase" && e.text == "end_of_pei") from_ns = e.time_ns;
  }
  Json waits = Json::array();
  for (const TraceEntry& e : world.bus().trace().entries()) {
    // An entry can stand for a run of repeated accesses. A single timer read only samples the
    // time, so at least two reads are needed to count as a wait.
    if (e.kind != AccessKind::kIo || e.write || e.address != regs::kAcpiPmTimerPort || e.count < 2)
      continue;
    if (e.time_ns < from_ns) continue;
    uint8_t last_code = 0;
    // Finds the latest code at or before the start of the wait; this relies on the codes being
    // stored in time order.
    for (const PostCodePort::Code& c : post_->codes()) {
      if (c.time_ns <= e.time_ns) last_code = c.code;
    }
    // The duration runs from the first read to the last: reads from 1000 ns to 51000 ns give 50
    // microseconds.
    waits.push_back({{"time_us", Us(e.time_ns)},
                     {"duration_us", Us(e.last_time_ns - e.time_ns)},
                     {"what", WaitWhat(last_code)}});
  }
  tbt["waits"] = waits;
  report["thunderbolt"] = tbt;
}

}  // namespace sim
