// Whether each variable edit of a scenario took effect. An engineer who sets an option wants to
// know it mattered: an edit at an offset the module never reads, an edit of the value the image
// already held, an edit whose effect a later step wrote over (a board hook over a setup-driven
// field), and an edit that changed nothing the module produced are each a finding; an edit that
// took effect is an informational finding naming what changed.
//
// The check boots the scenario again without each edit and compares: the reports, and the
// memory the module's records live in at every service call of both boots.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/base/Format.h"
#include "sim/engine/EngineCache.h"
#include "sim/foundation/Foundation.h"
#include "sim/scenario/World.h"

namespace sim {

class EditCheck {
 public:
  // Watches the boot of `world` (create it before World::Boot): the record memory at every
  // service call. The boots without each edit take `engines` (lent, it outlives the check); with
  // none lent, each of those boards has a cache of its own.
  explicit EditCheck(World& world, EngineCache* engines = nullptr);
  ~EditCheck();
  EditCheck(const EditCheck&) = delete;
  EditCheck& operator=(const EditCheck&) = delete;
  // After the boot, with its report: keeps what the comparison needs, so the world may go.
  void Finish(const Json& report);

  // Boots `scenario` (as the world was made from it) once per variable edit, without that edit,
  // on a board of the same components and the engine of the checked boot (a checked boot's
  // comparisons run emulated, unchecked), and adds one finding per edit to report["findings"]. No
  // other world may exist meanwhile. At most `max_edits` edits are checked; the rest get a finding
  // saying so.
  void AddFindings(Json& report, const Json& scenario, const std::string& base_dir,
                   size_t max_edits = 32) const;

  // The record memory at each service call of a boot.
  struct Timeline {
    std::vector<ServiceCall> calls;
    std::vector<std::vector<Foundation::MemoryRange>> memory;  // after each call
  };

 private:
  World* world_;
  ComponentFactory make_components_;  // of the checked boot's board
  std::string engine_;                // of the checked boot
  EngineCache* engines_;  // lent, or null
  Timeline timeline_;
  Json report_;
  std::map<std::string, std::vector<uint8_t>> variables_;  // the edited images as booted
};

}  // namespace sim
