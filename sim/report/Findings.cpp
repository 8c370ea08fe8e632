/*
 * Turns the result of a finished boot into a list of findings, each a JSON object with a kind,
 * severity, time, message and pointer to its evidence. FindFindings builds one Context and runs
 * the finders of kKinds in table order; they append to a shared vector, which SortFindings then
 * orders by urgency. Failed service calls are explained by first placing each call in its phase
 * and then mapping service, name and position to what the module did instead. POST codes are
 * explained from a table, with the rounds of a wait taken from the activity spans where one
 * matches.
 */
#include "sim/report/Findings.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "pi/Guids.h"
#include "regs/Thunderbolt.h"
#include "sim/base/Format.h"
#include "sim/foundation/Guid.h"
#include "sim/hw/Pci.h"
#include "sim/report/Activity.h"
#include "sim/scenario/World.h"

namespace sim {
namespace {

// A report time in microseconds (`key` of `item`), back in nanoseconds.
uint64_t NsAt(const Json& item, const char* key = "time_us") {
  // Adding 0.5 before the cast rounds to the nearest nanosecond: 1.234 us may come out as
  // 1233.9999 after the multiplication and must give 1234, or comparisons with span times would be
  // off by one. A missing key reads as 0.
  return static_cast<uint64_t>(item.value(key, 0.0) * 1000.0 + 0.5);
}

// Virtual time in the unit that reads best.
std::string Duration(uint64_t ns) {
  // The thresholds are inclusive: 1000000 ns prints as "1.000 ms", 999999 ns as "999.999 us".
  char text[32];
  if (ns >= 1000000000ull) {
    std::snprintf(text, sizeof(text), "%.3f s", ns / 1e9);
  } else if (ns >= 1000000ull) {
    std::snprintf(text, sizeof(text), "%.3f ms", ns / 1e6);
  } else {
    std::snprintf(text, sizeof(text), "%.3f us", ns / 1e3);
  }
  return text;
}

// A result code that ends a wait at its limit. Its meaning states the limit the wait allows; a
// finding about a code in a boot states the rounds the trace showed instead.
struct LimitCode {
  // The text is kept in two halves around the number, so the same entry can state the allowed
  // limit or the rounds actually seen.
  uint8_t code;
  const char* span;  // the name (or name prefix) of the span the code ends
  const char* before;
  const char* after;
  uint64_t limit;
};
const LimitCode kLimitCodes[] = {
    {regs::kPostMailboxTimeout, "mailbox command ", "no done bit after ",
     " polls: the command failed", regs::kTbtMailboxPolls},
    {regs::kPostResumeTimeout, "resume wait", "no answer after ", " polls", regs::kTbtResumePolls},
    {regs::kPostPowerCycleTimeout, "power cycle", "still not ready after ", " passes",
     regs::kTbtPowerCyclePasses},
};

// Null means that the code does not end a wait at its limit, and its meaning in the table is then
// used as it is.
const LimitCode* FindLimitCode(uint8_t code) {
  for (const LimitCode& l : kLimitCodes) {
    if (l.code == code) return &l;
  }
  return nullptr;
}

// For the resume wait, 12 rounds give "no answer after 12 polls".
std::string LimitMeaning(const LimitCode& l, uint64_t rounds) {
  return l.before + std::to_string(rounds) + l.after;
}

// Built once on first use and never changed afterwards, so the pointers that DecodePostCode hands
// out stay valid.
const std::vector<PostCodeMeaning>& PostCodeTable() {
  static const std::vector<PostCodeMeaning> table = [] {
    std::vector<PostCodeMeaning> t = {
        {regs::kPostMailboxWritten, "TbtMailboxCommand", "mailbox command written",
         Severity::kInfo},
        {regs::kPostMailboxDone, "TbtMailboxCommand", "done bit seen: the command succeeded",
         Severity::kInfo},
        {regs::kPostMailboxTimeout, "TbtMailboxCommand", "", Severity::kWarning},
        {regs::kPostMailboxNoAnswer, "TbtMailboxCommand",
         "mailbox read all-ones: the controller is not answering", Severity::kWarning},
        {regs::kPostResumeWaitBegins, "TbtWaitForController",
         "command " + Hex(regs::kTbtCommandResume, 2) + " succeeded; the readiness wait begins",
         Severity::kInfo},
        {regs::kPostResumeAnswered, "TbtWaitForController",
         "the vendor and device id answered: the controller is back", Severity::kInfo},
        {regs::kPostResumeTimeout, "TbtWaitForController", "", Severity::kWarning},
        {regs::kPostResumeNoAnswer, "TbtWaitForController",
         "mailbox read all-ones: the controller is not answering", Severity::kWarning},
        {regs::kPostPowerCycleDone, "TbtForcePowerCycle",
         "the controller answered with its event cleared", Severity::kInfo},
        {regs::kPostPowerCyclePass, "TbtForcePowerCycle", "a pass found the controller not ready",
         Severity::kInfo},
        {regs::kPostPowerCycleTimeout, "TbtForcePowerCycle", "", Severity::kWarning},
    };
    // The three timeout entries have an empty meaning above; it is filled here from kLimitCodes
    // with the full limit. A new limit code needs an entry in both tables.
    for (PostCodeMeaning& m : t) {
      if (const LimitCode* l = FindLimitCode(m.code)) m.meaning = LimitMeaning(*l, l->limit);
    }
    return t;
  }();
  return table;
}

// --- Context of a service call: which phase, and the how-many-th of its kind there.

struct CallPlace {
  bool end_of_pei = false;
  size_t ordinal = 0;  // among the calls of the same service and detail in the same phase
  size_t of = 0;       // how many such calls the phase has
};

// Takes the whole call list, successes included, because the ordinals tell which step of the
// module made a call; a list of failures alone would shift them.
std::vector<CallPlace> PlaceCalls(const std::vector<ServiceCall>& calls) {
  // The entry point ends with the end-of-PEI registration; the calls after it are the callback's.
  size_t boundary = calls.size();
  // The last NotifyPpi sets the boundary, and it still belongs to the entry point. With no such
  // call the boundary stays at the end, and every call counts as the entry point's.
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].service == "NotifyPpi") boundary = i + 1;
  }
  std::vector<CallPlace> places(calls.size());
  std::map<std::tuple<bool, std::string, std::string>, size_t> seen;
  for (size_t i = 0; i < calls.size(); ++i) {
    places[i].end_of_pei = i >= boundary && boundary < calls.size();
    // The post-increment gives ordinals from 0 and leaves the total in the map. Three reads of one
    // variable in one phase get 0, 1 and 2, and the map ends at 3.
    places[i].ordinal = seen[{places[i].end_of_pei, calls[i].service, calls[i].detail}]++;
  }
  // The totals are complete only after the first pass, so they need a second one.
  for (size_t i = 0; i < calls.size(); ++i)
    places[i].of = seen[{places[i].end_of_pei, calls[i].service, calls[i].detail}];
  return places;
}

// A consequence written as text alone is a warning; a case that is more or less serious names its
// severity.
struct Consequence {
  std::string what;  // what the module did instead
  Severity severity = Severity::kWarning;
};

// The record of a failed read holds only the variable's name, so the reader is inferred from the
// position among the reads of that name in the phase. A change in the order or number of the
// module's reads makes these texts wrong, so they must change together.
Consequence VariableConsequence(const std::string& name, const CallPlace& place) {
  if (name == "Setup" && !place.end_of_pei) {
    if (place.ordinal == 0)
      return {"PolicyMode 0: no setup-driven CPU or graphics policy update, no CpuSetup overrides"};
    // The last read of the phase. With four reads, ordinal 3 lands here and ordinals 1 and 2 fall
    // through to the policy update; a single read was already taken by the ordinal 0 case.
    if (place.ordinal + 1 == place.of)
      return {
          "the board hooks got no Setup image: the power-limit hook wrote nothing, the CPU "
          "information hook did only its setup-independent part"};
    return {"the setup-driven CPU policy update took its Setup options as 0"};
  }
  // Only reads after the end-of-PEI registration get here, as the branch above returned for the
  // others.
  if (name == "Setup") {
    if (place.ordinal == 0)
      return {
          "the Thunderbolt options took their defaults (all 0, force-power delay 200 ms): no "
          "power-on command, no force power, no power cycle"};
    return {"TbtInfoHob's setup-derived fields are 0 (the image was not read); event method XTBT"};
  }
  if (name == "CpuSetup") return {"the CPU policy update took its CpuSetup options as 0"};
  if (name == "SaSetup") return {"the graphics config block was left as it was"};
  if (name == "SinitSvnSetup") return {"SinitSvn taken as 0"};
  if (name == "TbtHRStatusVar") {
    if (place.ordinal == 0)
      return {
          "the Thunderbolt sequence ended after its HOB: no force power, no mailbox command, "
          "Bridge Control untouched, no resume wait"};
    return {"no resume wait"};
  }
  return {"the module went on without it"};
}

// The name is empty for a GUID the world cannot name, and such a lookup falls through to the
// general text at the end.
Consequence PpiConsequence(const std::string& name, const CallPlace& place) {
  if (name == "EFI_PEI_READ_ONLY_VARIABLE2_PPI")
    return {
        "no variable could be read: PolicyMode 0, the board hooks got no Setup image, the "
        "Thunderbolt options took their defaults and the Thunderbolt sequence ended after its "
        "HOB"};
  if (name == "CpuPolicyPpi") {
    if (place.ordinal == 0 && !place.end_of_pei)
      return {
          "no CPU policy: the setup-driven updates, the board hooks and the policy install "
          "were skipped"};
    // Any later lookup that fails only changes how the policy is installed, so it is
    // informational.
    return {"installed the CPU policy PPI instead of re-installing it", Severity::kInfo};
  }
  if (name == "SiliconPolicyPpi") {
    // The same PPI is looked up in both phases for different purposes, so the phase picks the
    // text.
    if (place.end_of_pei) return {"AboveSmramSize taken as 0 for the cache ranges"};
    return {"the graphics policy update was skipped"};
  }
  if (name == "PolicyStatusPpi")
    return {
        "PolicyStatusFlags bit 1 was not set, nor the PPI "
        "re-installed"};
  if (name == "TuningVetoPpi") return {"nothing was vetoed", Severity::kInfo};
  if (name == "BoardDataPpi") return {"the board data byte was not fetched"};
  if (name == "PeiCachePpi")
    return {"the cache step ended before ResetAttributes: no ranges, IA32_MTRR_DEF_TYPE untouched"};
  if (name == "EFI_PEI_FIRMWARE_VOLUME_PPI") return {"the graphics files were not attached"};
  return {"the module went on without it"};
}

// Fills subject with the service and its detail first; the branches for variables and GUIDs then
// replace it with something easier to read. Services folds on the message built from subject and
// consequence, so two failures that should stay separate must differ in one of them.
Consequence CallConsequence(const World& world, const ServiceCall& c, const CallPlace& place,
                            std::string* subject) {
  *subject = c.service + (c.detail.empty() ? "" : "(" + c.detail + ")");
  if (c.service == "GetVariable") {
    *subject = c.detail + " unreadable";
    return VariableConsequence(c.detail, place);
  }
  if (c.service == "LocatePpi" || c.service == "NotifyPpi" || c.service == "FindFileByName") {
    // The detail is a GUID in text form here. If it does not parse or has no known name, the name
    // stays empty and the subject keeps the raw detail.
    const auto guid = ParseGuid(c.detail);
    const std::string name = guid ? world.GuidName(*guid) : "";
    if (!name.empty()) *subject = c.service + "(" + name + ")";
    if (c.service == "LocatePpi") return PpiConsequence(name, place);
    // The one failure rated an error here: the module's whole second phase depends on this
    // registration.
    if (c.service == "NotifyPpi")
      return {"the end-of-PEI callback was never registered", Severity::kError};
    return {(name.empty() ? std::string("the file") : name) +
            " was not attached to the graphics "
            "block"};
  }
  if (c.service == "FindSectionByType" || c.service == "GetFileInfo")
    return {"a graphics file without a raw section: not attached"};
  if (c.service == "FfsFindNextFile")
    return {"FlashModuleFile not found: FlashProtectionConfig.ModuleAddress stays 0"};
  if (c.service == "AllocatePool")
    return {"out of pool: what the allocation was for is missing (see records and ppis)"};
  if (c.service == "CreateHob") {
    // The detail does not name the HOB, so its length tells which one it was. If the size of
    // either structure changes, the number here must follow.
    if (c.detail.find("length 47") != std::string::npos) return {"no CpuInfoHob"};
    if (c.detail.find("length 105") != std::string::npos) return {"no TbtInfoHob"};
    return {"the HOB was not created"};
  }
  if (c.service == "GetBootMode")
    return {place.end_of_pei ? "the Thunderbolt sequence ended before the resume check"
                             : "the boot mode was not known (only S3 skips early PM clearing)"};
  // rfind with position 0 is a prefix test, so this covers every call recorded under that PPI,
  // whichever function it was.
  if (c.service.rfind("BoardDataPpi.", 0) == 0) return {"the board data byte was not used"};
  if (c.service.rfind("PeiCachePpi.", 0) == 0)
    return {"the module does not look at this status: it went on with the next range"};
  return {"the module went on without it"};
}

// --- The finders.

struct Context {
  // Holds references only, so the world, report and activities must outlive the finders' run.
  const World& world;
  const Json& report;
  const Activities& activities;
};
using Findings = std::vector<Json>;

void PostCodes(const Context& ctx, Findings& out) {
  const Json& codes = ctx.report["post_codes"];
  if (!codes.is_array()) return;
  // The loop has no increment of its own: each turn handles one run of equal neighbouring codes
  // and jumps to its end. The codes A A A B give "A x3" with a count of 3, then B; an A after B
  // starts a new finding.
  for (size_t i = 0; i < codes.size();) {
    const std::string code = codes[i].value("code", "");
    size_t j = i + 1;
    while (j < codes.size() && codes[j].value("code", "") == code) ++j;
    // The code must be hex text, with or without "0x"; stoull throws if there is no number to
    // read.
    const uint64_t value = std::stoull(code, nullptr, 16);
    const PostCodeMeaning* m = DecodePostCode(static_cast<uint8_t>(value));
    const uint64_t ns = NsAt(codes[i]);
    std::string meaning = m != nullptr ? m->meaning : "";
    // A code that ends a wait at its limit: the rounds of the span it ends, as the trace shows.
    if (const LimitCode* l = FindLimitCode(static_cast<uint8_t>(value))) {
      const Activity* ended = nullptr;
      // The last matching span that began by the time of the code wins, so with several waits of
      // one kind the code goes with the latest. If none matches, the meaning keeps the full limit
      // from the table.
      for (const Activity& a : ctx.activities.spans) {
        if (a.name.rfind(l->span, 0) == 0 && a.start_ns <= ns) ended = &a;
      }
      if (ended != nullptr) meaning = LimitMeaning(*l, ended->rounds);
    }
    std::string message = code + (j - i > 1 ? " x" + std::to_string(j - i) : "") + " " +
                          (m != nullptr ? std::string(m->name) + ": " + meaning
                                        : std::string("a code the module does not write"));
    // The mailbox codes name the command they report on.
    if (m != nullptr && std::strcmp(m->name, "TbtMailboxCommand") == 0) {
      const Activity* command = nullptr;
      for (const Activity& a : ctx.activities.spans) {
        if (a.name.rfind("mailbox command ", 0) == 0 && a.start_ns <= ns) command = &a;
      }
      // Dropping the first 8 characters removes "mailbox " and leaves "command ..." as the suffix
      // of the message.
      if (command != nullptr) message += " (" + command->name.substr(8) + ")";
    }
    // Time and evidence index are those of the first code in the run.
    Json f = MakeFinding("post_code", m != nullptr ? m->severity : Severity::kWarning, ns, message,
                         {"post_codes", i, ns});
    if (j - i > 1) f["count"] = j - i;
    out.push_back(std::move(f));
    i = j;
  }
}

// Timeouts come from two lists with different evidence: a plain wait points at its first trace
// entry, a Thunderbolt span at the POST code written when it ended.
void Timeouts(const Context& ctx, Findings& out) {
  auto add = [&](const Activity& a, FindingEvidence evidence) {
    Json f = MakeFinding(
        "timeout", Severity::kError, a.start_ns,
        a.name + " ran to its limit: " + a.outcome + " (" + Duration(a.end_ns - a.start_ns) + ")",
        evidence);
    f["duration_us"] = Us(a.end_ns - a.start_ns);
    out.push_back(std::move(f));
  };
  for (const Activity& a : ctx.activities.waits) {
    if (a.timed_out) add(a, {"trace", a.first_entry, a.start_ns});
  }
  // The Thunderbolt commands and loops: their evidence is the result code.
  const Json& codes = ctx.report["post_codes"];
  for (const Activity& a : ctx.activities.spans) {
    if (!a.timed_out) continue;
    std::optional<uint64_t> index;
    // Codes are searched in report order for the first one at or after the end of the span. If
    // there is none, or the section is not an array, the index stays empty and the finding is
    // still made.
    for (size_t i = 0; codes.is_array() && i < codes.size(); ++i) {
      if (NsAt(codes[i]) >= a.end_ns) {
        index = i;
        break;
      }
    }
    add(a, {"post_codes", index, a.start_ns});
  }
}

void Services(const Context& ctx, Findings& out) {
  const auto& calls = ctx.world.foundation().calls();
  const std::vector<CallPlace> places = PlaceCalls(calls);
  // One finding per failure and consequence; repeats are counted.
  std::map<std::string, size_t> folded;
  // folded maps a message to its position in out. Positions stay right because this function only
  // appends; sorting happens after all finders are done.
  for (size_t i = 0; i < calls.size(); ++i) {
    const ServiceCall& c = calls[i];
    if (!EFI_ERROR(c.status)) continue;
    std::string subject;
    const Consequence what = CallConsequence(ctx.world, c, places[i], &subject);
    const std::string message = subject + " (" + StatusName(c.status) + "): " + what.what;
    if (auto it = folded.find(message); it != folded.end()) {
      Json& f = out[it->second];
      // A failure seen once has no count, so the default of 1 makes the second one write 2. Time
      // and evidence stay those of the first.
      f["count"] = f.value("count", 1) + 1;
      continue;
    }
    folded[message] = out.size();
    out.push_back(MakeFinding("service_failure", what.severity, c.time_ns, message,
                              {"services", i, c.time_ns}));
  }
}

// A count that is reported even when it is zero, so a reader knows it was looked at.
void Count(Findings& out, const char* kind, Severity when_some, uint64_t count,
           const std::string& none, const std::string& some, FindingEvidence evidence,
           std::optional<uint64_t> first_ns) {
  // With a count of zero the finding drops its time and evidence index and becomes informational
  // whatever severity was asked for. The text for the non-zero case is built by the caller either
  // way, so it must not rely on there being an item.
  Json f = MakeFinding(kind, count == 0 ? Severity::kInfo : when_some,
                       count == 0 ? std::nullopt : first_ns, count == 0 ? none : some,
                       count == 0 ? FindingEvidence{evidence.section, {}, {}} : evidence);
  f["count"] = count;
  out.push_back(std::move(f));
}

// Undoes the PCI Express configuration window layout: bus from bit 20 up, device in bits 15 to 19,
// function in bits 12 to 14. An offset of 0xE3004 gives "00:1C.3". The address must not lie below
// kEcamBase, or the subtraction wraps.
std::string Bdf(uint64_t address) {
  const uint64_t offset = address - kEcamBase;
  char text[16];
  std::snprintf(text, sizeof(text), "%02X:%02X.%X", static_cast<unsigned>(offset >> 20),
                static_cast<unsigned>((offset >> 15) & 0x1F),
                static_cast<unsigned>((offset >> 12) & 7));
  return text;
}

void AbsentFunctions(const Context& ctx, Findings& out) {
  // Absent functions answer all-ones through the configuration window (a master abort).
  const auto& entries = ctx.world.bus().trace().entries();
  uint64_t absent = 0;
  std::optional<size_t> first;
  std::map<std::string, uint64_t> by_function;
  for (size_t i = 0; i < entries.size(); ++i) {
    const TraceEntry& e = entries[i];
    if (e.kind != AccessKind::kMmio || e.reg == nullptr || std::strcmp(e.reg, "no-function") != 0)
      continue;
    // One trace entry can stand for several accesses, so its count is added rather than 1.
    absent += e.count;
    by_function[Bdf(e.address)] += e.count;
    if (!first) first = i;
  }
  std::string functions;
  for (const auto& [bdf, n] : by_function)
    functions += (functions.empty() ? "" : ", ") + bdf + " (" + std::to_string(n) + ")";
  // A trace that is off also gives zero, so the message must not claim that there was no access.
  const bool traced = ctx.world.bus().trace().enabled();
  Count(out, "absent_function", Severity::kWarning, absent,
        traced ? "no access to an absent PCI function"
               : "absent PCI functions not counted: the trace is off",
        std::to_string(absent) + " access(es) to absent PCI functions (all-ones): " + functions,
        {"trace", first, first ? std::optional<uint64_t>(entries[*first].time_ns) : std::nullopt},
        first ? std::optional<uint64_t>(entries[*first].time_ns) : std::nullopt);
}

void Unclaimed(const Context& ctx, Findings& out) {
  const Json& sites = ctx.report["unclaimed_sites"];
  // The total comes from its own field and not from adding up the sites, of which only the first
  // four are named in the message.
  const uint64_t unclaimed = ctx.report.value("unclaimed_accesses", uint64_t{0});
  std::string where;
  std::optional<uint64_t> first_unclaimed;
  for (size_t i = 0; sites.is_array() && i < sites.size() && i < 4; ++i) {
    where += (where.empty() ? "" : ", ") + sites[i].value("kind", "") + " " +
             sites[i].value("access", "") + " " + sites[i].value("address", "") + " x" +
             std::to_string(sites[i].value("count", 0));
    if (i == 0) first_unclaimed = NsAt(sites[i], "first_time_us");
  }
  // Marks that the list was cut: with six sites, four are named and ", ..." follows.
  if (sites.is_array() && sites.size() > 4) where += ", ...";
  Count(out, "unclaimed_access", Severity::kWarning, unclaimed, "no unclaimed access",
        std::to_string(unclaimed) + " access(es) no device claimed (read all-ones): " + where,
        {"unclaimed_sites", 0, first_unclaimed}, first_unclaimed);
}

void GuestErrors(const Context& ctx, Findings& out) {
  const Json& errors = ctx.report["guest_errors"];
  const uint64_t n_errors = errors.is_array() ? errors.size() : 0;
  std::optional<uint64_t> first_error;
  std::string first_message;
  // Only the first error is quoted; the count says how many there were, and the evidence points at
  // index 0.
  if (n_errors != 0) {
    first_error = NsAt(errors[0]);
    first_message = errors[0].value("message", "");
  }
  Count(out, "guest_error", Severity::kError, n_errors, "no guest error",
        std::to_string(n_errors) + " misuse(s) of a device model; the first: " + first_message,
        {"guest_errors", 0, first_error}, first_error);
}

void GuardViolations(const Context& ctx, Findings& out) {
  const Json& guards = ctx.report["guard_violations"];
  const uint64_t n_guards = guards.is_array() ? guards.size() : 0;
  std::string area;
  if (n_guards != 0) area = guards[0].value("area", "") + " at " + guards[0].value("address", "");
  // No time is passed, so SortFindings puts this finding after the timed ones of its rank.
  Count(out, "guard_violation", Severity::kError, n_guards, "no guard violation",
        std::to_string(n_guards) +
            " write(s) outside the memory the module was given; the "
            "first: " +
            area,
        {"guard_violations", 0, std::nullopt}, std::nullopt);
}

void Watchdog(const Context& ctx, Findings& out) {
  if (!ctx.report.contains("stopped")) return;
  const Json& s = ctx.report["stopped"];
  const uint64_t time_ns = NsAt(s);
  // One finder serves two kinds. The budget entry in kKinds therefore has no function; giving it
  // this one would report the same stop twice.
  const char* kind = s.value("reason", "") == "budget" ? "budget" : "watchdog";
  out.push_back(MakeFinding(kind, Severity::kError, time_ns, s.value("message", ""),
                            {"stopped", std::nullopt, time_ns}));
}

// An entry point that returned an error: a Foundation counts the module as failed. A fault or a
// watchdog stop has its own finding.
void EntryStatus(const Context& ctx, Findings& out) {
  const Json& status = ctx.report["entry_status"];
  if (!status.is_string() || ctx.report.contains("stopped")) return;
  if (ctx.report.contains("engine") && ctx.report["engine"].value("fault", Json()).is_string()) {
    return;
  }
  const auto value = static_cast<uint32_t>(std::stoul(status.get<std::string>(), nullptr, 16));
  // Success ends here, and so do warning statuses, which EFI_ERROR does not count as errors.
  if (!EFI_ERROR(value)) return;
  std::string message =
      "the entry point returned " + status.get<std::string>() + " (" + StatusName(value) + ")";
  // A null status is read as no callback having been registered, which makes the failed entry
  // point worse for the boot.
  if (ctx.report["end_of_pei_status"].is_null()) {
    message += " and registered no end-of-PEI callback";
  }
  out.push_back(MakeFinding("entry_status", Severity::kError, std::nullopt, message,
                            {"entry_status", std::nullopt, std::nullopt}));
}

// The emulated engine: a fault of the image, and guest accesses outside what it may touch.
void Engine(const Context& ctx, Findings& out) {
  // Covers three kinds from one section: guest_fault, memory_violation and runtime_privileged. It
  // is registered under the first only, so each is reported once.
  if (!ctx.report.contains("engine")) return;
  const Json& e = ctx.report["engine"];
  if (e.contains("fault") && e["fault"].is_string()) {
    out.push_back(MakeFinding("guest_fault", Severity::kError, std::nullopt,
                              e["fault"].get<std::string>(),
                              {"engine", std::nullopt, std::nullopt}));
  }
  // The presence of the field decides, not its value: a zero count is reported as checked and
  // found clear, while a report without the field gets no such statement.
  if (e.contains("memory_violation_count")) {
    const Json& v = e["memory_violations"];
    std::string first;
    // The number comes from the count field; the list serves only to describe the first violation
    // and may be empty without harm.
    if (v.is_array() && !v.empty()) {
      first = "; the first: a " + std::to_string(v[0].value("size", 0)) + "-byte " +
              v[0].value("access", "") + " of " + v[0].value("address", "") + ", " +
              v[0].value("object", "") + ", at " + v[0].value("eip", "") + " (" +
              v[0].value("function", "") + ")";
    }
    const uint64_t n = e.value("memory_violation_count", uint64_t{0});
    Count(out, "memory_violation", Severity::kError, n, "no guest access outside its objects",
          std::to_string(n) + " guest access(es) outside what the module may touch" + first,
          {"engine", 0, std::nullopt}, std::nullopt);
  }
  if (e.contains("privileged_at_run_time")) {
    out.push_back(MakeFinding(
        "runtime_privileged", Severity::kWarning, std::nullopt,
        std::to_string(e.value("privileged_at_run_time", uint64_t{0})) +
            " rdmsr/wrmsr/rdtsc/cpuid candidate(s) in code the load did not scan (written at "
            "run time, or outside the image's code); trapped to the bus before they ran",
        {"engine", std::nullopt, std::nullopt}));
  }
}

// Besides the kinds added by the edit check, a null finder also marks kinds that another entry's
// finder emits, such as budget from Watchdog. The entry is still needed, because FindingKinds
// lists the kinds from this table.
struct KindEntry {
  FindingKind kind;
  void (*find)(const Context&, Findings&);  // null: produced elsewhere (the edit check)
};

// Every kind of finding. A new kind is one entry here, with the function that finds it.
const KindEntry kKinds[] = {
    {{"timeout", "a wait that ran to its limit, named by its purpose, with its virtual duration"},
     Timeouts},
    {{"post_code",
      "a POST code on port 0x80, decoded by the operation that writes it and its "
      "meaning"},
     PostCodes},
    {{"service_failure",
      "a PEI service call or variable read that failed, with its status and "
      "what the module did instead"},
     Services},
    {{"absent_function",
      "accesses to PCI functions that do not exist (they read all-ones); "
      "counted even when zero"},
     AbsentFunctions},
    {{"unclaimed_access", "accesses no device model claimed; counted even when zero"}, Unclaimed},
    {{"guest_error", "misuses of a device model by the firmware; counted even when zero"},
     GuestErrors},
    {{"guard_violation",
      "writes outside the memory the module was given; counted even when "
      "zero"},
     GuardViolations},
    {{"watchdog",
      "the boot stopped in a loop that let no virtual time pass or ran past the time limit; "
      "names the repeating access"},
     Watchdog},
    {{"budget",
      "the boot stopped when the work that grows with the module's passed a budget no board "
      "comes near (accesses, trace entries, service calls, ...); names the budget and its limit"},
     nullptr},
    {{"entry_status",
      "the entry point returned an error status (and whether it registered its "
      "end-of-PEI callback)"},
     EntryStatus},
    {{"guest_fault", "the emulated module's image faulted: kind, guest address, function"}, Engine},
    {{"runtime_privileged",
      "emulated engine: privileged instructions in code the load did not scan (self-modifying "
      "code, or code outside the image's), trapped to the bus as they first ran"},
     nullptr},
    {{"memory_violation",
      "checked engine: guest loads and stores outside what the module may touch; counted even "
      "when zero"},
     nullptr},
    {{"edit_effect", "a scenario edit of a variable that changed what the module produced"},
     nullptr},
    {{"edit_unread", "a scenario edit at a variable offset the module never reads"}, nullptr},
    {{"edit_overwritten", "a scenario edit that took effect, then a later step wrote over it"},
     nullptr},
    {{"edit_no_effect",
      "a scenario edit the module read, but which changed nothing it "
      "produced"},
     nullptr},
    {{"edit_same_value",
      "a scenario edit that writes the value the variable holds without it (as a "
      "dumped default scenario's edits do); informational"},
     nullptr},
};

}  // namespace

// SortFindings and HasProblems compare against these exact words, so changing one here without
// changing them would alter the order and the verdict.
const char* SeverityName(Severity severity) {
  switch (severity) {
    case Severity::kInfo:
      return "info";
    case Severity::kWarning:
      return "warning";
    case Severity::kError:
      return "error";
  }
  // Reached only by a value outside the enumerators; the switch has no default.
  return "?";
}

// Copies the descriptions out of kKinds once, without the finder pointers, so callers see every
// kind whether or not it has a finder.
const std::vector<FindingKind>& FindingKinds() {
  static const std::vector<FindingKind> kinds = [] {
    std::vector<FindingKind> out;
    for (const KindEntry& k : kKinds) out.push_back(k.kind);
    return out;
  }();
  return kinds;
}

// Null means a code the table does not know, which PostCodes reports as a warning in its own
// words.
const PostCodeMeaning* DecodePostCode(uint8_t code) {
  for (const PostCodeMeaning& m : PostCodeTable()) {
    if (m.code == code) return &m;
  }
  return nullptr;
}

Json MakeFinding(const char* kind, Severity severity, std::optional<uint64_t> time_ns,
                 const std::string& message, const FindingEvidence& evidence) {
  Json e = {{"section", evidence.section}};
  // Missing values are written as null rather than left out, so each finding has the same keys and
  // SortFindings can read time_us without testing for it.
  e["index"] = evidence.index ? Json(*evidence.index) : Json(nullptr);
  e["trace_us"] = evidence.trace_ns ? Json(Us(*evidence.trace_ns)) : Json(nullptr);
  Json f = {{"kind", kind}, {"severity", SeverityName(severity)}};
  f["time_us"] = time_ns ? Json(Us(*time_ns)) : Json(nullptr);
  f["message"] = message;
  f["evidence"] = e;
  return f;
}

Json FindFindings(const World& world, const Json& report, const Activities& activities) {
  const Context ctx{world, report, activities};
  Findings out;
  // Table order matters beyond the listing: the sort is stable, so findings of equal rank and time
  // stay in the order of kKinds.
  for (const KindEntry& k : kKinds) {
    if (k.find != nullptr) k.find(ctx, out);
  }
  Json findings = Json::array();
  for (Json& f : out) findings.push_back(std::move(f));
  SortFindings(findings);
  return findings;
}

// Rewrites the array in place and can be run again after more findings have been added.
void SortFindings(Json& findings) {
  auto rank = [](const Json& f) {
    const std::string s = f.value("severity", "");
    // Zero counts go to rank 3, below real informational findings, so the statements that nothing
    // was found come last.
    const bool none = f.contains("count") && f["count"] == 0;
    return none ? 3 : s == "error" ? 0 : s == "warning" ? 1 : 2;
  };
  auto time = [](const Json& f) {
    // A finding without a time gets 1e300, later than any real boot, and so follows the timed ones
    // of its rank.
    return f["time_us"].is_number() ? f["time_us"].get<double>() : 1e300;
  };
  std::vector<Json> list(findings.begin(), findings.end());
  // Rank decides before time: an error at 900 us comes ahead of a warning at 5 us.
  std::stable_sort(list.begin(), list.end(), [&](const Json& a, const Json& b) {
    if (rank(a) != rank(b)) return rank(a) < rank(b);
    return time(a) < time(b);
  });
  findings = Json::array();
  for (Json& f : list) findings.push_back(std::move(f));
}

// Zero counts never raise this, because Count makes them informational.
bool HasProblems(const Json& findings) {
  for (const Json& f : findings) {
    const std::string s = f.value("severity", "");
    if (s == "warning" || s == "error") return true;
  }
  return false;
}

// Looks at the kind alone, so a boot stopped by the watchdog or a budget does not count as a
// timeout unless a wait also ran to its limit.
bool HasTimeouts(const Json& findings) {
  for (const Json& f : findings) {
    if (f.value("kind", "") == "timeout") return true;
  }
  return false;
}

}  // namespace sim
