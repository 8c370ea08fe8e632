/*
 * Compares two reports as JSON trees and lists the places where they differ. EngineDifferences
 * first drops the findings that depend on the engine from both, then Walk descends the two trees
 * in step, keeping the current position as a stack of keys and adding one line per mismatch.
 * Unequal leaves are excused only at the paths named here, and only when each side's value lies in
 * its own image range.
 */
#include "sim/report/EngineAgreement.h"

#include <cstdlib>

namespace sim {
namespace {

bool InRange(uint64_t value, ImageRange range) {
  return value >= range.first && value < range.second;
}

// A "0x..." value of a report, or nothing.
bool HexValue(const Json& v, uint64_t* out) {
  if (!v.is_string()) return false;
  // A false return can still have written to out, so use the value only after a true one.
  const std::string s = v.get<std::string>();
  if (s.size() < 3 || s.compare(0, 2, "0x") != 0) return false;
  char* end = nullptr;
  *out = std::strtoull(s.c_str() + 2, &end, 16);
  // strtoull stops at the first character that is no hex digit; reaching the terminator proves the
  // whole text was a number.
  return *end == '\0';
}

// "*" stands for exactly one path element, so the lengths must be equal: {"records", "*",
// "address"} matches /records/X/address but nothing above or below it.
bool Matches(const std::vector<std::string>& path, std::initializer_list<const char*> pattern) {
  if (path.size() != pattern.size()) return false;
  size_t i = 0;
  for (const char* p : pattern) {
    if (std::string(p) != "*" && path[i] != p) return false;
    ++i;
  }
  return true;
}

bool IsLocationField(const std::vector<std::string>& path) {
  return Matches(path, {"ppis", "*", "descriptor"}) || Matches(path, {"ppis", "*", "interface"}) ||
         Matches(path, {"records", "*", "address"}) ||
         Matches(path, {"records", "*", "fields", "*"});
}

// Record bytes: equal but for aligned words that hold an image address on both sides.
bool BytesAgree(const std::string& a, ImageRange ra, const std::string& b, ImageRange rb) {
  if (a.size() != b.size()) return false;
  // Eight hex digits are one 4-byte word, so stepping by 8 keeps the comparison on aligned words.
  for (size_t i = 0; i < a.size(); i += 8) {
    const std::string wa = a.substr(i, 8), wb = b.substr(i, 8);
    if (wa == wb) continue;
    // A tail shorter than a word cannot hold an address, so a difference in it counts.
    if (wa.size() != 8) return false;
    auto word = [](const std::string& hex) {
      uint32_t w = 0;
      // The text is in memory order and the word little-endian, so the last byte goes in first:
      // "785634FF" becomes 0xFF345678.
      for (int byte = 3; byte >= 0; --byte) {
        w = (w << 8) |
            static_cast<uint32_t>(std::strtoul(hex.substr(2 * byte, 2).c_str(), nullptr, 16));
      }
      return w;
    };
    if (!InRange(word(wa), ra) || !InRange(word(wb), rb)) return false;
  }
  return true;
}

std::string Path(const std::vector<std::string>& path) {
  std::string out;
  for (const std::string& p : path) out += "/" + p;
  return out.empty() ? "/" : out;
}

void Walk(const Json& a, ImageRange ra, const Json& b, ImageRange rb,
          std::vector<std::string>& path, std::vector<std::string>& out) {
  if (path.size() == 1 && path[0] == "engine") return;
  if (a.is_object() && b.is_object()) {
    for (auto it = a.begin(); it != a.end(); ++it) {
      path.push_back(it.key());
      if (b.contains(it.key())) {
        Walk(*it, ra, b[it.key()], rb, path, out);
      } else if (!(path.size() == 1 && path[0] == "engine")) {
        out.push_back(Path(path) + ": only in the first");
      }
      path.pop_back();
    }
    // The first pass saw the keys of a, shared or not; this one adds the keys that only b has.
    for (auto it = b.begin(); it != b.end(); ++it) {
      if (!a.contains(it.key()) && it.key() != "engine") {
        out.push_back(Path(path) + "/" + it.key() + ": only in the second");
      }
    }
    return;
  }
  if (a.is_array() && b.is_array()) {
    // Elements are paired by index, so with unequal lengths the pairs could be shifted; one line
    // gives both sizes and the contents are not compared.
    if (a.size() != b.size()) {
      out.push_back(Path(path) + ": " + std::to_string(a.size()) + " | " +
                    std::to_string(b.size()) + " entries");
      return;
    }
    for (size_t i = 0; i < a.size(); ++i) {
      path.push_back(std::to_string(i));
      Walk(a[i], ra, b[i], rb, path, out);
      path.pop_back();
    }
    return;
  }
  // Exact equality is tried first, so the two exemptions below matter only to values that differ.
  if (a == b) return;
  if (Matches(path, {"records", "*", "bytes"}) && a.is_string() && b.is_string() &&
      BytesAgree(a.get<std::string>(), ra, b.get<std::string>(), rb)) {
    return;
  }
  uint64_t va = 0, vb = 0;
  if (IsLocationField(path) && HexValue(a, &va) && HexValue(b, &vb) && InRange(va, ra) &&
      InRange(vb, rb)) {
    return;
  }
  out.push_back(Path(path) + ": " + a.dump() + " | " + b.dump());
}

}  // namespace

// The findings read off the engine section (a fault of the image, the checked engine's memory
// accesses, privileged instructions found at run time) go with it.
Json WithoutEngineFindings(Json report) {
  // The report was taken by value, so the filtering leaves the caller's copy unchanged.
  if (report.contains("findings") && report["findings"].is_array()) {
    Json kept = Json::array();
    for (const Json& f : report["findings"]) {
      const std::string kind = f.value("kind", "");
      if (kind != "guest_fault" && kind != "memory_violation" && kind != "runtime_privileged") {
        kept.push_back(f);
      }
    }
    report["findings"] = kept;
  }
  return report;
}

std::vector<std::string> EngineDifferences(const Json& a, ImageRange image_a, const Json& b,
                                           ImageRange image_b) {
  std::vector<std::string> out;
  std::vector<std::string> path;
  Walk(WithoutEngineFindings(a), image_a, WithoutEngineFindings(b), image_b, path, out);
  return out;
}

}  // namespace sim
