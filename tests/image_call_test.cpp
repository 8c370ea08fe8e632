// Operations of the module that no boot of ours reaches, and the refusals and error paths the
// direct-call tests take natively (the PCH and GPIO library, the expander's pins and the I2C
// master, the EC, the Thunderbolt controller, HOB walks, the CPU policy updates and board hooks,
// the end-of-PEI steps), run on the firmware image through the emulated engine: each gives the
// host build's result and output and makes the same accesses, events, service calls, HOBs and
// virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "module/platform/Ec.h"
#include "module/platform/Gpio.h"
#include "module/platform/PchInfo.h"
#include "module/platform/PcieRootPort.h"
#include "module/platform/SerialIo.h"
#include "module/core/BoardHooks.h"
#include "module/board/BoardData.h"
#include "module/cache/CacheInit.h"
#include "module/core/PolicyPpis.h"
#include "module/core/Services.h"
#include "module/policy/chipset/Chipset.h"
#include "module/thunderbolt/TbtEndOfPei.h"
#include "module/core/SetupVariables.h"
#include "module/policy/cpu/CpuPolicy.h"
#include "module/policy/cpu/CpuSetupUpdate.h"
#include "module/policy/cpu/FlashProtection.h"
#include "module/thunderbolt/TbtController.h"
#include "module/thunderbolt/TbtInfo.h"
#include "pi/PiTypes.h"
#include "support/Harness.h"
#include "support/Tbt.h"

namespace {

using test::Json;
using Args = std::vector<uint32_t>;

// The I2cTransfer rows pass this register base directly, while the pin and base rows pass a
// controller number and leave the lookup to the code under test.
constexpr uint32_t kBase = 0xFE028000;  // controller 4's fixed base on the default board

// Builds the board patch for one I2C expander, keyed by its bus address as a string. For example,
// Expander("0x22", {{"output", "0x005A00"}}) sets i2c.expanders.0x22.output and leaves the rest of
// the board at its defaults. In the rows below, expander 0 goes with address 0x22 and expander 1
// with 0x23.
Json Expander(const char* address, Json settings) {
  return {{"i2c", {{"expanders", {{address, std::move(settings)}}}}}};
}
// The key is fixed at controller 4 because that is the number the pin rows pass as their second
// argument. A row for another controller would need a key of its own, or its settings would miss
// the controller being called.
Json Controller(Json settings) {
  return {{"i2c", {{"controllers", {{"4", std::move(settings)}}}}}};
}

// One call to compare: the board it runs on, the operation's name in the image, the matching host
// call, and what to put in memory beforehand. Many rows are filled by position, so a new field
// belongs at the end with a default value; inserting one earlier would shift the values of those
// rows.
struct Row {
  const char* name;
  Json board;
  const char* function;
  Args args;  // kOut + n: the address of byte n of the buffer in guest memory (kOut2, kOut3: 4, 8)
  // Receives the arguments after the kOut values have become real addresses, so a lambda can cast
  // them straight to pointers. The lambda has to pass them in the same order as the image's
  // operation takes them.
  std::function<uint32_t(const Args&)> host;
  // Selects the result bits that mean something. Operations returning one byte use 0xFF, because
  // the upper bits of EAX are not part of such a result, and void operations use 0, which makes
  // both sides report a result of 0.
  uint32_t result_mask = 0xFFFFFFFF;
  uint32_t tsc_khz = 0;  // a faster TSC, so that a wait runs to its deadline in fewer polls
  std::vector<uint8_t> in = {};  // the buffer's first bytes before the call (else 0xEE)
  std::vector<size_t> in_addresses = {};  // offsets in `in` of dwords that the buffer's address
                                          // is added to (pointers into it)
  const char* first = nullptr;  // an operation, without arguments, run before the call
  // The host counterpart of `first`. Set both or neither: CallLeaves tests only `first` and then
  // calls this on the host side, and calling an empty std::function throws.
  std::function<uint32_t()> host_first = {};
  uint64_t start_ns = 0;  // virtual time before the call
};
// Placeholder addresses, since the buffer's real address is known only once a world exists. An
// argument from kOut up to, but not including, kOutEnd is taken as an offset into the buffer, so a
// plain number in that range cannot be passed as an argument.
constexpr uint32_t kOut = 0xFFFF0000;
constexpr uint32_t kOut2 = 0xFFFF0004;
constexpr uint32_t kOut3 = 0xFFFF0008;
// Leaves room for offsets up to 0xFFF. This is only the range that gets translated, not the
// buffer's size, which is 12 bytes or the length of `in`, whichever is larger.
constexpr uint32_t kOutEnd = 0xFFFF1000;

// What a call left: its result, the output buffer, and the board's trace and time.
std::vector<std::string> CallLeaves(const Row& row, bool image) {
  // A new world for each call keeps registers, HOBs, recorded calls and virtual time from leaking
  // between rows, or from the host run into the image run.
  auto world = image ? test::AttachImage(row.board) : test::Attach(row.board);
  // The clock is set up before anything runs, so the TSC rate and the start time already hold for
  // the optional first operation as well as for the call itself.
  if (row.tsc_khz != 0) world->bus().clock().set_tsc_khz(row.tsc_khz);
  world->bus().clock().Advance(row.start_ns);
  // The buffer has at least 12 bytes because that many are printed below, whether or not the row
  // gives any input.
  const size_t size = std::max<size_t>(12, row.in.size());
  auto* out = static_cast<uint8_t*>(world->foundation().AllocatePeerMemory(size));
  // The 0xEE fill makes writes visible: an output that a refused call left alone prints as EE,
  // while one that was cleared prints as 00. The row's input then overwrites only the leading
  // bytes.
  std::fill(out, out + size, 0xEE);
  std::copy(row.in.begin(), row.in.end(), out);
  // Guest addresses are 32 bits wide, and the host lambdas turn these same values back into
  // pointers. That works only while peer memory lies where a 32-bit address can reach it.
  const auto guest_out = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(out));
  // Relocates pointers stored inside the input. A dword holding 104 becomes the buffer's address
  // plus 104. Only the low 32 bits are changed, so a 64-bit field keeps the upper half that the
  // row gave it. memcpy is used because the offsets need not be aligned.
  for (size_t at : row.in_addresses) {
    uint32_t dword = 0;
    std::memcpy(&dword, out + at, 4);
    dword += guest_out;
    std::memcpy(out + at, &dword, 4);
  }
  Args args = row.args;
  // Translates the placeholders: with the buffer at 0x00200000, kOut2 (0xFFFF0004) becomes
  // 0x00200004. Other values pass unchanged, including 0, which the rows use for a null pointer.
  for (uint32_t& a : args) a = a >= kOut && a < kOutEnd ? guest_out + (a - kOut) : a;
  // Runs in the same world as the call that follows, so what it creates, such as a HOB, is there
  // for that call. Its own accesses and service calls stay in the trace and are compared too.
  if (row.first != nullptr) image ? test::CallImage(*world, row.first, {}) : row.host_first();
  // The mask is applied before the pointer check below, so an operation that returns a pointer
  // needs the full 32-bit mask for its result to be recognised as lying in the buffer.
  uint32_t result =
      (image ? test::CallImage(*world, row.function, args) : row.host(args)) & row.result_mask;
  // A pointer into the buffer is compared by its offset: the two sides' buffers differ.
  const bool into_buffer = result >= guest_out && result < guest_out + size;
  // Turns the address into an offset, so a pointer to byte 16 of the buffer is reported as 16 on
  // both sides. The different label, "result out+", keeps it from matching a plain number of the
  // same value.
  if (into_buffer) result -= guest_out;
  std::string bytes = "out";
  // Only the first 12 bytes are compared, enough for three dword outputs. Longer inputs, such as
  // HOB lists and config tables, are not compared past that point, so an output placed further in
  // goes unchecked.
  for (int i = 0; i < 12; ++i) bytes += " " + sim::Hex(out[i], 2);
  std::vector<std::string> left = {(into_buffer ? "result out+" : "result ") + sim::Hex(result), bytes,
                                   "time " + std::to_string(world->bus().clock().now_ns())};
  // Each entry carries its first and last value and a count. Comparing all three checks how many
  // times a register was polled and what it read in the end, not just that it was touched.
  for (const sim::TraceEntry& e : world->bus().trace().entries()) {
    left.push_back(std::string(e.write ? "W " : "R ") + sim::Hex(e.address) + "/" +
                   std::to_string(e.width) + " " + sim::Hex(e.value) + ".." +
                   sim::Hex(e.last_value) + " x" + std::to_string(e.count));
  }
  for (const sim::TraceEvent& e : world->bus().trace().events()) {
    left.push_back(e.category + ": " + e.text);
  }
  for (const std::string& call : test::Calls(*world)) left.push_back(call);
  // Walks the whole list that the call left, not only the new HOBs, and prints every byte of each.
  // A HOB that was changed in place therefore shows up as well as one that was added.
  for (HobWalk walk(world->foundation().hob_list()); walk.Current() != nullptr; walk.Next()) {
    left.push_back("HOB " + sim::HexBytes(walk.Current(), walk.Current()->HobLength));
  }
  // Checked here rather than compared as text: if both sides reported the same fault, their lists
  // would still agree and the row would pass.
  EXPECT_EQ(world->engine().Fault(), "");
  return left;
}

// The host build's run is the expected value and the image's run the actual one. EXPECT rather
// than ASSERT lets the remaining rows run after a mismatch, and SCOPED_TRACE names the row that
// failed.
void ExpectImageAsHost(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<std::string> host = CallLeaves(row, false);
    EXPECT_EQ(CallLeaves(row, true), host);
  }
}

TEST(ImageCalls, UnreachedOperationsOnTheImageAsInTheHostBuild) {
  // The arguments are the pin, the I2C controller, the expander, a value or flag, and last the
  // operation: 0 for output, 1 for direction, 2 for input and 3 for polarity. A row passing 4
  // covers an operation that does not exist.
  const auto pin = [](const Args& a) {
    return ExpanderPinAccess(static_cast<UINT8>(a[0]), static_cast<UINT8>(a[1]),
                             static_cast<UINT8>(a[2]), static_cast<UINT8>(a[3]),
                             static_cast<UINT8>(a[4]));
  };
  // The second argument picks the operation: 1 sends a command, 2 sends data and 3 reads an
  // answer. The first is the context; the rows pass 1 just to have a non-null value, and 0 for the
  // row without a context.
  const auto ec = [](const Args& a) -> uint32_t {
    return static_cast<uint32_t>(EcAccess(reinterpret_cast<void*>(a[0]), a[1],
                                          static_cast<UINT8>(a[2]), static_cast<UINT8>(a[3]),
                                          reinterpret_cast<UINT8*>(a[4])));
  };
  const auto base = [](const Args& a) { return GetSerialIoMmioBase(a[0]); };
  // The arguments are base, address, bytes to write and their count, then the count to read and
  // where to put them. The "three input bytes" row writes one byte, 0x00, from kOut and reads
  // three into kOut2, so input and output do not overlap. Two other rows give a count of 1 with a
  // null pointer, one for each direction.
  const auto transfer = [](const Args& a) -> uint32_t {
    return static_cast<uint32_t>(I2cTransfer(a[0], static_cast<UINT8>(a[1]),
                                             reinterpret_cast<const UINT8*>(a[2]),
                                             static_cast<UINT8>(a[3]), static_cast<UINT8>(a[4]),
                                             reinterpret_cast<UINT8*>(a[5])));
  };
  // The first argument is the access width in bytes, followed by the port, the offset and the
  // destination. The destination stays an untyped pointer because the width decides how much of it
  // is written.
  const auto pcr = [](const Args& a) -> uint32_t {
    return static_cast<uint32_t>(ReadPcr(a[0], static_cast<UINT8>(a[1]), static_cast<UINT16>(a[2]),
                                         reinterpret_cast<void*>(a[3])));
  };
  // Goes from device and function to a port index, the opposite direction to rp_devfn below, which
  // takes a port number and writes the device and function to two separate dwords.
  const auto rp_index = [](const Args& a) -> uint32_t {
    return static_cast<uint32_t>(GetPchRootPortIndex(a[0], a[1], reinterpret_cast<UINT32*>(a[2])));
  };
  const auto rp_devfn = [](const Args& a) -> uint32_t {
    return static_cast<uint32_t>(
        GetRootPortDevFn(a[0], reinterpret_cast<UINT32*>(a[1]), reinterpret_cast<UINT32*>(a[2])));
  };
  // The second argument is the operation: 1 reads the status, 0 clears it, and 2 is used for an
  // operation that does not exist. The third is the bit number.
  const auto event = [](const Args& a) -> uint32_t {
    return TbtAccessEventStatus(a[0], static_cast<UINT8>(a[1]), static_cast<UINT8>(a[2]),
                                static_cast<UINT16>(a[3]));
  };
  // Each low hex digit of the routing names the pad group wired to one GPE dword, lowest digit
  // first. 0x760 puts group 0 in the first dword, group 6 in the second and group 7 in the third,
  // so pad 0x01060002, which is in group 6, has a direct GPE.
  const Json direct_gpe = {{"gpio", {{"gpe_routing", "0x00000760"}}},
                           {"thunderbolt", {{"event", {{"mode", "pulse"}}}}}};
  const auto tbt_port = [](const Args& a) -> uint32_t {
    return TbtFindRootPort(static_cast<UINT8>(a[0]), reinterpret_cast<UINT32*>(a[1]),
                           reinterpret_cast<UINT32*>(a[2]));
  };
  const auto hex = [](const Args& a) -> uint32_t {
    return NibbleToHexDigit(static_cast<UINT8>(a[0]));
  };
  // Pin n is bit n of this 24-bit value. 0x005A00 has bits 9, 11, 12 and 14 set and bit 10 clear,
  // so driving pin 10 high is a real change, and a write that disturbed its neighbours in the same
  // byte would show in the trace.
  const Json ready = Expander("0x22", {{"output", "0x005A00"}});
  // The EC model answers command 0xB3 with 0x07, so a row that reads an answer finds 0x07 in the
  // buffer rather than the 0xEE fill.
  const Json ec_answers = {{"ec", {{"answers", {{"0xB3", "0x07"}}}}}};
  // The rows for stuck hardware set a TSC of 1,600,000,000 kHz where the wait would otherwise poll
  // a great many times before its deadline. Virtual time is compared too, so the two sides have to
  // give up at the same moment. Rows with a byte result carry the 0xFF mask; the others compare
  // all 32 bits.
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
      {"pin operation 4", ready, "ExpanderPinAccess", {10, 4, 0, 1, 4}, pin, 0xFF},
      {"no controller 12", ready, "ExpanderPinAccess", {10, 12, 0, 1, 0}, pin, 0xFF},
      {"three input bytes", Expander("0x22", {{"inputs", "0x123456"}}), "I2cTransfer",
       {kBase, 0x22, kOut, 1, 3, kOut2}, transfer, 0xFFFFFFFF, 0, {0x00}},
      {"transfer without bytes to write", ready, "I2cTransfer", {kBase, 0x22, 0, 1, 0, 0},
       transfer},
      {"read to nowhere", ready, "I2cTransfer", {kBase, 0x22, kOut, 1, 1, 0}, transfer,
       0xFFFFFFFF, 0, {0x00}},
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
      {"EC busy for data", {{"ec", {{"ibf_busy_reads", "forever"}}}}, "EcAccess",
       {1, 2, 0xB0, 0x5A, 0}, ec},
      {"EC busy for three reads", {{"ec", {{"ibf_busy_reads", 3}}}}, "EcAccess",
       {1, 1, 0xB0, 0, 0}, ec},
      {"EC never answers", {{"ec", {{"obf_after_reads", "never"}}}}, "EcAccess",
       {1, 3, 0xB3, 0, kOut}, ec},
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
      {"Thunderbolt root port 0: none", Json::object(), "TbtFindRootPort", {0, kOut, kOut2},
       tbt_port, 0xFF},
      {"Thunderbolt root port 5", Json::object(), "TbtFindRootPort", {5, kOut, kOut2}, tbt_port,
       0xFF},
      {"Thunderbolt root port 16 on LP", {{"pch", {{"lpc_device_id", "0x9D48"}}}},
       "TbtFindRootPort", {16, kOut, kOut2}, tbt_port, 0xFF},
      {"Thunderbolt root port 21: the CPU's", Json::object(), "TbtFindRootPort", {21, kOut, kOut2},
       tbt_port, 0xFF},
      {"Thunderbolt root port 29: past the CPU's", Json::object(), "TbtFindRootPort",
       {29, kOut, kOut2}, tbt_port, 0xFF},
      {"hex digit of 12", Json::object(), "NibbleToHexDigit", {12}, hex, 0xFF},
      {"no hex digit of 16", Json::object(), "NibbleToHexDigit", {16}, hex, 0xFF},
  };
  ExpectImageAsHost(rows);
}

}  // namespace

namespace {

// Chooses the PCH by its LPC device ID and lays further settings over it. In the rows below,
// 0xA145 stands for the H series, 0x9D48 for LP and 0x9D44 for an ID the library does not know.
Json Pch(const char* lpc_device_id, Json extra = Json::object()) {
  return test::Merge({{"pch", {{"lpc_device_id", lpc_device_id}}}}, std::move(extra));
}

// The PCH and GPIO library's refusals and both series, as the image runs them.
TEST(ImageCalls, PchAndGpioLibraryOnTheImageAsInTheHostBuild) {
  const auto u8 = [](uint32_t v) { return static_cast<UINT8>(v); };
  // Buffer addresses travel as plain 32-bit arguments; this turns them back into pointers for the
  // host call. A 0 becomes a null pointer, which the "PWRM base to nowhere" row relies on.
  const auto ptr = [](uint32_t v) { return reinterpret_cast<UINT32*>(v); };
  const auto set_output = [](const Args& a) -> uint32_t { return GpioSetPadOutput(a[0], a[1]); };
  const auto get_input = [&](const Args& a) -> uint32_t { return GpioGetPadInput(a[0], ptr(a[1])); };
  const auto owner = [&](const Args& a) -> uint32_t { return GpioGetPadOwner(a[0], ptr(a[1])); };
  // The third argument separates a write from a read: any nonzero value writes. The row here
  // passes 0, so kOut receives the value read.
  const auto pad_cfg = [&](const Args& a) -> uint32_t {
    return GpioAccessPadCfg(a[0], a[1], a[2] != 0, ptr(a[3]));
  };
  // The three outputs go to bytes 0, 4 and 8 of the buffer, which fills exactly the 12 bytes that
  // CallLeaves compares.
  const auto groups = [&](const Args& a) -> uint32_t {
    return GpioGetGpeGroups(ptr(a[0]), ptr(a[1]), ptr(a[2]));
  };
  const auto gpe = [&](const Args& a) -> uint32_t { return GpioGetPadGpe(a[0], ptr(a[1])); };
  const auto shared = [](const Args& a) -> uint32_t { return GpioIsSharedGpe(a[0]); };
  const auto clear_gpe = [](const Args& a) -> uint32_t { return GpioClearPadGpeStatus(a[0]); };
  const auto gpe_status = [&](const Args& a) -> uint32_t {
    return GpioGetPadGpeStatus(a[0], ptr(a[1]));
  };
  const auto clear_smi = [](const Args&) -> uint32_t { return GpioClearAllSmiStatus(); };
  const auto first = [](const Args&) -> uint32_t { return GetFirstGpioGroupId(); };
  const auto last = [](const Args&) -> uint32_t { return GetLastGpioGroupId(); };
  // Pad numbers carry the series in the top byte (0x01 for H, 0x02 for LP), the group in the next
  // byte and the pad in the low part. 0x02060010 is thus pad 16 of LP's group 6, which the rows
  // use as a pad past the end of its group.
  const auto matches = [](const Args& a) -> uint32_t { return GpioPadMatchesPch(a[0]); };
  const auto ports = [](const Args&) -> uint32_t { return GetPchRootPortCount(); };
  const auto tbt_group = [](const Args&) -> uint32_t { return GetTbtGpioGroupId(); };
  const auto pwrm = [&](const Args& a) -> uint32_t { return GetPwrmBase(ptr(a[0])); };
  // Widths 2 and 4 at offset 0x0728 are aligned. The misaligned row reads 4 bytes at 0x0726, which
  // leaves a remainder of 2 when divided by 4, and another row asks for a width of 3, which is no
  // register width.
  const auto pcr = [&](const Args& a) -> uint32_t {
    return ReadPcr(a[0], u8(a[1]), static_cast<UINT16>(a[2]), reinterpret_cast<void*>(a[3]));
  };
  // A 24-bit timer at 3.579545 MHz wraps about every 4.687 s, so the 12-second delay spans more
  // than two wraps. The row starting at 4,686,868,304 ns begins about 360 ticks before the first
  // wrap; its 100 us take about 358 ticks, so the wait ends right beside the wrap, where a
  // difference between start and end is easiest to get wrong.
  const auto delay = [](const Args& a) -> uint32_t { return MicroSecondDelay(a[0]); };
  const auto rp_devfn = [&](const Args& a) -> uint32_t {
    return GetPchRootPortDevFn(a[0], ptr(a[1]), ptr(a[2]));
  };
  const auto rp_index = [&](const Args& a) -> uint32_t {
    return GetPchRootPortIndex(a[0], a[1], ptr(a[2]));
  };
  // Routing 0x765 puts group 5 in the first GPE dword, group 6 in the second and group 7 in the
  // third. Groups outside these three, such as 2 and 9, use the shared GPE, so this one board
  // serves both the direct and the shared rows.
  const Json h = Pch("0xA145", {{"gpio", {{"gpe_routing", "0x00000765"}}}});
  // With a routing of 0, group 0 is in the first dword, so LP pad 0x02000003 has a direct GPE
  // there.
  const Json lp = Pch("0x9D48", {{"gpio", {{"gpe_routing", "0x00000000"}}}});
  const Json unknown = Pch("0x9D44");
  // Merging onto h keeps the H device ID and the routing, so a difference from the h rows comes
  // from the missing PMC alone.
  const Json no_pmc = test::Merge(h, {{"pch", {{"pmc_present", false}}}});
  // Owner 1 on this pad stands for a pad that belongs to someone else. The same pad number is used
  // with the plain h board, which gives a granted and a refused access to the one pad.
  const Json foreign = test::Merge(h, {{"gpio", {{"pads", {{"0x01060010", {{"owner", 1}}}}}}}});
  // The pending status is on pad 5 of group 2, a group that 0x765 does not route, so reading and
  // clearing it goes through the shared GPE.
  const Json pending = test::Merge(
      h, {{"gpio", {{"pads", {{"0x01020005", {{"gpe_status", true}}}}}}}});
  // Most operations appear with a valid pad and again with a wrong series, an unknown PCH or a pad
  // past its group. On a refusal the buffer and the trace matter as much as the status: they show
  // whether an output was written or a register touched before the operation gave up.
  const std::vector<Row> rows = {
      {"H pad output", h, "GpioSetPadOutput", {0x01060010, 1}, set_output},
      {"LP pad output", lp, "GpioSetPadOutput", {0x02040003, 1}, set_output},
      {"output of a foreign pad", foreign, "GpioSetPadOutput", {0x01060010, 1}, set_output},
      {"output of an LP pad on H", h, "GpioSetPadOutput", {0x02000003, 1}, set_output},
      {"output on an unknown PCH", unknown, "GpioSetPadOutput", {0x01000000, 1}, set_output},
      {"LP pad past its group", lp, "GpioSetPadOutput", {0x02060010, 1}, set_output},
      {"LP group past the table", lp, "GpioSetPadOutput", {0x02080000, 1}, set_output},
      {"H pad input", h, "GpioGetPadInput", {0x01060010, kOut}, get_input},
      {"input of a foreign pad", foreign, "GpioGetPadInput", {0x01060010, kOut}, get_input},
      {"pad configuration read", h, "GpioAccessPadCfg", {0xFF, 0x01060010, 0, kOut}, pad_cfg},
      {"owner on an unknown PCH", unknown, "GpioGetPadOwner", {0x01000000, kOut}, owner},
      {"owner of group 0xFF", lp, "GpioGetPadOwner", {0x02FF0000, kOut}, owner},
      {"H routing", h, "GpioGetGpeGroups", {kOut, kOut2, kOut3}, groups},
      {"routing without the PMC", no_pmc, "GpioGetGpeGroups", {kOut, kOut2, kOut3}, groups},
      {"H pad in the first dword", h, "GpioGetPadGpe", {0x01050003, kOut}, gpe},
      {"H pad in the third dword", h, "GpioGetPadGpe", {0x01070017, kOut}, gpe},
      {"H pad on the shared GPE", h, "GpioGetPadGpe", {0x01020003, kOut}, gpe},
      {"LP pad in the first dword", lp, "GpioGetPadGpe", {0x02000003, kOut}, gpe},
      {"H group past the last", h, "GpioGetPadGpe", {0x010A0000, kOut}, gpe},
      {"GPE of a pad past its group", lp, "GpioGetPadGpe", {0x02060010, kOut}, gpe},
      {"GPE of an LP pad on H", h, "GpioGetPadGpe", {0x02000003, kOut}, gpe},
      {"GPE without the PMC", no_pmc, "GpioGetPadGpe", {0x01050003, kOut}, gpe},
      {"shared GPE", h, "GpioIsSharedGpe", {0x01020003}, shared, 0xFF},
      {"direct GPE", h, "GpioIsSharedGpe", {0x01060003}, shared, 0xFF},
      {"clear a pending GPE", pending, "GpioClearPadGpeStatus", {0x01020005}, clear_gpe},
      {"clear a direct pad's GPE", h, "GpioClearPadGpeStatus", {0x01060005}, clear_gpe},
      {"clear group 9's shared GPE", h, "GpioClearPadGpeStatus", {0x01090000}, clear_gpe},
      {"read a pending GPE", pending, "GpioGetPadGpeStatus", {0x01020005, kOut}, gpe_status},
      {"read a direct pad's GPE", h, "GpioGetPadGpeStatus", {0x01060005, kOut}, gpe_status},
      {"read the GPE of a pad past its group", lp, "GpioGetPadGpeStatus", {0x02060010, kOut},
       gpe_status},
      {"read group 9's shared GPE", h, "GpioGetPadGpeStatus", {0x01090000, kOut},
       gpe_status},
      {"clear the GPE of a pad past its group", lp, "GpioClearPadGpeStatus", {0x02060010},
       clear_gpe},
      {"shared GPE of a pad past its group", lp, "GpioIsSharedGpe", {0x02060010}, shared, 0xFF},
      {"SMI status on H", h, "GpioClearAllSmiStatus", {}, clear_smi},
      {"SMI status on LP", lp, "GpioClearAllSmiStatus", {}, clear_smi},
      {"SMI status on an unknown PCH", unknown, "GpioClearAllSmiStatus", {}, clear_smi},
      {"first LP group", lp, "GetFirstGpioGroupId", {}, first},
      {"last LP group", lp, "GetLastGpioGroupId", {}, last},
      {"last H group", h, "GetLastGpioGroupId", {}, last},
      {"pad on an unknown PCH", unknown, "GpioPadMatchesPch", {0x01000000}, matches, 0xFF},
      {"H root ports", h, "GetPchRootPortCount", {}, ports, 0xFF},
      {"LP root ports", lp, "GetPchRootPortCount", {}, ports, 0xFF},
      {"root ports of an unknown PCH", unknown, "GetPchRootPortCount", {}, ports, 0xFF},
      {"LP Thunderbolt group", lp, "GetTbtGpioGroupId", {}, tbt_group},
      {"H Thunderbolt group", h, "GetTbtGpioGroupId", {}, tbt_group},
      {"PWRM base", h, "GetPwrmBase", {kOut}, pwrm},
      {"PWRM base to nowhere", h, "GetPwrmBase", {0}, pwrm},
      {"PWRM base without the PMC", no_pmc, "GetPwrmBase", {kOut}, pwrm},
      {"PCR word", h, "ReadPcr", {2, 0xAE, 0x0728, kOut}, pcr},
      {"PCR dword", h, "ReadPcr", {4, 0xAE, 0x0728, kOut}, pcr},
      {"PCR misaligned", h, "ReadPcr", {4, 0xAE, 0x0726, kOut}, pcr},
      {"PCR width 3", h, "ReadPcr", {3, 0xAE, 0x0728, kOut}, pcr},
      {"a short delay", h, "MicroSecondDelay", {30}, delay},
      {"a delay across timer wraps", h, "MicroSecondDelay", {12000000}, delay},
      {.name = "a delay started just before the timer's 24-bit wrap",
       .board = h,
       .function = "MicroSecondDelay",
       .args = {100},
       .host = delay,
       .start_ns = 4686868304},
      {"H root port 9", h, "GetPchRootPortDevFn", {9, kOut, kOut2}, rp_devfn},
      {"LP root port 12", lp, "GetPchRootPortDevFn", {12, kOut, kOut2}, rp_devfn},
      {"root port 0x1D.3 on H", h, "GetPchRootPortIndex", {0x1D, 3, kOut}, rp_index},
      {"root port 0x1B.0 on H", h, "GetPchRootPortIndex", {0x1B, 0, kOut}, rp_index},
      {"root port 0x1B.4 on H", h, "GetPchRootPortIndex", {0x1B, 4, kOut}, rp_index},
      {"root port 0x1D.9 on H", h, "GetPchRootPortIndex", {0x1D, 9, kOut}, rp_index},
      {"device 2 on H", h, "GetPchRootPortIndex", {2, 0, kOut}, rp_index},
      {"root port 0x1D.2 on LP", lp, "GetPchRootPortIndex", {0x1D, 2, kOut}, rp_index},
      {"root port 0x1D.5 on LP", lp, "GetPchRootPortIndex", {0x1D, 5, kOut}, rp_index},
      {"root port 0x1B.0 on LP", lp, "GetPchRootPortIndex", {0x1B, 0, kOut}, rp_index},
      {"root port on an unknown PCH", unknown, "GetPchRootPortIndex", {0x1C, 0, kOut}, rp_index},
  };
  ExpectImageAsHost(rows);
}

// The Thunderbolt controller's mailbox, resume wait, force-power line and event status.
TEST(ImageCalls, TbtControllerOnTheImageAsInTheHostBuild) {
  const auto u8 = [](uint32_t v) { return static_cast<UINT8>(v); };
  const auto mailbox = [&](const Args& a) -> uint32_t { return TbtMailboxCommand(u8(a[0])); };
  // The void operations leave EAX as it was: their rows compare all but a result.
  const auto wait = [](const Args&) -> uint32_t {
    TbtWaitForController();
    return 0;
  };
  const auto set_power = [&](const Args& a) -> uint32_t {
    TbtSetForcePower(u8(a[0]), u8(a[1]), a[2], u8(a[3]));
    return 0;
  };
  const auto get_power = [&](const Args& a) -> uint32_t {
    return TbtGetForcePower(u8(a[0]), u8(a[1]), a[2]);
  };
  const auto event = [&](const Args& a) -> uint32_t {
    return TbtAccessEventStatus(a[0], u8(a[1]), u8(a[2]), static_cast<UINT16>(a[3]));
  };
  // Starts from the routed board rather than the default one, so that the controller behind the
  // root port can be reached and the mailbox settings decide the outcome.
  const auto mailbox_board = [](Json mailbox) {
    return test::RoutedController({{"thunderbolt", {{"mailbox", std::move(mailbox)}}}});
  };
  // The same routed board, but changing the controller itself: whether it answers, and how long it
  // takes to show its ID after a resume.
  const auto controller_board = [](Json controller) {
    return test::RoutedController({{"thunderbolt", {{"controller", std::move(controller)}}}});
  };
  // The force-power line is pin 10 of the expander, and 0x000400 is bit 10, so the line starts
  // high. The row that sets it to 0 therefore makes a real change, and the row that reads it finds
  // a 1 rather than the default.
  const Json expander = {{"thunderbolt", {{"force_power", {{"line", "expander"}, {"pin", 10}}}}},
                         {"i2c", {{"expanders", {{"0x22", {{"output", "0x000400"}}}}}}}};
  // Group 2 is not among the groups 5, 6 and 7 named by this routing, so the pending event of pad
  // 0x01020005 is found through the shared GPE.
  const Json shared_pending = {{"gpio",
                                {{"gpe_routing", "0x00000765"},
                                 {"pads", {{"0x01020005", {{"gpe_status", true}}}}}}}};
  // Here group 6 sits in the second GPE dword, so pad 0x01060002 has a status bit of its own,
  // which is the direct path through the same operation.
  const Json direct_gpe = {{"gpio", {{"gpe_routing", "0x00000760"}}}};
  // Takes no arguments, unlike the other lambdas, because it serves as a row's host_first. The
  // lambda `create` further down wraps the same call as the operation under test.
  const auto create_hob = []() -> uint32_t { return CreateTbtInfoHob(); };
  const auto cycle = [](const Args&) -> uint32_t {
    TbtForcePowerCycle();
    return 0;
  };
  // The power cycle needs the Thunderbolt HOB, so these rows create it first in the same world.
  // The row for a missing HOB is written out by hand, because this helper would supply one.
  const auto cycle_row = [&](const char* name, Json board) {
    return Row{.name = name,
               .board = std::move(board),
               .function = "TbtForcePowerCycle",
               .args = {},
               .host = cycle,
               .result_mask = 0,
               .first = "CreateTbtInfoHob",
               .host_first = create_hob};
  };
  // In the PCI bus-number register the lowest byte is the primary bus, the next the secondary and
  // the third the subordinate. 0x00707000 therefore leads from bus 0 to bus 0x70 and no further,
  // so accesses to bus 0x70 pass through the root port.
  const Json cycle_board = {{"thunderbolt", {{"root_port", {{"bus_numbers", "0x00707000"}}}}}};
  // Merges the event and controller settings into the board above instead of replacing its
  // Thunderbolt section, which would drop the bus numbers and cut the controller off.
  const auto cycle_with = [&](Json thunderbolt) {
    return test::Merge(cycle_board, {{"thunderbolt", std::move(thunderbolt)}});
  };
  const auto create = [](const Args&) -> uint32_t { return CreateTbtInfoHob(); };
  // Root port 9 of LP (0x1D) set to answer at function 5, which LP's 0x1D does not have.
  const Json lp_port_at_5 = test::Merge(
      {{"pch", {{"lpc_device_id", "0x9D48"}}}, {"root_ports", {{"port_config", {{"0xE2", "0x00000005"}}}}}},
      test::SetByte("Setup", 0xFFD, 9));
  // Waits are covered at several lengths: done at the first poll, done after a few, and not done
  // at all. An error of one in a poll count or a timeout changes the access counts or the virtual
  // time, even where the operation itself returns nothing.
  const std::vector<Row> rows = {
      {"HOB naming a root port LP lacks", lp_port_at_5, "CreateTbtInfoHob", {}, create},
      {"power cycle without the HOB", cycle_with({{"event", {{"mode", "held"}}}}),
       "TbtForcePowerCycle", {}, cycle, 0},
      cycle_row("power cycle of an answering controller",
                test::RoutedController({{"thunderbolt", {{"event", {{"mode", "held"}}}}}})),
      cycle_row("power cycle, event cleared for good", cycle_with({{"event", {{"mode", "pulse"}}}})),
      cycle_row("power cycle answered in pass 3",
                cycle_with({{"event", {{"mode", "held"}}},
                            {"controller", {{"power_up_delay_us", 150000}}}})),
      cycle_row("power cycle never answered",
                cycle_with({{"event", {{"mode", "held"}}}, {"controller", {{"answers", false}}}})),
      {"mailbox done at once", mailbox_board({{"done_after_polls", 1}}), "TbtMailboxCommand",
       {0x32}, mailbox, 0xFF},
      {"mailbox done at the third poll", mailbox_board({{"done_after_polls", 3}}),
       "TbtMailboxCommand", {0x32}, mailbox, 0xFF},
      {"mailbox never done", mailbox_board({{"done_after_polls", "never"}}), "TbtMailboxCommand",
       {0x32}, mailbox, 0xFF},
      {"mailbox of an absent controller", controller_board({{"answers", false}}),
       "TbtMailboxCommand", {0x32}, mailbox, 0xFF},
      {"resume refused", mailbox_board({{"by_command", {{"0x08", "never"}}}}),
       "TbtWaitForController", {}, wait, 0},
      {"resumed at once", test::RoutedController(), "TbtWaitForController", {}, wait, 0},
      {"resumed after 250 ms", controller_board({{"resume_id_delay_us", 250000}}),
       "TbtWaitForController", {}, wait, 0},
      {"never resumed", controller_board({{"resume_id_delay_us", "never"}}),
       "TbtWaitForController", {}, wait, 0},
      {"force power on a pad", Json::object(), "TbtSetForcePower", {0, 0, 0x01060010, 1},
       set_power, 0},
      {"force power on the expander", expander, "TbtSetForcePower", {1, 0, 10, 0}, set_power, 0},
      {"force power on no line", Json::object(), "TbtSetForcePower", {2, 0, 10, 1}, set_power, 0},
      {"force-power level of a pad", Json::object(), "TbtGetForcePower", {0, 0, 0x01060010},
       get_power, 0xFF},
      {"force-power level of the expander", expander, "TbtGetForcePower", {1, 0, 10}, get_power,
       0xFF},
      {"force-power level of no line", Json::object(), "TbtGetForcePower", {2, 0, 10}, get_power,
       0xFF},
      {"shared event status read", shared_pending, "TbtAccessEventStatus", {0x01020005, 1, 2, 0x1884},
       event, 0xFF},
      {"shared event status cleared", shared_pending, "TbtAccessEventStatus",
       {0x01020005, 0, 2, 0x1884}, event, 0xFF},
      {"direct event status cleared, bit 10", direct_gpe, "TbtAccessEventStatus",
       {0x01060002, 0, 10, 0x1884}, event, 0xFF},
      {"event operation 2", Json::object(), "TbtAccessEventStatus", {0x01060002, 2, 2, 0x1884},
       event, 0xFF},
  };
  ExpectImageAsHost(rows);
}

// HOB lists laid out byte by byte, walked by the image as by the host build.
class HobBytes {
 public:
  // The name looked for, at the buffer's start; the list follows it.
  HobBytes() { Guid(kWanted); }
  // The name fills the first 16 bytes, so the list begins at byte 16. The value stays inside the
  // placeholder range and is translated like any other buffer address.
  static constexpr uint32_t kList = kOut + 16;

  // A hand-off HOB whose end-of-list address is `end` bytes into the list (a pointer into the
  // buffer), or the 64-bit `absolute` when given.
  // A length below the table's gives a hand-off HOB of that many bytes, without the address.
  HobBytes& Handoff(uint16_t length, uint32_t end, uint64_t absolute = 0) {
    Header(EFI_HOB_TYPE_HANDOFF, length);
    // Too short to hold the end address, so only zero bytes follow the header and nothing is
    // marked for relocation. `end` and `absolute` have no effect here.
    if (length < 56) {
      bytes_.resize(bytes_.size() + length - 8, 0);
      return *this;
    }
    bytes_.resize(bytes_.size() + 40, 0);  // version, boot mode and the memory bounds
    // Stores the offset from the buffer's start and notes where it lies, so that CallLeaves can
    // add the real address. For Handoff(56, 88) the field holds 16 + 88 = 104. An absolute value
    // is not noted, so it reaches the walker exactly as given.
    if (absolute == 0) {
      addresses_.push_back(bytes_.size());
      absolute = 16 + end;
    }
    // Writes the address in little-endian order, as the guest reads it. 0x100000000 becomes four
    // zero bytes followed by 01 00 00 00, so code that looked only at the low half would see an
    // address of 0.
    for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<uint8_t>(absolute >> (8 * i)));
    // Pads a table longer than 56 bytes with zeros, so that the next HOB starts where the length
    // field says.
    bytes_.resize(bytes_.size() + length - 56, 0);
    return *this;
  }
  // Writes the name only when the stated length has room for the 8-byte header and the 16-byte
  // name. A length of 16 gives a HOB with 8 zero bytes and no name, so a walker that compared a
  // full name would read on into the next HOB.
  HobBytes& GuidHob(uint8_t name, uint16_t length) {
    Header(EFI_HOB_TYPE_GUID_EXTENSION, length);
    // Header has already added its 8 bytes, so stepping back by 8 finds where this HOB begins.
    const size_t start = bytes_.size() - 8;
    if (length >= 24) Guid(name);
    // Sizes the HOB from its own start, which adds zero data after the name when the length is
    // above 24. The minimum of 8 keeps the header whole when the stated length is smaller than
    // that.
    bytes_.resize(start + std::max<uint16_t>(length, 8), 0);
    return *this;
  }
  // Type 2 is neither a hand-off, a GUID extension nor the end of the list, so a search should
  // step over it. With length 4 the resize takes bytes away: the header is cut to its type and
  // length, and the next HOB starts 4 bytes in, exactly where the stated length leads.
  HobBytes& Other(uint16_t length) {
    Header(2, length);
    bytes_.resize(bytes_.size() + length - 8, 0);
    return *this;
  }
  // A walker that is not given an end address stops only here, so the lists in the rows finish
  // with it.
  HobBytes& End() { return Header(EFI_HOB_TYPE_END_OF_HOB_LIST, 8); }

  // Passes the list's start and the name's address, both inside the buffer. A returned pointer
  // into the list is then reported by its offset, so the row compares which HOB was chosen and not
  // merely that one was. The bytes are copied, so the row does not depend on the builder staying
  // alive.
  Row Find(const char* name) const {
    return Row{.name = name,
               .board = Json::object(),
               .function = "FindGuidHobFrom",
               .args = {kList, kOut},
               .host = [](const Args& a) -> uint32_t {
                 return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(FindGuidHobFrom(
                     reinterpret_cast<const void*>(a[0]), reinterpret_cast<const EFI_GUID*>(a[1]))));
               },
               .in = bytes_,
               .in_addresses = addresses_};
  }
  // Rows use this for the HOB to be found and 1 for the others. The two names, 0x5A to 0x69 and
  // 0x01 to 0x10, have no byte in common, so a partial comparison could not mistake one for the
  // other.
  static constexpr uint8_t kWanted = 0x5A;

 private:
  // Type and length go in as little-endian 16-bit values, followed by the four reserved bytes, 8
  // bytes in all. The length is written as given and is not checked against what is appended
  // afterwards.
  HobBytes& Header(uint16_t type, uint16_t length) {
    bytes_.insert(bytes_.end(), {static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8),
                                 static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                                 0, 0, 0, 0});
    return *this;
  }
  // Makes a 16-byte name from one number by counting upwards, so that every byte of it differs and
  // a comparison of only a part, or in the wrong order, can be told apart.
  void Guid(uint8_t name) {
    for (uint8_t i = 0; i < 16; ++i) bytes_.push_back(static_cast<uint8_t>(name + i));
  }
  std::vector<uint8_t> bytes_;
  // Offsets into bytes_ whose dwords need the buffer's address added. They are handed to the row
  // as in_addresses.
  std::vector<size_t> addresses_;
};

TEST(ImageCalls, HobWalksOnTheImageAsInTheHostBuild) {
  constexpr uint8_t kWanted = HobBytes::kWanted;
  // The hand-off ends are counted from the list's start. A 56-byte hand-off, a 24-byte GUID HOB
  // and the 8-byte end marker make 88, the end used by the well-formed list. An end of 48 falls
  // inside the hand-off itself, and one of 64 leaves only 8 of the GUID HOB's 24 bytes before the
  // end.
  const std::vector<Row> rows = {
      HobBytes().GuidHob(kWanted, 32).End().Find("the first HOB"),
      HobBytes().Other(16).GuidHob(1, 24).GuidHob(kWanted, 40).End().Find("after two others"),
      HobBytes().GuidHob(1, 24).End().Find("not in the list"),
      HobBytes().GuidHob(kWanted, 16).End().Find("a GUID HOB shorter than its name"),
      HobBytes().Other(4).GuidHob(kWanted, 24).End().Find("a HOB shorter than its header"),
      HobBytes().Handoff(56, 56 + 24 + 8).GuidHob(kWanted, 24).End().Find("within the hand-off's end"),
      HobBytes().Handoff(56, 48).GuidHob(kWanted, 24).End().Find("past the hand-off's end"),
      HobBytes().Handoff(56, 56 + 8).GuidHob(kWanted, 24).End().Find("running past the end"),
      HobBytes().Handoff(56, 0, 0x100000000ull).GuidHob(kWanted, 24).End().Find("an end past 4 GB"),
      HobBytes().Handoff(56, 0, 8).GuidHob(kWanted, 24).End().Find("an end before the list"),
      HobBytes().Handoff(16, 0).GuidHob(kWanted, 24).End().Find("a hand-off HOB too short"),
  };
  ExpectImageAsHost(rows);
  Row none = HobBytes().Find("no list");
  // Replaces the list address by a null pointer. 0 is outside the placeholder range, so it arrives
  // as 0, while the name is still given properly.
  none.args[0] = 0;
  ExpectImageAsHost({none});
}

// A config-block table laid out in the buffer (its size at 0x00, its count at 0x11, block
// offsets from 0x18), looked up by block id; the block pointer goes to 0xF0, past what is
// compared, and only the status is.
Row ConfigBlockLookup(const char* name, uint32_t size, uint8_t count,
                      std::vector<uint32_t> offsets) {
  std::vector<uint8_t> table(0x100, 0);
  std::memcpy(table.data(), &size, 4);
  table[0x11] = count;
  for (size_t i = 0; i < offsets.size(); ++i) {
    std::memcpy(table.data() + 0x18 + 4 * i, &offsets[i], 4);
    // Marks the block with the id being searched for, but only if it lies below the result slot at
    // 0xF0. For an offset of 0x100 nothing is written, because that is already past the end of the
    // buffer.
    if (offsets[i] + 2 <= 0xF0) table[offsets[i]] = 2;  // block id 2
  }
  // The result slot at 0xF0 holds an address when the lookup succeeds, and the two sides'
  // addresses differ. It stays clear of the 12 compared bytes for that reason.
  return Row{.name = name,
             .board = Json::object(),
             .function = "GetConfigBlock",
             .args = {kOut, 2, kOut + 0xF0},
             .host = [](const Args& a) -> uint32_t {
               return static_cast<uint32_t>(GetConfigBlock(reinterpret_cast<void*>(a[0]),
                                                           static_cast<UINT16>(a[1]),
                                                           reinterpret_cast<void**>(a[2])));
             },
             .in = table};
}

TEST(ImageCalls, ConfigBlockLookupsOnTheImageAsInTheHostBuild) {
  // In the 0x1C row the entries sit at 0x18 and 0x1C, so the second starts where the table claims
  // to end. Writing it also overwrites the id just placed at 0x1C with 0x40, so the first entry
  // does not match by accident. In the last row a valid block follows an invalid one, which shows
  // whether the lookup stops at the bad entry or goes on.
  ExpectImageAsHost({
      ConfigBlockLookup("found", 0x100, 1, {0x40}),
      ConfigBlockLookup("a table too short for its count", 0x10, 1, {0x40}),
      ConfigBlockLookup("an offset entry past the table", 0x1C, 2, {0x1C, 0x40}),
      ConfigBlockLookup("a block past the table, then one inside", 0x100, 2, {0x100, 0x40}),
  });
}

// The CPU policy operations on a policy the module's own CreateCpuPolicy built on the same side,
// optionally edited first (a record missing, a pointer field above 4 GB): each leaves the same
// status, records, service calls, HOBs and accesses on the image as in the host build.
struct PolicyRow {
  const char* name;
  Json board;
  const char* function;
  // One signature serves all operations; a lambda ignores what its operation does not take. The
  // last argument is null for the kNone forms, so the same lambda covers the rows with and without
  // a policy.
  std::function<uint32_t(const EFI_PEI_SERVICES**, const SetupImage*, CpuPolicyPpi*)> host;
  // kHook: (services, Setup, policy); kWithImages: (policy, Setup, Setup), kVoid... returning none
  // kNone...: called with no policy (null) instead of the one built.
  enum Form {
    kPolicy, kHook, kWithImages, kVoidWithImages, kNone, kNoneHook, kNoneWithImages,
    kNoneVoidWithImages
  };
  // Has to agree with the operation's real parameters, because it alone decides what the image is
  // given. The host lambda would not notice a wrong form, and the two sides would then be called
  // differently.
  Form form = kPolicy;
  bool with_setup = true;  // the Setup image is given (zeroed, else null)
  // Runs after the policy is built and before the operation, on both sides alike.
  std::function<void(CpuPolicyPpi*)> edit = {};
  std::vector<std::pair<uint32_t, uint8_t>> setup_bytes = {};  // Setup image bytes set
};

// Turns the policy and its records into one string. A missing record prints as "none", which keeps
// the later ones in their places and makes a missing record differ from a zeroed one. The policy's
// own bytes include its pointer fields unchanged, so the two sides have to place the records at
// the same addresses to agree.
std::string PolicyRecords(const CpuPolicyPpi* policy) {
  std::string out;
  const auto add = [&out](const void* r, size_t size) {
    out += r == nullptr ? "none|" : sim::HexBytes(r, size) + "|";
  };
  const PowerMgmtConfig* pm = policy->PowerMgmtConfigPtr;
  add(policy, sizeof(CpuPolicyPpi));
  if (policy->CpuConfigPtr != nullptr) {
    // The EC access function is each side's own code: only whether it is set is compared.
    CpuConfig config = *policy->CpuConfigPtr;
    config.EcAccessFunction = config.EcAccessFunction != 0;
    add(&config, sizeof(CpuConfig));
  } else {
    add(nullptr, 0);
  }
  // The edited rows can leave the CPU or power-management pointer null, and these accessors are
  // then handed that null, so they have to accept it.
  add(FrequencyConfigOf(policy->CpuConfigPtr), sizeof(CpuFrequencyConfig));
  add(pm, sizeof(PowerMgmtConfig));
  add(PowerFeatureFlagsOf(pm), sizeof(PowerFeatureFlags));
  add(RatioListConfigOf(pm), sizeof(RatioListConfig));
  add(PowerLimitConfigOf(pm), sizeof(PowerLimitConfig));
  add(PowerControlFlagsOf(pm), sizeof(PowerControlFlags));
  add(CustomPowerLevelConfigOf(pm), sizeof(CustomPowerLevelConfig));
  add(PowerOptionFlagsOf(pm), sizeof(PowerOptionFlags));
  if (const FlashProtectionConfig* flash = FlashProtectionConfigOf(policy)) {
    // The module file's address is where each side sees flash.
    FlashProtectionConfig copy = *flash;
    // Reduced to set or not set for the same reason as the EC function: the addresses differ
    // between the two sides although they mean the same.
    copy.ModuleAddress = copy.ModuleAddress != 0;
    add(&copy, sizeof(copy));
  } else {
    add(nullptr, 0);
  }
  add(SinitConfigOf(policy), sizeof(SinitConfig));
  add(policy->CpuTuningConfigPtr, sizeof(CpuTuningConfig));
  return out;
}

// Builds a policy in a new world, edits it, calls the operation and lists what is left. Unlike
// CallLeaves it does not report virtual time, trace events or the width of an access, so a
// difference in those alone goes unnoticed here.
std::vector<std::string> PolicyCallLeaves(const PolicyRow& row, bool image) {
  auto world = image ? test::AttachImage(row.board) : test::Attach(row.board);
  // Four bytes hold one guest pointer. The image writes a 32-bit address into the slot, and the
  // host reads it back as a pointer of the same size.
  auto* slot = static_cast<CpuPolicyPpi**>(world->foundation().AllocatePeerMemory(4));
  const auto guest = [](const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); };
  // Each side uses its own CreateCpuPolicy. The records compared at the end therefore check the
  // creation too, which is what the rows with different processors rely on.
  const EFI_STATUS created =
      image ? test::CallImage(*world, "CreateCpuPolicy", {guest(slot)}) : CreateCpuPolicy(slot);
  CpuPolicyPpi* policy = created == EFI_SUCCESS ? *slot : nullptr;
  // If the creation fails there is nothing to edit or call, so the status and the last service
  // call stand for the outcome. Both sides then have to fail in the same way.
  if (policy == nullptr) return {"created " + sim::Hex(created), test::Calls(*world).back()};
  if (row.edit) row.edit(policy);
  auto* setup = static_cast<SetupImage*>(world->foundation().AllocatePeerMemory(sizeof(SetupImage)));
  // Starts from zeros so that an option a row does not name is off, then sets the listed bytes.
  // The offsets are not checked and have to lie within the Setup image.
  std::memset(setup, 0, sizeof(SetupImage));
  for (const auto& [offset, value] : row.setup_bytes) setup->Bytes[offset] = value;
  // The image is allocated even when the row withholds it; only the pointer passed on becomes
  // null. Memory is thus laid out alike in both kinds of row.
  const SetupImage* given = row.with_setup ? setup : nullptr;
  const EFI_PEI_SERVICES** services = world->foundation().services();
  // Marks where the creation ended, so that only the service calls and accesses made after it are
  // listed. The HOBs have no such mark and are listed in full.
  const size_t first_call = world->foundation().calls().size();
  const size_t first_access = world->bus().trace().entries().size();
  uint32_t result = 0;
  const bool none = row.form == PolicyRow::kNone || row.form == PolicyRow::kNoneHook ||
                    row.form == PolicyRow::kNoneWithImages ||
                    row.form == PolicyRow::kNoneVoidWithImages;
  // The built policy still exists in the null forms, and its records are compared afterwards, so a
  // call that changed it despite being given no policy would show.
  CpuPolicyPpi* passed = none ? nullptr : policy;
  if (!image) {
    result = row.host(services, given, passed);
  } else if (row.form == PolicyRow::kNone) {
    result = test::CallImage(*world, row.function, {0});
  } else if (row.form == PolicyRow::kNoneWithImages || row.form == PolicyRow::kNoneVoidWithImages) {
    // The same buffer stands in for both Setup images. A byte set by a row is therefore seen at
    // that offset in either one, which has to be kept in mind when choosing offsets. It also means
    // that the order of the two images does not matter here.
    result = test::CallImage(*world, row.function, {0, guest(given), guest(given)});
    if (row.form == PolicyRow::kNoneVoidWithImages) result = 0;
  } else if (row.form == PolicyRow::kHook || row.form == PolicyRow::kNoneHook) {
    // The hooks return nothing, so the image's EAX is dropped and the result stays 0, matching the
    // 0 from the host lambdas.
    test::CallImage(*world, row.function, {guest(services), guest(given), guest(passed)});
  } else if (row.form == PolicyRow::kWithImages || row.form == PolicyRow::kVoidWithImages) {
    result = test::CallImage(*world, row.function, {guest(policy), guest(given), guest(given)});
    // Clears whatever the void operation happened to leave in EAX, as the host lambda returns 0.
    if (row.form == PolicyRow::kVoidWithImages) result = 0;
  } else {
    result = test::CallImage(*world, row.function, {guest(policy)});
  }
  // The creation status comes first, so a side that failed to build its policy cannot match one
  // that built it.
  std::vector<std::string> left = {"created " + sim::Hex(created), "result " + sim::Hex(result),
                                   PolicyRecords(policy)};
  const auto& calls = world->foundation().calls();
  for (size_t i = first_call; i < calls.size(); ++i) {
    left.push_back(calls[i].service + "(" + calls[i].detail + ")");
  }
  for (HobWalk walk(world->foundation().hob_list()); walk.Current() != nullptr; walk.Next()) {
    left.push_back("HOB " + sim::HexBytes(walk.Current(), walk.Current()->HobLength));
  }
  const auto& entries = world->bus().trace().entries();
  for (size_t i = first_access; i < entries.size(); ++i) {
    const sim::TraceEntry& e = entries[i];
    left.push_back(std::string(e.write ? "W " : "R ") + sim::Hex(e.address) + " " +
                   sim::Hex(e.value) + " x" + std::to_string(e.count));
  }
  EXPECT_EQ(world->engine().Fault(), "");
  return left;
}

TEST(ImageCalls, CpuPolicyOperationsOnTheImageAsInTheHostBuild) {
  using Services = const EFI_PEI_SERVICES**;
  // The policy comes last in the shared signature whatever its place in the operation itself. This
  // lambda and the next three take neither the services nor Setup.
  const auto update = [](Services, const SetupImage*, CpuPolicyPpi* p) -> uint32_t {
    return UpdateCpuPolicyFromSetup(p);
  };
  const auto overrides = [](Services, const SetupImage*, CpuPolicyPpi* p) -> uint32_t {
    return ApplyCpuSetupOverrides(p);
  };
  const auto limit_row = [](Services, const SetupImage*, CpuPolicyPpi* p) -> uint32_t {
    return ApplyPowerLimitRow(p);
  };
  const auto custom = [](Services, const SetupImage*, CpuPolicyPpi* p) -> uint32_t {
    return ApplyCustomPowerLevelDefaults(p);
  };
  const auto info_hook = [](Services s, const SetupImage* i, CpuPolicyPpi* p) -> uint32_t {
    CpuInfoHook(s, i, p);
    return 0;
  };
  const auto limit_hook = [](Services s, const SetupImage* i, CpuPolicyPpi* p) -> uint32_t {
    PowerLimitHook(s, i, p);
    return 0;
  };
  // The Setup buffer is passed a second time as the CPU Setup image, just as the image call does
  // it. The flash lambda below takes the two in the opposite order.
  const auto pm_update = [](Services, const SetupImage* i, CpuPolicyPpi* p) -> uint32_t {
    return UpdatePowerMgmtPolicy(p, reinterpret_cast<const CpuSetupImage*>(i), i);
  };
  const auto flash = [](Services, const SetupImage* i, CpuPolicyPpi* p) -> uint32_t {
    CompleteFlashProtectionTable(p, i, reinterpret_cast<const CpuSetupImage*>(i));
    return 0;
  };
  const auto no_config = [](CpuPolicyPpi* p) { p->CpuConfigPtr = nullptr; };
  // Clears the address of one sub-record and keeps the power-management record itself, so the
  // operation gets further than it does with no_pm before it meets something missing.
  const auto no_features = [](CpuPolicyPpi* p) { p->PowerMgmtConfigPtr->FeatureFlags = 0; };
  // Turns on the policy bit for copying the SINIT words, which the matching row combines with a
  // nonzero byte at 0x18F of the CPU Setup variable.
  const auto sinit_copy = [](CpuPolicyPpi* p) {
    PolicyFeatureFlagsBits::SinitCopy.Store(&p->PolicyFeatureFlags, 1);
  };
  const auto no_pm = [](CpuPolicyPpi* p) { p->PowerMgmtConfigPtr = nullptr; };
  const auto no_tuning = [](CpuPolicyPpi* p) { p->CpuTuningConfigPtr = nullptr; };
  // Removes the four record pointers but keeps the policy, which separates a policy without
  // records from no policy at all.
  const auto bare = [](CpuPolicyPpi* p) {
    p->CpuConfigPtr = nullptr;
    p->PowerMgmtConfigPtr = nullptr;
    p->SecurityConfigSetPtr = nullptr;
    p->CpuTuningConfigPtr = nullptr;
  };
  // Every pointer field of the power-management record above 4 GB: no record is reached.
  const auto far_records = [](CpuPolicyPpi* p) {
    PowerMgmtConfig* pm = p->PowerMgmtConfigPtr;
    for (UINT64* field : {&pm->FeatureFlags, &pm->RatioList, &pm->PowerLimits, &pm->ControlFlags,
                          &pm->CustomLevels, &pm->OptionFlags, &pm->AuxConfig}) {
      *field |= 1ull << 32;
    }
  };
  // Takes away the service for reading variables, so the update has to cope without any of the
  // Setup data it would read for itself.
  const Json no_variables = {{"foundation", {{"variable_ppi", false}}}};
  // Sets one field of one simulated peer module. The field is called "value" for the input HOBs,
  // while the board-data peer takes "byte", hence the optional third argument.
  const auto peer_value = [](const char* peer, const char* value, const char* key = "value") {
    return Json{{"peers", {{peer, {{key, value}}}}}};
  };
  // The low hex digit of the CPUID leaf 1 value is the stepping, so 0x406E3 is stepping 3 and
  // 0x406E9 is stepping 9. The host bridge ID and the core count are varied along with it, because
  // the policy defaults are chosen from the combination.
  const auto cpu = [](uint32_t eax, uint16_t host_bridge, uint16_t cores) {
    return Json{{"cpu",
                 {{"cpuid", {{"leaf1", {{"eax", sim::Hex(eax)}}}}},
                  {"host_bridge_device_id", sim::Hex(host_bridge)},
                  {"cores", cores}}}};
  };
  // Changes the CpuSetup variable that the module reads for itself, unlike setup_bytes, which
  // fills the image passed as an argument. A value above 0xFF is written as two bytes: {0x40,
  // 0x1234} covers 0x40 and 0x41, so the next option in that row starts at 0x42.
  const auto cpu_setup = [](std::initializer_list<std::pair<uint32_t, uint32_t>> options) {
    Json patch = Json::object();
    for (const auto& [offset, value] : options) {
      patch = test::Merge(patch, test::SetByte("CpuSetup", offset, value, value > 0xFF ? 2 : 1));
    }
    return patch;
  };
  // The input values 0xFFFF and 0x10000 lie on either side of the 16-bit limit. The rows for a
  // missing record, a bare policy and no policy are kept apart, because an operation can give up
  // at a different point for each, after different accesses and service calls.
  const std::vector<PolicyRow> rows = {
      {"update", Json::object(), "UpdateCpuPolicyFromSetup", update},
      {"update without the variable PPI", no_variables, "UpdateCpuPolicyFromSetup", update},
      {"update of tuning in mode 1 with negative offsets", cpu_setup({{0x3D, 1}, {0x3F, 1}, {0x40, 0x1234}, {0x42, 5}, {0x44, 1}, {0x48, 1}, {0x4B, 7}, {0x4D, 1}}),
       "UpdateCpuPolicyFromSetup", update},
      {"policy of a class-2 part", cpu(0x406E3, 0x190C, 2), "ApplyCustomPowerLevelDefaults", custom},
      {"policy of stepping 9", cpu(0x406E9, 0x1904, 2), "ApplyCustomPowerLevelDefaults", custom},
      {"policy of a class-1 part with 4 cores", cpu(0x506E3, 0x190F, 4),
       "ApplyCustomPowerLevelDefaults", custom},
      {"policy of stepping 0", cpu(0x406E0, 0x1904, 2), "ApplyCustomPowerLevelDefaults", custom},
      {"policy of a class-1 part at stepping 2", cpu(0x506E2, 0x190F, 2),
       "ApplyCustomPowerLevelDefaults", custom},
      {"policy of a class-1 part with 3 cores", cpu(0x506E1, 0x190F, 3),
       "ApplyCustomPowerLevelDefaults", custom},
      {"update on a 0x506E0 part", test::Merge(cpu(0x506E3, 0x1900, 2), cpu_setup({{0x1A6, 1}})),
       "UpdateCpuPolicyFromSetup", update},
      {"update of vetoed tuning",
       test::Merge(cpu_setup({{0x3D, 1}}), {{"peers", {{"TuningVetoPpi", {{"veto", true}}}}}}),
       "UpdateCpuPolicyFromSetup", update},
      {"update of a bare policy", Json::object(), "UpdateCpuPolicyFromSetup", update, PolicyRow::kPolicy, true,
       bare},
      {"update without the CPU record", Json::object(), "UpdateCpuPolicyFromSetup", update,
       PolicyRow::kPolicy, true, no_config},
      {"update without the tuning record", Json::object(), "UpdateCpuPolicyFromSetup", update,
       PolicyRow::kPolicy, true, no_tuning},
      {"overrides", Json::object(), "ApplyCpuSetupOverrides", overrides},
      {"overrides of a bare policy", Json::object(), "ApplyCpuSetupOverrides", overrides,
       PolicyRow::kPolicy, true, bare},
      {"power-limit row", Json::object(), "ApplyPowerLimitRow", limit_row},
      {"power-limit row without its record", Json::object(), "ApplyPowerLimitRow", limit_row,
       PolicyRow::kPolicy, true, no_pm},
      {"power-limit row, records above 4 GB", Json::object(), "ApplyPowerLimitRow", limit_row,
       PolicyRow::kPolicy, true, far_records},
      {"custom level", Json::object(), "ApplyCustomPowerLevelDefaults", custom},
      {"custom level without its record", Json::object(), "ApplyCustomPowerLevelDefaults", custom,
       PolicyRow::kPolicy, true, no_pm},
      {"CPU information hook", Json::object(), "CpuInfoHook", info_hook, PolicyRow::kHook},
      {"CPU information hook without Setup", Json::object(), "CpuInfoHook", info_hook,
       PolicyRow::kHook, false},
      {"CPU information hook on a bare policy", Json::object(), "CpuInfoHook", info_hook,
       PolicyRow::kHook, true, bare},
      {"CPU information hook, input 0xFFFF", peer_value("CpuConfigInputHob", "0xFFFF"),
       "CpuInfoHook", info_hook, PolicyRow::kHook},
      {"CPU information hook, input 0x10000", peer_value("CpuConfigInputHob", "0x10000"),
       "CpuInfoHook", info_hook, PolicyRow::kHook},
      {"CPU information hook without input HOBs",
       {{"peers", {{"CpuConfigInputHob", {{"present", false}}},
                   {"SinitConfigInputHob", {{"present", false}}}}}},
       "CpuInfoHook", info_hook, PolicyRow::kHook},
      {"CPU information hook asking the board", peer_value("BoardDataPpi", "0x0D", "byte"),
       "CpuInfoHook", info_hook, PolicyRow::kHook, true, {}, {{0xE14, 1}}},
      {"CPU information hook asking no board", {{"peers", {{"BoardDataPpi", {{"present", false}}}}}},
       "CpuInfoHook", info_hook, PolicyRow::kHook, true, {}, {{0xE14, 1}}},
      {"power-limit hook", Json::object(), "PowerLimitHook", limit_hook, PolicyRow::kHook},
      {"power-limit hook without Setup", Json::object(), "PowerLimitHook", limit_hook,
       PolicyRow::kHook, false},
      {"power management", Json::object(), "UpdatePowerMgmtPolicy", pm_update,
       PolicyRow::kWithImages},
      {"power management without Setup", Json::object(), "UpdatePowerMgmtPolicy", pm_update,
       PolicyRow::kWithImages, false},
      {"power management, limit bit 3 and custom levels", Json::object(), "UpdatePowerMgmtPolicy",
       pm_update, PolicyRow::kWithImages, true, {}, {{0x10B, 1}, {0x124, 1}}},
      {"power management, bit 4 vetoed by Setup", Json::object(), "UpdatePowerMgmtPolicy",
       pm_update, PolicyRow::kWithImages, true, {}, {{0x23E, 1}, {0x124, 1}}},
      {"power management, records above 4 GB", Json::object(), "UpdatePowerMgmtPolicy", pm_update,
       PolicyRow::kWithImages, true, far_records},
      {"power management without feature flags", Json::object(), "UpdatePowerMgmtPolicy",
       pm_update, PolicyRow::kWithImages, true, no_features},
      {"flash table, EC answering 0x07", {{"ec", {{"answers", {{"0xB0", "0x07"}}}}}},
       "CompleteFlashProtectionTable", flash, PolicyRow::kVoidWithImages, true, {},
       {{kPlatformInfoEcPresentOffset, 1}}},
      {"flash table, EC answering 0x03", {{"ec", {{"answers", {{"0xB0", "0x03"}}}}}},
       "CompleteFlashProtectionTable", flash, PolicyRow::kVoidWithImages, true, {},
       {{kPlatformInfoEcPresentOffset, 1}}},
      {"flash table, EC answering 0x09", {{"ec", {{"answers", {{"0xB0", "0x09"}}}}}},
       "CompleteFlashProtectionTable", flash, PolicyRow::kVoidWithImages, true, {},
       {{kPlatformInfoEcPresentOffset, 1}}},
      {"flash table, EC not answering", {{"ec", {{"obf_after_reads", "never"}}}},
       "CompleteFlashProtectionTable", flash, PolicyRow::kVoidWithImages, true, {},
       {{kPlatformInfoEcPresentOffset, 1}}},
      {"flash table, EC busy", {{"ec", {{"ibf_busy_reads", "forever"}}}},
       "CompleteFlashProtectionTable", flash, PolicyRow::kVoidWithImages, true, {},
       {{kPlatformInfoEcPresentOffset, 1}}},
      {"flash table of no policy", Json::object(), "CompleteFlashProtectionTable", flash,
       PolicyRow::kNoneVoidWithImages},
      {"overrides without power management", Json::object(), "ApplyCpuSetupOverrides", overrides,
       PolicyRow::kPolicy, true, no_pm},
      {"update copying the SINIT words", cpu_setup({{0x18F, 0x5A}}), "UpdateCpuPolicyFromSetup",
       update, PolicyRow::kPolicy, true, sinit_copy},
      {"power management of a bare policy", Json::object(), "UpdatePowerMgmtPolicy", pm_update,
       PolicyRow::kWithImages, true, bare},
      {"flash table", Json::object(), "CompleteFlashProtectionTable", flash,
       PolicyRow::kVoidWithImages},
      {"flash table without Setup", Json::object(), "CompleteFlashProtectionTable", flash,
       PolicyRow::kVoidWithImages, false},
      {"flash table of a bare policy", Json::object(), "CompleteFlashProtectionTable", flash,
       PolicyRow::kVoidWithImages, true, bare},
      {"power-limit row of no policy", Json::object(), "ApplyPowerLimitRow", limit_row,
       PolicyRow::kNone},
      {"custom level of no policy", Json::object(), "ApplyCustomPowerLevelDefaults", custom,
       PolicyRow::kNone},
      {"overrides of no policy", Json::object(), "ApplyCpuSetupOverrides", overrides,
       PolicyRow::kNone},
      {"power management of no policy", Json::object(), "UpdatePowerMgmtPolicy", pm_update,
       PolicyRow::kNoneWithImages},
      {"CPU information hook of no policy", Json::object(), "CpuInfoHook", info_hook,
       PolicyRow::kNoneHook},
      {"power-limit hook of no policy", Json::object(), "PowerLimitHook", limit_hook,
       PolicyRow::kNoneHook},
      {"no policy without the installed PPI",
       {{"peers", {{"CpuPolicyPpi", {{"present", false}}}}}}, "ApplyCpuSetupOverrides", overrides},
  };
  // The same scheme as ExpectImageAsHost, repeated because a PolicyRow is run by PolicyCallLeaves.
  for (const PolicyRow& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<std::string> host = PolicyCallLeaves(row, false);
    EXPECT_EQ(PolicyCallLeaves(row, true), host);
  }
}

// The end-of-PEI steps and the PCH's early clean-up, called whole on boards no boot of the suite
// gives them: their service calls, accesses and events on the image as in the host build.
TEST(ImageCalls, BoardStepsOnTheImageAsInTheHostBuild) {
  // These steps take no arguments and find their input through services, HOBs and variables, so
  // what a row tests lies almost entirely in its board.
  const auto cache = [](const Args&) -> uint32_t { return EndOfPeiCacheInit(); };
  const auto tbt = [](const Args&) -> uint32_t { return TbtEndOfPei(); };
  const auto pm = [](const Args&) -> uint32_t { return EarlyPmInit(); };
  // Reads its argument as a status record. The rows place the bytes 3 and 1 at the start of the
  // buffer for it, so the record has known contents whether or not the variable exists.
  const auto hr = [](const Args& a) -> uint32_t {
    return TbtGetHrStatus(reinterpret_cast<const TbtHrStatus*>(a[0]));
  };
  // Changes one simulated peer module and leaves the others present, so that each cache row
  // withholds or spoils a single thing the step depends on.
  const auto peer = [](const char* name, Json settings) {
    return Json{{"peers", {{name, std::move(settings)}}}};
  };
  // Sets Setup bytes on top of the routed board, since the Thunderbolt step has little to do when
  // no controller can be reached.
  const auto setup = [](std::initializer_list<std::pair<uint32_t, uint64_t>> bytes) {
    Json patch = test::RoutedController();
    for (const auto& [offset, value] : bytes) {
      patch = test::Merge(patch, test::SetByte("Setup", offset, value));
    }
    return patch;
  };
  // The cache rows remove one dependency after another and then make the last call fail with
  // 0x80000007. The trace and the service calls show how far the step got before it stopped, which
  // the returned status alone might not.
  const std::vector<Row> rows = {
      {"cache without the silicon policy", peer("SiliconPolicyPpi", {{"present", false}}),
       "EndOfPeiCacheInit", {}, cache},
      {"cache without the SMRAM block", peer("SiliconPolicyPpi", {{"blocks", {2}}}),
       "EndOfPeiCacheInit", {}, cache},
      {"cache without the reserve HOB", peer("SmramReserveHob", {{"present", false}}),
       "EndOfPeiCacheInit", {}, cache},
      {"cache with three reserved regions", peer("SmramReserveHob", {{"NumberOfSmmReservedRegions", 3}}),
       "EndOfPeiCacheInit", {}, cache},
      {"cache without the cache PPI", peer("PeiCachePpi", {{"present", false}}),
       "EndOfPeiCacheInit", {}, cache},
      {"cache PPI failing", peer("PeiCachePpi", {{"SetRangeAttributeStatus", "0x80000007"}}),
       "EndOfPeiCacheInit", {}, cache},
      {"cache on S3 resume", {{"boot_mode", "s3"}}, "EndOfPeiCacheInit", {}, cache},
      {"Thunderbolt skipped", setup({{0xFEC, 2}}), "TbtEndOfPei", {}, tbt},
      {"Thunderbolt with every option", setup({{0x120F, 1}, {0x1218, 1}, {0xFEF, 1}, {0xFF9, 1}}),
       "TbtEndOfPei", {}, tbt},
      {"Thunderbolt on S4 resume",
       test::Merge(setup({{0xFF2, 1}}), {{"boot_mode", "s4"}}), "TbtEndOfPei", {}, tbt},
      {"Thunderbolt without a status variable", {{"variables", {{"TbtHRStatusVar", nullptr}}}},
       "TbtGetHrStatus", {kOut}, hr, 0xFF, 0, {3, 1}},
      {"Thunderbolt status variable", Json::object(), "TbtGetHrStatus", {kOut}, hr, 0xFF, 0, {3, 1}},
      {"PM clean-up without the PMC", {{"pch", {{"pmc_present", false}}}}, "EarlyPmInit", {}, pm},
      {"PM clean-up on S3 resume", {{"boot_mode", "s3"}}, "EarlyPmInit", {}, pm},
      {"PM clean-up on LP", {{"pch", {{"lpc_device_id", "0x9D48"}}}}, "EarlyPmInit", {}, pm},
  };
  ExpectImageAsHost(rows);
}

}  // namespace
