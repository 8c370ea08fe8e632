// Differences between two reports, field by field: what a change of scenario did to the module's
// output. Lists are aligned (an inserted write does not make every later write differ), and a
// whole list shifted in time is told in one line rather than once per entry.
#include <algorithm>
#include <sstream>

#include "sim/report/Report.h"

namespace sim {
namespace {

// The element without its time, for aligning lists of timed entries.
Json Untimed(const Json& v) {
  if (!v.is_object() || !v.contains("time_us")) return v;
  Json copy = v;
  copy.erase("time_us");
  return copy;
}

std::string Join(const std::string& path, const std::string& key) {
  return path.empty() ? key : path + "." + key;
}

// Byte ranges that differ between two hex strings, as "0xOFF..0xEND: old -> new".
void DiffBytes(const std::string& a, const std::string& b, const std::string& path,
               std::ostringstream& out) {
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
    if (++shown > 16) {
      out << "~ " << path << ": more byte ranges differ\n";
      return;
    }
    out << "~ " << path << "[" << Hex(i) << (j - i > 1 ? ".." + Hex(j - 1) : "") << "]: " << from
        << " -> " << to << "\n";
    i = j;
  }
}

void DiffInto(const Json& a, const Json& b, const std::string& path, std::ostringstream& out);

void DiffArrays(const Json& a, const Json& b, const std::string& path, std::ostringstream& out) {
  // Common head and tail first; the middle is aligned by a longest common subsequence of the
  // untimed entries when it is small enough, else compared entry by entry.
  size_t head = 0;
  while (head < a.size() && head < b.size() && Untimed(a[head]) == Untimed(b[head])) ++head;
  size_t tail = 0;
  while (tail < a.size() - head && tail < b.size() - head &&
         Untimed(a[a.size() - 1 - tail]) == Untimed(b[b.size() - 1 - tail])) {
    ++tail;
  }
  std::vector<std::pair<long, long>> pairs;  // aligned (index in a, index in b); -1 for none
  for (size_t i = 0; i < head; ++i) pairs.push_back({long(i), long(i)});
  const size_t n = a.size() - head - tail, m = b.size() - head - tail;
  if (n * m <= 4'000'000) {
    std::vector<std::vector<uint32_t>> lcs(n + 1, std::vector<uint32_t>(m + 1, 0));
    for (size_t i = n; i-- > 0;) {
      for (size_t j = m; j-- > 0;) {
        lcs[i][j] = Untimed(a[head + i]) == Untimed(b[head + j])
                        ? lcs[i + 1][j + 1] + 1
                        : std::max(lcs[i + 1][j], lcs[i][j + 1]);
      }
    }
    size_t i = 0, j = 0;
    while (i < n || j < m) {
      if (i < n && j < m && Untimed(a[head + i]) == Untimed(b[head + j])) {
        pairs.push_back({long(head + i++), long(head + j++)});
      } else if (j < m && (i == n || lcs[i][j + 1] >= lcs[i + 1][j])) {
        pairs.push_back({-1, long(head + j++)});
      } else {
        pairs.push_back({long(head + i++), -1});
      }
    }
  } else {
    for (size_t k = 0; k < std::max(n, m); ++k) {
      pairs.push_back({k < n ? long(head + k) : -1, k < m ? long(head + k) : -1});
    }
  }
  for (size_t k = 0; k < tail; ++k)
    pairs.push_back({long(a.size() - tail + k), long(b.size() - tail + k)});

  // Runs of removals and additions between aligned entries are changes where they pair up.
  size_t shifted = 0;
  std::string first_shift;
  for (size_t k = 0; k < pairs.size();) {
    auto [ia, ib] = pairs[k];
    if (ia >= 0 && ib >= 0) {
      if (a[ia] != b[ib]) {
        if (Untimed(a[ia]) == Untimed(b[ib])) {
          if (shifted++ == 0) {
            first_shift = path + "[" + std::to_string(ib) +
                          "].time_us: " + a[ia]["time_us"].dump() + " -> " +
                          b[ib]["time_us"].dump();
          }
        } else {
          DiffInto(a[ia], b[ib], path + "[" + std::to_string(ib) + "]", out);
        }
      }
      ++k;
      continue;
    }
    size_t end = k;
    std::vector<long> removed, added;
    while (end < pairs.size() && (pairs[end].first < 0 || pairs[end].second < 0)) {
      if (pairs[end].first >= 0) removed.push_back(pairs[end].first);
      if (pairs[end].second >= 0) added.push_back(pairs[end].second);
      ++end;
    }
    // Side by side as far as both go, field by field; the rest removed or added.
    const size_t paired = std::min(removed.size(), added.size());
    for (size_t r = 0; r < paired; ++r) {
      DiffInto(a[removed[r]], b[added[r]], path + "[" + std::to_string(added[r]) + "]", out);
    }
    for (size_t r = paired; r < removed.size(); ++r) {
      out << "- " << path << "[" << removed[r] << "]: " << a[removed[r]].dump() << "\n";
    }
    for (size_t d = paired; d < added.size(); ++d) {
      out << "+ " << path << "[" << added[d] << "]: " << b[added[d]].dump() << "\n";
    }
    k = end;
  }
  if (shifted == 1) {
    out << "~ " << first_shift << "\n";
  } else if (shifted > 1) {
    out << "~ " << path << ": " << shifted
        << " entries otherwise equal at other times (first: " << first_shift << ")\n";
  }
}

void DiffInto(const Json& a, const Json& b, const std::string& path, std::ostringstream& out) {
  if (a == b) return;
  if (a.is_object() && b.is_object()) {
    for (auto it = a.begin(); it != a.end(); ++it) {
      const std::string p = Join(path, it.key());
      if (!b.contains(it.key())) {
        out << "- " << p << ": " << it->dump() << "\n";
      } else if (it.key() == "bytes" && it->is_string() && b[it.key()].is_string()) {
        DiffBytes(it->get<std::string>(), b[it.key()].get<std::string>(), p, out);
      } else {
        DiffInto(*it, b[it.key()], p, out);
      }
    }
    for (auto it = b.begin(); it != b.end(); ++it) {
      if (!a.contains(it.key())) out << "+ " << Join(path, it.key()) << ": " << it->dump() << "\n";
    }
    return;
  }
  if (a.is_array() && b.is_array()) {
    DiffArrays(a, b, path, out);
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
