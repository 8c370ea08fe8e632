// "peers.CpuPolicyPpi" and "peers.PolicyStatusPpi": the policy PPIs the earlier modules leave.
#pragma once
#include <cstdint>

#include "sim/scenario/World.h"

namespace sim {

// CpuPolicyPpi and PolicyStatusPpi as the earlier modules leave them.
class PolicyPeersComponent : public Component {
 public:
  const char* Name() const override { return "policy-peers"; }
  void Configure(ConfigSection& root) override;
  void Describe(Json& root) const override;
  void Install(World& world) override;
  void Report(const World& world, Json& report) const override;
  uint8_t* cpu_policy() const { return cpu_policy_; }
  uint8_t* policy_status() const { return policy_status_; }

 private:
  bool cpu_policy_present_ = true;
  uint8_t policy_feature_flags_ = 0x2A;  // bits 1, 3 and 5
  bool policy_status_present_ = true;
  uint32_t policy_status_flags_ = 0;
  uint8_t* cpu_policy_ = nullptr;
  uint8_t* policy_status_ = nullptr;
};

}  // namespace sim
