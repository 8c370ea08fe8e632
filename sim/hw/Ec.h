// The board's embedded controller on the ACPI EC ports: 0x66 status (read) and command (write),
// 0x62 data. A small state machine around the two buffer flags:
//
// - IBF shows set for the first `ibf_busy_reads` status reads after power-on and after each
//   byte the host writes (the EC is still taking it); never clears when that is "forever".
// - A command with an answer queues its byte when the EC has taken it (IBF clear); OBF then sets
//   after `obf_after_reads` further status reads, or never. Reading port 0x62 takes the byte and
//   clears OBF.
//
// Every command and data byte received is kept and traced; a read of the data port with OBF
// clear and a write while IBF is set are guest errors.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "sim/hw/Bus.h"
#include "sim/hw/Registers.h"

namespace sim {

struct EcBehaviour {
  std::optional<uint32_t> ibf_busy_reads = 0;   // nullopt: IBF never clears
  std::optional<uint32_t> obf_after_reads = 0;  // nullopt: OBF never sets
  std::map<uint8_t, uint8_t> answers;           // command -> the byte it answers
};

class Ec : public Device {
 public:
  Ec(Bus& bus, EcBehaviour behaviour);
  ~Ec() override;
  Ec(const Ec&) = delete;
  Ec& operator=(const Ec&) = delete;

  const char* Name() const override { return "ec"; }
  bool Read(AccessKind kind, uint64_t address, uint8_t width, uint64_t* value,
            const char** reg) override;
  bool Write(AccessKind kind, uint64_t address, uint8_t width, uint64_t value,
             const char** reg) override;

  struct Byte {
    uint64_t time_ns;
    bool command;  // written to 0x66; else a data byte written to 0x62
    uint8_t value;
  };
  // Every byte the host wrote, in order.
  const std::vector<Byte>& received() const { return received_; }
  // Bytes the host read from the data port.
  const std::vector<uint8_t>& sent() const { return sent_; }
  uint64_t status_reads() const { return status_reads_; }

 private:
  uint64_t ReadStatus();
  uint64_t ReadData();
  void Take(bool command, uint8_t value);

  Bus& bus_;
  EcBehaviour behaviour_;
  RegisterFile regs_;
  uint32_t ibf_left_ = 0;        // status reads still showing IBF (ignored when it never clears)
  bool answer_waiting_ = false;  // a queued answer whose OBF has not set yet
  uint32_t obf_left_ = 0;
  bool obf_ = false;
  uint8_t output_ = 0;  // the byte at the data port
  std::vector<Byte> received_;
  std::vector<uint8_t> sent_;
  uint64_t status_reads_ = 0;
};

}  // namespace sim
