// Host speed of the simulator and virtual-time cost of the module, printed as figures with their
// goals:
//   1. host time per simulated access (median of batches), tracing on as peisim runs it;
//   2. host time of a whole default boot, world construction included, and boots per second;
//   3. the worst-case scenarios: host time, virtual time and their ratio, whether the EC's
//      waits stayed exact, and whether the results match a run with tracing off;
//   4. the module's virtual time outside the waits its code mandates, per phase;
//   5. peisim of the default build writing the worst-case power-cycle scenario's Chrome trace:
//      host time and peak memory of the process, and the trace's size.
// Each figure has a column per engine that runs the module; an engine this build lacks shows
// "-". `make bench` prints the firmware's size after these (from `make firmware-check`).
// The host clock is read here only, never by the simulated world.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unicorn/unicorn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pi/HardwareAccess.h"
#include "sim/components/Components.h"
#include "sim/engine/EmulatedEngine.h"
#include "sim/engine/GuestCpu.h"
#include "sim/foundation/GuestMemory.h"
#include "sim/report/Report.h"
#include "sim/scenario/World.h"

namespace {

using Clock = std::chrono::steady_clock;
using sim::Json;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The engines a figure is taken on: the host build of the module, and its firmware image under
// IA-32 emulation. The per-access figures are the module's hardware-access functions on the
// native side and the same accesses as guest loops on the emulated one; the overhead figures
// call the module's entry points directly, which only the native engine can.
enum class Engine { kNative, kEmulated };
constexpr Engine kEngines[] = {Engine::kNative, Engine::kEmulated};
const char* EngineName(Engine engine) { return engine == Engine::kNative ? "native" : "emulated"; }
// `--engine NAME` takes the figures on that engine alone (for profiling one engine).
const char* only_engine = nullptr;
bool Available(Engine engine) {
  return only_engine == nullptr || std::strcmp(only_engine, EngineName(engine)) == 0;
}

// One row: a label, the goal, and the figure per engine (nullopt: not taken on that engine).
void Row(const char* label, const char* goal, const std::vector<std::string>& cells) {
  std::printf("   %-44s %-10s", label, goal);
  for (const std::string& c : cells) std::printf(" %-14s", c.c_str());
  std::printf("\n");
}
std::string Cell(const std::optional<double>& value, const char* format) {
  if (!value) return "-";
  char text[64];
  std::snprintf(text, sizeof(text), format, *value);
  return text;
}
void Header(const char* title) {
  std::printf("%s\n", title);
  std::printf("   %-44s %-10s %-14s %-14s\n", "", "goal", "native", "emulated");
}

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

// The emulated column: the same accesses as guest loops on the guest CPU, on a default board.
// Each program is called as cdecl (count, operand) and runs its access `count` times; the
// figure includes the loop's own two instructions (dec, jnz).
using GuestLoop = std::vector<uint8_t>;
const GuestLoop kInLoop{0x8B, 0x4C, 0x24, 0x04,  // mov ecx, [esp+4]   count
                        0x8B, 0x54, 0x24, 0x08,  // mov edx, [esp+8]   port
                        0xED, 0x49, 0x75, 0xFC,  // in eax, dx; dec ecx; jnz
                        0xC3};
const GuestLoop kRead32Loop{0x8B, 0x4C, 0x24, 0x04, 0x8B, 0x54, 0x24, 0x08, 0x8B, 0x02, 0x49, 0x75,
                            0xFB,  // mov eax, [edx]; dec; jnz
                            0xC3};
const GuestLoop kRead16Loop{0x8B, 0x4C, 0x24, 0x04, 0x8B, 0x54, 0x24,
                            0x08, 0x66, 0x8B, 0x02, 0x49, 0x75, 0xFA,  // mov ax, [edx]; dec; jnz
                            0xC3};
const GuestLoop kOutLoop{0x8B, 0x4C, 0x24, 0x04, 0x8B, 0x54, 0x24,
                         0x08, 0x89, 0xC8, 0xEE, 0x49, 0x75, 0xFA,  // mov eax, ecx; out dx, al; ...
                         0xC3};
const GuestLoop kRdmsrLoop{0x53,                          // push ebx
                           0x8B, 0x5C, 0x24, 0x08,        // mov ebx, [esp+8]   count
                           0x8B, 0x4C, 0x24, 0x0C,        // mov ecx, [esp+12]  MSR
                           0x0F, 0x32, 0x4B, 0x75, 0xFB,  // rdmsr; dec ebx; jnz
                           0x5B, 0xC3};
const GuestLoop kCallLoop{0x53, 0x56,                    // push ebx; push esi
                          0x8B, 0x5C, 0x24, 0x0C,        // mov ebx, [esp+12]  count
                          0x8B, 0x74, 0x24, 0x10,        // mov esi, [esp+16]  function
                          0xFF, 0xD6, 0x4B, 0x75, 0xFB,  // call esi; dec ebx; jnz
                          0x5E, 0x5B, 0xC3};

UINT32 EFIAPI HostNothing() { return 0; }

// What the bench's emulated boots hand on to each other (the processor with its translations of
// the image), lent to every World the bench makes, as a program that boots many boards does.
sim::EngineCache& BenchEngines() {
  static sim::EngineCache engines;
  return engines;
}

// Median host ns per access of `loop` run with `operand`, on a fresh default board.
std::optional<double> EmulatedNsPerAccess(const GuestLoop& loop, uint32_t operand, int batches) {
  sim::World world(sim::MakeComponents, Json::object(), "", "emulated", &BenchEngines());
  const auto addr = [](const void* p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
  };
  sim::GuestCpu cpu(world.bus(), sim::EmulatedEngine::ArenaConfig(world.bus()));
  uint8_t* code = sim::GuestMemory::Get().At(sim::GuestMemory::kImageOffset);
  std::memcpy(code, loop.data(), loop.size());
  cpu.HookPrivilegedInstructions(addr(code), static_cast<uint32_t>(loop.size()));
  cpu.AllowHostEntry(&HostNothing, "HostNothing");
  const double ns = MedianNsPerAccess(
      [&](int n) {
        cpu.CallGuest(addr(code), {static_cast<uint32_t>(n), operand});
      },
      20000, batches);
  if (cpu.fault()) return std::nullopt;
  return ns;
}

void AccessFigures(int batches) {
  char title[96];
  std::snprintf(title, sizeof(title),
                "1. host time per simulated access (median of %d batches of 20000, tracing on)",
                batches);
  Header(title);
  struct Access {
    const char* name;
    const char* goal;
    std::function<void(int)> batch;  // native; null when only the emulated engine is measured
    const GuestLoop* guest;
    uint32_t operand;
  };
  volatile uint32_t sink = 0;
  const Access rows[] = {
      {"I/O read, PM timer poll (0x1808)", "<= 10 ns",
       [&](int n) {
         for (int i = 0; i < n; ++i) sink = sink + IoRead32(0x1808);
       },
       &kInLoop, 0x1808},
      {"MMIO read, PCR register (0xFDEF2778)", "<= 10 ns",
       [&](int n) {
         for (int i = 0; i < n; ++i) sink = sink + MmioRead32(0xFDEF2778);
       },
       &kRead32Loop, 0xFDEF2778},
      {"config read, LPC device id (0xE00F8002)", "<= 10 ns",
       [&](int n) {
         for (int i = 0; i < n; ++i) sink = sink + MmioRead16(0xE00F8002);
       },
       &kRead16Loop, 0xE00F8002},
      {"I/O write, unclaimed port (0x84), new entry", "-",
       [&](int n) {
         for (int i = 0; i < n; ++i) IoWrite8(0x84, static_cast<UINT8>(i));
       },
       &kOutLoop, 0x84},
      {"MSR read (rdmsr 0xCE)", "-",
       [&](int n) {
         for (int i = 0; i < n; ++i) sink = sink + static_cast<uint32_t>(AsmReadMsr64(0xCE));
       },
       &kRdmsrLoop, 0xCE},
      {"guest call into a host function", "-", nullptr, &kCallLoop,
       static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&HostNothing))},
  };
  for (const Access& row : rows) {
    std::vector<std::string> cells;
    for (Engine engine : kEngines) {
      std::optional<double> ns;
      if (engine == Engine::kNative && row.batch && Available(engine)) {
        // A fresh board per row, so one row's trace does not weigh on the next.
        sim::World world(sim::MakeComponents, Json::object());
        world.foundation().AttachForDirectCalls();
        ns = MedianNsPerAccess(row.batch, 20000, batches);
      } else if (engine == Engine::kEmulated && Available(engine)) {
        ns = EmulatedNsPerAccess(*row.guest, row.operand, batches);
      }
      cells.push_back(Cell(ns, "%.1f ns"));
    }
    Row(row.name, row.goal, cells);
  }
}

// Boots for at least `seconds` and `min_boots` boots.
void BootFigures(double seconds, int min_boots) {
  Header("2. whole default boot, world construction included");
  std::vector<std::string> boot, build, rate;
  for (Engine engine : kEngines) {
    if (!Available(engine)) {
      boot.push_back("-");
      build.push_back("-");
      rate.push_back("-");
      continue;
    }
    int boots = 0;
    double building = 0;
    const auto start = Clock::now();
    while (Seconds(Clock::now() - start) < seconds || boots < min_boots) {
      const auto built_at = Clock::now();
      sim::World world(sim::MakeComponents, Json::object(), "", EngineName(engine), &BenchEngines());
      building += Seconds(Clock::now() - built_at);
      world.Boot();
      ++boots;
    }
    const double s = Seconds(Clock::now() - start);
    boot.push_back(Cell(s * 1e3 / boots, "%.3f ms"));
    build.push_back(Cell(building * 1e3 / boots, "%.3f ms"));
    rate.push_back(Cell(boots / s, "%.0f"));
  }
  Row("a boot", "<=1|20 ms", boot);
  Row("of which world construction", "-", build);
  Row("boots per second", "-", rate);
}

Json LoadScenario(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Json();
  return Json::parse(in);
}

// The report without the parts that come from the trace, which a run without tracing lacks
// (the access lists, the Thunderbolt waits, and the findings and time breakdown, which are read
// off the trace).
Json Outcome(Json report) {
  for (const char* key : {"io_writes", "mmio_writes", "msr_writes", "findings", "time_breakdown"}) {
    report.erase(key);
  }
  if (report.contains("thunderbolt")) report["thunderbolt"].erase("waits");
  return report;
}

// The EC's waits are exact when every delay between two status reads read the PM timer at its
// access cost (no poll stride), so each wait lasts what the module's loop asks for.
struct EcWait {
  uint64_t status_reads = 0;
  uint64_t first_ns = 0, last_ns = 0;
  bool exact = true;
};
EcWait EcWaitOf(const sim::World& world) {
  EcWait wait;
  const uint64_t warmup = world.bus().clock().costs().poll_warmup;
  bool in_wait = false;
  for (const sim::TraceEntry& e : world.bus().trace().entries()) {
    if (e.write || e.kind != sim::AccessKind::kIo) continue;
    if (e.address == 0x66) {
      if (wait.status_reads == 0) wait.first_ns = e.time_ns;
      wait.status_reads += e.count;
      wait.last_ns = e.last_time_ns;
      in_wait = true;
    } else if (e.address == 0x1808 && in_wait && warmup != 0 && e.count > warmup) {
      wait.exact = false;
    } else if (e.address != 0x1808) {
      in_wait = false;
    }
  }
  return wait;
}

struct WorstRun {
  double host_s = 0, untraced_s = 0, virtual_s = 0;
  bool identical = false;
  EcWait ec;
};

std::optional<WorstRun> RunWorstCase(const Json& scenario, Engine engine) {
  WorstRun run;
  // One simulated Foundation exists at a time: each world lives in its own block.
  uint64_t virtual_ns = 0;
  Json traced;
  {
    const auto start = Clock::now();
    sim::World world(sim::MakeComponents, scenario, "", EngineName(engine), &BenchEngines());
    world.Boot();
    run.host_s = Seconds(Clock::now() - start);
    virtual_ns = world.bus().clock().now_ns();
    run.virtual_s = virtual_ns / 1e9;
    traced = Outcome(sim::BuildReport(world));
    run.ec = EcWaitOf(world);
  }
  Json quiet = scenario;
  quiet["timing"]["trace"] = false;
  {
    const auto start = Clock::now();
    sim::World untraced(sim::MakeComponents, quiet, "", EngineName(engine), &BenchEngines());
    untraced.Boot();
    run.untraced_s = Seconds(Clock::now() - start);
    run.identical = Outcome(sim::BuildReport(untraced)) == traced &&
                    untraced.bus().clock().now_ns() == virtual_ns;
  }
  return run;
}

// The worst cases cannot all happen on one board (a controller that never completes a command
// answers, so it never needs the power cycle), so they are two scenarios, measured apart and
// together: every mailbox command never done and the resume wait's 150 polls, with the EC never
// ready; and the power cycle's 51 passes, with the EC never ready.
void WorstCaseFigures() {
  Header("3. worst-case scenarios (bench/worst-case-*.json), simulated s per host s");
  double host_total = 0, virtual_total = 0;
  for (const char* name : {"worst-case-mailbox", "worst-case-power-cycle"}) {
    const Json scenario = LoadScenario(std::string(PEISIM_SOURCE_DIR) + "/bench/" + name + ".json");
    if (scenario.is_null()) {
      std::printf("   bench/%s.json missing\n", name);
      continue;
    }
    std::vector<std::string> ratio, detail;
    std::optional<WorstRun> native;
    for (Engine engine : kEngines) {
      std::optional<WorstRun> run;
      if (Available(engine)) run = RunWorstCase(scenario, engine);
      if (engine == Engine::kNative) native = run;
      ratio.push_back(
          Cell(run ? std::optional(run->virtual_s / run->host_s) : std::nullopt, "%.1f"));
    }
    Row(name, ">=300|15", ratio);
    if (native) {
      host_total += native->host_s;
      virtual_total += native->virtual_s;
      std::printf(
          "     native: virtual %.3f s in %.3f s host (%.3f s untraced), untraced results %s\n",
          native->virtual_s, native->host_s, native->untraced_s,
          native->identical ? "identical" : "DIFFERENT");
      std::printf("     EC wait: %llu status reads over %.3f s virtual, %.2f us a round, %s\n",
                  static_cast<unsigned long long>(native->ec.status_reads),
                  (native->ec.last_ns - native->ec.first_ns) / 1e9,
                  native->ec.status_reads > 1 ? (native->ec.last_ns - native->ec.first_ns) / 1e3 /
                                                    (native->ec.status_reads - 1)
                                              : 0.0,
                  native->ec.exact ? "every delay exact (no poll stride)" : "STRIDED");
    }
  }
  if (host_total > 0) {
    Row("both together", ">= 300", {Cell(virtual_total / host_total, "%.0f"), "-"});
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

// Virtual time: the same on every engine, so one column.
void OverheadFigures() {
  std::printf("4. module virtual time outside mandated waits, default board (any engine)\n");
  sim::World world(sim::MakeComponents, Json::object());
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
  std::printf("   %-38s %9.1f us outside waits (boot took %.1f us virtual; goal <= 2 ms)\n",
              "total", sum / 1e3, world.bus().clock().now_ns() / 1e3);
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

// With arguments, runs only the figures named (access, boot, worst, overhead, trace), on both
// engines or on the one `--engine NAME` names. `train` runs a
// fixed amount of every figure's work: the release build's profile-guided optimisation is
// trained on it, and a fixed workload keeps that build reproducible.
int main(int argc, char** argv) {
  std::vector<const char*> figures;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--engine") == 0 && i + 1 < argc) {
      only_engine = argv[++i];
    } else {
      figures.push_back(argv[i]);
    }
  }
  auto wanted = [&](const char* name) {
    if (figures.empty()) return true;
    for (const char* figure : figures) {
      if (std::strcmp(figure, name) == 0) return true;
    }
    return false;
  };
  if (wanted("train") && !figures.empty()) {
    AccessFigures(5);
    BootFigures(0, 50);
    WorstCaseFigures();
    OverheadFigures();
    return 0;
  }
  std::printf("engines: native (the host build of the module), emulated (its firmware image)\n");
  unsigned major = 0, minor = 0;
  const unsigned version = uc_version(&major, &minor);
  std::printf("emulator: Unicorn %u.%u.%u\n", major, minor, (version >> 8) & 0xFF);
  if (wanted("access")) AccessFigures(51);
  if (wanted("boot")) BootFigures(2.0, 20);
  if (wanted("worst")) WorstCaseFigures();
  if (wanted("overhead")) OverheadFigures();
  if (wanted("trace")) TraceFigures();
  return 0;
}
