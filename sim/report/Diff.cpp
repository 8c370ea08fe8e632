// Differences between two reports: what a change of scenario did to the module's output, in a
// form one can act on. List entries are matched by what they are (a write by its address and
// register, a HOB or record by its name, a POST code by its code and order), so an inserted entry
// does not make every later one differ, and both sides' indices are shown. A change is shown once,
// at its most meaningful level: a record's decoded field, not also its raw bytes and its HOB's
// bytes (unless asked). A whole list shifted in time is told in one line.
#include <algorithm>
#include <map>
#include <sstream>

#include "sim/report/Report.h"

namespace sim {
namespace {

// The fields that name a list entry, by the list's path (indices left out).
const std::map<std::string, std::vector<const char*>> kIdentity = {
    {"findings", {"kind", "message"}},
    {"ppis", {"name", "guid", "event"}},
    {"hobs", {"name", "guid", "type"}},
    {"post_codes", {"code"}},
    {"io_writes", {"address", "register"}},
    {"mmio_writes", {"address", "register"}},
    {"msr_writes", {"address", "register"}},
    {"services", {"service", "detail"}},
    {"guest_errors", {"message"}},
    {"unclaimed_sites", {"kind", "access", "address", "width"}},
    {"guard_violations", {"area"}},
    {"cache.calls", {"op", "base", "length"}},
    {"cache.memory_map", {"base"}},
    {"time_breakdown.activities", {"activity", "phase"}},
    {"thunderbolt.mailbox_commands", {"command"}},
    {"thunderbolt.root_port_history", {"register"}},
    {"thunderbolt.waits", {"what"}},
};

// For an added or removed entry of these lists, only these fields are worth a reader's while
// beside its identity (the others follow from it).
const std::map<std::string, std::vector<const char*>> kShown = {
    {"findings", {"severity"}},
    {"post_codes", {"time_us", "meaning"}},
};

bool IsTimeKey(const std::string& key) {
  return key == "time_us" || key == "duration_us" || key == "first_time_us" || key == "trace_us" ||
         key == "total_us";
}

std::string Join(const std::string& path, const std::string& key) {
  return path.empty() ? key : path + "." + key;
}

// Walks both reports together from the root and collects what it finds in changes_. Value handles
// one place and recurses through objects, List takes over for arrays, Align decides which entries
// of two lists belong together, and List hands a matched but different pair back to Value. The two
// reports are held by reference and must outlive the object; Run moves the result out, so an
// instance serves for one run.
class Differ {
 public:
  Differ(const Json& a, const Json& b, const DiffOptions& options)
      : root_a_(a), root_b_(b), options_(options) {}

  std::vector<DiffChange> Run() {
    Value(root_a_, root_b_, "", "");
    return std::move(changes_);
  }

 private:
  // The entry without its times (for matching, and with --ignore-time for comparing).
  static Json Untimed(const Json& v) {
    // Nested objects are cleaned too, but arrays are copied as they are, times included. Two lists
    // that differ just in time therefore still count as different in Value under ignore_time; they
    // go on to List, which compares them entry by entry with the times taken out.
    if (!v.is_object()) return v;
    Json copy = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!IsTimeKey(it.key())) copy[it.key()] = it->is_object() ? Untimed(*it) : *it;
    }
    return copy;
  }
  Json Cmp(const Json& v) const { return options_.ignore_time ? Untimed(v) : v; }

  void Add(DiffChange c) { changes_.push_back(std::move(c)); }

  // A record's bytes are shown when asked, or when no decoded field tells the change; a HOB's
  // bytes when no record decodes it.
  bool ShowBytes(const Json& a_parent, const Json& b_parent, const std::string& path) const {
    if (options_.bytes) return true;
    // With both sides decoded, the bytes are left out when the fields differ, as the fields
    // already tell the change. When the fields are equal, the difference lies in bytes that no
    // field reflects, and the bytes are the one place it can be seen.
    if (path.rfind("records.", 0) == 0) {
      const Json* fa = a_parent.contains("fields") ? &a_parent["fields"] : nullptr;
      const Json* fb = b_parent.contains("fields") ? &b_parent["fields"] : nullptr;
      return fa == nullptr || fb == nullptr || *fa == *fb;
    }
    // Inside a list entry the path stays plain "hobs", so the HOB is known by its name alone. Its
    // bytes are held back just when both reports have a record of that name, since the change is
    // then told under records.
    if (path.rfind("hobs", 0) == 0) {
      const std::string name = b_parent.value("name", a_parent.value("name", ""));
      const auto has = [&name](const Json& root) {
        return root.contains("records") && root["records"].is_object() &&
               root["records"].contains(name);
      };
      return name.empty() || !has(root_a_) || !has(root_b_);
    }
    return true;
  }

  // Byte ranges that differ between two hex strings.
  void Bytes(const std::string& a, const std::string& b, const DiffChange& at) {
    // Two hex digits make a byte, and the longer string sets the count; a byte the shorter one
    // lacks reads as "--". For "0011" against "0022ff" n is 3, byte 0 is equal, and bytes 1 to 2
    // form one range, "11--" to "22ff".
    const size_t n = std::max(a.size(), b.size()) / 2;
    auto byte = [](const std::string& s, size_t i) {
      return i * 2 + 2 <= s.size() ? s.substr(i * 2, 2) : std::string("--");
    };
    int shown = 0;
    for (size_t i = 0; i < n;) {
      if (byte(a, i) == byte(b, i)) {
        ++i;
        continue;
      }
      size_t j = i;
      std::string from, to;
      while (j < n && byte(a, j) != byte(b, j)) {
        from += byte(a, j);
        to += byte(b, j);
        ++j;
      }
      DiffChange c = at;
      // Sixteen ranges are listed; the seventeenth becomes a single note and ends the walk, so two
      // unrelated blobs cannot flood the diff.
      if (++shown > 16) {
        c.note = "more byte ranges differ";
        Add(std::move(c));
        return;
      }
      c.kind = DiffChange::kChanged;
      c.raw = true;
      const std::string range = "[" + Hex(i) + (j - i > 1 ? ".." + Hex(j - 1) : "") + "]";
      if (c.field.empty()) {
        c.path += range;
      } else {
        c.field += range;
      }
      c.a = from;
      c.b = to;
      Add(std::move(c));
      i = j;
    }
  }

  // Two values at one place: `path` in the report, and inside a list entry, `field`.
  void Value(const Json& a, const Json& b, const std::string& path, const std::string& field,
             const DiffChange* entry = nullptr) {
    if (Cmp(a) == Cmp(b)) return;
    // Starts a change for this place. Inside a list entry it copies the entry's path, indices and
    // identity and puts the position in field; elsewhere the position is the path itself.
    auto here = [&]() {
      DiffChange c = entry != nullptr ? *entry : DiffChange{};
      if (entry == nullptr) c.path = path;
      c.field = field;
      return c;
    };
    if (a.is_object() && b.is_object()) {
      for (auto it = a.begin(); it != a.end(); ++it) {
        const std::string& key = it.key();
        if (options_.ignore_time && (IsTimeKey(key) || (path.empty() && key == "time_breakdown")))
          continue;
        // Within a list entry the path stays that of the list and the field grows, for example
        // path "hobs" with field "a.b"; outside one the path grows.
        const std::string sub_path = entry != nullptr ? path : Join(path, key);
        const std::string sub_field = entry != nullptr ? Join(field, key) : "";
        if (!b.contains(key)) {
          DiffChange c = here();
          c.kind = DiffChange::kRemoved;
          if (entry == nullptr)
            c.path = sub_path;
          else
            c.field = sub_field;
          c.a = *it;
          Add(std::move(c));
        } else if (key == "bytes" && it->is_string() && b[key].is_string()) {
          if (*it == b[key] || !ShowBytes(a, b, path)) continue;
          DiffChange c = here();
          if (entry == nullptr)
            c.path = sub_path;
          else
            c.field = sub_field;
          Bytes(it->get<std::string>(), b[key].get<std::string>(), c);
        } else {
          Value(*it, b[key], sub_path, sub_field, entry);
        }
      }
      for (auto it = b.begin(); it != b.end(); ++it) {
        if (a.contains(it.key())) continue;
        if (options_.ignore_time && IsTimeKey(it.key())) continue;
        DiffChange c = here();
        c.kind = DiffChange::kAdded;
        if (entry == nullptr)
          c.path = Join(path, it.key());
        else
          c.field = Join(field, it.key());
        c.b = *it;
        Add(std::move(c));
      }
      return;
    }
    // Lists are aligned just outside list entries. An array inside an entry, or values of two
    // different types, fall through and are shown whole as one change.
    if (a.is_array() && b.is_array() && entry == nullptr) {
      List(a, b, path);
      return;
    }
    DiffChange c = here();
    c.kind = DiffChange::kChanged;
    c.a = a;
    c.b = b;
    Add(std::move(c));
  }

  // An added or removed entry as the text shows it: what its identity does not already say.
  std::string Rest(const Json& e, const std::vector<const char*>& keys,
                   const std::string& path) const {
    if (!e.is_object() || keys.empty()) return e.dump();
    const auto shown = kShown.find(path);
    Json rest = Json::object();
    for (auto it = e.begin(); it != e.end(); ++it) {
      bool in_identity = false;
      for (const char* k : keys) in_identity |= it.key() == k;
      bool wanted = shown == kShown.end();
      if (!wanted) {
        for (const char* k : shown->second) wanted |= it.key() == k;
      }
      if (wanted && !in_identity && !(options_.ignore_time && IsTimeKey(it.key())))
        rest[it.key()] = *it;
    }
    if (rest.empty()) return "";
    // One text field alone reads best as its text.
    if (shown != kShown.end() && rest.size() == 1 && rest.begin()->is_string())
      return rest.begin()->get<std::string>();
    return rest.dump();
  }

  // Joins the values of the identity keys with spaces, leaving out missing, null and empty ones; a
  // value that is not a string is used as its JSON text. With keys address and register, address
  // "0x10" and a null register give "0x10".
  std::string IdentityOf(const Json& e, const std::vector<const char*>& keys) const {
    if (!e.is_object()) return e.dump();
    std::string id;
    for (const char* k : keys) {
      if (!e.contains(k) || e[k].is_null()) continue;
      const std::string v = e[k].is_string() ? e[k].get<std::string>() : e[k].dump();
      if (v.empty()) continue;
      id += (id.empty() ? "" : " ") + v;
    }
    return id;
  }

  void List(const Json& a, const Json& b, const std::string& path) {
    // Lists in kIdentity use its keys; others fall back to "name" if the first entry on either
    // side has one. With neither, keys stay empty and each identity is "", so that unmatched
    // entries pair up by order alone.
    std::vector<const char*> keys;
    if (auto it = kIdentity.find(path); it != kIdentity.end()) {
      keys = it->second;
    } else if ((!a.empty() && a[0].is_object() && a[0].contains("name")) ||
               (!b.empty() && b[0].is_object() && b[0].contains("name"))) {
      keys = {"name"};
    }
    std::vector<std::string> id_a(a.size()), id_b(b.size());
    for (size_t i = 0; i < a.size(); ++i) id_a[i] = keys.empty() ? "" : IdentityOf(a[i], keys);
    for (size_t i = 0; i < b.size(); ++i) id_b[i] = keys.empty() ? "" : IdentityOf(b[i], keys);
    struct Pair {
      // Indices into a and b; -1 marks the side that has no such entry.
      long ia, ib;
    };
    std::vector<Pair> pairs;
    std::vector<size_t> all_a(a.size()), all_b(b.size());
    for (size_t i = 0; i < a.size(); ++i) all_a[i] = i;
    for (size_t i = 0; i < b.size(); ++i) all_b[i] = i;
    // The product is the number of table cells Align fills, so it bounds time and memory: 2000 by
    // 2000 entries is just allowed, 2001 by 2000 goes by identity.
    if (a.size() * b.size() <= 4'000'000) {
      // The longest common subsequence of the untimed entries anchors the lists; between anchors,
      // entries of the same identity pair up as changes.
      Align(a, b, all_a, all_b, id_a, id_b, pairs);
    } else {
      // Too long to align as a whole: each identity's entries are aligned among themselves.
      std::map<std::string, std::pair<std::vector<size_t>, std::vector<size_t>>> groups;
      for (size_t i = 0; i < a.size(); ++i) groups[id_a[i]].first.push_back(i);
      for (size_t i = 0; i < b.size(); ++i) groups[id_b[i]].second.push_back(i);
      for (const auto& [id, members] : groups)
        Align(a, b, members.first, members.second, id_a, id_b, pairs);
    }
    // In the order of the entries: by B's index, removals by A's.
    std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& x, const Pair& y) {
      // A pair sorts by its index in b, or by that in a if b lacks it. On a tie the removal comes
      // first, as its ib is -1: with a[3] removed and b[3] added, the removal is shown before the
      // addition.
      const long kx = x.ib >= 0 ? x.ib : x.ia, ky = y.ib >= 0 ? y.ib : y.ia;
      return kx != ky ? kx < ky : x.ib < y.ib;
    });
    size_t moved = 0;
    DiffChange first_move;
    for (const Pair& p : pairs) {
      DiffChange c;
      c.path = path;
      if (p.ia >= 0) c.a_index = static_cast<size_t>(p.ia);
      if (p.ib >= 0) c.b_index = static_cast<size_t>(p.ib);
      c.identity = p.ib >= 0 ? id_b[p.ib] : id_a[p.ia];
      if (p.ia < 0) {
        c.kind = DiffChange::kAdded;
        c.b = b[p.ib];
        c.shown = Rest(b[p.ib], keys, path);
        Add(std::move(c));
      } else if (p.ib < 0) {
        c.kind = DiffChange::kRemoved;
        c.a = a[p.ia];
        c.shown = Rest(a[p.ia], keys, path);
        Add(std::move(c));
      } else if (Cmp(a[p.ia]) != Cmp(b[p.ib])) {
        // Equal but for time: counted, not reported one by one. With ignore_time this cannot hold,
        // since Cmp has already found the untimed entries different.
        if (Untimed(a[p.ia]) == Untimed(b[p.ib])) {
          if (moved++ == 0) {
            first_move = c;
            first_move.field = "time_us";
            first_move.a = a[p.ia].value("time_us", Json());
            first_move.b = b[p.ib].value("time_us", Json());
          }
        } else {
          // What changed besides the time; a changed time counts with the moved entries.
          Value(Untimed(a[p.ia]), Untimed(b[p.ib]), path, "", &c);
          if (!options_.ignore_time &&
              a[p.ia].value("time_us", Json()) != b[p.ib].value("time_us", Json())) {
            if (moved++ == 0) {
              first_move = c;
              first_move.field = "time_us";
              first_move.a = a[p.ia].value("time_us", Json());
              first_move.b = b[p.ib].value("time_us", Json());
            }
          }
        }
      }
    }
    // One shifted entry is told as an ordinary change of its time; two or more become one kMoved
    // line with their count and the first of them as the sample. It follows the list's other
    // changes.
    if (moved == 1) {
      first_move.kind = DiffChange::kChanged;
      Add(std::move(first_move));
    } else if (moved > 1) {
      first_move.kind = DiffChange::kMoved;
      first_move.count = moved;
      Add(std::move(first_move));
    }
  }

  template <typename P>
  void Align(const Json& a, const Json& b, const std::vector<size_t>& ia,
             const std::vector<size_t>& ib, const std::vector<std::string>& id_a,
             const std::vector<std::string>& id_b, std::vector<P>& pairs) const {
    // ia and ib pick the entries to align, as ascending indices into a and b, while id_a and id_b
    // are indexed by the full lists. local holds positions in ia and ib, which are translated back
    // before they enter pairs.
    const size_t n = ia.size(), m = ib.size();
    std::vector<Json> ua, ub;
    for (size_t i : ia) ua.push_back(Untimed(a[i]));
    for (size_t j : ib) ub.push_back(Untimed(b[j]));
    std::vector<std::pair<long, long>> local;
    if (n * m <= 4'000'000) {
      std::vector<std::vector<uint32_t>> lcs(n + 1, std::vector<uint32_t>(m + 1, 0));
      // lcs[i][j] is the length of the longest common subsequence of ua from i and ub from j.
      // Filling from the end leaves the extra last row and column at zero as the base case and
      // lets the walk below go forward from 0, 0.
      for (size_t i = n; i-- > 0;) {
        for (size_t j = m; j-- > 0;) {
          lcs[i][j] =
              ua[i] == ub[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
        }
      }
      size_t i = 0, j = 0;
      while (i < n || j < m) {
        if (i < n && j < m && ua[i] == ub[j]) {
          local.push_back({long(i++), long(j++)});
        } else if (j < m && (i == n || lcs[i][j + 1] >= lcs[i + 1][j])) {
          // On a tie b advances first; either choice leads to a common subsequence of the same
          // length.
          local.push_back({-1, long(j++)});
        } else {
          local.push_back({long(i++), -1});
        }
      }
    } else {
      // Reached just for a single identity's group that is itself too large, so pairing by
      // position joins entries of one identity. The surplus of the longer side stays unpaired:
      // 3000 entries in a and 3002 in b leave two additions.
      for (size_t k = 0; k < std::max(n, m); ++k)
        local.push_back({k < n ? long(k) : -1, k < m ? long(k) : -1});
    }
    // Between matches, removals and additions pair up side by side as changes.
    for (size_t k = 0; k < local.size();) {
      if (local[k].first >= 0 && local[k].second >= 0) {
        pairs.push_back({long(ia[local[k].first]), long(ib[local[k].second])});
        ++k;
        continue;
      }
      std::vector<long> removed, added;
      while (k < local.size() && (local[k].first < 0 || local[k].second < 0)) {
        if (local[k].first >= 0) removed.push_back(long(ia[local[k].first]));
        if (local[k].second >= 0) added.push_back(long(ib[local[k].second]));
        ++k;
      }
      std::vector<bool> taken(added.size(), false);
      // Each removal takes the first addition of the same identity not yet taken, so repeated
      // identities pair up in order. Removed X, Y and added Y, X, X give X with the first X, Y
      // with Y, and the last X as a true addition.
      for (long r : removed) {
        long match = -1;
        for (size_t d = 0; d < added.size() && match < 0; ++d) {
          if (!taken[d] && id_a[r] == id_b[added[d]]) {
            taken[d] = true;
            match = added[d];
          }
        }
        pairs.push_back({r, match});
      }
      for (size_t d = 0; d < added.size(); ++d) {
        if (!taken[d]) pairs.push_back({-1, added[d]});
      }
    }
  }

  const Json& root_a_;
  const Json& root_b_;
  DiffOptions options_;
  std::vector<DiffChange> changes_;
};

std::string Index(const std::optional<size_t>& i) { return i ? std::to_string(*i) : "-"; }

std::string Shown(const Json& v) { return v.is_null() ? "null" : v.dump(); }

}  // namespace

std::vector<DiffChange> DiffChanges(const Json& a, const Json& b, const DiffOptions& options) {
  return Differ(a, b, options).Run();
}

// For example "hobs[2|3] Name" for an entry found on both sides, or "hobs[-|3] Name" for an added
// one; a place outside lists is its path alone.
std::string DiffChange::Where() const {
  std::string where = path;
  if (a_index || b_index) where += "[" + Index(a_index) + "|" + Index(b_index) + "]";
  if (!identity.empty()) where += " " + identity;
  return where;
}

std::string FormatDiff(const std::vector<DiffChange>& changes) {
  std::ostringstream out;
  for (size_t k = 0; k < changes.size(); ++k) {
    const DiffChange& c = changes[k];
    // A run of entries of one identity added (or removed) together is one line.
    if ((c.kind == DiffChange::kAdded || c.kind == DiffChange::kRemoved) &&
        (c.a_index || c.b_index) && c.field.empty()) {
      const bool added = c.kind == DiffChange::kAdded;
      size_t end = k + 1;
      // Dereferences an optional, so the loop condition must check has_value before it calls this.
      // List gives an added entry its b_index and a removed one its a_index, which covers the
      // first of the run.
      auto index = [added](const DiffChange& x) { return added ? *x.b_index : *x.a_index; };
      while (end < changes.size() && changes[end].kind == c.kind && changes[end].path == c.path &&
             changes[end].identity == c.identity && changes[end].field.empty() &&
             (added ? changes[end].b_index.has_value() : changes[end].a_index.has_value()) &&
             index(changes[end]) == index(changes[end - 1]) + 1) {
        ++end;
      }
      if (end - k > 1) {
        const std::string range =
            std::to_string(index(c)) + ".." + std::to_string(index(changes[end - 1]));
        // Three entries added at 5, 6 and 7 print as "[-|5..7]" and "x3"; a lone entry takes the
        // ordinary route below.
        out << (added ? "+ " : "- ") << c.path << "[" << (added ? "-|" + range : range + "|-")
            << "]" << (c.identity.empty() ? "" : " " + c.identity) << " x" << end - k
            << (c.shown.empty() ? "" : ", the first: " + c.shown) << "\n";
        k = end - 1;
        continue;
      }
    }
    const std::string where = c.Where();
    const std::string field = c.field.empty() ? "" : (c.a_index || c.b_index ? " " : ".") + c.field;
    switch (c.kind) {
      case DiffChange::kChanged:
        if (!c.note.empty()) {
          out << "~ " << where << field << ": " << c.note << "\n";
        } else {
          const bool hex = c.raw && c.a.is_string() && c.b.is_string();
          out << "~ " << where << field << ": " << (hex ? c.a.get<std::string>() : Shown(c.a))
              << " -> " << (hex ? c.b.get<std::string>() : Shown(c.b)) << "\n";
        }
        break;
      case DiffChange::kAdded:
      case DiffChange::kRemoved: {
        const Json& v = c.kind == DiffChange::kAdded ? c.b : c.a;
        // List entries print the text Rest prepared, which may be empty; a key added or removed
        // elsewhere prints its value. A change with a field prints the field's value in both
        // cases.
        const std::string shown = c.a_index || c.b_index ? c.shown : Shown(v);
        out << (c.kind == DiffChange::kAdded ? "+ " : "- ") << where << field
            << (shown.empty() && field.empty() ? "" : ": " + (field.empty() ? shown : Shown(v)))
            << "\n";
        break;
      }
      case DiffChange::kMoved:
        out << "~ " << c.path << ": " << c.count << " entries otherwise equal at other times "
            << "(first: [" << Index(c.a_index) << "|" << Index(c.b_index) << "]"
            << (c.identity.empty() ? "" : " " + c.identity) << " time_us " << Shown(c.a) << " -> "
            << Shown(c.b) << ")\n";
        break;
    }
  }
  return out.str();
}

Json DiffJson(const std::vector<DiffChange>& changes) {
  // Indexed by the enumerator's value, so the order must follow that of DiffChange's kinds.
  static const char* kKinds[] = {"changed", "added", "removed", "moved"};
  Json out = Json::array();
  for (const DiffChange& c : changes) {
    Json j = {{"change", kKinds[c.kind]}, {"path", c.path}};
    j["a_index"] = c.a_index ? Json(*c.a_index) : Json(nullptr);
    j["b_index"] = c.b_index ? Json(*c.b_index) : Json(nullptr);
    j["identity"] = c.identity;
    j["field"] = c.field;
    j["a"] = c.a;
    j["b"] = c.b;
    if (c.kind == DiffChange::kMoved) j["count"] = c.count;
    if (!c.note.empty()) j["note"] = c.note;
    out.push_back(std::move(j));
  }
  return out;
}

std::string DiffReports(const Json& a, const Json& b, const DiffOptions& options) {
  return FormatDiff(DiffChanges(a, b, options));
}

}  // namespace sim
