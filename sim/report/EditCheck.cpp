/*
 * Tells for the variable edits of a scenario whether they made a difference, by booting the
 * scenario again without one edit at a time and comparing the two boots. The constructor attaches
 * an observer that snapshots record memory at each service call, so it must run before the boot;
 * Finish, after the boot, takes the last snapshot, keeps the report and variable images and lets
 * go of the world. AddFindings needs all of that: it first sorts out edits that need no second
 * boot, then compares reports, and where these agree compares the snapshots call by call.
 */
#include "sim/report/EditCheck.h"

#include <cstdio>
#include <sstream>

#include "sim/base/Format.h"
#include "sim/components/Variables.h"
#include "sim/report/Findings.h"
#include "sim/report/Report.h"
#include "sim/scenario/World.h"

namespace sim {
namespace {

struct Range {
  uint32_t first;
  uint32_t last;
};

// The bytes of each variable the module reads (the offsets of every field of every reader).
struct ReadMap {
  const char* variable;
  std::vector<Range> ranges;
};
// An edit that touches none of these bytes is reported as unread without a boot, so the table has
// to follow the module's readers: a field missing here would make a working edit look useless.
// Both ends belong to a range, so {0xFEE, 0xFF3} is six bytes.
const ReadMap kReadMaps[] = {
    {"Setup",
     {{0x23E, 0x23E},
      {0x358, 0x358},
      {0xE14, 0xE14},
      {0xFE4, 0xFE4},
      {0xFEA, 0xFEA},
      {0xFEC, 0xFEC},
      {0xFEE, 0xFF3},
      {0xFF4, 0xFF5},
      {0xFF7, 0xFF7},
      {0xFF9, 0xFFB},
      {0xFFD, 0xFFD},
      {0xFFF, 0x1000},
      {0x1002, 0x1002},
      {0x1005, 0x1005},
      {0x100E, 0x100E},
      {0x1011, 0x1015},
      {0x120F, 0x120F},
      {0x1218, 0x1218}}},
    {"CpuSetup",
     {{0x3D, 0x4F},
      {0x92, 0x92},
      {0x94, 0x94},
      {0xCF, 0xCF},
      {0xD1, 0xD1},
      {0xD3, 0xD4},
      {0xD6, 0x10F},
      {0x110, 0x14F},
      {0x170, 0x173},
      {0x176, 0x178},
      {0x17F, 0x185},
      {0x187, 0x187},
      {0x18F, 0x1A3},
      {0x1A5, 0x229},
      {0x22E, 0x22E},
      {0xD5A, 0xD5A},
      {0x1210, 0x1216},
      {0x121E, 0x126D}}},
    {"SaSetup", {{0x39E, 0x39E}}},
    {"SinitSvnSetup", {{0x0, 0x0}}},
    {"TbtHRStatusVar", {{0x0, 0x1}}},
};

const ReadMap* ReadMapOf(const std::string& variable) {
  for (const ReadMap& m : kReadMaps) {
    if (variable == m.variable) return &m;
  }
  return nullptr;
}

// Overlap of the closed range with the half-open edit. An edit of SaSetup at 0x39D with width 2
// covers 0x39D and 0x39E and so touches {0x39E, 0x39E}; with width 1 it does not.
bool ReadsAny(const ReadMap& map, uint32_t offset, uint32_t width) {
  for (const Range& r : map.ranges) {
    if (offset <= r.last && r.first < offset + width) return true;
  }
  return false;
}

struct Edit {
  std::string variable;
  std::string key;  // as the scenario spells the offset
  uint32_t offset;
  uint32_t width;
  uint64_t value;
  std::string Text() const {
    return variable + " " + Hex(offset) + " = " + Hex(value, static_cast<int>(width) * 2) +
           (width > 1 ? " (" + std::to_string(width) + " bytes)" : "");
  }
};

// An edit is either a plain number, one byte wide, or an object with value and width, which
// default to 0 and 1. Parts of the scenario with another shape are skipped here rather than
// refused.
std::vector<Edit> EditsOf(const Json& scenario) {
  std::vector<Edit> edits;
  const Json* vars =
      scenario.is_object() && scenario.contains("variables") ? &scenario["variables"] : nullptr;
  if (vars == nullptr || !vars->is_object()) return edits;
  for (auto v = vars->begin(); v != vars->end(); ++v) {
    if (!v->is_object() || !v->contains("edits") || !(*v)["edits"].is_object()) continue;
    const Json& list = (*v)["edits"];
    for (auto e = list.begin(); e != list.end(); ++e) {
      Edit edit{v.key(), e.key(), 0, 1, 0};
      try {
        edit.offset = static_cast<uint32_t>(ParseNumber(Json(e.key()), "", 0xFFFFF));
        if (e->is_object()) {
          edit.width =
              static_cast<uint32_t>(e->contains("width") ? ParseNumber((*e)["width"], "", 8) : 1);
          edit.value = e->contains("value") ? ParseNumber((*e)["value"], "", UINT64_MAX) : 0;
        } else {
          edit.value = ParseNumber(*e, "", UINT64_MAX);
        }
      } catch (const ScenarioError&) {
        continue;  // the world already refused or accepted it; nothing to check
      }
      edits.push_back(edit);
    }
  }
  return edits;
}

// What the module produced: the report less what is derived from the comparison itself (its
// findings) and the engine's own figures (instructions executed, host calls, memory checks).
Json Comparable(const Json& report) {
  Json out = report;
  if (out.is_object()) {
    out.erase("findings");
    out.erase("engine");
  }
  return out;
}

// Where an address lies, by the report's records: "PowerLimitConfig +0x04".
std::string Place(const Json& report, uint32_t address) {
  const Json& records = report["records"];
  if (records.is_object()) {
    for (auto it = records.begin(); it != records.end(); ++it) {
      // A record without an address counts as starting at 0, and one without a size as empty, so
      // that it matches nothing. The sums are 64 bit, so a record near 4 GiB does not wrap. An
      // address 0x1004 in a record at 0x1000 gives "+0x04".
      const uint64_t base = std::stoull(it->value("address", "0"), nullptr, 16);
      const uint64_t size = it->value("size", uint64_t{0});
      if (address >= base && address < base + size) return it.key() + " +" + Hex(address - base, 2);
    }
  }
  return "memory at " + Hex(address, 8);
}

// Bytes that differ between any two boots whatever their variables (host pointers the peers
// keep in their blocks): those that differ already at the first service call, before the module
// has read a variable.
using Noise = std::vector<std::vector<bool>>;
Noise NoiseOf(const std::vector<Foundation::MemoryRange>& a,
              const std::vector<Foundation::MemoryRange>& b) {
  // Ranges and bytes are paired by position, and what lies beyond the shorter side gets no mark. A
  // marked byte stays out of the comparison for the whole boot.
  Noise noise(a.size());
  for (size_t r = 0; r < a.size() && r < b.size(); ++r) {
    const size_t n = std::min(a[r].bytes.size(), b[r].bytes.size());
    noise[r].resize(n);
    for (size_t i = 0; i < n; ++i) noise[r][i] = a[r].bytes[i] != b[r].bytes[i];
  }
  return noise;
}

// The first byte that differs between two snapshots (its address), noise aside.
std::optional<uint32_t> FirstDifference(const std::vector<Foundation::MemoryRange>& a,
                                        const std::vector<Foundation::MemoryRange>& b,
                                        const Noise& noise) {
  for (size_t r = 0; r < a.size() && r < b.size(); ++r) {
    const auto& x = a[r].bytes;
    const auto& y = b[r].bytes;
    const size_t n = std::min(x.size(), y.size());
    for (size_t i = 0; i < n; ++i) {
      // The bounds checks are needed because noise comes from the first snapshot, and a later one
      // can have more or longer ranges; bytes beyond it count as real differences.
      if (x[i] != y[i] && !(r < noise.size() && i < noise[r].size() && noise[r][i]))
        return a[r].address + static_cast<uint32_t>(i);
    }
    if (x.size() != y.size()) return a[r].address + static_cast<uint32_t>(n);
  }
  // A different number of ranges has no single address to name, so 0 stands for it.
  if (a.size() != b.size()) return 0;
  return std::nullopt;
}

std::string CallText(const ServiceCall& c) {
  char time[32];
  std::snprintf(time, sizeof(time), "%.3f us", Us(c.time_ns));
  return c.service + (c.detail.empty() ? "" : "(" + c.detail + ")") + " at " + time;
}

// What ran between service calls k and k + 1, when the calls tell: the board hooks run between
// their own Setup read (the entry point's last) and the CPU policy install.
std::string StepBetween(const std::vector<ServiceCall>& calls, size_t k) {
  // calls.size() means "not found" throughout this function. notify ends as the last NotifyPpi and
  // hooks as the last Setup read before it; install is the first AllocatePool with detail "12"
  // from there on. With hooks at 5 and install at 8, a k of 5, 6 or 7 gives the board hooks. If no
  // install is found, that stretch runs to the last call.
  size_t notify = calls.size();
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].service == "NotifyPpi") notify = i;
  }
  size_t hooks = calls.size();
  for (size_t i = 0; i < notify && i < calls.size(); ++i) {
    if (calls[i].service == "GetVariable" && calls[i].detail == "Setup") hooks = i;
  }
  size_t install = calls.size();
  for (size_t i = hooks; i < notify && i < calls.size(); ++i) {
    if (calls[i].service == "AllocatePool" && calls[i].detail == "12") {
      install = i;
      break;
    }
  }
  if (k >= hooks && k < install) return "the board hooks (CpuInfoHook, PowerLimitHook)";
  if (k + 1 >= calls.size()) return "a step after " + CallText(calls[k]);
  return "a step between " + CallText(calls[k]) + " and " + CallText(calls[k + 1]);
}

// One boot of a scenario with its record-memory timeline.
struct Run {
  Json report;
  EditCheck::Timeline timeline;
  std::vector<uint8_t> variable;  // the edited variable's image
  bool variable_present = false;
};

// The observer keeps references to the timeline and the world's Foundation, so it must be removed
// before either goes away. Each call adds one entry to both lists, so memory[i] is the state seen
// at calls[i]; one more snapshot is added after the boot, which leaves memory one longer than
// calls.
void Watch(World& world, EditCheck::Timeline& timeline) {
  Foundation& f = world.foundation();
  world.foundation().set_call_observer([&timeline, &f](const ServiceCall& call) {
    timeline.calls.push_back(call);
    timeline.memory.push_back(f.RecordMemory());
  });
}

std::vector<uint8_t> VariableBytes(const World& world, const std::string& name, bool* present) {
  const auto* vars = world.Get<VariablesComponent>();
  *present = false;
  if (vars == nullptr) return {};
  // The first setting of that name decides, and its GUID picks the variable in the Foundation.
  // Widening the name char by char is right for ASCII names.
  for (const VariableSetting& v : vars->variables()) {
    if (v.name != name) continue;
    const auto* data =
        world.foundation().FindVariable(std::u16string(name.begin(), name.end()), v.guid);
    if (data == nullptr) return {};
    *present = true;
    return *data;
  }
  return {};
}

std::string Seconds(const Json& us) {
  if (!us.is_number()) return "?";
  const double v = us.get<double>();
  char text[32];
  if (v >= 1e6) {
    std::snprintf(text, sizeof(text), "%.6f s", v / 1e6);
  } else if (v >= 1e3) {
    std::snprintf(text, sizeof(text), "%.3f ms", v / 1e3);
  } else {
    std::snprintf(text, sizeof(text), "%.3f us", v);
  }
  return text;
}

// What an edit changed, in a line: the boot's virtual time when that changed, then the first few
// changes of what the module produced.
Json Effect(const Edit& edit, const Json& without, const Json& with) {
  std::string shown;
  const Json& t0 = without["time_us"];
  const Json& t1 = with["time_us"];
  if (t0.is_object() && t1.is_object() && t0.value("total", 0.0) != t1.value("total", 0.0))
    shown = "virtual time " + Seconds(t0["total"]) + " -> " + Seconds(t1["total"]);
  // Times are left out here because the total has its own text above; otherwise shifted entries
  // could crowd out the real changes. The list can be empty when the edit changed nothing but
  // timing.
  const std::vector<DiffChange> changes = DiffChanges(without, with, {.ignore_time = true});
  size_t listed = 0;
  std::string first_path;
  for (const DiffChange& c : changes) {
    if (first_path.empty()) first_path = c.path;
    if (listed == 3) break;
    std::string line =
        c.Where() + (c.field.empty() ? "" : (c.a_index || c.b_index ? " " : ".") + c.field);
    if (c.kind == DiffChange::kAdded) {
      line += " added";
    } else if (c.kind == DiffChange::kRemoved) {
      line += " removed";
    } else {
      line += ": " + (c.raw ? c.a.get<std::string>() : c.a.dump()) + " -> " +
              (c.raw ? c.b.get<std::string>() : c.b.dump());
    }
    shown += (shown.empty() ? "" : "; ") + line;
    ++listed;
  }
  if (changes.size() > listed)
    shown += "; and " + std::to_string(changes.size() - listed) + " more changes";
  return MakeFinding("edit_effect", Severity::kInfo, std::nullopt,
                     edit.Text() + " took effect: " + shown,
                     {first_path.empty() ? "time_us" : first_path, std::nullopt, std::nullopt});
}

}  // namespace

// Create it before the world boots, or the first service calls go unrecorded. The world must live
// until Finish or, without one, until this object is destroyed.
EditCheck::EditCheck(World& world, EngineCache* engines)
    : world_(&world),
      make_components_(world.component_factory()),
      engine_(world.engine().Name()),
      engines_(engines) {
  // The comparison boots need the same image at the same place, not the memory check.
  if (engine_ == "checked") engine_ = "emulated";
  Watch(world, timeline_);
}

EditCheck::~EditCheck() {
  // Finished or not, the boot must not call into a check that is gone.
  if (world_ != nullptr) world_->foundation().set_call_observer(nullptr);
}

// Works once: it clears world_ at the end, after which the world may be destroyed and the
// destructor has nothing to detach.
void EditCheck::Finish(const Json& report) {
  world_->foundation().set_call_observer(nullptr);
  timeline_.memory.push_back(world_->foundation().RecordMemory());  // after the last call
  report_ = Comparable(report);
  // The images as the boot had them, for the edits' own bytes.
  variables_.clear();
  for (const Edit& e : EditsOf(world_->scenario())) {
    bool present = false;
    variables_[e.variable] = VariableBytes(*world_, e.variable, &present);
  }
  world_ = nullptr;
}

// Findings go into the report in place. At most max_edits edits get past the read map to a closer
// look; an edit found to have the same value uses up one of these, though it needs no boot.
void EditCheck::AddFindings(Json& report, const Json& scenario, const std::string& base_dir,
                            size_t max_edits) const {
  Json& findings = report["findings"];
  if (!findings.is_array()) findings = Json::array();
  const std::vector<Edit> edits = EditsOf(scenario);
  size_t checked = 0;
  for (const Edit& edit : edits) {
    const FindingEvidence at_variables{"variables." + edit.variable, std::nullopt, std::nullopt};
    const ReadMap* map = ReadMapOf(edit.variable);
    if (map == nullptr) {
      findings.push_back(MakeFinding(
          "edit_unread", Severity::kWarning, std::nullopt,
          edit.Text() + ": the module reads no variable named " + edit.variable, at_variables));
      continue;
    }
    if (!ReadsAny(*map, edit.offset, edit.width)) {
      findings.push_back(MakeFinding(
          "edit_unread", Severity::kWarning, std::nullopt,
          edit.Text() + ": the module reads no byte of " + edit.variable + " there", at_variables));
      continue;
    }
    if (++checked > max_edits) {
      findings.push_back(MakeFinding("edit_no_effect", Severity::kInfo, std::nullopt,
                                     edit.Text() + ": not checked (only the first " +
                                         std::to_string(max_edits) + " edits are)",
                                     at_variables));
      continue;
    }
    // Just this edit goes; the others stay, so the effect is measured against the rest of the
    // scenario. The key is erased as the scenario spells it, since the same offset can be written
    // in several ways.
    Json without = scenario;
    without["variables"][edit.variable]["edits"].erase(edit.key);
    Run run;
    {
      // The world is set up but not booted yet, so that an edit that writes what is already there
      // can be settled by comparing the images.
      World world(make_components_, without, base_dir, engine_, engines_);
      run.variable = VariableBytes(world, edit.variable, &run.variable_present);
      const auto it = variables_.find(edit.variable);
      const std::vector<uint8_t>& with = it == variables_.end() ? run.variable : it->second;
      // Without the edit the variable may not exist at all; then the edit is no mere repeat and
      // the boot goes on. A byte outside either image also counts as different.
      bool same = run.variable_present;
      for (uint32_t i = 0; same && i < edit.width; ++i) {
        same = edit.offset + i < with.size() && edit.offset + i < run.variable.size() &&
               with[edit.offset + i] == run.variable[edit.offset + i];
      }
      if (same) {
        findings.push_back(MakeFinding("edit_same_value", Severity::kInfo, std::nullopt,
                                       edit.Text() + ": " + edit.variable +
                                           " already holds this value there; the edit changes "
                                           "nothing",
                                       at_variables));
        continue;
      }
      Watch(world, run.timeline);
      world.Boot();
      world.foundation().set_call_observer(nullptr);
      run.timeline.memory.push_back(world.foundation().RecordMemory());
      run.report = Comparable(BuildReport(world));
    }
    // Times count here, unlike in Effect, so an edit that just makes the boot slower is still
    // reported as an effect.
    const std::vector<DiffChange> changes = DiffChanges(run.report, report_);
    if (!changes.empty()) {
      findings.push_back(Effect(edit, run.report, report_));
      continue;
    }
    // The same report: did the edit change the records during the boot, before a later step
    // wrote over it?
    const Timeline& a = run.timeline;
    const Timeline& b = timeline_;
    std::optional<size_t> first, last;
    std::optional<uint32_t> first_address;
    const Noise noise =
        a.memory.empty() || b.memory.empty() ? Noise{} : NoiseOf(a.memory[0], b.memory[0]);
    // Snapshots are compared by call number up to the end of the shorter timeline. first tells
    // where the edit began to show and last where it could still be seen; in between the
    // difference may come and go.
    for (size_t i = 0; i < a.memory.size() && i < b.memory.size(); ++i) {
      if (auto d = FirstDifference(a.memory[i], b.memory[i], noise)) {
        if (!first) {
          first = i;
          first_address = d;
        }
        last = i;
      }
    }
    if (!first) {
      findings.push_back(MakeFinding("edit_no_effect", Severity::kWarning, std::nullopt,
                                     edit.Text() +
                                         ": changed nothing the module produced on this board "
                                         "(the module reads this offset, but here it did not "
                                         "matter; another option may gate it)",
                                     at_variables));
      continue;
    }
    const std::string what = Place(report_, *first_address);
    char at[40];
    std::snprintf(at, sizeof(at), " by %.3f us",
                  Us(*first < b.calls.size() ? b.calls[*first].time_ns : b.calls.back().time_ns));
    const std::string when = b.calls.empty() ? "" : at;
    // With 10 calls there are 11 snapshots, 0 to 10. A last of 10 means the difference outlived
    // the boot; a last of 6 means it was gone by snapshot 7, so something between calls 6 and 7
    // undid it.
    if (*last + 1 >= b.memory.size()) {
      // Still different at the end, in memory no report section decodes.
      findings.push_back(MakeFinding("edit_effect", Severity::kInfo, std::nullopt,
                                     edit.Text() + " took effect: it changed " + what + when +
                                         " (memory no report section decodes)",
                                     at_variables));
      continue;
    }
    findings.push_back(MakeFinding(
        "edit_overwritten", Severity::kWarning, b.calls[*last].time_ns,
        edit.Text() + ": took effect (changed " + what + when + "), then " +
            StepBetween(b.calls, *last) + " wrote over it; the boot's result is as without it",
        {"services", *last + 1 < b.calls.size() ? *last + 1 : *last, b.calls[*last].time_ns}));
  }
  SortFindings(findings);
}

}  // namespace sim
