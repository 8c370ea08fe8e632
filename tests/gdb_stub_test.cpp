// The gdb stub's control flow around host functions, on the guest CPU alone: a host entry that
// runs a guest callback stands for a PEI service that runs a notify callback. A bare client on
// the test's thread drives the stub, which stops the guest on the run's own thread.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "sim/debug/GdbStub.h"
#include "sim/debug/RspPacket.h"
#include "sim/engine/GuestCpu.h"
#include "sim/foundation/GuestMemory.h"
#include "sim/hw/Bus.h"

extern "C" {
extern const uint8_t guest_programs_begin[], guest_programs_end[];
extern const uint8_t guest_loop[], guest_call3[];
}

namespace {

constexpr uint32_t kGdtOffset = 0x00200000;
constexpr uint32_t kIdtOffset = 0x00201000;
constexpr uint32_t kCodeOffset = 0x00210000;
constexpr uint32_t kStackOffset = 0x00300000;
constexpr uint32_t kStackSize = 0x10000;
// guest_call3: three 4-byte pushes, then the 4-byte indirect call; the instruction after it.
constexpr uint32_t kCallOffset = 12;
constexpr uint32_t kAfterCallOffset = 16;

uint32_t Addr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
std::string Hex(uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof(text), "%x", value);
  return text;
}
uint32_t LittleWord(const std::vector<uint8_t>& bytes) {
  uint32_t word;
  std::memcpy(&word, bytes.data(), 4);
  return word;
}

// Where the stub says the image is: the test programs.
class ProgramsEngine : public sim::Engine {
 public:
  explicit ProgramsEngine(std::pair<uint32_t, uint32_t> range) : range_(range) {}
  const char* Name() const override { return "programs"; }
  void LoadPeim(EFI_PEI_FILE_HANDLE) override {}
  EFI_STATUS RunPeim(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES**) override { return 0; }
  uint64_t CallGuest(uintptr_t, std::span<const uint32_t>) override { return 0; }
  std::pair<uint32_t, uint32_t> ImageRange() const override { return range_; }

 private:
  std::pair<uint32_t, uint32_t> range_;
};

sim::GuestCpu* g_cpu = nullptr;
uint32_t g_callback = 0;
// A service that runs a guest callback, as NotifyPpi runs one for a PPI already installed.
UINT32 EFIAPI RunsCallback(UINT32 n) {
  return static_cast<UINT32>(g_cpu->CallGuest(g_callback, {n}));
}

class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~Client() { close(fd_); }
  bool connected() const { return connected_; }

  // Sends a packet; gives the reply (empty when the stub hung up or timed out).
  std::string Ask(const std::string& payload) {
    const std::string framed = sim::rsp::Frame(payload);
    if (send(fd_, framed.data(), framed.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(framed.size()))
      return "";
    for (;;) {
      while (std::optional<sim::rsp::Event> e = reader_.Next()) {
        if (e->kind != sim::rsp::Event::Kind::kPacket) continue;
        (void)send(fd_, "+", 1, MSG_NOSIGNAL);
        return e->payload;
      }
      char buffer[4096];
      const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
      if (n <= 0) return "";
      reader_.Feed(std::string_view(buffer, static_cast<size_t>(n)));
    }
  }

  // EIP at the stop.
  uint32_t Eip() {
    const std::optional<std::vector<uint8_t>> bytes = sim::rsp::FromHex(Ask("p8"));
    if (!bytes || bytes->size() != 4) return 0;
    uint32_t eip;
    std::memcpy(&eip, bytes->data(), 4);
    return eip;
  }

 private:
  int fd_;
  bool connected_ = false;
  sim::rsp::Reader reader_;
};

class GdbStubTest : public ::testing::Test {
 protected:
  GdbStubTest() : memory_(sim::GuestMemory::Get()) {
    const auto size = static_cast<uint32_t>(guest_programs_end - guest_programs_begin);
    std::memcpy(memory_.At(kCodeOffset), guest_programs_begin, size);
    sim::GuestCpuConfig config;
    config.ram = {{Addr(memory_.base()), sim::GuestMemory::kSize, memory_.base()}};
    config.gdt_base = Addr(memory_.At(kGdtOffset));
    config.idt_base = Addr(memory_.At(kIdtOffset));
    config.stack_base = Addr(memory_.At(kStackOffset));
    config.stack_size = kStackSize;
    cpu_ = std::make_unique<sim::GuestCpu>(bus_, config);
    cpu_->HookPrivilegedInstructions(Guest(guest_programs_begin), size);
    cpu_->AllowHostEntry(&RunsCallback, "RunsCallback");
    g_cpu = cpu_.get();
    g_callback = Guest(guest_loop);
    engine_ = std::make_unique<ProgramsEngine>(
        std::make_pair(Guest(guest_programs_begin), Guest(guest_programs_end)));
    stub_ = std::make_unique<sim::GdbStub>(*engine_, "127.0.0.1", 0);
    cpu_->SetDebugger(stub_.get());
  }

  uint32_t Guest(const uint8_t* label) const {
    return Addr(memory_.At(kCodeOffset)) + static_cast<uint32_t>(label - guest_programs_begin);
  }

  // guest_call3(RunsCallback, 4, 0, 0) on its own thread: the callback is guest_loop(4).
  void StartRun() {
    run_ = std::thread([this] {
      result_ = cpu_->CallGuest(
          Guest(guest_call3),
          {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&RunsCallback)), 4, 0, 0});
      stub_->Finish(0);
    });
  }
  // The client is gone by now (a failed test hangs up, and the stub lets the run end).
  ~GdbStubTest() override {
    if (run_.joinable()) run_.join();
    EXPECT_EQ(result_, 4u);  // guest_loop(4), through the service
  }

  sim::GuestMemory& memory_;
  sim::Bus bus_;
  std::unique_ptr<sim::GuestCpu> cpu_;
  std::unique_ptr<ProgramsEngine> engine_;
  std::unique_ptr<sim::GdbStub> stub_;
  std::thread run_;
  uint64_t result_ = 0;
};

// Stepping the call into the service stops after it: the callback it ran is part of the step.
TEST_F(GdbStubTest, AServiceCallIsOneStepCallbackAndAll) {
  StartRun();
  Client client(stub_->port());
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(client.Eip(), Guest(guest_call3));  // before the first instruction
  const uint32_t call = Guest(guest_call3) + kCallOffset;
  ASSERT_EQ(client.Ask("Z0," + Hex(call) + ",1"), "OK");
  EXPECT_EQ(client.Ask("c"), "T05thread:01;swbreak:;");
  EXPECT_EQ(client.Eip(), call);
  EXPECT_EQ(client.Ask("s"), "T05thread:01;");
  EXPECT_EQ(client.Eip(), Guest(guest_call3) + kAfterCallOffset);
  EXPECT_EQ(client.Ask("c"), "W00");
}

// gdb's `finish` in a callback puts a breakpoint at its return address, the return trap in host
// code: the guest stops in the frame that made the service call, once the service returned.
TEST_F(GdbStubTest, FinishFromACallbackStopsInTheFrameThatCalledTheService) {
  StartRun();
  Client client(stub_->port());
  ASSERT_TRUE(client.connected());
  ASSERT_EQ(client.Ask("Z0," + Hex(Guest(guest_loop)) + ",1"), "OK");
  EXPECT_EQ(client.Ask("c"), "T05thread:01;swbreak:;");
  EXPECT_EQ(client.Eip(), Guest(guest_loop));
  const std::optional<std::vector<uint8_t>> esp = sim::rsp::FromHex(client.Ask("p4"));
  ASSERT_TRUE(esp && esp->size() == 4);
  const std::optional<std::vector<uint8_t>> slot =
      sim::rsp::FromHex(client.Ask("m" + Hex(LittleWord(*esp)) + ",4"));
  ASSERT_TRUE(slot && slot->size() == 4);
  const uint32_t return_address = LittleWord(*slot);
  EXPECT_EQ(return_address, cpu_->return_trap());
  ASSERT_EQ(client.Ask("z0," + Hex(Guest(guest_loop)) + ",1"), "OK");
  ASSERT_EQ(client.Ask("Z0," + Hex(return_address) + ",1"), "OK");
  EXPECT_EQ(client.Ask("c"), "T05thread:01;swbreak:;");
  EXPECT_EQ(client.Eip(), Guest(guest_call3) + kAfterCallOffset);
  ASSERT_EQ(client.Ask("z0," + Hex(return_address) + ",1"), "OK");
  EXPECT_EQ(client.Ask("c"), "W00");
}

}  // namespace
