/*
 * Turns the ec, spi and flash_module_file settings of a scenario into simulated hardware and flash
 * contents. Configure overlays the scenario on the built-in defaults and Describe writes the
 * resulting settings out again. Build then creates the EC and SPI devices, while Install lays out
 * the firmware volume and remembers where the module's file header ended up. The reports read
 * state gathered during the run, so they need the built objects. The flash report also edits the
 * records part of the report, which must be filled in before it.
 */
#include "sim/scenario/FlashComponents.h"

#include <string>
#include <vector>

#include "module/platform/Ec.h"
#include "module/policy/cpu/CpuPolicy.h"
#include "module/policy/cpu/FlashProtection.h"
#include "regs/Spi.h"
#include "sim/foundation/FvImage.h"
#include "sim/scenario/Records.h"
#include "sim/scenario/CoreComponents.h"

namespace sim {

namespace {

// A count of status reads, or the word meaning "no count ends it".
std::optional<uint32_t> ReadCount(ConfigSection& section, const char* key, const char* endless,
                                  std::optional<uint32_t> fallback) {
  // A missing key keeps the fallback, which may itself be the endless case. An empty optional
  // stands for "no count ends it", so the word maps to nullopt and not to a large number.
  const Json* value = section.Raw(key);
  if (value == nullptr) return fallback;
  if (value->is_string() && value->get<std::string>() == endless) return std::nullopt;
  try {
    return static_cast<uint32_t>(ParseNumber(*value, section.path() + "." + key, 0xFFFFFFFF));
  } catch (const ScenarioError&) {
    // The number parser's error is replaced so that the message names both accepted forms, the
    // count and the word.
    section.Fail(key, std::string("expected a number of status reads or \"") + endless +
                          "\", got " + value->dump());
  }
}

// The test is for presence, not for value: a count of 0 is written as 0, and only an empty
// optional becomes the word.
Json CountJson(std::optional<uint32_t> count, const char* endless) {
  return count ? Json(*count) : Json(endless);
}

}  // namespace

// --- EC.

void EcComponent::Configure(ConfigSection& root) {
  ConfigSection ec = root.Child("ec");
  present_ = ec.Bool("present", present_);
  behaviour_.ibf_busy_reads = ReadCount(ec, "ibf_busy_reads", "forever", behaviour_.ibf_busy_reads);
  behaviour_.obf_after_reads =
      ReadCount(ec, "obf_after_reads", "never", behaviour_.obf_after_reads);
  ConfigSection answers = ec.Child("answers");
  // The keys are command bytes written as text, so they go through the same number parser as
  // values and are limited to one byte. Entries are merged into the existing answers: commands the
  // scenario does not mention keep theirs, including the built-in answer to 0xB0.
  for (const std::string& key : answers.Keys()) {
    const std::string path = answers.path() + "." + key;
    const auto command = static_cast<uint8_t>(ParseNumber(Json(key), path + " (command)", 0xFF));
    const Json* value = answers.Raw(key.c_str());
    if (value == nullptr) {  // null: the command has no answer
      behaviour_.answers.erase(command);
    } else {
      behaviour_.answers[command] = static_cast<uint8_t>(ParseNumber(*value, path, 0xFF));
    }
  }
}

void EcComponent::Describe(Json& root) const {
  Json answers = Json::object();
  for (const auto& [command, answer] : behaviour_.answers)
    answers[Hex(command, 2)] = Hex(answer, 2);
  root["ec"] = {{"present", present_},
                {"ibf_busy_reads", CountJson(behaviour_.ibf_busy_reads, "forever")},
                {"obf_after_reads", CountJson(behaviour_.obf_after_reads, "never")},
                {"answers", answers}};
}

void EcComponent::Build(World& world) {
  // An absent EC leaves ec_ null. Report tests for that and then leaves out the byte lists and the
  // status count.
  if (present_) ec_ = std::make_unique<Ec>(world.bus(), behaviour_);
}

void EcComponent::Report(const World& world, Json& report) const {
  Json ec = Json::object();
  ec["present"] = present_;
  if (ec_) {
    Json received = Json::array();
    // Times are divided by 1000.0 to keep fractions: 1500 ns is shown as 1.5. The key of the
    // second member, command or data, tells how the byte was received.
    for (const Ec::Byte& b : ec_->received()) {
      received.push_back(
          {{"time_us", b.time_ns / 1000.0}, {b.command ? "command" : "data", Hex(b.value, 2)}});
    }
    Json sent = Json::array();
    for (uint8_t b : ec_->sent()) sent.push_back(Hex(b, 2));
    ec["received"] = received;
    ec["sent"] = sent;
    ec["status_reads"] = ec_->status_reads();
  }
  // Which operation the policy hands to its consumer.
  const auto* peers = world.Get<PolicyPeersComponent>();
  const auto* policy =
      reinterpret_cast<const CpuPolicyPpi*>(peers != nullptr ? peers->cpu_policy() : nullptr);
  // The peers component, its policy and the policy's CPU config may each be missing.
  // EcAccessFunction is then left out of the report instead of being shown as zero.
  if (policy != nullptr && policy->CpuConfigPtr != nullptr) {
    // The policy holds the function as an integer, so it is compared with the address of EcAccess
    // in the same form. A different value is printed as 16 hex digits.
    const uint64_t function = policy->CpuConfigPtr->EcAccessFunction;
    ec["EcAccessFunction"] = function == PointerField(reinterpret_cast<const void*>(&EcAccess))
                                 ? Json("EcAccess")
                                 : Json(Hex(function, 16));
  }
  report["ec"] = ec;
}

// --- SPI controller and flash descriptor.

void SpiComponent::Configure(ConfigSection& root) {
  ConfigSection spi = root.Child("spi");
  present_ = spi.Bool("present", present_);
  bar_ = static_cast<uint32_t>(spi.Number("bar", bar_));
  // A base with bits outside the BAR mask is refused here, before Build hands it to the
  // controller. 0xFE010000 passes, 0xFE010800 does not.
  if ((bar_ & ~regs::kSpiBar0Mask) != 0) spi.Fail("bar", "must be 4 KiB aligned");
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
  // Without the controller the descriptor values have nowhere to go, and spi() stays null.
  if (!present_) return;
  spi_ = std::make_unique<SpiController>(world.bus(), world.pci(), bar_);
  spi_->SetDescriptorDword(regs::kDescriptorSectionMap, 0, flvalsig_);
  spi_->SetDescriptorDword(regs::kDescriptorSectionMap, regs::kFlmap0Index, flmap0_);
  spi_->SetDescriptorDword(regs::kDescriptorSectionComponent, regs::kFlcompIndex, flcomp_);
}

// --- The volume at 0xFF820000 and the flash module file.

void FlashModuleFileComponent::Configure(ConfigSection& root) {
  ConfigSection f = root.Child("flash_module_file");
  volume_ = f.Bool("volume", volume_);
  present_ = f.Bool("present", present_);
  data_size_ = static_cast<uint32_t>(f.Number("data_size", data_size_, 0x100000));
  // The limit of 64 keeps the last name byte set in Install between 0x80 and 0xBF, so the filler
  // files do not share a name.
  raw_files_before_ = static_cast<uint32_t>(f.Number("raw_files_before", raw_files_before_, 64));
}

void FlashModuleFileComponent::Describe(Json& root) const {
  root["flash_module_file"] = {{"volume", volume_},
                               {"present", present_},
                               {"data_size", Hex(data_size_)},
                               {"raw_files_before", raw_files_before_}};
}

void FlashModuleFileComponent::Install(World& world) {
  // The name is registered before the early return, so it is known on a board without the volume
  // too.
  world.NameGuid(FlashModuleFileGuid, "FlashModuleFile");
  if (!volume_) return;
  FvSpec layout;
  // These files come ahead of the module in the layout, so with a count above 0 a search by name
  // has to step over them to reach it.
  for (uint32_t i = 0; i < raw_files_before_; ++i) {
    FfsFileSpec other;
    // Other raw files of the volume: names that differ from the module's in the last byte.
    other.name = FlashModuleFileGuid;
    other.name.Data4[7] = static_cast<UINT8>(0x80 + i);
    other.raw_data.assign(0x20, static_cast<uint8_t>(i));
    other.use_raw_data = true;
    layout.files.push_back(other);
  }
  if (present_) {
    FfsFileSpec module;
    module.name = FlashModuleFileGuid;
    module.raw_data.resize(data_size_);
    // The contents are a counting pattern that wraps at one byte: offset 0xFF holds 0xFF and
    // offset 0x100 holds 0 again. The default size of 0x100 gives exactly one run.
    for (uint32_t i = 0; i < data_size_; ++i) module.raw_data[i] = static_cast<uint8_t>(i);
    module.use_raw_data = true;
    layout.files.push_back(module);
  }
  const std::vector<uint8_t> image = BuildFirmwareVolume(layout);
  FlashVolume* volume = world.foundation().AddVolume(kFlashModuleVolumeBase, image, false);
  if (volume == nullptr) {
    throw ScenarioError("flash_module_file: the volume does not fit in the simulated flash");
  }
  // The search runs over the volume's own host memory and not over the local image, because
  // PhysicalAddress needs a pointer into the placed volume. If the module is not present, nothing
  // is found and file_address_ stays empty.
  FvReader reader(volume->host, volume->size);
  if (const EFI_FFS_FILE_HEADER* file = reader.FindFileByName(FlashModuleFileGuid)) {
    file_address_ = world.foundation().PhysicalAddress(file);
  }
}

void FlashModuleFileComponent::Report(const World& world, Json& report) const {
  Json f = {{"volume", volume_ ? Json(Hex(kFlashModuleVolumeBase, 8)) : Json(nullptr)},
            {"file_header", file_address_ ? Json(Hex(*file_address_, 8)) : Json(nullptr)}};
  report["flash_module_file"] = f;
  // ModuleAddress points into flash: show it as the physical address the consumer would see.
  Json* field = nullptr;
  // Both keys are tested first because indexing a mutable Json with a missing key would add it to
  // the report.
  if (report.contains("records") && report["records"].contains("FlashProtectionConfig")) {
    field = &report["records"]["FlashProtectionConfig"]["fields"]["ModuleAddress"];
  }
  if (field == nullptr || !field->is_string()) return;
  const uint64_t host = ParseNumber(*field, "ModuleAddress", UINT64_MAX);
  // Zero and values above 32 bits stay as they are. Other values are rewritten only if they point
  // into a known volume; the pointer is just compared here, not read through.
  if (host == 0 || host > 0xFFFFFFFFull) return;
  const auto* pointer = reinterpret_cast<const void*>(static_cast<uintptr_t>(host));
  if (world.foundation().VolumeOfHost(pointer) != nullptr) {
    *field = Hex(world.foundation().PhysicalAddress(pointer), 16);
  }
}

}  // namespace sim
