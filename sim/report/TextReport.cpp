// The report as text for a terminal: every section of the JSON report, decoded for a reader.
#include <cstdarg>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>

#include "sim/report/Report.h"

namespace sim {
namespace {

// Looks a key up without failing: a missing key, or a value that is no object, gives a shared
// null. Lookups can therefore be chained, as in At(At(r, "a"), "b"). The result is a reference
// into `v`, so `v` must outlive it.
const Json& At(const Json& v, const char* key) {
  static const Json kNull;
  if (!v.is_object()) return kNull;
  auto it = v.find(key);
  return it == v.end() ? kNull : *it;
}

// Strings come out without the quotes that dump() would add. Null becomes "-", so together with At
// a missing field prints as a dash instead of throwing.
std::string Str(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "-";
  return v.dump();
}

double Num(const Json& v) { return v.is_number() ? v.get<double>() : 0.0; }

// The attribute lets the compiler check the arguments against the format string.
std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  // Output is cut to 511 characters and always terminated, so free text of unknown length is
  // better appended as a string than passed through here.
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  return text;
}

// Virtual time in the unit that reads best.
std::string Time(double us) {
  // 2500000 gives "2.500000 s", 1500 gives "1.500 ms" and 12 gives "12.000 us". A negative time
  // passes both tests and stays in microseconds.
  if (us >= 1e6) return Printf("%.6f s", us / 1e6);
  if (us >= 1e3) return Printf("%.3f ms", us / 1e3);
  return Printf("%.3f us", us);
}

uint64_t HexValue(const Json& v) {
  // A number counts only if it is stored as unsigned; a signed integer gives 0, as does any other
  // type.
  if (!v.is_string()) return v.is_number_unsigned() ? v.get<uint64_t>() : 0;
  try {
    // Base 0 lets the prefix decide: "0x10" is 16 and "10" is 10. Text that does not start with a
    // number, such as the "-" of a missing field, throws and ends as 0, as does a value too large
    // for 64 bits.
    return std::stoull(v.get<std::string>(), nullptr, 0);
  } catch (const std::exception&) {
    return 0;
  }
}

std::string Padded(const std::string& text, size_t width) {
  // Text that fills or exceeds the column still gets one space, so neighbouring columns never run
  // together: "abc" at width 3 becomes "abc ", at width 5 "abc" and two spaces.
  return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

// Each heading starts with the section's key, the name --only takes.
void Heading(std::ostringstream& out, const std::string& key, const std::string& title = "") {
  // The leading newline separates sections; RenderText removes it from the start of the whole
  // text.
  out << "\n== " << key << (title.empty() ? "" : ": " + title) << "\n";
}

// A section the text report has no special form for: key/value lines, nested by indent.
void Generic(std::ostringstream& out, const Json& v, int indent) {
  const std::string pad(indent, ' ');
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      // Only a non-empty container is worth a nested block; an empty one stays on its key's line
      // as {} or [].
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
        // An object in a list is kept to one line of key=value pairs, with deeper containers as
        // compact JSON, so each entry stays a single bullet.
        std::string line;
        for (auto it = e.begin(); it != e.end(); ++it) {
          if (!line.empty()) line += "  ";
          line += it.key() + "=" + (it->is_structured() ? it->dump() : Str(*it));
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

// Hex bytes as a dump: offset, then 16 bytes a line.
void HexDump(std::ostringstream& out, const std::string& hex, const std::string& pad) {
  // Two digits make a byte and an odd last digit is dropped. The "-" that stands for missing bytes
  // therefore counts as 0 bytes and prints nothing.
  const size_t bytes = hex.size() / 2;
  for (size_t line = 0; line < bytes; line += 16) {
    out << pad << Printf("%04zx:", line);
    // An extra space comes before bytes 0 and 8 of a line, which splits the 16 into two halves.
    for (size_t i = line; i < bytes && i < line + 16; ++i)
      out << (i % 8 == 0 ? "  " : " ") << hex.substr(i * 2, 2);
    out << "\n";
  }
}

std::string StatusText(const Json& v) {
  // BuildReport stores null for a phase that returned no status, and that is what ends up here.
  if (!v.is_string()) return "(not run)";
  return Str(v) + " " + StatusName(static_cast<uint32_t>(HexValue(v)));
}

void Boot(std::ostringstream& out, const Json& report, bool first) {
  // Only the lines whose keys the report has (a --only selection may leave some out).
  std::string keys;
  // The heading names just the keys that follow, so it stays true for a partial report.
  for (const char* key :
       {"entry_status", "end_of_pei_status", "policy_mode", "boot_mode", "time_us"}) {
    if (report.contains(key)) keys += (keys.empty() ? "" : ", ") + std::string(key);
  }
  out << (first ? "" : "\n") << "== boot: " << keys << "\n";
  if (report.contains("entry_status"))
    out << "  entry status:       " << StatusText(At(report, "entry_status")) << "\n";
  if (report.contains("end_of_pei_status")) {
    out << "  end-of-PEI status:  " << StatusText(At(report, "end_of_pei_status")) << "\n";
  }
  if (report.contains("policy_mode"))
    out << "  policy mode:        " << Str(At(report, "policy_mode")) << "\n";
  if (report.contains("boot_mode"))
    out << "  boot mode:          " << Str(At(report, "boot_mode")) << "\n";
  const Json& t = At(report, "time_us");
  // One test covers both a missing time_us, which At turns into null, and one of another type.
  if (t.is_object()) {
    out << "  virtual time:       ";
    for (auto it = t.begin(); it != t.end(); ++it) {
      out << (it == t.begin() ? "" : ", ") << it.key() << " " << Time(Num(*it));
    }
    out << "\n";
  }
}

void Ppis(std::ostringstream& out, const Json& ppis) {
  Heading(out, "ppis", "PPIs installed and re-installed by the module, in order");
  if (ppis.empty()) out << "  (none)\n";
  for (const Json& p : ppis) {
    out << "  " << Padded(Str(At(p, "event")), 10) << Str(At(p, "guid")) << "  "
        << Padded(Str(At(p, "name")), 24) << "descriptor " << Str(At(p, "descriptor"))
        << "  interface " << Str(At(p, "interface")) << "\n";
  }
}

void Hobs(std::ostringstream& out, const Json& hobs) {
  Heading(out, "hobs", "the HOB list, in list order");
  for (const Json& h : hobs) {
    const Json& guid = At(h, "guid");
    out << "  " << Str(At(h, "address")) << "  type " << Str(At(h, "type")) << "  length "
        << Padded(Str(At(h, "length")), 5) << (guid.is_null() ? "" : Str(guid) + "  ")
        << Str(At(h, "name"));
    if (At(h, "origin").is_string()) out << "  (" << Str(At(h, "origin")) << ")";
    out << "\n";
    // Just the module's own HOBs are dumped byte by byte; the others keep their one line.
    if (Str(At(h, "origin")) == "module") HexDump(out, Str(At(h, "bytes")), "      ");
  }
}

void Records(std::ostringstream& out, const Json& records) {
  Heading(out, "records", "decoded records (--only records.NAME shows one)");
  if (records.empty()) out << "  (none)\n";
  for (auto it = records.begin(); it != records.end(); ++it) {
    const Json& r = *it;
    out << "  " << it.key() << " at " << Str(At(r, "address")) << ", " << Str(At(r, "size"))
        << " bytes\n";
    const Json& fields = At(r, "fields");
    size_t width = 0;
    // The longest field name sets the column, so the values of one record line up. A record
    // without fields gives a null here, over which both loops run zero times.
    for (auto f = fields.begin(); f != fields.end(); ++f) width = std::max(width, f.key().size());
    for (auto f = fields.begin(); f != fields.end(); ++f) {
      out << "    " << Padded(f.key(), width + 2) << Str(*f);
      // Counts, limits and frequencies also in decimal (not addresses or signatures).
      const uint64_t value = HexValue(*f);
      // Ten characters are "0x" and 8 digits, so wider values are passed over. Up to 9 both
      // notations read alike, and above 0xFFFFFF a value is more likely an address: "0x00000064"
      // gets "(100)", "0xFEE00000" gets nothing.
      if (f->is_string() && Str(*f).size() <= 10 && value > 9 && value <= 0xFFFFFF)
        out << "  (" << value << ")";
      out << "\n";
    }
    HexDump(out, Str(At(r, "bytes")), "    | ");
  }
}

void PostCodes(std::ostringstream& out, const Json& codes) {
  Heading(out, "post_codes", "POST codes on port 0x80, on the virtual time line");
  double previous = 0;
  for (const Json& p : codes) {
    const double t = Num(At(p, "time_us"));
    // The second column is the time since the previous code. The first code is measured from 0, so
    // both of its columns agree.
    out << "  " << Padded(Time(t), 16) << Padded("(+" + Time(t - previous) + ")", 20)
        << Str(At(p, "code"));
    if (At(p, "meaning").is_string()) {
      out << "  " << Padded(Str(At(p, "name")), 22) << Str(At(p, "meaning"));
    }
    out << "\n";
    previous = t;
  }
}

std::string Evidence(const Json& evidence) {
  const std::string section = Str(At(evidence, "section"));
  const Json& index = At(evidence, "index");
  const Json& trace = At(evidence, "trace_us");
  std::string text;
  // An index into the trace is worded, while one into a report section is bracketed: "trace entry
  // 12" against "hobs[3]". With a trace time of 1500 the latter becomes "hobs[3], trace at 1.500
  // ms".
  if (section == "trace") {
    text = index.is_number() ? "trace entry " + Str(index) : "";
  } else {
    text = section + (index.is_number() ? "[" + Str(index) + "]" : "");
  }
  if (trace.is_number())
    text += (text.empty() ? "" : ", ") + std::string("trace at ") + Time(Num(trace));
  return text;
}

void Findings(std::ostringstream& out, const Json& findings) {
  std::map<std::string, int> counts;
  for (const Json& f : findings) {
    // A finding without a count has null here, which differs from 0, so it is tallied. Just those
    // that counted nothing are left out.
    if (At(f, "count") != 0) ++counts[Str(At(f, "severity"))];
  }
  std::string tally;
  // The fixed list puts the gravest first, as in "2 error, 1 info", whatever order the findings
  // have.
  for (const char* s : {"error", "warning", "info"}) {
    if (counts[s] != 0) tally += (tally.empty() ? "" : ", ") + std::to_string(counts[s]) + " " + s;
  }
  Heading(out, "findings",
          "what the boot did that needs reading first" +
              (tally.empty() ? std::string() : " (" + tally + ")"));
  std::string none;
  for (const Json& f : findings) {
    // Counts with nothing counted: one line for all of them.
    if (At(f, "count") == 0) {
      none += (none.empty() ? "" : "; ") + Str(At(f, "message"));
      continue;
    }
    const Json& time = At(f, "time_us");
    const std::string evidence = Evidence(At(f, "evidence"));
    std::string severity = Str(At(f, "severity"));
    if (severity == "error") severity = "ERROR";
    out << "  " << Padded(severity, 9) << Padded(time.is_number() ? Time(Num(time)) : "", 14)
        << Str(At(f, "message")) << (evidence.empty() ? "" : "  [" + evidence + "]") << "\n";
  }
  // Tests the list itself: if it holds only zero counts, the "checked" line below stands alone.
  if (findings.empty()) out << "  (none)\n";
  if (!none.empty()) out << "  checked: " << none << "\n";
}

void Breakdown(std::ostringstream& out, const Json& breakdown) {
  Heading(out, "time_breakdown",
          "virtual time by activity, " + Time(Num(At(breakdown, "total_us"))) + " in all");
  for (const Json& a : At(breakdown, "activities")) {
    const Json& count = At(a, "count");
    // The count follows the name in brackets; the rest of a phase has a null count and shows its
    // bare name.
    const std::string what =
        Str(At(a, "activity")) + (count.is_number() ? " (" + Str(count) + ")" : "");
    out << "  " << Padded(Time(Num(At(a, "time_us"))), 14)
        << Padded(Printf("%5.1f%%", Num(At(a, "percent"))), 8) << Padded(what, 30)
        << Str(At(a, "phase")) << "\n";
  }
}

// Memory types by name: a type given as its IA32_MTRR encoding is named too.
std::string TypeName(const Json& type) {
  static const std::map<uint64_t, const char*> kNames = {
      {0, "UC"}, {1, "WC"}, {4, "WT"}, {5, "WP"}, {6, "WB"}};
  const std::string text = Str(type);
  // Text without a 0x prefix is taken to be a name already and is returned as it is.
  if (text.rfind("0x", 0) != 0 && !type.is_number()) return text;
  // A number goes through Hex first because HexValue gives 0 for a signed one, which would be
  // named UC. "0x06" becomes "WB (0x06)", and an encoding not in the table keeps its own text.
  auto it = kNames.find(HexValue(type.is_number() ? Json(Hex(type.get<uint64_t>())) : type));
  return it == kNames.end() ? text : std::string(it->second) + " (" + text + ")";
}

char TypeMark(const std::string& name) {
  static const std::map<std::string, char> kMarks = {
      {"UC", '.'}, {"WC", 'c'}, {"WT", 't'}, {"WP", 'p'}, {"WB", '#'}};
  // Only the first two characters count, so "WB" and "WB (0x06)" get the same mark.
  auto it = kMarks.find(name.substr(0, 2));
  return it == kMarks.end() ? '?' : it->second;
}

void Cache(std::ostringstream& out, const Json& cache) {
  Heading(out, "cache", "the cache PPI's calls and the resulting memory map");
  const Json& calls = At(cache, "calls");
  if (calls.is_array()) {
    out << "  calls to the cache PPI, in order:\n";
    for (const Json& c : calls) {
      out << "    " << Padded(Str(At(c, "op")), 20);
      // Arguments that a call does not have are skipped here, where Str would print a dash for
      // each.
      if (!At(c, "base").is_null()) out << "base " << Str(At(c, "base")) << "  ";
      if (!At(c, "length").is_null()) out << "length " << Str(At(c, "length")) << "  ";
      if (!At(c, "type").is_null()) out << TypeName(At(c, "type"));
      out << "\n";
    }
  }
  out << "  MTRR default type:  " << Str(At(cache, "mtrr_def_type")) << "\n";
  out << "  variable MTRRs:     " << Str(At(cache, "variable_mtrrs")) << "\n";
  const Json& map = At(cache, "memory_map");
  if (map.is_array()) {
    out << "  memory map, 0-4 GB by type:\n";
    for (const Json& m : map) {
      const uint64_t base = HexValue(At(m, "base"));
      const uint64_t limit = HexValue(At(m, "limit"));
      // The limit is the last address inside the range, hence the 1: 0 to 0x7FFFFFFF is 0x80000000
      // bytes, or 2 GiB. A limit below the base gives 0 instead of wrapping.
      const uint64_t size = limit >= base ? limit - base + 1 : 0;
      // GiB is used only for whole multiples, so no fraction is lost: 1.5 GiB prints as "1536.0
      // MiB".
      std::string amount = size >= (1ull << 30) && size % (1ull << 30) == 0
                               ? Printf("%llu GiB", size >> 30)
                           : size >= (1ull << 20) ? Printf("%.1f MiB", size / 1048576.0)
                                                  : Printf("%.1f KiB", size / 1024.0);
      out << "    " << Str(At(m, "base")) << " - " << Str(At(m, "limit")) << "  "
          << Padded(amount, 12) << TypeName(At(m, "type")) << "\n";
    }
    // One column per 64 MiB, marked with the type at the column's middle.
    std::string bar;
    std::set<std::string> types;
    for (uint64_t column = 0; column < 64; ++column) {
      // Column 2 spans 128 to 192 MiB and is sampled at 160 MiB, 0x0A000000. A range that covers
      // no sample point shows in the list above but not in the bar.
      const uint64_t address = column * (64ull << 20) + (32ull << 20);
      char mark = ' ';
      // The search does not stop at a match: where ranges overlap, the last one sets the mark,
      // while each adds its type to the legend. A column no range covers stays blank.
      for (const Json& m : map) {
        if (HexValue(At(m, "base")) <= address && address <= HexValue(At(m, "limit"))) {
          mark = TypeMark(TypeName(At(m, "type")));
          types.insert(TypeName(At(m, "type")));
        }
      }
      bar.push_back(mark);
    }
    out << "    0 GB |" << bar << "| 4 GB   (64 MiB a column;";
    // Cutting at the first space drops the encoding, so "WB (0x06)" is listed as "WB".
    for (const std::string& t : types) out << " " << TypeMark(t) << " " << t.substr(0, t.find(' '));
    out << ")\n";
  }
  for (auto it = cache.begin(); it != cache.end(); ++it) {
    // Whatever else the section holds is printed after the known parts, so a key added to it shows
    // up without a change here.
    static const std::set<std::string> kShown = {"calls", "mtrr_def_type", "variable_mtrrs",
                                                 "memory_map"};
    if (kShown.count(it.key()) != 0) continue;
    out << "  " << it.key() << ": " << (it->is_structured() ? it->dump() : Str(*it)) << "\n";
  }
}

void Writes(std::ostringstream& out, const std::string& key, const std::string& title,
            const Json& writes) {
  Heading(out, key, title);
  for (const Json& w : writes) {
    out << "  " << Padded(Time(Num(At(w, "time_us"))), 14) << Padded(Str(At(w, "address")), 12)
        << "w" << Padded(Str(At(w, "width")), 3) << "<- " << Padded(Str(At(w, "value")), 20)
        << Padded(Str(At(w, "device")), 16) << Str(At(w, "register")) << "\n";
  }
}

void Services(std::ostringstream& out, const Json& calls) {
  Heading(out, "services", "PEI services the module called, in order");
  for (const Json& c : calls) {
    const std::string detail = Str(At(c, "detail"));
    // Unlike the fields read through Str, the service must be a string, as get throws on a null.
    // An empty detail leaves out the brackets.
    out << "  " << Padded(Time(Num(At(c, "time_us"))), 14) << At(c, "service").get<std::string>()
        << (detail.empty() ? "" : "(" + detail + ")") << " -> "
        << StatusName(static_cast<uint32_t>(HexValue(At(c, "status")))) << "\n";
  }
}

}  // namespace

// Sections follow the key order of the report. Each special form also requires the expected type,
// so a value of another type falls through to the generic form at the end.
std::string RenderText(const Json& report) {
  std::ostringstream out;
  static const std::set<std::string> kBoot = {"entry_status", "end_of_pei_status", "policy_mode",
                                              "boot_mode", "time_us"};
  bool boot_shown = false;
  for (auto it = report.begin(); it != report.end(); ++it) {
    const std::string& key = it.key();
    const Json& v = *it;
    if (key == "schema_version") {
      continue;
    } else if (kBoot.count(key) != 0) {
      // The five boot keys share one section, printed where the first of them turns up; the others
      // then add nothing.
      if (!boot_shown) {
        // Something may already be printed above the boot section, and only then does it need a
        // blank line before it.
        Boot(out, report, out.tellp() == 0);
        // Where the time went belongs with the boot's totals.
        if (report.contains("time_breakdown") && report["time_breakdown"].is_object())
          Breakdown(out, report["time_breakdown"]);
      }
      boot_shown = true;
    } else if (key == "findings" && v.is_array()) {
      Findings(out, v);
    } else if (key == "time_breakdown" && v.is_object()) {
      // Already printed with the boot section, if there was one. This relies on the key coming
      // after a boot key, as BuildReport places it after time_us; alone, it gets a section of its
      // own.
      if (!boot_shown) Breakdown(out, v);
    } else if (key == "ppis" && v.is_array()) {
      Ppis(out, v);
    } else if (key == "hobs" && v.is_array()) {
      Hobs(out, v);
    } else if (key == "records" && v.is_object()) {
      Records(out, v);
    } else if (key == "post_codes" && v.is_array()) {
      // The branch is taken even when the list is empty, so an empty section leaves no heading,
      // whereas PPIs and records say "(none)".
      if (!v.empty()) PostCodes(out, v);
    } else if (key == "cache" && v.is_object()) {
      if (!v.empty()) Cache(out, v);
    } else if ((key == "io_writes" || key == "mmio_writes" || key == "msr_writes") &&
               v.is_array()) {
      // The title takes the key up to its underscore: "mmio_writes" gives "mmio writes, in order".
      if (!v.empty()) Writes(out, key, key.substr(0, key.find('_')) + " writes, in order", v);
    } else if (key == "services" && v.is_array()) {
      if (!v.empty()) Services(out, v);
    } else if (key == "unclaimed_accesses") {
      if (v != 0) out << "\n== unclaimed_accesses: " << Str(v) << "\n";
    } else if (!(v.is_structured() && v.empty())) {
      // Keys without a special form, such as "stopped" or "guest_errors", land here, so a new
      // section is shown without a change to this function. Empty containers are dropped.
      Heading(out, key);
      Generic(out, v, 2);
    }
  }
  std::string text = out.str();
  if (!text.empty() && text[0] == '\n') text.erase(0, 1);  // no blank line before the first
  return text;
}

}  // namespace sim
