// The guest CPU: the guest programs of tests/guest/programs.S run on a board with a small test
// device, and what reaches the bus is compared with what the host build's hardware-access
// functions make of the same accesses on a second, identical board.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "pi/HardwareAccess.h"
#include "sim/engine/GuestCpu.h"
#include "sim/hw/Context.h"
#include "sim/foundation/GuestMemory.h"
#include "sim/hw/Bus.h"
#include "sim/hw/Cpu.h"

extern "C" {
extern const uint8_t guest_programs_begin[], guest_programs_end[];
// Sizes are taken as the distance between two labels, for instance guest_hardware - guest_loop, so
// the programs used that way must stay in this order in memory: moving one in the assembly file
// changes what the tests copy.
extern const uint8_t guest_loop[], guest_hardware[], guest_read8[], guest_read16[], guest_read32[],
    guest_write8[], guest_write16[], guest_write32[], guest_read64[], guest_write64[],
    guest_rep_ins[], guest_rep_outs[], guest_services_pointer[], guest_segments[], guest_cpuid[],
    guest_self_modifying[], guest_store16_then_call[], guest_privileged_run[], guest_long_block[],
    guest_call3[], guest_nest[], guest_clobber[], guest_call_then[], guest_fault_ud[],
    guest_fault_int3[], guest_fault_gp[], guest_fault_hlt[], guest_fault_read[],
    guest_fault_write[], guest_fault_jump[], guest_fault_stack[], guest_spin[], guest_repeat_in[],
    guest_repeat_read[], guest_repeat_rdmsr[], guest_repeat_call[], guest_repeat_store[],
    guest_return[];
}

namespace {

using sim::AccessKind;
using sim::GuestCpu;
using sim::GuestFaultKind;

constexpr uint32_t kDevicePort = 0x1800;
constexpr uint32_t kDeviceMmio = 0xFED40000;
constexpr uint32_t kFlashGuest = 0xFFE00000;
constexpr uint32_t kFlashSize = 0x100000;

// Guest addresses are 32 bits wide, and the cast drops anything above that without a check. The
// tests hand host pointers to the guest through here, so those must lie in the low 4 GiB.
uint32_t Addr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
// A function pointer does not convert to const void*, so host entries need this overload to get
// the address the guest will call.
template <typename R, typename... A>
uint32_t Addr(R (*fn)(A...)) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(fn));
}

// Answers like byte-addressed memory whose byte at A is (A & 0xFF) ^ 0x5A; notes every access.
class TestDevice : public sim::Device {
 public:
  struct Access {
    AccessKind kind;
    bool write;
    uint64_t address;
    uint8_t width;
    uint64_t value;
    bool operator==(const Access&) const = default;
  };
  // Neighbouring addresses give different bytes, so a wrong offset or byte order shows in the
  // value read: 0x1800 gives 0x5A and 0x1801 gives 0x5B, which makes a 2-byte read at 0x1800
  // return 0x5B5A.
  static uint8_t ByteAt(uint64_t address) { return (address & 0xFF) ^ 0x5A; }
  static uint64_t Bytes(uint64_t address, uint8_t width) {
    uint64_t value = 0;
    for (uint8_t i = 0; i < width; ++i) value |= uint64_t{ByteAt(address + i)} << (8 * i);
    return value;
  }

  const char* Name() const override { return "testdev"; }
  bool Read(AccessKind kind, uint64_t address, uint8_t width, uint64_t* value,
            const char** reg) override {
    *value = Bytes(address, width);
    *reg = "DATA";
    if (record) accesses.push_back({kind, false, address, width, *value});
    return true;
  }
  // Writes are noted but never stored. A later read still returns the address pattern, so a test
  // cannot take a value it wrote for one the device answered with.
  bool Write(AccessKind kind, uint64_t address, uint8_t width, uint64_t value,
             const char** reg) override {
    *reg = "DATA";
    if (record) accesses.push_back({kind, true, address, width, value});
    return true;
  }

  bool record = true;
  std::vector<Access> accesses;
};

// The device on I/O ports 0x80-0x8F and 0x1800-0x180F and one MMIO page; a processor with two
// MSRs and CPUID leaf 1.
struct Board {
  sim::Bus bus;
  TestDevice device;
  sim::Cpu cpu{bus};
  Board() {
    bus.Map(AccessKind::kMmio, kDeviceMmio, 0x1000, &device);
    bus.Map(AccessKind::kIo, 0x80, 0x10, &device);
    bus.Map(AccessKind::kIo, kDevicePort, 0x10, &device);
    cpu.SetMsr(0xCE, 0x0000000480838F00ull);
    // 0x610 starts at 0, so the value the guest writes there can be told from the starting one;
    // 0x123 is left out and stands for an undefined MSR.
    cpu.SetMsr(0x610, 0);
    cpu.SetCpuidLeaf(1, {0x000406E3, 0x00100800, 0x7FFAFBBF, 0xBFEBFBFF});
  }
};

// One line per trace entry, everything the report could show.
std::vector<std::string> Lines(const sim::Trace& trace) {
  // Comparing text instead of entries makes a failure print the lines that differ. Both times and
  // both values of a merged entry are included, so two boards match only if they also merged
  // repeated accesses in the same way.
  std::vector<std::string> lines;
  for (const sim::TraceEntry& e : trace.entries()) {
    char line[256];
    std::snprintf(line, sizeof(line), "%llu-%llu %s %s 0x%llX w%u 0x%llX..0x%llX x%u %s %s%s",
                  static_cast<unsigned long long>(e.time_ns),
                  static_cast<unsigned long long>(e.last_time_ns), sim::AccessKindName(e.kind),
                  e.write ? "W" : "R", static_cast<unsigned long long>(e.address), e.width,
                  static_cast<unsigned long long>(e.value),
                  static_cast<unsigned long long>(e.last_value), e.count, e.device ? e.device : "-",
                  e.reg ? e.reg : "-", e.unclaimed ? " unclaimed" : "");
    lines.push_back(line);
  }
  return lines;
}

// The host build's hardware-access functions, on this board while in scope.
class AttachNative {
 public:
  explicit AttachNative(sim::Bus& bus) : context_(bus), active_(context_) {}

 private:
  // Must be declared before active_, which is built from it and must be gone before it:
  // destruction runs in the reverse order, so the scope ends while the context still exists.
  sim::SimContext context_;
  sim::ActiveScope active_;
};

class GuestCpuTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kGdtOffset = 0x00200000;
  // The word just below the IDT carries the services pointer, so the 4 bytes before this offset
  // must stay free.
  static constexpr uint32_t kIdtOffset = 0x00201000;
  static constexpr uint32_t kCodeOffset = 0x00210000;
  static constexpr uint32_t kStackOffset = 0x00300000;
  static constexpr uint32_t kStackSize = 0x10000;
  // The data area starts exactly where the stack ends (0x300000 + 0x10000), so a larger stack
  // means moving this too.
  static constexpr uint32_t kDataOffset = 0x00310000;

  // The arena comes from Get() and is not created here, so the programs are copied afresh and the
  // data area is cleared instead of counting on its content. Hooking comes last because it scans
  // the code bytes that are present at that moment.
  GuestCpuTest() : memory_(sim::GuestMemory::Get()) {
    const auto size = static_cast<size_t>(guest_programs_end - guest_programs_begin);
    std::memcpy(memory_.At(kCodeOffset), guest_programs_begin, size);
    std::memset(memory_.At(kDataOffset), 0, 0x10000);
    cpu_ = std::make_unique<GuestCpu>(board_.bus, Config());
    cpu_->HookPrivilegedInstructions(Addr(memory_.At(kCodeOffset)), static_cast<uint32_t>(size));
  }

  // RAM is mapped at its own host address, so Addr of an arena pointer is also its guest address.
  // Flash is the exception: its bytes lie in the arena at kFlashOffset but the guest sees them at
  // 0xFFE00000. Tests change copies of this result and rely on flash being ram[1].
  sim::GuestCpuConfig Config() {
    sim::GuestCpuConfig config;
    config.ram = {{Addr(memory_.base()), sim::GuestMemory::kSize, memory_.base()},
                  {kFlashGuest, kFlashSize, memory_.At(sim::GuestMemory::kFlashOffset)}};
    config.gdt_base = Addr(memory_.At(kGdtOffset));
    config.idt_base = Addr(memory_.At(kIdtOffset));
    config.stack_base = Addr(memory_.At(kStackOffset));
    config.stack_size = kStackSize;
    return config;
  }

  // A label's own address is in the host image; the guest runs the copy, so only the distance from
  // the start of the programs carries over.
  uint32_t Guest(const uint8_t* label) const {
    return Addr(memory_.At(kCodeOffset)) + static_cast<uint32_t>(label - guest_programs_begin);
  }
  uint8_t* Data(uint32_t offset = 0) const { return memory_.At(kDataOffset + offset); }
  // For programs that return 32 bits: EDX holds whatever the program left there.
  uint32_t Call32(const uint8_t* program, std::vector<uint32_t> args) {
    return static_cast<uint32_t>(cpu_->CallGuest(Guest(program), args));
  }
  std::string FaultText() const { return cpu_->fault() ? cpu_->fault()->message : "no fault"; }

  sim::GuestMemory& memory_;
  Board board_;
  // Declared after board_ so that it is destroyed first, while the bus it was given still exists.
  std::unique_ptr<GuestCpu> cpu_;
};

TEST_F(GuestCpuTest, RunsInFlatProtectedModeWithTheServicesPointerBelowTheIdt) {
  const uint32_t services = 0x5000ABCD;
  // On IA-32 the PEI services pointer is kept in the 4 bytes before the IDT, where guest code
  // finds it through the IDT register.
  std::memcpy(memory_.At(kIdtOffset - 4), &services, 4);
  EXPECT_EQ(Call32(guest_services_pointer, {}), services) << FaultText();

  uint16_t segments[6] = {};
  // One call gives two results: the six selectors are stored at the address passed in, and CR0
  // comes back in EAX.
  const uint32_t cr0 = Call32(guest_segments, {Addr(Data())});
  std::memcpy(segments, Data(), sizeof(segments));
  EXPECT_EQ(cr0 & 1, 1u) << FaultText();                          // CR0.PE
  EXPECT_EQ(segments[0], 0x08);                                   // CS
  for (int i = 1; i < 6; ++i) EXPECT_EQ(segments[i], 0x10) << i;  // DS ES SS FS GS
}

// Every kind and width, in both directions, against the host build on a second board: the same
// trace entry for entry (times, values, devices), the same clock, the same values read.
TEST_F(GuestCpuTest, HardwareAccessesReachTheBusAsTheHostBuildMakesThem) {
  uint8_t* out = Data();
  cpu_->CallGuest(Guest(guest_hardware), {kDevicePort, kDeviceMmio, Addr(out)});
  ASSERT_FALSE(cpu_->fault()) << FaultText();

  Board native;
  // Gaps between the stored values, such as byte 1, stay 0 here and in the guest's buffer, which
  // the fixture cleared, so the full 72 bytes can be compared.
  uint8_t expect[72] = {};
  {
    // The calls below must repeat the guest program step for step. Simulated time moves with the
    // accesses, so one extra or missing call would also shift the times and TSC values that come
    // after it.
    AttachNative attach(native.bus);
    auto put = [&](size_t at, uint64_t value, size_t width) {
      std::memcpy(expect + at, &value, width);
    };
    put(0, IoRead8(kDevicePort), 1);
    put(2, IoRead16(kDevicePort), 2);
    put(4, IoRead32(kDevicePort), 4);
    IoWrite8(kDevicePort, 0x11);
    IoWrite16(kDevicePort, 0x2222);
    IoWrite32(kDevicePort, 0x33333333);
    put(8, IoRead8(0x84), 1);
    put(10, IoRead16(0x86), 2);
    put(12, IoRead32(0x88), 4);
    IoWrite8(0x84, 0x44);
    IoWrite16(0x86, 0x5555);
    IoWrite32(0x88, 0x66666666);
    put(16, MmioRead8(kDeviceMmio), 1);
    put(18, MmioRead16(kDeviceMmio + 2), 2);
    put(20, MmioRead32(kDeviceMmio + 4), 4);
    MmioWrite8(kDeviceMmio, 0x77);
    MmioWrite16(kDeviceMmio + 2, 0x8888);
    MmioWrite32(kDeviceMmio + 4, 0x99999999);
    put(24, AsmReadMsr64(0xCE), 8);
    AsmWriteMsr64(0x610, 0x9ABCDEF012345678ull);
    put(32, AsmReadMsr64(0x123), 8);
    put(40, AsmReadTsc(), 8);
    UINT32 r[4];
    AsmCpuid(1, &r[0], &r[1], &r[2], &r[3]);
    std::memcpy(expect + 48, r, 16);
    put(64, AsmReadTsc(), 8);
  }
  // Here the two boards are compared with each other; the table further down pins the sequence
  // itself, so a mistake shared by both builds is found too.
  EXPECT_EQ(Lines(board_.bus.trace()), Lines(native.bus.trace()));
  EXPECT_EQ(board_.bus.clock().now_ns(), native.bus.clock().now_ns());
  EXPECT_EQ(std::vector<uint8_t>(out, out + 72), std::vector<uint8_t>(expect, expect + 72));
  EXPECT_EQ(board_.cpu.Msr(0x610), 0x9ABCDEF012345678ull);

  // The order, kinds, addresses and widths, pinned.
  struct Want {
    AccessKind kind;
    bool write;
    uint64_t address;
    uint8_t width;
  };
  // The two TSC reads have no row because they leave no trace entry, and CPUID has one row for its
  // four registers, with the leaf as its address. That makes 22 entries; the indexes 5, 17 and 20
  // below count from this table.
  const Want want[] = {
      {AccessKind::kIo, false, 0x1800, 1},       {AccessKind::kIo, false, 0x1800, 2},
      {AccessKind::kIo, false, 0x1800, 4},       {AccessKind::kIo, true, 0x1800, 1},
      {AccessKind::kIo, true, 0x1800, 2},        {AccessKind::kIo, true, 0x1800, 4},
      {AccessKind::kIo, false, 0x84, 1},         {AccessKind::kIo, false, 0x86, 2},
      {AccessKind::kIo, false, 0x88, 4},         {AccessKind::kIo, true, 0x84, 1},
      {AccessKind::kIo, true, 0x86, 2},          {AccessKind::kIo, true, 0x88, 4},
      {AccessKind::kMmio, false, 0xFED40000, 1}, {AccessKind::kMmio, false, 0xFED40002, 2},
      {AccessKind::kMmio, false, 0xFED40004, 4}, {AccessKind::kMmio, true, 0xFED40000, 1},
      {AccessKind::kMmio, true, 0xFED40002, 2},  {AccessKind::kMmio, true, 0xFED40004, 4},
      {AccessKind::kMsr, false, 0xCE, 8},        {AccessKind::kMsr, true, 0x610, 8},
      {AccessKind::kMsr, false, 0x123, 8},       {AccessKind::kCpuid, false, 1, 4},
  };
  const auto& entries = board_.bus.trace().entries();
  ASSERT_EQ(entries.size(), std::size(want));
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].kind, want[i].kind) << i;
    EXPECT_EQ(entries[i].write, want[i].write) << i;
    EXPECT_EQ(entries[i].address, want[i].address) << i;
    EXPECT_EQ(entries[i].width, want[i].width) << i;
  }
  EXPECT_EQ(entries[5].value, 0x33333333u);
  EXPECT_EQ(entries[17].value, 0x99999999u);
  EXPECT_TRUE(entries[20].unclaimed);  // an MSR the board does not define reads 0
}

TEST_F(GuestCpuTest, AnAddressNoDeviceClaimsIsTracedAsUnclaimedAndReadsAllOnes) {
  // The last one lies above the flash region, which ends at 0xFFE00000 + 0x100000 = 0xFFF00000. In
  // all three places neither RAM nor a device answers.
  const uint32_t reads[] = {0xFEB00000, 0x00100000, 0xFFFFF000};
  for (uint32_t a : reads) {
    EXPECT_EQ(Call32(guest_read32, {a}), 0xFFFFFFFFu) << std::hex << a;
  }
  cpu_->CallGuest(Guest(guest_write16), {0xFEB00010, 0x1234});
  ASSERT_FALSE(cpu_->fault()) << FaultText();
  const auto& entries = board_.bus.trace().entries();
  ASSERT_EQ(entries.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(entries[i].kind, AccessKind::kMmio);
    EXPECT_TRUE(entries[i].unclaimed);
    EXPECT_EQ(entries[i].device, nullptr);
  }
  EXPECT_EQ(entries[1].address, 0x00100000u);
  EXPECT_EQ(entries[3].address, 0xFEB00010u);
  EXPECT_EQ(entries[3].width, 2);
  EXPECT_TRUE(entries[3].write);
  EXPECT_EQ(board_.bus.unclaimed_count(), 4u);
}

// An 8-byte access reaches the bus as its two aligned 4-byte halves, low first. A misaligned
// read reaches it as the aligned accesses of the same width that cover it; a misaligned write as
// byte writes. The guest sees the bytes it addressed.
TEST_F(GuestCpuTest, WideAndMisalignedDeviceAccessesReachTheBusAsAlignedPieces) {
  using A = TestDevice::Access;
  constexpr auto M = AccessKind::kMmio;
  constexpr uint32_t D = kDeviceMmio;
  struct Case {
    const char* name;
    const uint8_t* program;
    std::vector<uint32_t> args;
    std::vector<A> accesses;
    uint64_t result;  // checked for reads, as wide as the read
  };
  // Misaligned reads are widened to whole aligned units: 4 bytes at +0x32 touch 0x32 to 0x35, so
  // the words at 0x30 and 0x34 are both read. Writes cannot be widened that way without touching
  // bytes the guest did not name, so 0xA1B2C3D4 at +0x51 goes out as 0xD4, 0xC3, 0xB2, 0xA1 at
  // +0x51 to +0x54.
  const Case cases[] = {
      {"8-byte read",
       guest_read64,
       {D + 0x10},
       {{M, false, D + 0x10, 4, TestDevice::Bytes(D + 0x10, 4)},
        {M, false, D + 0x14, 4, TestDevice::Bytes(D + 0x14, 4)}},
       TestDevice::Bytes(D + 0x10, 8)},
      {"8-byte write",
       guest_write64,
       {D + 0x20, 0x11223344, 0x55667788},
       {{M, true, D + 0x20, 4, 0x11223344}, {M, true, D + 0x24, 4, 0x55667788}},
       0},
      {"4-byte read at +2",
       guest_read32,
       {D + 0x32},
       {{M, false, D + 0x30, 4, TestDevice::Bytes(D + 0x30, 4)},
        {M, false, D + 0x34, 4, TestDevice::Bytes(D + 0x34, 4)}},
       TestDevice::Bytes(D + 0x32, 4)},
      {"2-byte read at +3",
       guest_read16,
       {D + 0x43},
       {{M, false, D + 0x42, 2, TestDevice::Bytes(D + 0x42, 2)},
        {M, false, D + 0x44, 2, TestDevice::Bytes(D + 0x44, 2)}},
       TestDevice::Bytes(D + 0x43, 2)},
      {"4-byte write at +1",
       guest_write32,
       {D + 0x51, 0xA1B2C3D4},
       {{M, true, D + 0x51, 1, 0xD4},
        {M, true, D + 0x52, 1, 0xC3},
        {M, true, D + 0x53, 1, 0xB2},
        {M, true, D + 0x54, 1, 0xA1}},
       0},
      {"2-byte write at +1",
       guest_write16,
       {D + 0x61, 0xBEEF},
       {{M, true, D + 0x61, 1, 0xEF}, {M, true, D + 0x62, 1, 0xBE}},
       0},
  };
  for (const Case& c : cases) {
    board_.device.accesses.clear();
    const uint64_t result = cpu_->CallGuest(Guest(c.program), c.args);
    ASSERT_FALSE(cpu_->fault()) << c.name << ": " << FaultText();
    EXPECT_EQ(board_.device.accesses, c.accesses) << c.name;
    // Only the bits the program defines are compared: a 16-bit read says nothing about the rest of
    // EAX, nor a 32-bit read about EDX. Writes return nothing to check.
    if (c.program == guest_read16) {
      EXPECT_EQ(result & 0xFFFF, c.result) << c.name;
    } else if (c.program == guest_read32) {
      EXPECT_EQ(result & 0xFFFFFFFF, c.result) << c.name;
    } else if (c.program == guest_read64) {
      EXPECT_EQ(result, c.result) << c.name;
    }
  }
}

TEST_F(GuestCpuTest, RepeatedStringIoReachesTheBusOnceAPass) {
  cpu_->CallGuest(Guest(guest_rep_ins), {kDevicePort + 1, Addr(Data()), 4});
  const uint16_t words[3] = {0x1111, 0x2222, 0x3333};
  std::memcpy(Data(0x100), words, sizeof(words));
  cpu_->CallGuest(Guest(guest_rep_outs), {kDevicePort + 2, Addr(Data(0x100)), 3});
  ASSERT_FALSE(cpu_->fault()) << FaultText();
  // The port does not advance with the repeats, so all four bytes stored come from the same
  // address and are equal.
  const uint8_t byte = TestDevice::ByteAt(kDevicePort + 1);
  EXPECT_EQ(std::vector<uint8_t>(Data(), Data(4)), std::vector<uint8_t>(4, byte));
  const auto& entries = board_.bus.trace().entries();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].count, 4u);  // four reads of one port: one poll entry
  EXPECT_EQ(entries[0].width, 1);
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_TRUE(entries[i].write);
    EXPECT_EQ(entries[i].width, 2);
    EXPECT_EQ(entries[i].value, words[i - 1]);
  }
}

// Code the privileged-instruction hooks do not cover still gets CPUID from the board.
TEST_F(GuestCpuTest, CpuidOutsideTheHookedCodeStillReachesTheBus) {
  const auto size = static_cast<size_t>(guest_programs_end - guest_programs_begin);
  uint8_t* copy = Data(0x1000);
  std::memcpy(copy, guest_programs_begin, size);
  const uint64_t before = cpu_->instructions();
  cpu_->CallGuest(Addr(copy) + static_cast<uint32_t>(guest_cpuid - guest_programs_begin),
                  {1, Addr(Data())});
  ASSERT_FALSE(cpu_->fault()) << FaultText();
  uint32_t out[4];
  std::memcpy(out, Data(), sizeof(out));
  EXPECT_EQ(out[0], 0x000406E3u);
  EXPECT_EQ(out[3], 0xBFEBFBFFu);
  ASSERT_EQ(board_.bus.trace().entries().size(), 1u);
  EXPECT_EQ(board_.bus.trace().entries()[0].kind, AccessKind::kCpuid);
  EXPECT_EQ(cpu_->instructions() - before, 12u);
}

// The loader writes code through host pointers, which the emulator does not see: hooking the
// range again drops what was translated from the old bytes.
TEST_F(GuestCpuTest, HookingRewrittenCodeRunsTheNewCode) {
  uint8_t* at = Data(0x2000);
  const size_t loop_size = guest_hardware - guest_loop;
  std::memcpy(at, guest_loop, loop_size);
  cpu_->HookPrivilegedInstructions(Addr(at), 0x1000);
  EXPECT_EQ(static_cast<uint32_t>(cpu_->CallGuest(Addr(at), {4})), 4u) << FaultText();

  std::memcpy(at, guest_privileged_run, guest_long_block - guest_privileged_run);
  // The result counts the privileged instructions found by the scan, here one rdmsr and one rdtsc.
  // The loop's bytes were replaced at the same address, so an old translation would show up in the
  // instruction count and the trace below.
  EXPECT_EQ(cpu_->HookPrivilegedInstructions(Addr(at), 0x1000), 2u);
  const uint64_t before = cpu_->instructions();
  cpu_->CallGuest(Addr(at), {});
  ASSERT_FALSE(cpu_->fault()) << FaultText();
  EXPECT_EQ(cpu_->instructions() - before, 8u);
  ASSERT_EQ(board_.bus.trace().entries().size(), 1u);
  EXPECT_EQ(board_.bus.trace().entries()[0].address, 0xCEu);  // the rdmsr of the new code
}

// rdmsr and rdtsc that were not there when the code was hooked reach the bus all the same, before
// the emulator could run them: in code outside the hooked range, and in hooked code the guest
// rewrote after it ran.
TEST_F(GuestCpuTest, PrivilegedInstructionsTheScanDidNotSeeReachTheBus) {
  const uint32_t size = static_cast<uint32_t>(guest_long_block - guest_privileged_run);
  struct Case {
    const char* name;
    uint8_t* code;
    bool rewritten;  // hooked and run with nops for rdtsc, which the guest stores before a run
    uint32_t found_at_run_time;
    uint64_t instructions;
  };
  // Outside the hooked range both rdmsr and rdtsc are first found at run time, over 8
  // instructions. In the rewritten case the scan already knows rdmsr, so 1 is found late, and the
  // guest runs 4 instructions to store the new bytes and move on to the code, plus the same 8.
  const Case cases[] = {{"outside the hooked code", Data(0x1000), false, 2, 8},
                        {"rewritten by the guest", Data(0x3000), true, 1, 4 + 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::memcpy(c.code, guest_privileged_run, size);
    uint32_t entry = Addr(c.code);
    std::vector<uint32_t> args;
    if (c.rewritten) {
      // Bytes 16 and 17 hold rdtsc. Two one-byte nops keep every later instruction at its offset
      // and leave the scan only rdmsr to find, hence the 1 below.
      c.code[16] = c.code[17] = 0x90;
      ASSERT_EQ(cpu_->HookPrivilegedInstructions(Addr(c.code), 0x1000), 1u);
      // This run gets the nop version translated, so the later one has to notice that the bytes
      // changed.
      cpu_->CallGuest(Addr(c.code), {});
      entry = Guest(guest_store16_then_call);
      // Stored little-endian, 0x310F puts the bytes 0F 31 in memory, the encoding of rdtsc. The
      // last argument is the address called after the store.
      args = {Addr(c.code) + 16, 0x310F, Addr(c.code)};
    }
    // In the rewritten case the warm-up run has already left an rdmsr entry in the trace; only the
    // access of the run below should be counted.
    board_.bus.trace().Clear();
    const uint32_t found_before = cpu_->privileged_at_run_time();
    const uint64_t before = cpu_->instructions();
    const auto tsc_plus_one = static_cast<uint32_t>(cpu_->CallGuest(entry, args));
    ASSERT_FALSE(cpu_->fault()) << FaultText();
    // Nothing after rdtsc moves the simulated clock, so the host can still read the value the
    // guest saw. The program adds 1 to it, which shows that execution went on after the trapped
    // instruction.
    EXPECT_EQ(tsc_plus_one, static_cast<uint32_t>(board_.bus.clock().Tsc()) + 1);
    EXPECT_EQ(cpu_->instructions() - before, c.instructions);
    EXPECT_EQ(cpu_->privileged_at_run_time() - found_before, c.found_at_run_time);
    ASSERT_EQ(board_.bus.trace().entries().size(), 1u);
    EXPECT_EQ(board_.bus.trace().entries()[0].kind, AccessKind::kMsr);
    EXPECT_EQ(board_.bus.trace().entries()[0].address, 0xCEu);
  }
}

// Code changed while the processor was not looking (the host loading the next boot, a host entry
// writing guest memory) runs as it now is, never as it was last translated.
TEST_F(GuestCpuTest, RunsHookedCodeAsTheHostLastLeftIt) {
  uint8_t* at = Data(0x2000);
  // The low byte of the immediate is at offset 1, so storing one byte there changes what the
  // function returns.
  const uint8_t mov_eax_1_ret[] = {0xB8, 0x01, 0x00, 0x00, 0x00, 0xC3};
  std::memcpy(at, mov_eax_1_ret, sizeof(mov_eax_1_ret));
  cpu_->HookPrivilegedInstructions(Addr(at), 0x1000);
  const auto run = [&] { return static_cast<uint32_t>(cpu_->CallGuest(Addr(at), {})); };
  EXPECT_EQ(run(), 1u) << FaultText();
  cpu_->CallGuest(Guest(guest_write8), {Addr(at) + 1, 2});
  EXPECT_EQ(run(), 2u) << FaultText();
  at[1] = 3;  // by the host, between two runs
  EXPECT_EQ(run(), 3u) << FaultText();

  // The next boot loads the original bytes and takes the processor up again.
  cpu_->CallGuest(Guest(guest_write8), {Addr(at) + 1, 2});
  EXPECT_EQ(run(), 2u) << FaultText();
  std::memcpy(at, mov_eax_1_ret, sizeof(mov_eax_1_ret));
  // Reuse is followed by hooking both ranges again, as after a first load. The guest had just
  // stored a 2 and run it, so a result of 1 means that the translation of the changed code is
  // gone.
  ASSERT_TRUE(cpu_->Reuse(board_.bus, Config()));
  cpu_->HookPrivilegedInstructions(
      Addr(memory_.At(kCodeOffset)),
      static_cast<uint32_t>(guest_programs_end - guest_programs_begin));
  cpu_->HookPrivilegedInstructions(Addr(at), 0x1000);
  EXPECT_EQ(run(), 1u) << FaultText();
}

// Flash bytes live in the arena but are seen by the guest at their own guest address.
TEST_F(GuestCpuTest, OneTranslationBetweenGuestAddressesAndHostBytes) {
  uint8_t* flash = memory_.At(sim::GuestMemory::kFlashOffset);
  EXPECT_EQ(cpu_->HostPointer(kFlashGuest + 0x10, 4), flash + 0x10);
  EXPECT_EQ(cpu_->GuestAddress(flash + 0x10), kFlashGuest + 0x10);
  EXPECT_EQ(cpu_->HostPointer(Addr(Data())), Data());
  EXPECT_EQ(cpu_->GuestAddress(Data()), Addr(Data()));
  EXPECT_EQ(cpu_->HostPointer(kDeviceMmio), nullptr);
  EXPECT_EQ(cpu_->HostPointer(kFlashGuest + kFlashSize - 4, 8), nullptr);  // runs past the end
  int on_host_stack = 0;
  EXPECT_FALSE(cpu_->GuestAddress(&on_host_stack).has_value());

  const uint32_t value = 0xCAFEF00D;
  std::memcpy(flash + 0x10, &value, 4);
  EXPECT_EQ(Call32(guest_read32, {kFlashGuest + 0x10}), value);
  cpu_->CallGuest(Guest(guest_write32), {kFlashGuest + 0x20, 0x600DF00D});
  uint32_t seen = 0;
  std::memcpy(&seen, flash + 0x20, 4);
  EXPECT_EQ(seen, 0x600DF00Du);
  // Host code reads as its trap bytes (int3).
  EXPECT_EQ(Call32(guest_read32, {cpu_->return_trap() + 0x100}), 0xCCCCCCCCu) << FaultText();
  EXPECT_TRUE(board_.bus.trace().entries().empty());  // RAM never reaches the bus
}

uint32_t g_probe_calls = 0;
UINT32 EFIAPI CountProbe() { return ++g_probe_calls; }

// The device window below guest RAM (a base register of 0 puts registers there) reaches the bus
// like any other, the first page included; code cannot run from it, before or after its first
// data access.
TEST_F(GuestCpuTest, DevicesBelowGuestRamReachTheBus) {
  board_.bus.Map(AccessKind::kMmio, 0, 0x20000, &board_.device);
  g_probe_calls = 0;
  cpu_->AllowHostEntry(&CountProbe, "CountProbe");
  // The first pass jumps to 0x10000 before any data access to that page, the second after a write
  // and reads have used it, since an access could change how the page is set up. Both must give
  // the same fault.
  for (int pass = 0; pass < 2; ++pass) {
    cpu_->ClearFault();
    cpu_->CallGuest(Guest(guest_call_then), {Addr(&CountProbe), Guest(guest_fault_jump), 0x10000});
    ASSERT_TRUE(cpu_->fault()) << pass;
    EXPECT_EQ(cpu_->fault()->kind, GuestFaultKind::kMemory) << cpu_->fault()->message;
    EXPECT_EQ(cpu_->fault()->address, 0x10000u) << cpu_->fault()->message;
    EXPECT_NE(cpu_->fault()->message.find("device memory"), std::string::npos)
        << cpu_->fault()->message;
    if (pass == 0) {
      cpu_->ClearFault();
      cpu_->CallGuest(Guest(guest_write32), {0x10008, 0xCAFE});
      EXPECT_EQ(Call32(guest_read32, {0x10004}), TestDevice::Bytes(0x10004, 4)) << FaultText();
      EXPECT_EQ(Call32(guest_read32, {0}), TestDevice::Bytes(0, 4)) << FaultText();
    }
  }
  EXPECT_EQ(g_probe_calls, 2u);  // the jumps were made after the host entry returned
  // The list holds just the three data accesses, so neither failed jump made the device see a
  // read.
  const std::vector<TestDevice::Access> expected = {
      {AccessKind::kMmio, true, 0x10008, 4, 0xCAFE},
      {AccessKind::kMmio, false, 0x10004, 4, TestDevice::Bytes(0x10004, 4)},
      {AccessKind::kMmio, false, 0, 4, TestDevice::Bytes(0, 4)},
  };
  EXPECT_EQ(board_.device.accesses, expected);
}

TEST_F(GuestCpuTest, RejectsRegionsThatCannotBeLaidOut) {
  sim::GuestCpuConfig overlapping = Config();
  overlapping.ram.push_back({Addr(Data()), 0x1000, Data()});
  EXPECT_THROW(GuestCpu(board_.bus, overlapping), std::invalid_argument);
  sim::GuestCpuConfig misaligned = Config();
  // A shift of 0x10 takes flash off its page boundary; its size and host bytes are unchanged, so
  // the base alone is what gets refused.
  misaligned.ram[1].guest_base += 0x10;
  EXPECT_THROW(GuestCpu(board_.bus, misaligned), std::invalid_argument);
  sim::GuestCpuConfig stackless = Config();
  // The stack must lie in one of the RAM regions, and no region covers the device page.
  stackless.stack_base = kDeviceMmio;
  EXPECT_THROW(GuestCpu(board_.bus, stackless), std::invalid_argument);
}

// --- Host entries.

uint32_t g_mix_args[3];
// Host entries are plain functions without a context pointer, so the arguments are passed out
// through globals. The result puts a in the high half and b and c in the low one, so a lost or
// swapped EDX or EAX shows: 0x11111111, 0x2222 and 0x3333 make 0x1111111122223333.
UINT64 EFIAPI Mix3(UINT32 a, UINT32 b, UINT32 c) {
  g_mix_args[0] = a;
  g_mix_args[1] = b;
  g_mix_args[2] = c;
  return (uint64_t{a} << 32) | (b << 16) | c;
}
UINT64 EFIAPI ShiftRight(UINT64 value, UINT32 bits) { return value >> bits; }

TEST_F(GuestCpuTest, TheGuestCallsARegisteredHostFunctionAsCdecl) {
  cpu_->AllowHostEntry(&Mix3, "Mix3");
  cpu_->AllowHostEntry(&ShiftRight, "ShiftRight");
  const uint64_t before = cpu_->instructions();
  EXPECT_EQ(cpu_->CallGuest(Guest(guest_call3), {Addr(&Mix3), 0x11111111, 0x2222, 0x3333}),
            0x1111111122223333ull)
      << FaultText();
  EXPECT_EQ(cpu_->instructions() - before, 6u);  // the host entry counts as no instruction
  EXPECT_EQ(g_mix_args[0], 0x11111111u);
  EXPECT_EQ(g_mix_args[1], 0x2222u);
  EXPECT_EQ(g_mix_args[2], 0x3333u);
  EXPECT_EQ(cpu_->last_host_entry(), "Mix3");

  // A 64-bit argument takes two stack words, low first.
  EXPECT_EQ(cpu_->CallGuest(Guest(guest_call3), {Addr(&ShiftRight), 0x00000000, 0x00000100, 4}),
            0x0000001000000000ull)
      << FaultText();
  EXPECT_EQ(cpu_->last_host_entry(), "ShiftRight");
  EXPECT_EQ(cpu_->host_entry_calls(), 2u);
}

GuestCpu* g_cpu = nullptr;
// g_clobber is the guest address the innermost callback runs: guest_clobber in the nesting test, a
// faulting program in the fault test. A test must set g_cpu and these addresses before its guest
// can reach the callbacks.
uint32_t g_nest = 0, g_clobber = 0;
int g_deepest = 0;
// Runs guest code from inside a host entry that guest code called in turn. Each level with n above
// 0 starts another guest_nest with n - 1 and adds 1 to its result; n equal to 0 ends the chain in
// guest_clobber.
UINT32 EFIAPI CallBack(UINT32 n) {
  g_deepest = std::max(g_deepest, g_cpu->depth());
  if (n == 0) return static_cast<UINT32>(g_cpu->CallGuest(g_clobber, {7}));
  return static_cast<UINT32>(g_cpu->CallGuest(g_nest, {Addr(&CallBack), n - 1})) + 1;
}

// guest_nest -> CallBack -> guest_nest -> CallBack -> guest_nest -> CallBack -> guest_clobber:
// each guest_nest finds its registers as it left them, though the innermost guest changed them.
TEST_F(GuestCpuTest, HostToGuestCallsNestInsideHostEntriesAndKeepTheOuterRegisters) {
  g_cpu = cpu_.get();
  g_nest = Guest(guest_nest);
  g_clobber = Guest(guest_clobber);
  g_deepest = 0;
  cpu_->AllowHostEntry(&CallBack, "CallBack");
  // Starting with 2 gives CallBack(2), CallBack(1) and CallBack(0): three host entries, with three
  // guest calls open at the deepest one, before guest_clobber starts. The first two add 1 each,
  // which is the 2 in the expected sum.
  EXPECT_EQ(static_cast<uint32_t>(cpu_->CallGuest(g_nest, {Addr(&CallBack), 2})), 15u + 2)
      << FaultText();
  EXPECT_EQ(g_deepest, 3);
  EXPECT_EQ(cpu_->depth(), 0);
  EXPECT_EQ(cpu_->host_entry_calls(), 3u);
  // The outer stack is where it was: a plain call still returns.
  EXPECT_EQ(Call32(guest_loop, {5}), 5u);

  // Unbounded recursion through the host ends as a fault, not a host stack overflow.
  EXPECT_EQ(cpu_->CallGuest(g_nest, {Addr(&CallBack), 1000}), 0u);
  ASSERT_TRUE(cpu_->fault());
  EXPECT_EQ(cpu_->fault()->kind, GuestFaultKind::kStack);
  EXPECT_EQ(cpu_->depth(), 0);
}

TEST_F(GuestCpuTest, ACallWhoseFrameDoesNotFitInGuestRamIsAStackFault) {
  sim::GuestCpuConfig config = Config();
  config.stack_base = kFlashGuest;  // the bottom of a region: nothing below it is RAM
  config.stack_size = 64;
  GuestCpu cpu(board_.bus, config);
  // Twenty arguments need 80 bytes. Even from the top of the 64-byte stack that reaches below the
  // start of the flash region, so the frame cannot be written.
  const std::vector<uint32_t> args(20, 0);
  EXPECT_EQ(cpu.CallGuest(Guest(guest_loop), args), 0u);
  ASSERT_TRUE(cpu.fault());
  EXPECT_EQ(cpu.fault()->kind, GuestFaultKind::kStack);
}

// --- Instruction counting.

TEST_F(GuestCpuTest, CountsExactlyTheInstructionsExecuted) {
  struct Case {
    const char* name;
    const uint8_t* program;
    std::vector<uint32_t> args;
    uint64_t instructions;
  };
  // guest_loop runs 3 instructions a pass and 3 outside the loop: 1 pass gives 6, 10 give 33, 1000
  // give 3003. The other rows put trapped instructions where a count is easily lost or doubled: in
  // mid-block, in a run of 702 instructions and in loops.
  const Case cases[] = {
      {"loop, 1 pass", guest_loop, {1}, 6},
      {"loop, 10 passes", guest_loop, {10}, 33},
      {"loop, 1000 passes", guest_loop, {1000}, 3003},
      {"rdmsr and rdtsc inside a block", guest_privileged_run, {}, 8},
      {"rdmsr inside a run longer than a block", guest_long_block, {}, 702},
      {"rdmsr in a loop", guest_repeat_rdmsr, {5, 0xCE}, 24},
      {"in in a loop", guest_repeat_in, {7, kDevicePort}, 26},
  };
  for (const Case& c : cases) {
    for (int pass = 0; pass < 2; ++pass) {  // translated, then from the emulator's cache
      const uint64_t before = cpu_->instructions();
      cpu_->CallGuest(Guest(c.program), c.args);
      ASSERT_FALSE(cpu_->fault()) << c.name << ": " << FaultText();
      EXPECT_EQ(cpu_->instructions() - before, c.instructions) << c.name << ", pass " << pass;
    }
  }
}

// A write into the block being run takes effect at once (the emulator re-runs the rest of the
// block from the new bytes).
// A processor made ready for another board with the same layout sees a region's new bytes and
// reaches the other board's devices; counters start again, and another layout is refused.
TEST_F(GuestCpuTest, ReuseSeesMovedRegionsAndTheNewBoard) {
  // Two host buffers stand for the flash of two boards, both to be seen at the same guest address.
  // The read before Reuse matters: it makes the processor use the first mapping, so the later read
  // shows that it was replaced.
  uint8_t* first = memory_.At(sim::GuestMemory::kFlashOffset);
  uint8_t* second = memory_.At(sim::GuestMemory::kFlashOffset + kFlashSize);
  const uint32_t a = 0x11111111, b = 0x22222222;
  std::memcpy(first, &a, 4);
  std::memcpy(second, &b, 4);
  EXPECT_EQ(Call32(guest_read32, {kFlashGuest}), a) << FaultText();

  Board other;
  sim::GuestCpuConfig moved = Config();
  moved.ram[1].host = second;
  ASSERT_TRUE(cpu_->Reuse(other.bus, moved));
  EXPECT_EQ(cpu_->instructions(), 0u);
  EXPECT_EQ(Call32(guest_read32, {kFlashGuest}), b) << FaultText();
  EXPECT_EQ(cpu_->instructions(), 3u);
  cpu_->CallGuest(Guest(guest_write32), {kDeviceMmio + 4, 0xCAFE});
  ASSERT_FALSE(cpu_->fault()) << FaultText();
  ASSERT_EQ(other.device.accesses.size(), 1u);
  EXPECT_EQ(other.device.accesses[0].value, 0xCAFEu);
  EXPECT_TRUE(board_.device.accesses.empty());

  sim::GuestCpuConfig larger = moved;
  larger.ram[1].size = kFlashSize * 2;
  // A layout that cannot be taken over, here a larger flash region and then a smaller stack, is
  // answered with false and not with an exception, so the result has to be checked.
  EXPECT_FALSE(cpu_->Reuse(other.bus, larger));
  sim::GuestCpuConfig other_stack = moved;
  other_stack.stack_size /= 2;
  EXPECT_FALSE(cpu_->Reuse(other.bus, other_stack));
}

TEST_F(GuestCpuTest, RunsCodeThatRewritesItsOwnBlock) {
  const auto size = static_cast<uint32_t>(guest_programs_end - guest_programs_begin);
  // The program changes its own code, so a second run needs the original bytes back and a new hook
  // call, which drops the translation of the changed ones. The second pass shows that the reload
  // works as the first load did.
  for (int pass = 0; pass < 2; ++pass) {
    std::memcpy(memory_.At(kCodeOffset), guest_programs_begin, size);
    cpu_->HookPrivilegedInstructions(Addr(memory_.At(kCodeOffset)), size);
    EXPECT_EQ(static_cast<int32_t>(Call32(guest_self_modifying, {})), 1) << FaultText();
  }
}

TEST_F(GuestCpuTest, TheBudgetStopsARunawayLoop) {
  // The budget is an absolute count, not an allowance for the next call, so the instructions
  // already run are added.
  cpu_->set_instruction_budget(cpu_->instructions() + 100000);
  EXPECT_EQ(cpu_->CallGuest(Guest(guest_spin), {}), 0u);
  ASSERT_TRUE(cpu_->fault());
  EXPECT_EQ(cpu_->fault()->kind, GuestFaultKind::kBudget);
  EXPECT_EQ(cpu_->fault()->eip, Guest(guest_spin));
  // Together these two bounds mean that the run stopped exactly one instruction over the budget.
  EXPECT_GT(cpu_->instructions(), cpu_->instruction_budget());
  EXPECT_LE(cpu_->instructions(), cpu_->instruction_budget() + 1);
}

// --- Faults.

uint32_t g_host_word = 5;
UINT32 EFIAPI Probe() { return 0; }
// Never passed to AllowHostEntry, so the guest jumping to it has to end in a fault although it is
// a real function.
UINT32 EFIAPI NotAnEntry() { return g_host_word; }
UINT32 EFIAPI Throws() { throw std::runtime_error("device model bug"); }
uint32_t g_loop_address = 0;
UINT32 EFIAPI RunsCallback() { return static_cast<UINT32>(g_cpu->CallGuest(g_loop_address, {2})); }
UINT32 EFIAPI RunsFaultingCallback() {
  return static_cast<UINT32>(g_cpu->CallGuest(g_clobber, {}));  // g_clobber: a faulting target
}

// guest_call_then(entry, target, operand): the host entry runs, then the guest jumps to the
// target, which faults. The fault names the instruction, its kind and the last host entry, and
// the processor runs again once the fault is cleared.
TEST_F(GuestCpuTest, EachGuestFaultEndsTheRunWithItsKindAndPlace) {
  g_cpu = cpu_.get();
  g_clobber = Guest(guest_fault_ud);
  cpu_->AllowHostEntry(&Probe, "Probe");
  cpu_->AllowHostEntry(&Throws, "Throws");
  cpu_->AllowHostEntry(&RunsFaultingCallback, "RunsFaultingCallback");
  cpu_->AllowHostEntry(&RunsCallback, "RunsCallback");
  g_loop_address = Guest(guest_loop);
  struct Case {
    const char* name;
    uint32_t entry;
    uint32_t target;
    uint32_t operand;
    GuestFaultKind kind;
    uint32_t eip;
    // For exceptions this is the vector number, 3 for int3 and 13 for #GP; for memory faults it is
    // the address touched, and in the other rows it equals eip. For int3 and hlt, eip is 1 byte
    // past the label, after the one-byte instruction.
    uint32_t address;
    const char* entry_name;
  };
  const uint32_t probe = Addr(&Probe);
  // In the rows where an entry throws or its callback faults, the target is never reached: the
  // fault already stands when the host entry ends. The last two rows repeat earlier faults after a
  // nested guest run, to check that the nested run leaves nothing behind that changes how they are
  // reported.
  const Case cases[] = {
      {"ud2", probe, Guest(guest_fault_ud), 0, GuestFaultKind::kInvalidOpcode,
       Guest(guest_fault_ud), Guest(guest_fault_ud), "Probe"},
      {"int3", probe, Guest(guest_fault_int3), 0, GuestFaultKind::kException,
       Guest(guest_fault_int3) + 1, 3, "Probe"},
      {"#GP: a bad selector", probe, Guest(guest_fault_gp), 0, GuestFaultKind::kException,
       Guest(guest_fault_gp) + 4, 13, "Probe"},
      {"hlt", probe, Guest(guest_fault_hlt), 0, GuestFaultKind::kHalt, Guest(guest_fault_hlt) + 1,
       Guest(guest_fault_hlt) + 1, "Probe"},
      {"read of host data", probe, Guest(guest_fault_read), Addr(&g_host_word),
       GuestFaultKind::kMemory, Guest(guest_fault_read), Addr(&g_host_word), "Probe"},
      {"write to host data", probe, Guest(guest_fault_write), Addr(&g_host_word),
       GuestFaultKind::kMemory, Guest(guest_fault_write), Addr(&g_host_word), "Probe"},
      {"write to host code", probe, Guest(guest_fault_write), cpu_->return_trap() + 0x100,
       GuestFaultKind::kMemory, Guest(guest_fault_write), cpu_->return_trap() + 0x100, "Probe"},
      {"call of an unregistered host function", probe, Guest(guest_fault_jump), Addr(&NotAnEntry),
       GuestFaultKind::kHostAddress, Addr(&NotAnEntry), Addr(&NotAnEntry), "Probe"},
      {"jump into host data", probe, Guest(guest_fault_jump), Addr(&g_host_word),
       GuestFaultKind::kHostAddress, Addr(&g_host_word), Addr(&g_host_word), "Probe"},
      {"fetch from device memory", probe, Guest(guest_fault_jump), kDeviceMmio,
       GuestFaultKind::kMemory, kDeviceMmio, kDeviceMmio, "Probe"},
      {"ud2 with the stack pointer below the stack", probe, Guest(guest_fault_stack),
       Addr(memory_.At(kStackOffset)) - 0x100, GuestFaultKind::kStackOverflow,
       Guest(guest_fault_stack) + 2, Guest(guest_fault_stack) + 2, "Probe"},
      {"a host entry throws", Addr(&Throws), Guest(guest_fault_ud), 0,
       GuestFaultKind::kHostException, Addr(&Throws), Addr(&Throws), "Throws"},
      {"a callback faults", Addr(&RunsFaultingCallback), Guest(guest_loop), 0,
       GuestFaultKind::kInvalidOpcode, Guest(guest_fault_ud), Guest(guest_fault_ud),
       "RunsFaultingCallback"},
      {"#GP after a callback ran", Addr(&RunsCallback), Guest(guest_fault_gp), 0,
       GuestFaultKind::kException, Guest(guest_fault_gp) + 4, 13, "RunsCallback"},
      {"read of host data after a callback ran", Addr(&RunsCallback), Guest(guest_fault_read),
       Addr(&g_host_word), GuestFaultKind::kMemory, Guest(guest_fault_read), Addr(&g_host_word),
       "RunsCallback"},
  };
  for (const Case& c : cases) {
    cpu_->ClearFault();
    EXPECT_EQ(cpu_->CallGuest(Guest(guest_call_then), {c.entry, c.target, c.operand}), 0u)
        << c.name;
    ASSERT_TRUE(cpu_->fault()) << c.name;
    const sim::GuestFault& f = *cpu_->fault();
    EXPECT_EQ(f.kind, c.kind) << c.name << ": " << f.message;
    EXPECT_EQ(f.eip, c.eip) << c.name << ": " << f.message;
    EXPECT_EQ(f.address, c.address) << c.name << ": " << f.message;
    EXPECT_EQ(f.last_host_entry, c.entry_name) << c.name;
    // The message has to carry the same facts as the fields: eip as eight hex digits, the kind's
    // name and the host entry's name.
    char eip[16];
    std::snprintf(eip, sizeof(eip), "0x%08X", c.eip);
    EXPECT_NE(f.message.find(eip), std::string::npos) << c.name << ": " << f.message;
    EXPECT_NE(f.message.find(sim::GuestFaultKindName(c.kind)), std::string::npos) << f.message;
    EXPECT_NE(f.message.find(c.entry_name), std::string::npos) << f.message;
    EXPECT_EQ(cpu_->depth(), 0) << c.name;
    // Nothing runs while a fault stands; after it is cleared the processor works again.
    EXPECT_EQ(Call32(guest_loop, {3}), 0u) << c.name;
    cpu_->ClearFault();
    EXPECT_EQ(Call32(guest_loop, {3}), 3u) << c.name << ": " << FaultText();
  }
}

// --- Speed: host time per trapped operation, printed (never asserted: the machine is shared).

double BestNsPer(const std::function<void()>& run, int operations) {
  // Other load on the machine can only add time, so the smallest of three rounds is the closest to
  // the real cost. The run must perform the given number of operations itself; that number only
  // divides the time and must not be 0.
  double best = 1e300;
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    run();
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count() / operations);
  }
  return best;
}

UINT32 EFIAPI Nothing() { return 0; }
uint32_t g_return_address = 0;
UINT32 EFIAPI CallsGuestRepeatedly(UINT32 n) {
  for (UINT32 i = 0; i < n; ++i) g_cpu->CallGuest(g_return_address, {});
  return 0;
}

TEST_F(GuestCpuTest, PrintsHostTimePerTrappedOperation) {
  board_.device.record = false;
  cpu_->AllowHostEntry(&Nothing, "Nothing");
  cpu_->AllowHostEntry(&CallsGuestRepeatedly, "CallsGuestRepeatedly");
  g_cpu = cpu_.get();
  g_return_address = Guest(guest_return);
  constexpr int kN = 20000;
  Board native;
  native.device.record = false;
  // The volatile store keeps the compiler from removing the native loops, whose results are not
  // used otherwise.
  volatile uint64_t sink = 0;
  auto guest = [&](const uint8_t* program, std::vector<uint32_t> args) {
    // Program and arguments are captured by value because the returned function runs long after
    // this lambda's parameters are gone.
    return [this, program, args] { cpu_->CallGuest(Guest(program), args); };
  };
  struct Row {
    const char* name;
    std::function<void()> guest;
    std::function<void()> native;
  };
  const Row rows[] = {
      {"I/O read (in)", guest(guest_repeat_in, {kN, kDevicePort}),
       [&] {
         for (int i = 0; i < kN; ++i) sink = sink + IoRead32(kDevicePort);
       }},
      {"MMIO read", guest(guest_repeat_read, {kN, kDeviceMmio}),
       [&] {
         for (int i = 0; i < kN; ++i) sink = sink + MmioRead32(kDeviceMmio);
       }},
      {"MSR read (rdmsr)", guest(guest_repeat_rdmsr, {kN, 0xCE}),
       [&] {
         for (int i = 0; i < kN; ++i) sink = sink + AsmReadMsr64(0xCE);
       }},
      {"guest->host call (call, host entry, ret)", guest(guest_repeat_call, {kN, Addr(&Nothing)}),
       [&] {
         for (int i = 0; i < kN; ++i) sink = sink + Nothing();
       }},
      {"host->guest call, outermost (CallGuest of a ret)",
       [&] {
         for (int i = 0; i < kN; ++i) cpu_->CallGuest(Guest(guest_return), {});
       },
       nullptr},
      {"host->guest call inside a host entry",
       guest(guest_call3, {Addr(&CallsGuestRepeatedly), kN, 0, 0}), nullptr},
      {"guest RAM store (mov to memory)", guest(guest_repeat_store, {kN, Addr(Data())}), nullptr},
      {"guest loop pass (3 instructions)", guest(guest_loop, {kN}), nullptr},
  };
  std::printf("host ns per operation, best of 3 runs of %d:\n", kN);
  AttachNative attach(native.bus);
  for (const Row& row : rows) {
    const double guest_ns = BestNsPer(row.guest, kN);
    // After a fault CallGuest returns 0 at once, which would make every later row look very fast,
    // so the test stops at the first one.
    ASSERT_FALSE(cpu_->fault()) << row.name << ": " << FaultText();
    if (row.native) {
      const double native_ns = BestNsPer(row.native, kN);
      std::printf("  %-48s guest %8.1f   host build %6.1f   difference %8.1f\n", row.name, guest_ns,
                  native_ns, guest_ns - native_ns);
    } else {
      std::printf("  %-48s guest %8.1f\n", row.name, guest_ns);
    }
  }
}

}  // namespace
