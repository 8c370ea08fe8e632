/*
 * Turns the per-instruction and per-jump counts of emulated boots into lcov records, by way of the
 * image's line table. CoverageTracefile first gathers lines, conditional jumps and functions per
 * source file, dropping sources outside the module, and then prints one record per file in path
 * order. ModuleDebugInfo supplies the table for the module's own image.
 */
#include "sim/report/Coverage.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>
#include <vector>

#include "sim/engine/ModuleFirmware.h"

namespace sim {
namespace {

bool IsModuleSource(const std::string& path) {
  return path.find("/module/") != std::string::npos || path.find("/pi/") != std::string::npos;
}

struct FileCoverage {
  std::map<uint32_t, uint64_t> lines;  // line -> count
  // line -> its conditional jumps (RVA, outcomes), in address order
  std::map<uint32_t, std::vector<std::pair<uint32_t, BranchOutcomes>>> branches;
  // The pointers reach into the ImageDebugInfo given to CoverageTracefile, so this struct must not
  // outlive it.
  std::vector<std::pair<const ImageFunction*, uint32_t>> functions;  // with their first line
};

// Characters other than letters and digits become underscores, so "pei-s3 a" gives "pei_s3_a". The
// cast matters: isalnum is undefined for a negative char.
std::string TestName(const std::string& name) {
  std::string out;
  for (char c : name) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return out;
}

}  // namespace

std::string CoverageTracefile(const ImageDebugInfo& info, const ExecutedCode& code,
                              const std::string& test_name) {
  const std::map<uint32_t, uint64_t> executed(code.instructions.begin(), code.instructions.end());
  const std::map<uint32_t, BranchOutcomes> branches(code.branches.begin(), code.branches.end());
  std::map<uint32_t, FileCoverage> files;  // by file index
  for (const LineRange& r : info.ranges) {
    if (!IsModuleSource(info.files[r.file])) continue;
    uint64_t count = 0;
    // A range is half open: an instruction at r.end is not counted here. A range in which nothing
    // ran keeps count 0 and still gets its line, so lcov sees the line as code that was missed.
    for (auto it = executed.lower_bound(r.begin); it != executed.end() && it->first < r.end; ++it) {
      count = std::max(count, it->second);
    }
    uint64_t& line = files[r.file].lines[r.line];
    // One line can own several ranges; with counts 3 and 7 it gets 7, not 10.
    line = std::max(line, count);
  }
  for (const auto& [rva, outcomes] : branches) {
    const LineRange* r = info.RangeAt(rva);
    if (r == nullptr || !IsModuleSource(info.files[r->file])) continue;
    files[r->file].branches[r->line].emplace_back(rva, outcomes);
  }
  for (const ImageFunction& f : info.functions) {
    const LineRange* r = info.RangeAt(f.address);
    if (r == nullptr || !IsModuleSource(info.files[r->file])) continue;
    files[r->file].functions.emplace_back(&f, r->line);
  }

  std::ostringstream out;
  std::vector<std::pair<std::string, const FileCoverage*>> sorted;
  for (const auto& [file, coverage] : files) sorted.emplace_back(info.files[file], &coverage);
  std::sort(sorted.begin(), sorted.end());
  for (const auto& [path, c] : sorted) {
    out << "TN:" << TestName(test_name) << "\nSF:" << path << "\n";
    size_t hit = 0;
    for (const auto& [f, line] : c->functions) out << "FN:" << line << "," << f->name << "\n";
    // A function counts as entered as often as the instruction at its address ran; no entry in the
    // map means zero.
    for (const auto& [f, line] : c->functions) {
      auto it = executed.find(f->address);
      const uint64_t count = it != executed.end() ? it->second : 0;
      hit += count > 0;
      out << "FNDA:" << count << "," << f->name << "\n";
    }
    out << "FNF:" << c->functions.size() << "\nFNH:" << hit << "\n";
    size_t found = 0;
    hit = 0;
    for (const auto& [line, jumps] : c->branches) {
      for (const auto& [rva, b] : jumps) {
        out << "BRDA:" << line << "," << rva << ",0," << b.taken << "\n";
        out << "BRDA:" << line << "," << rva << ",1," << b.not_taken << "\n";
        found += 2;
        hit += (b.taken > 0) + (b.not_taken > 0);
      }
    }
    out << "BRF:" << found << "\nBRH:" << hit << "\n";
    hit = 0;
    for (const auto& [line, count] : c->lines) {
      out << "DA:" << line << "," << count << "\n";
      hit += count > 0;
    }
    out << "LF:" << c->lines.size() << "\nLH:" << hit << "\nend_of_record\n";
  }
  return out.str();
}

const ImageDebugInfo& ModuleDebugInfo() {
  static const ImageDebugInfo info = ReadImageDebugInfo(ModuleElfFile());
  return info;
}

}  // namespace sim
