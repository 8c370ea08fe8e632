// The state one World's simulation runs on. The World owns it and hands it down: to the
// Foundation, the engines and the components (through the World), and, for the boot's duration,
// to the entry points that take no argument for it (the host build's hardware-access functions,
// the services and PPI functions the module calls) as the active context. Each part it names is
// defined on its own floor; this one knows them by name only.
#pragma once

namespace sim {

class Bus;
class Foundation;
class World;

class SimContext {
 public:
  explicit SimContext(Bus& bus) : bus_(bus), host_bus_(&bus) {}
  // Stops being the active context.
  ~SimContext();
  SimContext(const SimContext&) = delete;
  SimContext& operator=(const SimContext&) = delete;

  Bus& bus() const { return bus_; }
  // Set by the Foundation while it exists.
  Foundation* foundation() const { return foundation_; }
  void set_foundation(Foundation* foundation) { foundation_ = foundation; }
  // Set by the World that owns this context: the peers' functions the module calls find their
  // component through it.
  World* world() const { return world_; }
  void set_world(World* world) { world_ = world; }
  // The bus the host build's hardware-access functions reach: the board's, or null while the
  // module's image runs under emulation, whose accesses come from the guest CPU alone (a host
  // function of the module that ran by mistake then stops the program at once).
  Bus* host_bus() const { return host_bus_; }
  void set_host_bus(Bus* bus) { host_bus_ = bus; }

 private:
  Bus& bus_;
  Bus* host_bus_;
  Foundation* foundation_ = nullptr;
  World* world_ = nullptr;
};

// The context of the boot that runs (or of a board attached for direct calls), or null. This is
// the one pointer the argument-less entry points read; everything else is handed its context.
// Inline: every simulated access of the host build asks for it.
extern SimContext* g_active_context;
inline SimContext* ActiveContext() { return g_active_context; }
inline void SetActiveContext(SimContext* context) { g_active_context = context; }

// Makes a context the active one while in scope, and the one before it again after (also when a
// stopped boot unwinds).
class ActiveScope {
 public:
  explicit ActiveScope(SimContext& context) : previous_(g_active_context) {
    g_active_context = &context;
  }
  ~ActiveScope() { g_active_context = previous_; }
  ActiveScope(const ActiveScope&) = delete;
  ActiveScope& operator=(const ActiveScope&) = delete;

 private:
  SimContext* previous_;
};

}  // namespace sim
