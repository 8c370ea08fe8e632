/*
 * Turns a booted World into one Json object, section by section. BuildReport reads the boot
 * result, the foundation's logs and HOB list, and the bus trace; then the components and the
 * engine add their parts to the same object. The last steps depend on that order: POST codes are
 * named once the components have run, and one set of activities feeds both the time breakdown and
 * the findings, which are computed from the otherwise finished report. Key order is part of the
 * result, because the text form walks the sections in that order.
 */
#include "sim/report/Report.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "regs/PlatformNames.h"
#include "regs/SetupImages.h"
#include "sim/base/Address.h"
#include "sim/base/Format.h"
#include "sim/report/Activity.h"
#include "sim/report/Findings.h"
#include "sim/scenario/World.h"

namespace sim {
namespace {

Json Writes(const World& world, AccessKind kind) {
  Json out = Json::array();
  for (const TraceEntry& e : world.bus().trace().entries()) {
    if (!e.write || e.kind != kind) continue;
    // A port address is given 4 hex digits and any other 8; a value is given two per byte, so a
    // 4-byte write asks for 8. Null device and register pointers are replaced by text, since no
    // string can be built from null.
    out.push_back({{"time_us", Us(e.time_ns)},
                   {"address", Hex(e.address, kind == AccessKind::kIo ? 4 : 8)},
                   {"width", e.width},
                   {"value", Hex(e.value, e.width * 2)},
                   {"device", e.device != nullptr ? e.device : "unclaimed"},
                   {"register", e.reg != nullptr ? e.reg : ""}});
  }
  return out;
}

uint8_t PolicyModeSeen(const World& world) {
  // The PolicyMode byte of the Setup image the module's first Setup read returned; a read that
  // failed returned no image (nor does a shorter one hold the byte), which reads as 0.
  for (const ServiceCall& call : world.foundation().calls()) {
    // Only the first Setup read decides: both paths below return, so later reads are not looked
    // at.
    if (call.service != "GetVariable" || call.detail != "Setup") continue;
    if (EFI_ERROR(call.status)) return 0;
    // The logged call only tells that the read succeeded; the byte comes from looking the variable
    // up while the report is built.
    const auto* data = world.foundation().FindVariable(regs::kSetupName, regs::SetupVariableGuid);
    return data != nullptr && data->size() > regs::kPolicyModeOffset
               ? (*data)[regs::kPolicyModeOffset]
               : 0;
  }
  // No Setup read at all also gives 0, so a 0 in the report does not prove that a mode of 0 was
  // read.
  return 0;
}

// Virtual time by activity: each named wait, then what each phase spent outside its waits.
Json TimeBreakdown(const World& world, const Activities& activities) {
  const BootResult& r = world.result();
  const uint64_t total = r.entry_ns + r.end_of_pei_ns;
  struct Row {
    uint64_t count = 0;
    uint64_t ns = 0;
  };
  // Keyed by phase as well as name, so a wait that occurs in both phases gets a row in each.
  std::map<std::pair<std::string, std::string>, Row> waits;  // (phase, name)
  std::map<std::string, uint64_t> in_waits;
  for (const Activity& a : activities.waits) {
    // A wait outside the phases is left out, as the total covers only the two phases.
    if (a.phase.empty()) continue;
    Row& row = waits[{a.phase, a.name}];
    ++row.count;
    row.ns += a.end_ns - a.start_ns;
    in_waits[a.phase] += a.end_ns - a.start_ns;
  }
  struct Line {
    std::string activity, phase;
    std::optional<uint64_t> count;
    uint64_t ns;
  };
  std::vector<Line> lines;
  for (const auto& [key, row] : waits) lines.push_back({key.second, key.first, row.count, row.ns});
  const std::pair<const char*, uint64_t> phases[] = {{"entry", r.entry_ns},
                                                     {"end_of_pei", r.end_of_pei_ns}};
  for (const auto& [phase, ns] : phases) {
    const uint64_t waited = in_waits[phase];
    // Should the waits add up to more than the phase, the unsigned subtraction would wrap, so the
    // rest stops at 0. A phase of 100 ns with 30 ns waited leaves 70.
    lines.push_back({"rest", phase, std::nullopt, ns > waited ? ns - waited : 0});
  }
  // Longest first; rows of equal time keep the order they were added in, waits before rests.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const Line& a, const Line& b) { return a.ns > b.ns; });
  Json rows = Json::array();
  for (const Line& l : lines) {
    Json row = {{"activity", l.activity}, {"phase", l.phase}};
    row["count"] = l.count ? Json(*l.count) : Json(nullptr);
    row["time_us"] = Us(l.ns);
    // Rounded to one decimal: 1 ns of 3 gives 333.3, then 333, then 33.3. The test for 0 keeps a
    // boot that took no time from dividing 0 by 0.
    row["percent"] = total == 0 ? 0.0 : std::round(1000.0 * static_cast<double>(l.ns) / total) / 10;
    rows.push_back(std::move(row));
  }
  return {{"total_us", Us(total)}, {"activities", rows}};
}

// The object with `value` under `key` placed right after `after` (at the end without it).
Json InsertAfter(const Json& object, const std::string& after, const std::string& key, Json value) {
  Json out = Json::object();
  bool placed = false;
  for (auto it = object.begin(); it != object.end(); ++it) {
    // An old entry under the same key is dropped, so the key appears once, at its new place.
    if (it.key() == key) continue;
    out[it.key()] = *it;
    if (it.key() == after) {
      out[key] = value;
      placed = true;
    }
  }
  if (!placed) out[key] = std::move(value);
  return out;
}

// Where and why the watchdog or a budget stopped the boot: the access it stopped at, or the
// service call for a budget a call ran out.
Json StoppedSection(const WatchdogStop& s, bool entry_returned) {
  const char* reason = s.reason == WatchdogStop::kClockStoodStill ? "clock-stood-still"
                       : s.reason == WatchdogStop::kTimeLimit     ? "time-limit"
                                                                  : "budget";
  Json out = {{"reason", reason}};
  if (s.reason == WatchdogStop::kBudget) {
    out["budget"] = s.budget;
    out["limit"] = s.limit;
  }
  // A stop after the entry point returned can only belong to the second phase.
  out["phase"] = entry_returned ? "end_of_pei" : "entry";
  out["time_us"] = Us(s.time_ns);
  out["accesses"] = s.accesses;
  // A non-empty service name marks a stop in a service call, where the access fields are left out.
  if (!s.service.empty()) {
    out["service"] = s.service;
  } else {
    out["kind"] = s.tsc ? "tsc" : AccessKindName(s.kind);
    out["access"] = s.write ? "write" : "read";
    out["address"] = Hex(s.address, s.kind == AccessKind::kIo ? 4 : 8);
    out["width"] = s.width;
    out["device"] = s.device;
    out["register"] = s.reg;
  }
  out["message"] = s.message;
  return out;
}

}  // namespace

Json BuildReport(const World& world) {
  const Foundation& f = world.foundation();
  const BootResult& r = world.result();
  Json report = Json::object();
  report["schema_version"] = kReportSchemaVersion;
  // The status is null only when the boot was stopped before the entry point returned, as there is
  // then no returned value to show.
  report["entry_status"] = r.entry_returned || !r.stopped ? Json(Hex(r.entry_status, 8)) : Json();
  report["end_of_pei_status"] =
      r.end_of_pei_status ? Json(Hex(*r.end_of_pei_status, 8)) : Json(nullptr);
  report["policy_mode"] = PolicyModeSeen(world);
  report["boot_mode"] = BootModeName(f.boot_mode());
  if (r.stopped) report["stopped"] = StoppedSection(*r.stopped, r.entry_returned);

  Json ppis = Json::array();
  for (const PpiEvent& e : f.ppi_events()) {
    if (!e.by_module) continue;
    ppis.push_back(
        {{"guid", GuidToString(e.guid)},
         {"name", world.GuidName(e.guid)},
         {"event", e.kind == PpiEvent::kInstall ? "install" : "reinstall"},
         {"descriptor",
          Hex(f.PhysicalAddress(reinterpret_cast<const void*>(uintptr_t{e.descriptor})), 8)},
         {"interface",
          Hex(f.PhysicalAddress(reinterpret_cast<const void*>(uintptr_t{e.interface})), 8)}});
  }
  report["ppis"] = ppis;

  Json hobs = Json::array();
  const std::set<uint32_t> created(f.created_hobs().begin(), f.created_hobs().end());
  const uint8_t* p = f.hob_list();
  const uint8_t* end = f.hob_list_end();
  // `end` is the address of the end marker itself, so the test includes it and the marker is
  // listed too.
  while (p <= end) {
    // A malformed list may put a header at any byte: copy its fields out before use.
    const auto* h = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(p);
    // A HOB may start at any byte (a creator may give an odd length): copy fields out of the
    // packed header before using them.
    const uint16_t type = h->HobType;
    const uint32_t length = h->HobLength;
    Json hob = {{"type", Hex(type, 4)}, {"length", length}};
    // The length is checked before the GUID is read, as a HOB that claims less than the GUID
    // layout has no room for a name.
    if (type == EFI_HOB_TYPE_GUID_EXTENSION && length >= sizeof(EFI_HOB_GUID_TYPE)) {
      const auto* g = reinterpret_cast<const EFI_HOB_GUID_TYPE*>(p);
      hob["guid"] = GuidToString(g->Name);
      hob["name"] = world.GuidName(g->Name);
    } else {
      hob["guid"] = nullptr;
      hob["name"] = type == EFI_HOB_TYPE_HANDOFF           ? "PHIT"
                    : type == EFI_HOB_TYPE_END_OF_HOB_LIST ? "end"
                                                           : "";
    }
    hob["address"] = Hex(Addr(p), 8);
    hob["origin"] = created.count(Addr(p)) ? "module" : "earlier";
    // Shows at least the 8-byte header, whatever the length says, and nothing past the end marker.
    // A HOB 32 bytes before the marker that claims 256 is cut to 40.
    const uint32_t shown =
        std::min<uint32_t>(std::max<uint32_t>(length, 8), static_cast<uint32_t>(end + 8 - p));
    hob["bytes"] = HexBytes(p, shown);
    hobs.push_back(hob);
    // A length below the header size ends the walk; with a length of 0 the pointer would never
    // move on.
    if (type == EFI_HOB_TYPE_END_OF_HOB_LIST || length < 8) break;
    p += length;
  }
  report["hobs"] = hobs;
  // These three start empty so that their keys exist, at this place in the order, whether or not a
  // component fills them.
  report["records"] = Json::object();
  report["post_codes"] = Json::array();
  report["cache"] = Json::object();
  report["io_writes"] = Writes(world, AccessKind::kIo);
  report["mmio_writes"] = Writes(world, AccessKind::kMmio);
  report["msr_writes"] = Writes(world, AccessKind::kMsr);
  report["time_us"] = {{"entry", Us(r.entry_ns)},
                       {"end_of_pei", Us(r.end_of_pei_ns)},
                       {"total", Us(r.entry_ns + r.end_of_pei_ns)}};
  Json calls = Json::array();
  for (const ServiceCall& c : f.calls()) {
    calls.push_back({{"time_us", Us(c.time_ns)},
                     {"service", c.service},
                     {"detail", c.detail},
                     {"status", Hex(c.status, 8)}});
  }
  report["services"] = calls;
  Json errors = Json::array();
  for (const GuestError& e : world.bus().guest_errors()) {
    errors.push_back({{"time_us", Us(e.time_ns)}, {"message", e.message}});
  }
  report["guest_errors"] = errors;
  report["unclaimed_accesses"] = world.bus().unclaimed_count();
  Json sites = Json::array();
  for (const UnclaimedSite& u : world.bus().unclaimed_sites()) {
    sites.push_back({{"kind", AccessKindName(u.kind)},
                     {"access", u.write ? "write" : "read"},
                     {"address", Hex(u.address, u.kind == AccessKind::kIo ? 4 : 8)},
                     {"width", u.width},
                     {"count", u.count},
                     {"first_time_us", Us(u.first_ns)}});
  }
  report["unclaimed_sites"] = sites;
  Json guards = Json::array();
  for (const GuardViolation& g : r.guard_violations) {
    guards.push_back({{"area", g.area}, {"address", Hex(g.address, 8)}, {"bytes", g.bytes}});
  }
  report["guard_violations"] = guards;
  for (const auto& c : world.components()) c->Report(world, report);
  world.engine().Report(report);

  // Every POST code decoded where it is listed, too.
  if (report["post_codes"].is_array()) {
    for (Json& p : report["post_codes"]) {
      // Base 16 accepts the code with or without a 0x prefix, and an entry without a code is
      // decoded as 0.
      const PostCodeMeaning* m =
          DecodePostCode(static_cast<uint8_t>(std::stoul(p.value("code", "0"), nullptr, 16)));
      p["name"] = m != nullptr ? m->name : "";
      p["meaning"] = m != nullptr ? m->meaning : "a code the module does not write";
    }
  }
  const Activities activities = FindActivities(world);
  report = InsertAfter(report, "time_us", "time_breakdown", TimeBreakdown(world, activities));
  // Findings come last because they read the report, time breakdown included, yet they are placed
  // near its top.
  return InsertAfter(report, "schema_version", "findings", FindFindings(world, report, activities));
}

}  // namespace sim
