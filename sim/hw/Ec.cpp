/*
 * Plays the EC's side of the two-port handshake, counting its delays in status reads and not in
 * time. Read and Write let the register file check and name the port, then pass one-byte accesses
 * to ReadStatus, ReadData or Take. Take restarts the IBF countdown and queues an answer,
 * ReadStatus runs down IBF first and the OBF delay after it, and ReadData hands the byte over. A
 * host that does not poll the status port therefore never gets OBF set.
 */
#include "sim/hw/Ec.h"

#include <cstdio>

#include "regs/Ec.h"

namespace sim {

namespace {

// Register offsets from the data port: the file spans 0x62..0x66.
constexpr uint32_t kDataOffset = 0;
constexpr uint32_t kStatusCommandOffset = regs::kEcStatusCommandPort - regs::kEcDataPort;

std::string ByteText(const char* what, uint8_t value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%s 0x%02X", what, value);
  return text;
}

}  // namespace

Ec::Ec(Bus& bus, EcBehaviour behaviour)
    : bus_(bus), behaviour_(std::move(behaviour)), regs_("ec", kStatusCommandOffset + 1) {
  ibf_left_ = behaviour_.ibf_busy_reads.value_or(0);
  regs_.Define(kDataOffset, 1, "EC_DATA");
  regs_.Define(kStatusCommandOffset, 1, "EC_SC");
  // The register file covers the five bytes 0x62 to 0x66, but only the two real ports are mapped,
  // so this device does not claim 0x63 to 0x65.
  bus_.Map(AccessKind::kIo, regs::kEcDataPort, 1, this);
  bus_.Map(AccessKind::kIo, regs::kEcStatusCommandPort, 1, this);
}

Ec::~Ec() { bus_.Unmap(this); }

uint64_t Ec::ReadStatus() {
  ++status_reads_;
  // With ibf_busy_reads empty this is true on each read, so the answer branch below is not reached
  // and OBF never sets either.
  const bool ibf = !behaviour_.ibf_busy_reads || ibf_left_ > 0;
  if (ibf) {
    if (ibf_left_ > 0) --ibf_left_;
  } else if (answer_waiting_ && behaviour_.obf_after_reads) {
    // The read that finds the count at zero already reports OBF. With ibf_busy_reads 1 and
    // obf_after_reads 2, read 1 shows IBF, reads 2 and 3 count down and read 4 returns OBF set.
    if (obf_left_ == 0) {
      answer_waiting_ = false;
      obf_ = true;
      bus_.trace().AddEvent(bus_.clock().now_ns(), "ec", ByteText("answer", output_));
    } else {
      --obf_left_;
    }
  }
  uint8_t status = 0;
  status = regs::kEcStatusIbf.Set(status, ibf ? 1 : 0);
  status = regs::kEcStatusObf.Set(status, obf_ ? 1 : 0);
  return status;
}

uint64_t Ec::ReadData() {
  if (!obf_) {
    bus_.GuestErrorf("read of the EC data port with OBF clear");
    // The stale byte is returned but not added to sent_, which records only bytes taken with OBF
    // set.
    return output_;
  }
  obf_ = false;
  sent_.push_back(output_);
  return output_;
}

void Ec::Take(bool command, uint8_t value) {
  const uint64_t now = bus_.clock().now_ns();
  const bool ibf = !behaviour_.ibf_busy_reads || ibf_left_ > 0;
  if (ibf) {
    bus_.GuestErrorf("%s 0x%02X written to the EC while IBF is set", command ? "command" : "data",
                     value);
  }
  received_.push_back(Byte{now, command, value});
  bus_.trace().AddEvent(now, "ec", ByteText(command ? "command" : "data", value));
  // The byte is accepted even after the guest error above, and data bytes restart the countdown
  // just as commands do.
  ibf_left_ = behaviour_.ibf_busy_reads.value_or(0);
  if (!command) return;
  // A new command drops an answer the host never read.
  obf_ = false;
  answer_waiting_ = false;
  auto answer = behaviour_.answers.find(value);
  if (answer != behaviour_.answers.end()) {
    output_ = answer->second;
    answer_waiting_ = true;
    obf_left_ = behaviour_.obf_after_reads.value_or(0);
  }
}

bool Ec::Read(AccessKind, uint64_t address, uint8_t width, uint64_t* value, const char** reg) {
  const auto offset = static_cast<uint32_t>(address - regs::kEcDataPort);
  if (!regs_.Read(offset, 1, value, reg, &bus_)) return false;
  if (width != 1) {
    bus_.GuestErrorf("%u-byte read of EC port 0x%02X", width, static_cast<unsigned>(address));
    *value = WidthMask(width);
    return true;
  }
  *value = offset == kStatusCommandOffset ? ReadStatus() : ReadData();
  regs_.Poke(offset, 1, *value);
  return true;
}

bool Ec::Write(AccessKind, uint64_t address, uint8_t width, uint64_t value, const char** reg) {
  const auto offset = static_cast<uint32_t>(address - regs::kEcDataPort);
  if (!regs_.Write(offset, 1, value & 0xFF, reg, &bus_)) return false;
  if (width != 1) {
    bus_.GuestErrorf("%u-byte write to EC port 0x%02X", width, static_cast<unsigned>(address));
    // A wide write is claimed but does not reach Take, so neither flag moves and nothing is
    // recorded.
    return true;
  }
  Take(offset == kStatusCommandOffset, static_cast<uint8_t>(value));
  return true;
}

}  // namespace sim
