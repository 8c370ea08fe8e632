// Operations of the module that no boot of ours reaches (the expander's pins and the I2C master's
// error paths behind them, the EC dispatcher a peer calls, root-port lookups, a direct GPE's event
// status, a PCR byte, GPE digits above 9), run on the firmware image through the emulated engine:
// each gives the host build's result and makes the same accesses, events and virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "module/platform/Ec.h"
#include "module/platform/PchInfo.h"
#include "module/platform/PcieRootPort.h"
#include "module/platform/SerialIo.h"
#include "module/thunderbolt/TbtController.h"
#include "module/thunderbolt/TbtInfo.h"
#include "pi/PiTypes.h"
#include "support/Harness.h"

namespace {

using test::Json;
using Args = std::vector<uint32_t>;

constexpr uint32_t kBase = 0xFE028000;  // controller 4's fixed base on the default board

Json Expander(const char* address, Json settings) {
  return {{"i2c", {{"expanders", {{address, std::move(settings)}}}}}};
}
Json Controller(Json settings) {
  return {{"i2c", {{"controllers", {{"4", std::move(settings)}}}}}};
}

struct Row {
  const char* name;
  Json board;
  const char* function;
  Args args;  // kOut and kOut2: the addresses of two 4-byte output buffers in guest memory
  std::function<uint32_t(const Args&)> host;
  uint32_t result_mask = 0xFFFFFFFF;
  uint32_t tsc_khz = 0;  // a faster TSC, so that a wait runs to its deadline in fewer polls
};
constexpr uint32_t kOut = 0xFFFF0000;
constexpr uint32_t kOut2 = 0xFFFF0004;

// What a call left: its result, the output buffer, and the board's trace and time.
std::vector<std::string> CallLeaves(const Row& row, bool image) {
  auto world = image ? test::AttachImage(row.board) : test::Attach(row.board);
  if (row.tsc_khz != 0) world->bus().clock().set_tsc_khz(row.tsc_khz);
  auto* out = static_cast<uint8_t*>(world->foundation().AllocatePeerMemory(8));
  std::fill(out, out + 8, 0xEE);
  const auto guest_out = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(out));
  Args args = row.args;
  for (uint32_t& a : args) a = a == kOut || a == kOut2 ? guest_out + (a - kOut) : a;
  const uint32_t result =
      (image ? test::CallImage(*world, row.function, args) : row.host(args)) & row.result_mask;
  std::vector<std::string> left = {"result " + sim::Hex(result),
                                   "out " + sim::Hex(out[0]) + " " + sim::Hex(out[4]),
                                   "time " + std::to_string(world->bus().clock().now_ns())};
  for (const sim::TraceEntry& e : world->bus().trace().entries()) {
    left.push_back(std::string(e.write ? "W " : "R ") + sim::Hex(e.address) + "/" +
                   std::to_string(e.width) + " " + sim::Hex(e.value) + ".." +
                   sim::Hex(e.last_value) + " x" + std::to_string(e.count));
  }
  for (const sim::TraceEvent& e : world->bus().trace().events()) {
    left.push_back(e.category + ": " + e.text);
  }
  EXPECT_EQ(world->engine().Fault(), "");
  return left;
}

TEST(ImageCalls, UnreachedOperationsOnTheImageAsInTheHostBuild) {
  const auto pin = [](const Args& a) {
    return ExpanderPinAccess(static_cast<UINT8>(a[0]), static_cast<UINT8>(a[1]),
                             static_cast<UINT8>(a[2]), static_cast<UINT8>(a[3]),
                             static_cast<UINT8>(a[4]));
  };
  const auto ec = [](const Args& a) -> uint32_t {
    return static_cast<uint32_t>(EcAccess(reinterpret_cast<void*>(a[0]), a[1],
                                          static_cast<UINT8>(a[2]), static_cast<UINT8>(a[3]),
                                          reinterpret_cast<UINT8*>(a[4])));
  };
  const auto base = [](const Args& a) { return GetSerialIoMmioBase(a[0]); };
  const auto pcr = [](const Args& a) -> uint32_t {
    return static_cast<uint32_t>(ReadPcr(a[0], static_cast<UINT8>(a[1]), static_cast<UINT16>(a[2]),
                                         reinterpret_cast<void*>(a[3])));
  };
  const auto rp_index = [](const Args& a) -> uint32_t {
    return static_cast<uint32_t>(GetPchRootPortIndex(a[0], a[1], reinterpret_cast<UINT32*>(a[2])));
  };
  const auto rp_devfn = [](const Args& a) -> uint32_t {
    return static_cast<uint32_t>(
        GetRootPortDevFn(a[0], reinterpret_cast<UINT32*>(a[1]), reinterpret_cast<UINT32*>(a[2])));
  };
  const auto event = [](const Args& a) -> uint32_t {
    return TbtAccessEventStatus(a[0], static_cast<UINT8>(a[1]), static_cast<UINT8>(a[2]),
                                static_cast<UINT16>(a[3]));
  };
  const Json direct_gpe = {{"gpio", {{"gpe_routing", "0x00000760"}}},
                           {"thunderbolt", {{"event", {{"mode", "pulse"}}}}}};
  const auto hex = [](const Args& a) -> uint32_t {
    return NibbleToHexDigit(static_cast<UINT8>(a[0]));
  };
  const Json ready = Expander("0x22", {{"output", "0x005A00"}});
  const Json ec_answers = {{"ec", {{"answers", {{"0xB3", "0x07"}}}}}};
  const std::vector<Row> rows = {
      {"pin 10 output high", ready, "ExpanderPinAccess", {10, 4, 0, 1, 0}, pin, 0xFF},
      {"pin 10 direction", ready, "ExpanderPinAccess", {10, 4, 0, 1, 1}, pin, 0xFF},
      {"pin 23 input",
       Expander("0x22", {{"inputs", "0x800000"}}),
       "ExpanderPinAccess",
       {23, 4, 0, 0, 2},
       pin,
       0xFF},
      {"pin 3 polarity, expander 1",
       Expander("0x23", {{"controller", 4}}),
       "ExpanderPinAccess",
       {3, 4, 1, 1, 3},
       pin,
       0xFF},
      {"pin 24: no such pin", ready, "ExpanderPinAccess", {24, 4, 0, 1, 0}, pin, 0xFF},
      {"no expander answers", Json::object(), "ExpanderPinAccess", {10, 4, 1, 1, 0}, pin, 0xFF},
      {"data refused",
       Expander("0x22", {{"fault", "nack_data"}}),
       "ExpanderPinAccess",
       {10, 4, 0, 1, 0},
       pin,
       0xFF},
      {"controller absent",
       Controller({{"answers", false}}),
       "ExpanderPinAccess",
       {10, 4, 0, 1, 0},
       pin,
       0xFF},
      {"controller never enables",
       Controller({{"fault", "never_enables"}}),
       "ExpanderPinAccess",
       {10, 4, 0, 1, 2},
       pin,
       0xFF},
      {"bus stuck active",
       Controller({{"fault", "stuck_active"}}),
       "ExpanderPinAccess",
       {10, 4, 0, 1, 2},
       pin,
       0xFF,
       1600000000},
      {"controller never disables",
       Controller({{"fault", "never_disables"}}),
       "ExpanderPinAccess",
       {10, 4, 0, 1, 2},
       pin,
       0xFF,
       1600000000},
      {"base from BAR0",
       Controller({{"mmio_base", "0xFE100000"}}),
       "GetSerialIoMmioBase",
       {4},
       base},
      {"fixed base without the function",
       Controller({{"pci_function", false}}),
       "GetSerialIoMmioBase",
       {4},
       base},
      {"no controller 11", Json::object(), "GetSerialIoMmioBase", {11}, base},
      {"EC command", ec_answers, "EcAccess", {1, 1, 0xB3, 0x5A, kOut}, ec},
      {"EC data", ec_answers, "EcAccess", {1, 2, 0xB3, 0x5A, kOut}, ec},
      {"EC read to nowhere", ec_answers, "EcAccess", {1, 3, 0xB3, 0x5A, 0}, ec},
      {"EC operation 4", ec_answers, "EcAccess", {1, 4, 0xB3, 0x5A, kOut}, ec},
      {"EC without a context", ec_answers, "EcAccess", {0, 1, 0xB3, 0x5A, kOut}, ec},
      {"EC busy", {{"ec", {{"ibf_busy_reads", "forever"}}}}, "EcAccess", {1, 1, 0xB0, 0, 0}, ec},
      {"PCR byte", Json::object(), "ReadPcr", {1, 0xC0, 0x277B, kOut}, pcr},
      {"root port 0x1C.4: no such port",
       Json::object(),
       "GetPchRootPortIndex",
       {0x1C, 4, kOut},
       rp_index},
      {"CPU root port 21", Json::object(), "GetRootPortDevFn", {21, kOut, kOut2}, rp_devfn},
      {"event status of a direct GPE",
       direct_gpe,
       "TbtAccessEventStatus",
       {0x01060002, 1, 2, 0x1884},
       event,
       0xFF},
      {"hex digit of 12", Json::object(), "NibbleToHexDigit", {12}, hex, 0xFF},
      {"no hex digit of 16", Json::object(), "NibbleToHexDigit", {16}, hex, 0xFF},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<std::string> host = CallLeaves(row, false);
    EXPECT_EQ(CallLeaves(row, true), host);
  }
}

}  // namespace
