#include "sim/report/Report.h"

#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>

#include "module/core/ModuleEntry.h"
#include "module/core/SetupVariables.h"
#include "sim/scenario/World.h"

namespace sim {
namespace {

uint32_t Addr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

double Us(uint64_t ns) {
  return static_cast<double>(ns / 1000) + static_cast<double>(ns % 1000) / 1000.0;
}

Json Writes(const World& world, AccessKind kind) {
  Json out = Json::array();
  for (const TraceEntry& e : world.bus().trace().entries()) {
    if (!e.write || e.kind != kind) continue;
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
  // What the entry point derived: byte 0x358 of Setup when its first read succeeded, else 0.
  for (const ServiceCall& call : world.foundation().calls()) {
    if (call.service != "GetVariable" || call.detail != "Setup") continue;
    if (EFI_ERROR(call.status)) return 0;
    const auto* data = world.foundation().FindVariable(u"Setup", SetupVariableGuid);
    return data != nullptr && data->size() > kPolicyModeOffset ? (*data)[kPolicyModeOffset] : 0;
  }
  return 0;
}

}  // namespace

Json BuildReport(const World& world) {
  const Foundation& f = world.foundation();
  const BootResult& r = world.result();
  Json report = Json::object();
  report["schema_version"] = kReportSchemaVersion;
  report["entry_status"] = r.entry_returned || !r.stopped ? Json(Hex(r.entry_status, 8)) : Json();
  report["end_of_pei_status"] =
      r.end_of_pei_status ? Json(Hex(*r.end_of_pei_status, 8)) : Json(nullptr);
  report["policy_mode"] = PolicyModeSeen(world);
  report["boot_mode"] = BootModeName(f.boot_mode());
  if (r.stopped) {
    const WatchdogStop& s = *r.stopped;
    report["stopped"] = {
        {"reason", s.reason == WatchdogStop::kClockStoodStill ? "clock-stood-still" : "time-limit"},
        {"phase", r.entry_returned ? "end_of_pei" : "entry"},
        {"time_us", Us(s.time_ns)},
        {"accesses", s.accesses},
        {"kind", s.tsc ? "tsc" : AccessKindName(s.kind)},
        {"access", s.write ? "write" : "read"},
        {"address", Hex(s.address, s.kind == AccessKind::kIo ? 4 : 8)},
        {"width", s.width},
        {"device", s.device},
        {"register", s.reg},
        {"message", s.message}};
  }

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
  const auto* phit = f.phit();
  const uint8_t* p = f.hob_list();
  const uint8_t* end =
      reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(phit->EfiEndOfHobList));
  while (p <= end) {
    // A malformed list may put a header at any byte: copy its fields out before use.
    const auto* h = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(p);
    // A HOB may start at any byte (a creator may give an odd length): copy fields out of the
    // packed header before using them.
    const uint16_t type = h->HobType;
    const uint32_t length = h->HobLength;
    Json hob = {{"type", Hex(type, 4)}, {"length", length}};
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
    const uint32_t shown =
        std::min<uint32_t>(std::max<uint32_t>(length, 8), static_cast<uint32_t>(end + 8 - p));
    hob["bytes"] = HexBytes(p, shown);
    hobs.push_back(hob);
    if (type == EFI_HOB_TYPE_END_OF_HOB_LIST || length < 8) break;
    p += length;
  }
  report["hobs"] = hobs;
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
  return report;
}

}  // namespace sim
