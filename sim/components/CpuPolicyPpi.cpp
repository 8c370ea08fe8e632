/*
 * Turns the two policy entries under "peers" into memory blocks published as PPIs, then decodes
 * those blocks for the report. Configure has to run before Install, which writes the configured
 * flags into the blocks. A block pointer stays null when its entry is not present, and Report
 * takes that as the sign to leave the record out.
 */
#include "sim/components/CpuPolicyPpi.h"

#include "module/core/PolicyStatusPpi.h"
#include "module/policy/cpu/CpuPolicyRecords.h"
#include "regs/PlatformNames.h"
#include "sim/scenario/Records.h"

namespace sim {

void PolicyPeersComponent::Configure(ConfigSection& root) {
  ConfigSection peers = root.Child("peers");
  ConfigSection cpu = peers.Child("CpuPolicyPpi");
  cpu_policy_present_ = cpu.Bool("present", cpu_policy_present_);
  // The 0xFF limit matches the single byte the cast narrows to.
  policy_feature_flags_ =
      static_cast<uint8_t>(cpu.Number("PolicyFeatureFlags", policy_feature_flags_, 0xFF));
  ConfigSection status = peers.Child("PolicyStatusPpi");
  policy_status_present_ = status.Bool("present", policy_status_present_);
  policy_status_flags_ =
      static_cast<uint32_t>(status.Number("PolicyStatusFlags", policy_status_flags_));
}

void PolicyPeersComponent::Describe(Json& root) const {
  root["peers"]["CpuPolicyPpi"] = {{"present", cpu_policy_present_},
                                   {"PolicyFeatureFlags", Hex(policy_feature_flags_, 2)}};
  root["peers"]["PolicyStatusPpi"] = {{"present", policy_status_present_},
                                      {"PolicyStatusFlags", Hex(policy_status_flags_, 8)}};
}

void PolicyPeersComponent::Install(World& world) {
  // Named ahead of the presence checks, so each GUID has its name even when the scenario leaves
  // its PPI out. SiliconPolicyPpi is named here but not installed.
  world.NameGuid(regs::CpuPolicyPpiGuid, "CpuPolicyPpi");
  world.NameGuid(regs::PolicyStatusPpiGuid, "PolicyStatusPpi");
  world.NameGuid(regs::SiliconPolicyPpiGuid, "SiliconPolicyPpi");
  if (cpu_policy_present_) {
    // Report reads sizeof(CpuPolicyPpi) bytes from this block, so the allocation must not shrink
    // below that. The last field decoded there ends at 0x20 + 4 = 0x24.
    cpu_policy_ = static_cast<uint8_t*>(world.foundation().AllocatePeerMemory(0x40));
    cpu_policy_[offsetof(CpuPolicyPpi, PolicyFeatureFlags)] = policy_feature_flags_;
    world.foundation().InstallPeerPpi(regs::CpuPolicyPpiGuid, cpu_policy_);
  }
  if (policy_status_present_) {
    policy_status_ =
        static_cast<uint8_t*>(world.foundation().AllocatePeerMemory(sizeof(PolicyStatusPpi)));
    reinterpret_cast<PolicyStatusPpi*>(policy_status_)->PolicyStatusFlags = policy_status_flags_;
    world.foundation().InstallPeerPpi(regs::PolicyStatusPpiGuid, policy_status_);
  }
}

void PolicyPeersComponent::Report(const World& world, Json& report) const {
  if (cpu_policy_ != nullptr) {
    // Each entry is name, byte offset, size in bytes. The offsets are literals, so a change to the
    // layout of CpuPolicyPpi has to be repeated here.
    static const FieldDesc kFields[] = {{"PolicyFeatureFlags", 0x04, 1},
                                        {"CpuConfigPtr", 0x14, 4},
                                        {"PowerMgmtConfigPtr", 0x18, 4},
                                        {"SecurityConfigSetPtr", 0x1C, 4},
                                        {"CpuTuningConfigPtr", 0x20, 4}};
    AddRecord(world.foundation(), report, "CpuPolicyPpi", cpu_policy_, sizeof(CpuPolicyPpi),
              kFields);
  }
  if (policy_status_ != nullptr) {
    static const FieldDesc kFields[] = {{"PolicyStatusFlags", 0x10, 4}};
    AddRecord(world.foundation(), report, "PolicyStatusPpi", policy_status_,
              sizeof(PolicyStatusPpi), kFields);
  }
}

}  // namespace sim
