/*
 * Keeps a sparse table of GPIO pad settings from the scenario and applies it to the simulated pad
 * communities. Configure edits pads_ by pad number, and Build creates the communities for the
 * board's PCH series and writes the settings into them. Report reads communities_, so it must run
 * after Build; the output changes it lists come from the bus trace.
 */
#include "sim/components/Gpio.h"

#include "sim/components/Pch.h"

namespace sim {

void GpioComponent::Configure(ConfigSection& root) {
  ConfigSection gpio = root.Child("gpio");
  gpe_routing_ = static_cast<uint32_t>(gpio.Number("gpe_routing", gpe_routing_, 0xFFFFFFFF));
  ConfigSection pads = gpio.Child("pads");
  for (const std::string& key : pads.Keys()) {
    const std::string path = pads.path() + "." + key;
    const auto pad = static_cast<uint32_t>(ParseNumber(Json(key), path, 0xFFFFFFFF));
    // A key that is listed but that Has does not confirm removes the pad, which lets a scenario
    // drop an entry set earlier.
    if (!pads.Has(key.c_str())) {
      pads_.erase(pad);
      continue;
    }
    ConfigSection p = pads.Child(key.c_str());
    // Indexing creates a pad with default settings or returns the existing one, so repeated
    // configuration changes only the keys given.
    GpioPadSettings& settings = pads_[pad];
    // dw0 stays empty unless it is given, and Build then leaves the pad's configuration untouched.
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
  communities_ = std::make_unique<GpioCommunities>(world.bus(), world.pcr(),
                                                   pch == nullptr ? nullptr : pch->pwrm(),
                                                   BoardSeries(world), gpe_routing_);
  for (const auto& [pad, settings] : pads_) {
    // Which pads exist depends on the series, known only once the communities are built, so
    // Configure cannot make this check.
    if (!communities_->HasPad(pad)) {
      throw ScenarioError("gpio.pads." + Hex(pad, 8) + ": no such pad on the " +
                          PchSeriesName(communities_->series()) + " series");
    }
    if (settings.dw0) communities_->SetPadConfig(pad, *settings.dw0);
    communities_->SetPadInput(pad, settings.input);
    communities_->SetPadOwner(pad, settings.owner);
    if (settings.gpe_status) communities_->LatchGpeStatus(pad);
    if (settings.smi_status) communities_->LatchSmiStatus(pad);
  }
}

void GpioComponent::Report(const World& world, Json& report) const {
  Json outputs = Json::array();
  for (const TraceEvent& e : world.bus().trace().events()) {
    // Dividing by 1000.0 keeps fractions: 1500 ns is reported as 1.5 us.
    if (e.category == "gpio")
      outputs.push_back({{"time_us", e.time_ns / 1000.0}, {"event", e.text}});
  }
  report["gpio"] = {{"series", PchSeriesName(communities_->series())},
                    {"gpe_routing", Hex(communities_->gpe_routing(), 8)},
                    {"output_changes", outputs}};
}

}  // namespace sim
