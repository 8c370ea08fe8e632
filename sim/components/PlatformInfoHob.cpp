/*
 * Prepares two inputs for the module: a platform information HOB of configurable length with one
 * configured byte, and a PPI that gives a fixed veto answer. Configure reads the settings, and
 * Install creates whichever of the two are present and remembers where the HOB's data lies in the
 * HOB list. Report decodes the data at that place, so it shows the HOB's contents at the time of
 * the report.
 */
#include "sim/components/PlatformInfoHob.h"

#include <vector>

#include "module/policy/cpu/TuningVetoPpi.h"
#include "regs/PlatformNames.h"
#include "sim/scenario/Records.h"

namespace sim {

namespace {

// The veto PPI's function takes nothing, so each answer is its own function. Each call is
// logged with the services, so tests see that and when the module asked.
BOOLEAN EFIAPI TuningVetoedTrue() {
  ActiveWorld().foundation().Log("TuningVetoPpi.TuningVetoed", "TRUE", 0);
  return 1;
}
BOOLEAN EFIAPI TuningVetoedFalse() {
  ActiveWorld().foundation().Log("TuningVetoPpi.TuningVetoed", "FALSE", 0);
  return 0;
}

}  // namespace

void CpuSetupPeersComponent::Configure(ConfigSection& root) {
  ConfigSection peers = root.Child("peers");
  ConfigSection info = peers.Child("PlatformInfoHob");
  platform_info_present_ = info.Bool("present", platform_info_present_);
  ec_present_ = static_cast<uint8_t>(info.Number("EcPresent", ec_present_, 0xFF));
  // Shorter data than EcPresent needs makes a HOB its reader must treat as absent.
  platform_info_size_ = static_cast<uint32_t>(info.Number("size", platform_info_size_, 0xFF00));
  ConfigSection veto = peers.Child("TuningVetoPpi");
  veto_present_ = veto.Bool("present", veto_present_);
  veto_ = veto.Bool("veto", veto_);
}

void CpuSetupPeersComponent::Describe(Json& root) const {
  root["peers"]["PlatformInfoHob"] = {{"present", platform_info_present_},
                                      {"EcPresent", ec_present_},
                                      {"size", Hex(platform_info_size_)}};
  root["peers"]["TuningVetoPpi"] = {{"present", veto_present_}, {"veto", veto_}};
}

void CpuSetupPeersComponent::Install(World& world) {
  world.NameGuid(regs::PlatformInfoHobGuid, "PlatformInfoHob");
  world.NameGuid(regs::TuningVetoPpiGuid, "TuningVetoPpi");
  Foundation& f = world.foundation();
  if (platform_info_present_) {
    std::vector<uint8_t> data(platform_info_size_, 0);
    // The last valid index is size - 1, so a size equal to the offset is still one byte short. The
    // configured value is then left out instead of being written past the vector.
    if (platform_info_size_ > regs::kPlatformInfoEcPresentOffset) {
      data[regs::kPlatformInfoEcPresentOffset] = ec_present_;
    }
    if (EFI_HOB_GUID_TYPE* hob =
            f.AddGuidHob(regs::PlatformInfoHobGuid, data.data(), platform_info_size_,
                         /*exact_length=*/true)) {
      // The data starts right after the GUID HOB header. The pointer must refer to the copy in the
      // HOB list, since the local vector is gone once this block ends.
      platform_info_ = reinterpret_cast<const uint8_t*>(hob + 1);
    } else {
      throw ScenarioError("peers.PlatformInfoHob: the HOB does not fit in the HOB arena");
    }
  }
  if (veto_present_) {
    auto* ppi = static_cast<TuningVetoPpi*>(f.AllocatePeerMemory(sizeof(TuningVetoPpi)));
    ppi->TuningVetoed = veto_ ? TuningVetoedTrue : TuningVetoedFalse;
    f.ExposeToGuest(ppi->TuningVetoed, "TuningVetoPpi.TuningVetoed");
    f.InstallPeerPpi(regs::TuningVetoPpiGuid, ppi);
  }
}

void CpuSetupPeersComponent::Report(const World& world, Json& report) const {
  // Still null when the scenario leaves the HOB out, in which case the report gets no record for
  // it.
  if (platform_info_ == nullptr) return;
  static const FieldDesc kFields[] = {{"EcPresent", regs::kPlatformInfoEcPresentOffset, 1}};
  AddRecord(world.foundation(), report, "PlatformInfoHob", platform_info_, platform_info_size_,
            kFields);
}

}  // namespace sim
