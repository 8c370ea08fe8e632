// The tool's outputs: the flash-image scan and its scenario section, the Chrome trace (strictly
// nested, as trace viewers require), the text report's decoded forms, and the report diff.
#include "sim/report/Report.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "sim/base/Address.h"
#include "sim/components/Components.h"
#include "sim/components/Flash.h"
#include "sim/foundation/FvImage.h"
#include "sim/scenario/World.h"
#include "tests/support/Harness.h"

namespace {

namespace fs = std::filesystem;
using sim::Json;
using Bytes = std::vector<uint8_t>;

// Builds a volume holding the given number of PEIMs. The tests rely on equal arguments giving
// equal sizes: they call Volume(2).size() again to work out where the volume after it starts. A
// min_size of 0 asks for no floor, while 0x1000 with no files gives a volume of exactly one page.
Bytes Volume(uint8_t files, uint32_t min_size = 0) {
  sim::FvLayout layout;
  for (uint8_t i = 0; i < files; ++i) {
    // The index goes into the first word and the last byte of the GUID and fills the 40 payload
    // bytes, so no two files in a volume share a name: file 2 is 0xAB000002 with a last byte of 2
    // and a payload of 0x02 bytes.
    layout.files.push_back({.name = EFI_GUID{0xAB000000u + i, 1, 2, {3, 4, 5, 6, 7, 8, 9, i}},
                            .type = EFI_FV_FILETYPE_PEIM,
                            .raw_data = Bytes(40, i)});
  }
  layout.min_size = min_size;
  return sim::BuildFirmwareVolume(layout);
}

void Append(Bytes& image, const Bytes& more) {
  image.insert(image.end(), more.begin(), more.end());
}

TEST(FlashScan, FindsEachTopLevelVolumeOnce) {
  const Bytes a = Volume(2), b = Volume(3, 0x2000);
  Bytes image(0x100, 0xFF);  // erased flash before the first volume
  Append(image, a);
  // A signature in the data that is no valid header, and one not 8-byte aligned.
  Bytes junk(0x200, 0xFF);
  // A volume header has its signature at offset 0x28, so this one would put a header at the very
  // start of junk, where the length field reads all ones.
  std::memcpy(junk.data() + 0x28, "_FVH", 4);
  // A header for this one would start at 0x84 - 0x28 = 0x5C, which is not a multiple of 8.
  std::memcpy(junk.data() + 0x84, "_FVH", 4);
  Append(image, junk);
  Append(image, b);
  const auto found = sim::FindFirmwareVolumes(image.data(), image.size());
  // A hit on either planted signature would add a third entry. The assertion also stops the test
  // before a short result is indexed below.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].offset, 0x100u);
  EXPECT_EQ(found[0].length, a.size());
  EXPECT_EQ(found[1].offset, 0x100u + a.size() + 0x200u);
  EXPECT_EQ(found[1].length, b.size());
}

TEST(FlashScan, VolumeCutShortOrTinyImagesFindNothing) {
  const Bytes a = Volume(2);
  // The header claims more than the image holds: not a volume.
  EXPECT_TRUE(sim::FindFirmwareVolumes(a.data(), a.size() - 8).empty());
  // The signature occupies 0x28 to 0x2B, so a size of 0x2B cuts off its last byte and 0x2C just
  // holds it. Finding the signature is therefore not enough; the rest of the header must fit too.
  // The buffer itself stays whole, and just the size passed in shrinks.
  for (size_t size : {0u, 1u, 0x2Bu, 0x2Cu, 0x47u}) {
    EXPECT_TRUE(sim::FindFirmwareVolumes(a.data(), size).empty()) << size;
  }
}

// Gives each test a directory of its own for image files. A test writes the files first, then
// passes dir_ to the World, which resolves the scenario's "file" names against it.
class FlashScenario : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart. Tests within one
    // process run in turn and can share the name because TearDown removes the directory.
    dir_ = fs::temp_directory_path() / ("peisim_flash_" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Write(const std::string& name, const Bytes& bytes) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a World can read the file. Opening truncates, so writing the same name again replaces the
    // old contents.
    std::ofstream(dir_ / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  // Json turns a braced list of string-keyed pairs into an object and other braced lists into
  // arrays, so a list with a single image still needs its extra pair of braces.
  static Json Images(const Json& list) { return {{"flash", {{"images", list}}}}; }
  fs::path dir_;
};

TEST_F(FlashScenario, ImagesLandAtTheirPhysicalBasesAndAreSearchable) {
  Bytes image = Volume(2);
  Append(image, Volume(3));
  Write("flash.bin", image);
  Write("one.fv", Volume(1));
  uint64_t board_top = 0x100000000ull;  // below the board's own volumes, if it has any
  {
    // A board with an empty scenario shows where its own volumes lie. The lowest of them bounds
    // the image that names no base, and the block ends this world before the next one is built.
    sim::World plain(sim::MakeComponents, Json::object());
    for (const auto& v : plain.foundation().volumes())
      board_top = std::min<uint64_t>(board_top, v.physical_base);
  }
  sim::World world(sim::MakeComponents,
                   Images({{{"file", "flash.bin"}}, {{"file", "one.fv"}, {"base", "0xFF000000"}}}),
                   dir_.string());
  const auto& volumes = world.foundation().volumes();
  std::vector<uint32_t> bases;
  for (const auto& v : volumes) bases.push_back(v.physical_base);
  // An image without a base ends where the lowest board volume starts. If that were 0xFFE00000 and
  // the image took 0x3000 bytes, it would land at 0xFFDFD000.
  const uint32_t top = static_cast<uint32_t>(board_top - image.size());
  // The image holds its two volumes back to back, so the second starts one Volume(2) further on.
  const uint32_t second = top + static_cast<uint32_t>(Volume(2).size());
  EXPECT_NE(std::find(bases.begin(), bases.end(), top), bases.end());
  EXPECT_NE(std::find(bases.begin(), bases.end(), second), bases.end());
  EXPECT_NE(std::find(bases.begin(), bases.end(), 0xFF000000u), bases.end());
  EFI_PEI_FILE_HANDLE file = nullptr;
  size_t files = 0;
  // A null handle starts the search at the first file, and each call advances it from the file
  // found last. Type 0 matches all file types, and the volume handle is simply the volume's
  // physical address.
  while (world.foundation().FfsFindNextFile(
             0, reinterpret_cast<EFI_PEI_FV_HANDLE>(uintptr_t{second}), &file) == EFI_SUCCESS) {
    ++files;
  }
  // Three is the second volume's count. The first volume in the same image has two files, so a
  // search that began at the image's base would show here.
  EXPECT_EQ(files, 3u);
  world.Boot();
  const Json report = sim::BuildReport(world);
  // The report groups volumes under the image that brought them, so index 1 is the second volume
  // of flash.bin. Base and length are hex strings, but the file count is a plain number.
  EXPECT_EQ(
      report["flash"]["images"][0]["volumes"][1],
      Json({{"base", sim::Hex(second, 8)}, {"length", sim::Hex(Volume(3).size())}, {"files", 3}}));
  EXPECT_EQ(report["flash"]["images"][0]["base"], sim::Hex(top, 8));
  EXPECT_EQ(report["flash"]["images"][1]["base"], "0xFF000000");
}

TEST_F(FlashScenario, BadPlacementsAreScenarioErrors) {
  Write("one.fv", Volume(1));
  // One file fills 0x1000 bytes. From 0xFFFFF800 it would end at 0x100000800, past 4 GB, and the
  // copy at 0xFF000800 starts inside the one covering 0xFF000000 to 0xFF000FFF. Messages are
  // matched as substrings, so a case can name just the part that matters.
  const std::pair<Json, const char*> cases[] = {
      {Images({{{"file", "one.fv"}, {"base", "0xFFFFF800"}}}),
       "flash.images[0].base: 0xFFFFF800 + 0x1000 bytes runs past 4 GB"},
      {Images({{{"file", "one.fv"}, {"base", "0"}}}), "physical address 0"},
      {Images({{{"file", "one.fv"}, {"base", "0xFF000000"}},
               {{"file", "one.fv"}, {"base", "0xFF000800"}}}),
       "flash.images[1].base: overlaps the image \"one.fv\""},
  };
  for (const auto& [scenario, message] : cases) {
    try {
      // Placement is checked while the World is constructed, so the line after this runs only if a
      // bad scenario got through.
      sim::World world(sim::MakeComponents, scenario, dir_.string());
      ADD_FAILURE() << "accepted " << scenario.dump();
    } catch (const sim::ScenarioError& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
}

// The emulated engine lays out guest memory at 0x50000000..0x53800000 and maps this program's
// image where it is linked; flash it would map over them, or over device registers, and device
// registers inside them, would make the two engines see different boards. Both refuse alike.
TEST_F(FlashScenario, PlacementsOverTheEmulatedEnginesLayoutAreRefusedByEveryEngine) {
  Write("one.fv", Volume(1));
  const auto at = [](const char* base) { return Images({{{"file", "one.fv"}, {"base", base}}}); };
  // Rounded down to a page, so the one-page volume placed here covers the page in which the
  // program's image begins.
  const std::string program = sim::Hex(sim::HostProgram().begin & ~0xFFFu, 8);
  // The guest range excludes its end: a one-page volume at 0x537FF000 takes the last page below
  // 0x53800000 and must be refused. The module volume at 0x4FFFF000 starts a page below the range
  // and is refused because it reaches into it. The later cases move register blocks instead of
  // flash, and their messages name the scenario key at fault.
  const std::pair<Json, std::string> cases[] = {
      {at("0x50000000"), "flash.images[0].base (\"one.fv\"): the volume at 0x50000000"},
      {at("0x50010000"), "overlaps guest memory (0x50000000..0x53800000)"},
      {at("0x50200000"), "overlaps guest memory"},
      {at("0x53000000"), "overlaps guest memory"},
      {at("0x537FF000"), "overlaps guest memory"},
      {at(program.c_str()), "overlaps this program's image"},
      {at("0xE0000000"), "overlaps the pci registers at 0xE0000000"},
      {at("0xE00F8000"), "overlaps the pci registers"},
      {at("0x00000800"), "covers the first page"},
      {{{"module_volume", {{"base", "0x50000000"}}}},
       "module_volume.base: the volume at 0x50000000"},
      {{{"module_volume", {{"base", "0x53000000"}}}}, "module_volume.base"},
      {{{"module_volume", {{"base", "0x53700000"}}}}, "module_volume.base"},
      {{{"module_volume", {{"base", program}}}}, "module_volume.base"},
      {{{"module_volume", {{"base", "0x4FFFF000"}}}}, "overlaps guest memory"},
      {{{"spi", {{"bar", "0x50000000"}}}}, "spi.bar: the registers at 0x50000000"},
      {{{"spi", {{"bar", program}}}}, "spi.bar"},
      {{{"pch", {{"pwrm_base", "0x53700000"}}}}, "pch.pwrm_base"},
      {{{"i2c", {{"controllers", {{"4", {{"mmio_base", "0x53000000"}}}}}}}},
       "i2c.controllers.4.mmio_base"},
      {{{"spi", {{"bar", "0xFFE03000"}}}}, "the spi registers at 0xFFE03000"},
  };
  // Each engine must give the same message for the same scenario, so a board refused under one
  // cannot boot under the other.
  for (const char* engine : {"native", "emulated"}) {
    for (const auto& [scenario, message] : cases) {
      SCOPED_TRACE(std::string(engine) + " " + scenario.dump());
      try {
        sim::World world(sim::MakeComponents, scenario, dir_.string(), engine,
                         &test::SuiteEngines());
        ADD_FAILURE() << "accepted";
      } catch (const sim::ScenarioError& e) {
        EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
      }
    }
  }
}

// The board's own two volumes and an image of one-page volumes, each followed by a page of
// erased flash (every volume a region of its own for the emulated processor) or back to back.
TEST_F(FlashScenario, ManyVolumesBootAlikeUpToTheLimitAndArePastItRefused) {
  // The limit counts the board's own two volumes: 510 from the image make 512 and boot, 511 make
  // 513 and are refused.
  constexpr size_t kLimit = 512;
  const Bytes one = Volume(0, 0x1000);
  // The image lambda alternates volumes with gaps of 0x1000 bytes, so the volume has to be exactly
  // one page for the layout to hold.
  ASSERT_EQ(one.size(), 0x1000u);
  // With gaps, 510 volumes take 510 * 0x2000 = 0x3FC000 bytes; back to back they take half of
  // that, 0x1FE000.
  const auto image = [&one](size_t count, bool gaps) {
    Bytes bytes;
    for (size_t i = 0; i < count; ++i) {
      Append(bytes, one);
      if (gaps) Append(bytes, Bytes(0x1000, 0xFF));
    }
    return bytes;
  };
  // The scenario names the file rather than its contents, so it serves all four images as many.fv
  // is rewritten.
  const Json scenario = Images({{{"file", "many.fv"}, {"base", "0x80000000"}}});
  for (const bool gaps : {true, false}) {
    SCOPED_TRACE(gaps ? "with gaps" : "back to back");
    Write("many.fv", image(kLimit - 2, gaps));
    test::ExpectEnginesAgree(scenario, dir_.string());
    Write("many.fv", image(kLimit - 1, gaps));
    for (const char* engine : {"native", "emulated"}) {
      try {
        sim::World world(sim::MakeComponents, scenario, dir_.string(), engine,
                         &test::SuiteEngines());
        ADD_FAILURE() << engine << " accepted " << kLimit + 1 << " volumes";
      } catch (const sim::ScenarioError& e) {
        EXPECT_NE(std::string(e.what()).find("flash.images[0].file: \"many.fv\" brings the "
                                             "board past 512 firmware volumes"),
                  std::string::npos)
            << e.what();
      }
    }
  }
}

// --- Chrome trace.

struct Slice {
  // Nanoseconds. A slice that starts exactly at another's end counts as following it, not as lying
  // inside it.
  int64_t start, end;
};

// The trace stores microseconds as floating point. The cast truncates, so 2.5 gives 2500 but
// 4.999999 gives 4999: a time written slightly low loses a whole nanosecond, which is enough to
// break the nesting checked below.
int64_t Ns(const Json& us) {
  return static_cast<int64_t>(us.get<double>() * 1000.0);
}  // as importers read it

TEST(ChromeTrace, SpansNestStrictlyOnEveryTrack) {
  auto world = test::Boot();
  auto& trace = world->bus().trace();
  const uint64_t now = world->bus().clock().now_ns();
  // Spans that cross each other, and a wait inside a phase ending exactly where the phase ends.
  trace.AddEvent(1000, "wait", "delay A", 5000);
  // A runs from 1000 to 6000 and B from 3000 to 8000. B starts inside A and outlives it, so
  // neither can be the other's parent.
  trace.AddEvent(3000, "wait", "delay B (crosses A)", 5000);
  // Ends exactly at the current time. The times are unsigned, so the check keeps a clock below 777
  // from wrapping to a huge start.
  trace.AddEvent(now > 777 ? now - 777 : 0, "wait", "tail", 777);
  // Given no duration, this must come out as an instant. It is also added after events with later
  // times.
  trace.AddEvent(2500, "post", "0x50");
  const Json doc = Json::parse(sim::TraceChrome(*world));
  std::map<int, std::vector<Slice>> tracks;
  bool post_instant = false;
  for (const Json& e : doc["traceEvents"]) {
    // X marks a span with a duration and i an instant. Indexing a const Json needs the key to be
    // present, so ph is tested before dur is read.
    if (e["ph"] == "X")
      tracks[e["tid"].get<int>()].push_back({Ns(e["ts"]), Ns(e["ts"]) + Ns(e["dur"])});
    if (e["ph"] == "i" && e["name"] == "0x50") post_instant = e["s"] == "t" && Ns(e["ts"]) == 2500;
    if (e["name"] == "delay A") {
      EXPECT_EQ(Ns(e["ts"]), 1000);
      EXPECT_EQ(Ns(e["dur"]), 5000);
    }
  }
  EXPECT_TRUE(post_instant);
  EXPECT_GE(tracks.size(), 2u) << "the crossing span goes to a track of its own";
  for (auto& [tid, slices] : tracks) {
    // Ends of the spans still open at the current start, innermost last. While nesting holds, the
    // last one is also the earliest to end, so comparing with it alone is enough.
    std::vector<int64_t> open;
    int64_t last_start = -1;
    for (const Slice& s : slices) {
      EXPECT_GE(s.start, last_start) << "track " << tid << " is in time order";
      last_start = s.start;
      while (!open.empty() && open.back() <= s.start) open.pop_back();
      if (!open.empty()) {
        // With A open until 6000, B ending at 8000 on the same track would fail here. Equal ends
        // pass, as for a wait that finishes together with its phase.
        EXPECT_LE(s.end, open.back()) << "track " << tid << ": a span crosses its parent";
      }
      open.push_back(s.end);
    }
  }
}

// --- Text report.

TEST(TextReport, DecodesRecordsCacheMapAndPostTimeline) {
  // Written by hand so that each decoded form can be checked against a known input, without
  // booting a board.
  Json report = Json::parse(R"({
    "schema_version": 1, "entry_status": "0x00000000", "end_of_pei_status": "0x80000012",
    "policy_mode": 2, "boot_mode": "normal",
    "records": {"CpuConfig": {"address": "0x50200010", "size": 4, "bytes": "983a0000",
                              "fields": {"PowerLimit1": "0x3A98", "Enable": "0x1"}}},
    "post_codes": [{"time_us": 1500.0, "code": "0x50"}, {"time_us": 1001500.0, "code": "0x5F"}],
    "cache": {"calls": [{"op": "SetCache", "base": "0x00000000", "length": "0x000A0000", "type": "WB"}],
              "mtrr_def_type": "0x00000C06", "variable_mtrrs": 3,
              "memory_map": [{"base": "0x00000000", "limit": "0x7FFFFFFF", "type": "WB"},
                             {"base": "0x80000000", "limit": "0xFFFFFFFF", "type": "0x00"}]},
    "time_us": {"entry": 12.5, "end_of_pei": 1001600.0, "total": 1001612.5},
    "extra_section": {"note": "shown generically"}
  })");
  const std::string text = sim::RenderText(report);
  // 0x3A98 is 15000 and appears in the bytes as 98 3a, low byte first. The second post code comes
  // 1001500 - 1500 = 1000000 us after the first, hence +1.000000 s. The cached 2 GiB are half of
  // the 4 GB map, so half of its 64 columns are filled.
  for (const char* expected : {
           "end-of-PEI status:  0x80000012 EFI_TIMEOUT",
           "end_of_pei 1.001600 s",
           "CpuConfig at 0x50200010, 4 bytes",
           "PowerLimit1  0x3A98  (15000)",
           "0000:  98 3a 00 00",
           "1.500 ms        (+1.500 ms)         0x50",
           "1.001500 s      (+1.000000 s)       0x5F",
           "SetCache            base 0x00000000  length 0x000A0000  WB",
           "0x00000000 - 0x7FFFFFFF  2 GiB       WB",
           "0x80000000 - 0xFFFFFFFF  2 GiB       UC (0x00)",
           "0 GB |################################................................| 4 GB",
           "== extra_section",
           "note: shown generically",
       }) {
    EXPECT_NE(text.find(expected), std::string::npos) << "missing \"" << expected << "\" in:\n"
                                                      << text;
  }
  // Sections a report lacks (a --only selection, an older saved report) are left out.
  EXPECT_EQ(sim::RenderText(Json{{"policy_mode", 1}}).find("== records"), std::string::npos);
}

// --- Diff.

TEST(ReportDiff, MatchesEntriesByIdentityAndShowsBothIndices) {
  // The record and the first HOB share the name R and the same bytes, so the diff can tie them
  // together. X has no record to decode it.
  Json a = {{"io_writes", Json::array()},
            {"records", {{"R", {{"bytes", "00112233"}, {"fields", {{"F", "0x11"}}}}}}},
            {"hobs", {{{"name", "R"}, {"bytes", "00112233"}}, {{"name", "X"}, {"bytes", "00"}}}}};
  for (int i = 0; i < 5; ++i) {
    a["io_writes"].push_back(
        {{"time_us", i}, {"address", "0x80"}, {"register", "POST"}, {"value", sim::Hex(i, 2)}});
  }
  Json b = a;
  // One write inserted at the front shifts every later time; the last write changes its value.
  b["io_writes"].insert(
      b["io_writes"].begin(),
      Json{{"time_us", 0}, {"address", "0x84"}, {"register", "P84"}, {"value", "0xAA"}});
  for (size_t i = 1; i < b["io_writes"].size(); ++i)
    b["io_writes"][i]["time_us"] = static_cast<int>(i);
  // Index 5 in b is index 4 in a, because of the insertion at the front. A diff pairing by index
  // would compare the wrong writes.
  b["io_writes"][5]["value"] = "0x55";
  // Bytes 1 and 3 change, and the field F follows byte 1. The plain diff shows just the field; the
  // byte option lists both offsets.
  b["records"]["R"]["bytes"] = "00ff2244";
  b["records"]["R"]["fields"]["F"] = "0xFF";
  b["hobs"][0]["bytes"] = "00ff2244";
  b["hobs"][1]["bytes"] = "01";
  const std::string diff = sim::DiffReports(a, b);
  // All five of a's writes moved by one time step, so the folded line counts 5, including the
  // write whose value also changed and has a line of its own.
  for (const char* expected : {
           "+ io_writes[-|0] 0x84 P84: {\"time_us\":0,\"value\":\"0xAA\"}\n",
           "~ io_writes[4|5] 0x80 POST value: \"0x04\" -> \"0x55\"\n",
           "~ io_writes: 5 entries otherwise equal at other times (first: [0|1] 0x80 POST "
           "time_us 0 -> 1)\n",
           "~ records.R.fields.F: \"0x11\" -> \"0xFF\"\n",
           // A HOB no record decodes shows its bytes.
           "~ hobs[1|1] X bytes[0x0]: 00 -> 01\n",
       }) {
    EXPECT_NE(diff.find(expected), std::string::npos) << "missing " << expected << " in:\n" << diff;
  }
  // The decoded field stands for the record's and its HOB's bytes.
  EXPECT_EQ(diff.find("records.R.bytes"), std::string::npos) << diff;
  EXPECT_EQ(diff.find("hobs[0|0]"), std::string::npos) << diff;
  EXPECT_EQ(sim::DiffReports(a, a), "");

  const std::string bytes = sim::DiffReports(a, b, {.bytes = true});
  EXPECT_NE(bytes.find("~ records.R.bytes[0x1]: 11 -> ff\n"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("~ records.R.bytes[0x3]: 33 -> 44\n"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("~ hobs[0|0] R bytes[0x1]: 11 -> ff\n"), std::string::npos) << bytes;

  // Searching for the bare word also proves that time_us is gone from the JSON shown for the added
  // entry.
  const std::string untimed = sim::DiffReports(a, b, {.ignore_time = true});
  EXPECT_EQ(untimed.find("time"), std::string::npos) << untimed;
  EXPECT_NE(untimed.find("+ io_writes[-|0] 0x84 P84: {\"value\":\"0xAA\"}\n"), std::string::npos)
      << untimed;

  const Json changes = sim::DiffJson(sim::DiffChanges(a, b));
  ASSERT_TRUE(changes.is_array());
  // An added entry has no side a, so its index and value there are null. Side b carries the whole
  // entry, whereas the text form leaves out the address and register already shown as its
  // identity.
  EXPECT_EQ(changes[0], Json({{"change", "added"},
                              {"path", "io_writes"},
                              {"a_index", nullptr},
                              {"b_index", 0},
                              {"identity", "0x84 P84"},
                              {"field", ""},
                              {"a", nullptr},
                              {"b", b["io_writes"][0]}}));
}

TEST(ReportDiff, PostCodesMatchByCodeAndOrderAndRunsFoldIntoOneLine) {
  // Builds a report with nothing but post codes and no times, so matching can rest on code and
  // order alone.
  auto codes = [](std::initializer_list<const char*> list) {
    Json out = Json::array();
    for (const char* c : list) out.push_back({{"code", c}});
    return Json{{"post_codes", out}};
  };
  const std::string diff = sim::DiffReports(
      codes({"0x50", "0x51"}), codes({"0x50", "0x52", "0x50", "0x52", "0x74", "0x74", "0x74"}));
  // The 0x50 at index 0 pairs up, so the one at index 2 is new. Neighbours with the same code
  // fold, as 0x74 does at 4 to 6, while the two 0x52 entries stay apart because 0x50 lies between
  // them. Full equality also fixes the order of the lines.
  EXPECT_EQ(diff,
            "- post_codes[1|-] 0x51\n"
            "+ post_codes[-|1] 0x52\n"
            "+ post_codes[-|2] 0x50\n"
            "+ post_codes[-|3] 0x52\n"
            "+ post_codes[-|4..6] 0x74 x3\n");
}

}  // namespace
