#include "sim/report/Report.h"

#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>

#include "module/core/ModuleEntry.h"
#include "module/core/SetupVariables.h"
#include "sim/scenario/CoreComponents.h"
#include "sim/scenario/World.h"

namespace sim {
namespace {

uint32_t Addr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

double Us(uint64_t ns) { return static_cast<double>(ns / 1000) + static_cast<double>(ns % 1000) / 1000.0; }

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

std::string StatusName(uint32_t status) {
  switch (status) {
    case EFI_SUCCESS: return "EFI_SUCCESS";
    case EFI_LOAD_ERROR: return "EFI_LOAD_ERROR";
    case EFI_INVALID_PARAMETER: return "EFI_INVALID_PARAMETER";
    case EFI_UNSUPPORTED: return "EFI_UNSUPPORTED";
    case EFI_BUFFER_TOO_SMALL: return "EFI_BUFFER_TOO_SMALL";
    case EFI_DEVICE_ERROR: return "EFI_DEVICE_ERROR";
    case EFI_OUT_OF_RESOURCES: return "EFI_OUT_OF_RESOURCES";
    case EFI_NOT_FOUND: return "EFI_NOT_FOUND";
    case EFI_TIMEOUT: return "EFI_TIMEOUT";
    default: return Hex(status, 8);
  }
}

std::string HexBytes(const void* bytes, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  const auto* b = static_cast<const uint8_t*>(bytes);
  for (size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[b[i] >> 4]);
    out.push_back(kDigits[b[i] & 0xF]);
  }
  return out;
}

Json DecodeFields(const uint8_t* bytes, uint32_t size, std::span<const FieldDesc> fields) {
  Json out = Json::object();
  for (const FieldDesc& f : fields) {
    if (f.offset + f.size > size) continue;
    if (f.size > 8) {
      out[f.name] = HexBytes(bytes + f.offset, f.size);
      continue;
    }
    uint64_t v = 0;
    for (uint8_t i = 0; i < f.size; ++i) v |= static_cast<uint64_t>(bytes[f.offset + i]) << (8 * i);
    if (f.bit_width != 0) {
      v = (v >> f.bit_low) & (f.bit_width >= 64 ? ~0ull : ((1ull << f.bit_width) - 1));
      out[f.name] = Hex(v);
    } else {
      out[f.name] = Hex(v, f.size * 2);
    }
  }
  return out;
}

void AddRecord(Json& report, const std::string& name, const void* record, uint32_t size,
               std::span<const FieldDesc> fields, uint32_t shown_address) {
  const auto* bytes = static_cast<const uint8_t*>(record);
  report["records"][name] = {{"address", Hex(shown_address != 0 ? shown_address : Addr(record), 8)},
                             {"size", size},
                             {"bytes", HexBytes(bytes, size)},
                             {"fields", DecodeFields(bytes, size, fields)}};
}

Json BuildReport(const World& world) {
  const Foundation& f = world.foundation();
  const BootResult& r = world.result();
  Json report = Json::object();
  report["schema_version"] = kReportSchemaVersion;
  report["entry_status"] = Hex(r.entry_status, 8);
  report["end_of_pei_status"] = r.end_of_pei_status ? Json(Hex(*r.end_of_pei_status, 8)) : Json(nullptr);
  report["policy_mode"] = PolicyModeSeen(world);
  report["boot_mode"] = BootModeName(f.boot_mode());

  Json ppis = Json::array();
  for (const PpiEvent& e : f.ppi_events()) {
    if (!e.by_module) continue;
    ppis.push_back({{"guid", GuidToString(e.guid)},
                    {"name", world.GuidName(e.guid)},
                    {"event", e.kind == PpiEvent::kInstall ? "install" : "reinstall"},
                    {"descriptor", Hex(e.descriptor, 8)},
                    {"interface", Hex(e.interface, 8)}});
  }
  report["ppis"] = ppis;

  Json hobs = Json::array();
  const std::set<uint32_t> created(f.created_hobs().begin(), f.created_hobs().end());
  const auto* phit = f.phit();
  const uint8_t* p = f.hob_list();
  const uint8_t* end = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(phit->EfiEndOfHobList));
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
      hob["name"] = type == EFI_HOB_TYPE_HANDOFF ? "PHIT" : type == EFI_HOB_TYPE_END_OF_HOB_LIST ? "end" : "";
    }
    hob["address"] = Hex(Addr(p), 8);
    hob["origin"] = created.count(Addr(p)) ? "module" : "earlier";
    const uint32_t shown = std::min<uint32_t>(std::max<uint32_t>(length, 8), static_cast<uint32_t>(end + 8 - p));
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
    calls.push_back({{"time_us", Us(c.time_ns)}, {"service", c.service}, {"detail", c.detail},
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

namespace {

void Line(std::ostringstream& out, const std::string& text) { out << text << "\n"; }

std::string Str(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "-";
  return v.dump();
}

// A section the text report has no special form for: key/value lines, nested by indent.
void Generic(std::ostringstream& out, const Json& v, int indent) {
  const std::string pad(indent, ' ');
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it->is_structured() && !it->empty()) {
        out << pad << it.key() << ":\n";
        Generic(out, *it, indent + 2);
      } else {
        out << pad << it.key() << ": " << Str(*it) << "\n";
      }
    }
  } else if (v.is_array()) {
    for (const Json& e : v) {
      if (e.is_object()) {
        std::string line;
        for (auto it = e.begin(); it != e.end(); ++it) {
          if (!line.empty()) line += "  ";
          line += it.key() + "=" + Str(*it);
        }
        out << pad << "- " << line << "\n";
      } else {
        out << pad << "- " << Str(e) << "\n";
      }
    }
  } else {
    out << pad << Str(v) << "\n";
  }
}

std::string Wrap(const std::string& hex, size_t width, const std::string& pad) {
  std::string out;
  for (size_t i = 0; i < hex.size(); i += width) {
    out += pad + hex.substr(i, width) + "\n";
  }
  return out;
}

}  // namespace

std::string RenderText(const Json& report) {
  std::ostringstream out;
  auto status = [](const Json& v) {
    if (!v.is_string()) return std::string("(not run)");
    return v.get<std::string>() + " " + StatusName(static_cast<uint32_t>(std::stoul(v.get<std::string>(), nullptr, 16)));
  };
  Line(out, "== boot");
  Line(out, "  entry status:       " + status(report["entry_status"]));
  Line(out, "  end-of-PEI status:  " + status(report["end_of_pei_status"]));
  Line(out, "  policy mode:        " + Str(report["policy_mode"]));
  Line(out, "  boot mode:          " + Str(report["boot_mode"]));
  const Json& t = report["time_us"];
  char times[160];
  std::snprintf(times, sizeof(times), "  virtual time:       entry %.3f us, end of PEI %.3f us, total %.3f us",
                t["entry"].get<double>(), t["end_of_pei"].get<double>(), t["total"].get<double>());
  Line(out, times);

  Line(out, "\n== PPIs installed and re-installed by the module");
  for (const Json& p : report["ppis"]) {
    Line(out, "  " + Str(p["event"]) + std::string(p["event"] == "install" ? "   " : " ") + Str(p["guid"]) + " " +
                  Str(p["name"]) + "  descriptor " + Str(p["descriptor"]) + " interface " + Str(p["interface"]));
  }
  Line(out, "\n== HOB list");
  for (const Json& h : report["hobs"]) {
    Line(out, "  " + Str(h["address"]) + " type " + Str(h["type"]) + " length " + Str(h["length"]) +
                  (h["guid"].is_null() ? "" : " " + Str(h["guid"])) + " " + Str(h["name"]) + " (" +
                  Str(h["origin"]) + ")");
  }
  Line(out, "\n== records");
  for (auto it = report["records"].begin(); it != report["records"].end(); ++it) {
    const Json& r = *it;
    Line(out, "  " + it.key() + " at " + Str(r["address"]) + ", " + Str(r["size"]) + " bytes");
    for (auto f = r["fields"].begin(); f != r["fields"].end(); ++f) {
      Line(out, "    " + f.key() + std::string(f.key().size() < 28 ? 28 - f.key().size() : 1, ' ') + Str(*f));
    }
    out << Wrap(Str(r["bytes"]), 64, "    | ");
  }
  if (!report["post_codes"].empty()) {
    Line(out, "\n== POST codes (port 0x80)");
    for (const Json& p : report["post_codes"]) {
      char text[64];
      std::snprintf(text, sizeof(text), "  %14.3f us  %s", p["time_us"].get<double>(), Str(p["code"]).c_str());
      Line(out, text);
    }
  }
  if (!report["cache"].empty()) {
    Line(out, "\n== cache");
    Generic(out, report["cache"], 2);
  }
  for (const char* kind : {"io_writes", "mmio_writes", "msr_writes"}) {
    if (report[kind].empty()) continue;
    Line(out, std::string("\n== ") + kind);
    for (const Json& w : report[kind]) {
      char text[200];
      std::snprintf(text, sizeof(text), "  %14.3f us  %-10s %-18s <- %s  %s %s", w["time_us"].get<double>(),
                    Str(w["address"]).c_str(), "", Str(w["value"]).c_str(), Str(w["device"]).c_str(),
                    Str(w["register"]).c_str());
      Line(out, text);
    }
  }
  static const std::set<std::string> kShown = {"schema_version", "entry_status", "end_of_pei_status", "policy_mode",
                                               "boot_mode", "ppis", "hobs", "records", "post_codes", "cache",
                                               "io_writes", "mmio_writes", "msr_writes", "time_us", "services"};
  for (auto it = report.begin(); it != report.end(); ++it) {
    if (kShown.count(it.key()) || (it->is_structured() && it->empty())) continue;
    Line(out, "\n== " + it.key());
    Generic(out, *it, 2);
  }
  return out.str();
}

std::string TraceText(const World& world) {
  std::ostringstream out;
  for (const TraceEntry& e : world.bus().trace().entries()) {
    char text[256];
    std::snprintf(text, sizeof(text), "%14.3f us  %-5s %s %-10s w%u %-18s %s %s%s", Us(e.time_ns), AccessKindName(e.kind),
                  e.write ? "W" : "R", Hex(e.address).c_str(), e.width, Hex(e.value, e.width * 2).c_str(),
                  e.device != nullptr ? e.device : "UNCLAIMED", e.reg != nullptr ? e.reg : "", "");
    out << text;
    if (e.count > 1) {
      out << "  x" << e.count << " until " << Us(e.last_time_ns) << " us, last " << Hex(e.last_value, e.width * 2);
    }
    out << "\n";
  }
  for (const TraceEvent& e : world.bus().trace().events()) {
    char text[64];
    std::snprintf(text, sizeof(text), "%14.3f us  ", Us(e.time_ns));
    out << text << e.category << ": " << e.text;
    if (e.duration_ns) out << " (" << Us(e.duration_ns) << " us)";
    out << "\n";
  }
  return out.str();
}

std::string TraceChrome(const World& world) {
  Json events = Json::array();
  events.push_back({{"name", "process_name"}, {"ph", "M"}, {"pid", 1}, {"args", {{"name", "peisim"}}}});
  events.push_back({{"name", "thread_name"}, {"ph", "M"}, {"pid", 1}, {"tid", 1}, {"args", {{"name", "boot processor"}}}});
  events.push_back({{"name", "thread_name"}, {"ph", "M"}, {"pid", 1}, {"tid", 2}, {"args", {{"name", "bus events"}}}});
  for (const TraceEvent& e : world.bus().trace().events()) {
    if (e.duration_ns != 0 && e.category == "phase") {
      events.push_back({{"name", e.text}, {"cat", e.category}, {"ph", "X"}, {"pid", 1}, {"tid", 1},
                        {"ts", Us(e.time_ns)}, {"dur", Us(e.duration_ns)}});
    } else {
      events.push_back({{"name", e.text}, {"cat", e.category}, {"ph", e.duration_ns ? "X" : "i"}, {"pid", 1},
                        {"tid", 2}, {"ts", Us(e.time_ns)}, {"s", "t"}});
      if (e.duration_ns) events.back()["dur"] = Us(e.duration_ns);
    }
  }
  for (const TraceEntry& e : world.bus().trace().entries()) {
    const std::string name = std::string(e.write ? "W " : "R ") + (e.reg != nullptr ? e.reg : Hex(e.address));
    Json args = {{"address", Hex(e.address)}, {"value", Hex(e.value, e.width * 2)}, {"width", e.width},
                 {"device", e.device != nullptr ? e.device : "unclaimed"}};
    if (e.count > 1) {
      args["count"] = e.count;
      args["last_value"] = Hex(e.last_value, e.width * 2);
      // A poll is a span inside its phase; its first access is the start.
      events.push_back({{"name", name}, {"cat", AccessKindName(e.kind)}, {"ph", "X"}, {"pid", 1}, {"tid", 1},
                        {"ts", Us(e.time_ns)}, {"dur", Us(e.last_time_ns - e.time_ns)}, {"args", args}});
    } else {
      events.push_back({{"name", name}, {"cat", AccessKindName(e.kind)}, {"ph", "i"}, {"s", "t"}, {"pid", 1},
                        {"tid", 1}, {"ts", Us(e.time_ns)}, {"args", args}});
    }
  }
  Json doc = {{"traceEvents", events}, {"displayTimeUnit", "ns"}};
  return doc.dump(1);
}

namespace {

void DiffInto(const Json& a, const Json& b, const std::string& path, std::ostringstream& out) {
  if (a == b) return;
  if (a.is_object() && b.is_object()) {
    for (auto it = a.begin(); it != a.end(); ++it) {
      const std::string p = path.empty() ? it.key() : path + "." + it.key();
      if (!b.contains(it.key())) {
        out << "- " << p << ": " << it->dump() << "\n";
      } else {
        // Field-by-field differences say more than the raw bytes of a record.
        if (it.key() == "bytes" && a.contains("fields") && a["fields"] != b["fields"]) continue;
        DiffInto(*it, b[it.key()], p, out);
      }
    }
    for (auto it = b.begin(); it != b.end(); ++it) {
      if (!a.contains(it.key())) out << "+ " << (path.empty() ? it.key() : path + "." + it.key()) << ": " << it->dump() << "\n";
    }
    return;
  }
  if (a.is_array() && b.is_array()) {
    const size_t n = std::max(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
      const std::string p = path + "[" + std::to_string(i) + "]";
      if (i >= a.size()) {
        out << "+ " << p << ": " << b[i].dump() << "\n";
      } else if (i >= b.size()) {
        out << "- " << p << ": " << a[i].dump() << "\n";
      } else {
        DiffInto(a[i], b[i], p, out);
      }
    }
    return;
  }
  out << "~ " << path << ": " << a.dump() << " -> " << b.dump() << "\n";
}

}  // namespace

std::string DiffReports(const Json& a, const Json& b) {
  std::ostringstream out;
  DiffInto(a, b, "", out);
  return out.str();
}

}  // namespace sim
