// Host speed of the simulator and virtual-time cost of the module, printed as figures:
//   1. host time per simulated access (median of batches), tracing on as peisim runs it;
//   2. host time of a whole default boot, and boots per second;
//   3. the worst-case scenario: host time, virtual time and their ratio, and whether its results
//      match a run with tracing off;
//   4. the module's virtual time outside the waits its code mandates, per phase;
//   5. peisim of the default build writing the worst-case power-cycle scenario's Chrome trace:
//      host time and peak memory of the process, and the trace's size.
// The host clock is read here only, never by the simulated world.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "pi/HardwareAccess.h"
#include "sim/report/Report.h"
#include "sim/scenario/World.h"

namespace {

using Clock = std::chrono::steady_clock;
using sim::Json;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Median host nanoseconds per call of `access`, over batches.
double MedianNsPerAccess(const std::function<void(int)>& batch, int per_batch, int batches) {
  std::vector<double> ns;
  batch(per_batch);  // warm up
  for (int b = 0; b < batches; ++b) {
    const auto start = Clock::now();
    batch(per_batch);
    ns.push_back(Seconds(Clock::now() - start) * 1e9 / per_batch);
  }
  std::sort(ns.begin(), ns.end());
  return ns[ns.size() / 2];
}

void AccessFigures() {
  std::printf("1. host time per simulated access (median of 51 batches, tracing on)\n");
  struct Row {
    const char* name;
    std::function<void(int)> batch;
  };
  volatile uint32_t sink = 0;
  const Row rows[] = {
      {"I/O read, PM timer poll (0x1808)",
       [&](int n) {
         for (int i = 0; i < n; ++i) sink = sink + IoRead32(0x1808);
       }},
      {"MMIO read, PCR register (0xFDEF2778)",
       [&](int n) {
         for (int i = 0; i < n; ++i) sink = sink + MmioRead32(0xFDEF2778);
       }},
      {"config read, LPC device id (0xE00F8002)",
       [&](int n) {
         for (int i = 0; i < n; ++i) sink = sink + MmioRead16(0xE00F8002);
       }},
      {"I/O write, unclaimed port (0x84)",
       [&](int n) {
         for (int i = 0; i < n; ++i) IoWrite8(0x84, static_cast<UINT8>(i));
       }},
  };
  for (const Row& row : rows) {
    // A fresh board per row, so one row's trace does not weigh on the next.
    sim::World world(Json::object());
    world.foundation().AttachForDirectCalls();
    const double ns = MedianNsPerAccess(row.batch, 20000, 51);
    std::printf("   %-42s %7.1f ns\n", row.name, ns);
  }
}

void BootFigures() {
  std::printf("2. whole default boot\n");
  int boots = 0;
  const auto start = Clock::now();
  while (Seconds(Clock::now() - start) < 2.0 || boots < 20) {
    sim::World world(Json::object());
    world.Boot();
    ++boots;
  }
  const double s = Seconds(Clock::now() - start);
  std::printf("   %d boots in %.3f s: %.3f ms a boot, %.0f boots per second\n", boots, s,
              s * 1e3 / boots, boots / s);
}

Json LoadScenario(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Json();
  return Json::parse(in);
}

// The report without the parts that come from the trace, which a run without tracing lacks
// (the access lists, and the waits, time breakdown and findings, which are read off the trace).
Json Outcome(Json report) {
  for (const char* key : {"io_writes", "mmio_writes", "msr_writes", "findings", "time_breakdown"})
    report.erase(key);
  if (report.contains("thunderbolt")) report["thunderbolt"].erase("waits");
  return report;
}

// The worst cases cannot all happen on one board (a controller that never completes a command
// answers, so it never needs the power cycle), so they are two scenarios, measured apart and
// together: every mailbox command never done and the resume wait's 150 polls, with the EC never
// ready; and the power cycle's 51 passes, with the EC never ready.
void WorstCaseFigures() {
  std::printf("3. worst-case scenarios (bench/worst-case-*.json)\n");
  double host_total = 0, virtual_total = 0;
  for (const char* name : {"worst-case-mailbox", "worst-case-power-cycle"}) {
    const Json scenario = LoadScenario(std::string(PEISIM_SOURCE_DIR) + "/bench/" + name + ".json");
    if (scenario.is_null()) {
      std::printf("   bench/%s.json missing\n", name);
      continue;
    }
    // One simulated Foundation exists at a time: each world lives in its own block.
    double host_s = 0, virtual_s = 0;
    uint64_t virtual_ns = 0;
    Json traced;
    {
      const auto start = Clock::now();
      sim::World world(scenario);
      world.Boot();
      host_s = Seconds(Clock::now() - start);
      virtual_ns = world.bus().clock().now_ns();
      virtual_s = virtual_ns / 1e9;
      traced = Outcome(sim::BuildReport(world));
    }
    host_total += host_s;
    virtual_total += virtual_s;

    Json quiet = scenario;
    quiet["timing"]["trace"] = false;
    double quiet_s = 0;
    bool same = false;
    {
      sim::World untraced(quiet);
      const auto quiet_start = Clock::now();
      untraced.Boot();
      quiet_s = Seconds(Clock::now() - quiet_start);
      same = Outcome(sim::BuildReport(untraced)) == traced &&
             untraced.bus().clock().now_ns() == virtual_ns;
    }
    std::printf(
        "   %-24s host %.3f s (%.3f s untraced), virtual %.3f s: %.0f simulated s per host s;"
        " untraced results %s\n",
        name, host_s, quiet_s, virtual_s, virtual_s / host_s, same ? "identical" : "DIFFERENT");
  }
  if (host_total > 0) {
    std::printf("   %-24s host %.3f s, virtual %.3f s: %.0f simulated s per host s\n", "both",
                host_total, virtual_total, virtual_total / host_total);
  }
}

// Accesses that belong to a wait the module's code mandates: the PM-timer reads of
// MicroSecondDelay, the EC status polls and the I2C controller's status polls.
bool IsMandatedWait(const sim::TraceEntry& e) {
  if (e.write) return false;
  if (e.kind == sim::AccessKind::kIo && (e.address == 0x1808 || e.address == 0x66)) return true;
  if (e.reg != nullptr) {
    for (const char* r : {"IC_STATUS", "IC_ENABLE_STATUS", "IC_RAW_INTR_STAT"}) {
      if (std::strcmp(e.reg, r) == 0) return true;
    }
  }
  return false;
}

void OverheadFigures() {
  std::printf("4. module virtual time outside mandated waits, default board\n");
  sim::World world(Json::object());
  world.Boot();
  const sim::BootResult& r = world.result();
  // The policy sequence lies between the entry point's Setup read and the last service call
  // before the end-of-PEI registration.
  uint64_t policy_start = 0, policy_end = r.entry_ns;
  const auto& calls = world.foundation().calls();
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].service == "GetVariable" && policy_start == 0) policy_start = calls[i].time_ns;
    if (calls[i].service == "NotifyPpi" && i > 0) {
      policy_end = calls[i - 1].time_ns;
      break;
    }
  }
  uint64_t overhead[3] = {};
  const uint64_t phase_end[3] = {policy_start, policy_end, ~0ull};
  // Time passes only by accesses, so what is not a mandated wait's access is the module's own.
  for (const sim::TraceEntry& e : world.bus().trace().entries()) {
    int phase = 0;
    if (e.time_ns > r.entry_ns) {
      phase = 2;
    } else if (e.time_ns > phase_end[0] && e.time_ns <= phase_end[1]) {
      phase = 1;
    }
    if (!IsMandatedWait(e)) overhead[phase] += world.bus().clock().CostOf(e.kind) * e.count;
  }
  const uint64_t total[3] = {r.entry_ns - (policy_end - policy_start), policy_end - policy_start,
                             r.end_of_pei_ns};
  const char* names[3] = {"entry (outside the policy sequence)", "policy sequence", "end of PEI"};
  uint64_t sum = 0;
  for (int p = 0; p < 3; ++p) {
    std::printf("   %-38s %9.1f us outside waits (%.1f us in all)\n", names[p], overhead[p] / 1e3,
                total[p] / 1e3);
    sum += overhead[p];
  }
  std::printf("   %-38s %9.1f us outside waits (boot took %.1f us virtual)\n", "total", sum / 1e3,
              world.bus().clock().now_ns() / 1e3);
}

// The tool as an engineer runs it on the board that is slowest to trace: the default (debug)
// build of peisim, as a child process, so its whole run and peak memory are measured.
void TraceFigures() {
  std::printf("5. Chrome trace of bench/worst-case-power-cycle.json, default build of peisim\n");
  const char* binary = std::getenv("PEISIM_DEFAULT_BINARY");
  const std::string peisim =
      binary != nullptr ? binary : std::string(PEISIM_SOURCE_DIR) + "/build/default/peisim";
  const std::string scenario =
      std::string(PEISIM_SOURCE_DIR) + "/bench/worst-case-power-cycle.json";
  const std::string trace = "/tmp/peisim-bench-trace-" + std::to_string(getpid()) + ".json";
  if (access(peisim.c_str(), X_OK) != 0) {
    std::printf("   %s missing (cmake --build --preset default --target peisim)\n", peisim.c_str());
    return;
  }
  const auto start = Clock::now();
  const pid_t child = fork();
  if (child == 0) {
    execl(peisim.c_str(), peisim.c_str(), "boot", scenario.c_str(), "--quiet", "--trace",
          trace.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (child < 0 || wait4(child, &status, 0, &usage) != child) {
    std::printf("   could not run %s\n", peisim.c_str());
    return;
  }
  const double host_s = Seconds(Clock::now() - start);
  std::ifstream in(trace, std::ios::binary | std::ios::ate);
  const long long bytes = in ? static_cast<long long>(in.tellg()) : -1;
  std::remove(trace.c_str());
  std::printf(
      "   host %.2f s, peak memory %.1f MB, trace %.1f KB; exit status %d (goal: < 2 s, "
      "< 100 MB)\n",
      host_s, usage.ru_maxrss / 1024.0, bytes / 1024.0,
      WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

}  // namespace

// With an argument, runs only the figures named (access, boot, worst, overhead, trace).
int main(int argc, char** argv) {
  auto wanted = [&](const char* name) {
    if (argc < 2) return true;
    for (int i = 1; i < argc; ++i) {
      if (std::strcmp(argv[i], name) == 0) return true;
    }
    return false;
  };
  if (wanted("access")) AccessFigures();
  if (wanted("boot")) BootFigures();
  if (wanted("worst")) WorstCaseFigures();
  if (wanted("overhead")) OverheadFigures();
  if (wanted("trace")) TraceFigures();
  return 0;
}
