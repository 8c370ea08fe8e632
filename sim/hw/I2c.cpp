/*
 * Models an I2C bus and a controller on it that runs its transfers late. A write to IC_DATA_CMD
 * only queues a command with its time; a later register access calls Sync, which executes the
 * commands whose end has passed and gives the bus the times at which each step would have
 * happened. Execute keeps direction_, the FIFOs and busy_until_ns_ in step, and a missing
 * acknowledge leads to Abort. Enabling has a wanted and an actual state with a delay between them.
 * The read hooks derive status and interrupts from this shared state.
 */
#include "sim/hw/I2c.h"

#include <algorithm>
#include <cstdio>

#include "regs/I2c.h"

namespace sim {

namespace {

std::string Hex8(uint8_t v) {
  char text[8];
  std::snprintf(text, sizeof(text), "0x%02X", v);
  return text;
}

// Interrupt bits (IC_RAW_INTR_STAT / IC_INTR_STAT).
constexpr uint32_t kIntrRxUnder = 1u << 0;
constexpr uint32_t kIntrRxOver = 1u << 1;
constexpr uint32_t kIntrRxFull = 1u << 2;
constexpr uint32_t kIntrTxOver = 1u << 3;
constexpr uint32_t kIntrTxEmpty = 1u << 4;
constexpr uint32_t kIntrTxAbrt = regs::kIcIntrTxAbrt;
constexpr uint32_t kIntrActivity = 1u << 8;
constexpr uint32_t kIntrStopDet = 1u << 9;
constexpr uint32_t kIntrStartDet = 1u << 10;
// IC_TX_ABRT_SOURCE bits.
constexpr uint32_t kAbrt7bAddrNoack = 1u << 0;
constexpr uint32_t kAbrtTxdataNoack = 1u << 3;

constexpr uint32_t kIcSsSclHcnt = 0x14;
constexpr uint32_t kIcSsSclLcnt = 0x18;

}  // namespace

// --- The bus.

void I2cBus::Event(uint64_t time_ns, std::string text, uint64_t bits) {
  // The length is given in bits and becomes a duration at the bus's current bit time, so Execute
  // sets that time before its first bus call.
  bus_.trace().AddEvent(time_ns, "i2c", std::move(text), bits * bit_ns_);
}

bool I2cBus::Start(uint64_t time_ns, uint8_t address, bool read) {
  Event(time_ns, held_ ? "restart" : "start", 1);
  // Set even if nobody acknowledges, so the bus counts as held until a stop, and another start
  // before that is traced as a restart.
  held_ = true;
  auto it = targets_.find(address & 0x7F);
  I2cTarget* target = it == targets_.end() ? nullptr : it->second;
  // A target can refuse its own address. That looks the same as an empty address: current_ becomes
  // null, later writes are not acknowledged and reads give 0xFF.
  const bool ack = target != nullptr && target->Start(read);
  current_ = ack ? target : nullptr;
  // The address phase begins one bit after the start condition and takes nine bits: seven of
  // address, the direction and the acknowledge.
  Event(time_ns + bit_ns_,
        "address " + Hex8(address & 0x7F) + (read ? " read" : " write") + (ack ? " ack" : " nack"),
        9);
  return ack;
}

bool I2cBus::Write(uint64_t time_ns, uint8_t byte) {
  const bool ack = current_ != nullptr && current_->Write(byte);
  Event(time_ns, "write " + Hex8(byte) + (ack ? " ack" : " nack"), 9);
  return ack;
}

uint8_t I2cBus::Read(uint64_t time_ns, bool ack) {
  // Nobody drives SDA: the master reads ones.
  const uint8_t byte = current_ != nullptr ? current_->Read() : 0xFF;
  Event(time_ns, "read " + Hex8(byte) + (ack ? " ack" : " nack"), 9);
  return byte;
}

void I2cBus::Stop(uint64_t time_ns) {
  Event(time_ns, "stop", 1);
  // Only the target addressed last is told. One that a repeated start replaced gets no Stop call.
  if (current_ != nullptr) current_->Stop();
  current_ = nullptr;
  held_ = false;
}

// --- The controller.

DwI2cController::DwI2cController(Bus& bus, I2cBus& i2c, uint64_t base, const char* name,
                                 Fault fault)
    : bus_(bus), i2c_(i2c), base_(base), name_(name), fault_(fault), regs_(name, 0x1000) {
  using regs::kIcCon;
  regs_.Define(kIcCon, 4, "IC_CON", 0x7F);
  regs_.Define(regs::kIcTar, 4, "IC_TAR", 0x055);
  regs_.Define(0x08, 4, "IC_SAR", 0x055);
  regs_.Define(regs::kIcDataCmd, 4, "IC_DATA_CMD").on_read = [this](uint64_t) -> uint64_t {
    // A read consumes a byte. An empty FIFO gives 0, which a real data byte can also be; the
    // latched RX_UNDER bit tells the two apart.
    if (rx_.empty()) {
      latched_intr_ |= kIntrRxUnder;
      return 0;
    }
    const uint8_t byte = rx_.front();
    rx_.pop_front();
    return byte;
  };
  regs_.Define(kIcSsSclHcnt, 4, "IC_SS_SCL_HCNT", 0x190);
  regs_.Define(kIcSsSclLcnt, 4, "IC_SS_SCL_LCNT", 0x1D6);
  regs_.Define(regs::kIcFsSclHcnt, 4, "IC_FS_SCL_HCNT", 0x3C);
  regs_.Define(regs::kIcFsSclLcnt, 4, "IC_FS_SCL_LCNT", 0x82);
  regs_.Define(regs::kIcIntrStat, 4, "IC_INTR_STAT", 0, RegMode::kRO).on_read =
      [this](uint64_t) -> uint64_t {
    // Combined at read time, so a change of the mask shows at once, also for interrupts that were
    // raised earlier.
    return RawInterrupts() & static_cast<uint32_t>(regs_.Peek(regs::kIcIntrMask, 4));
  };
  regs_.Define(regs::kIcIntrMask, 4, "IC_INTR_MASK", 0x8FF);
  regs_.Define(regs::kIcRawIntrStat, 4, "IC_RAW_INTR_STAT", 0, RegMode::kRO).on_read =
      [this](uint64_t) -> uint64_t { return RawInterrupts(); };
  regs_.Define(regs::kIcRxTl, 4, "IC_RX_TL");
  regs_.Define(regs::kIcTxTl, 4, "IC_TX_TL");
  // Read-to-clear interrupt registers.
  struct Clear {
    uint32_t offset;
    const char* name;
    uint32_t bits;
  };
  static constexpr Clear kClears[] = {
      {regs::kIcClrIntr, "IC_CLR_INTR", ~0u},  {0x44, "IC_CLR_RX_UNDER", kIntrRxUnder},
      {0x48, "IC_CLR_RX_OVER", kIntrRxOver},   {0x4C, "IC_CLR_TX_OVER", kIntrTxOver},
      {0x50, "IC_CLR_RD_REQ", 1u << 5},        {regs::kIcClrTxAbrt, "IC_CLR_TX_ABRT", kIntrTxAbrt},
      {0x58, "IC_CLR_RX_DONE", 1u << 7},       {0x5C, "IC_CLR_ACTIVITY", kIntrActivity},
      {0x60, "IC_CLR_STOP_DET", kIntrStopDet}, {0x64, "IC_CLR_START_DET", kIntrStartDet},
      {0x68, "IC_CLR_GEN_CALL", 1u << 11},
  };
  for (const Clear& c : kClears) {
    const uint32_t bits = c.bits;
    regs_.Define(c.offset, 4, c.name, 0, RegMode::kRO).on_read = [this,
                                                                  bits](uint64_t) -> uint64_t {
      // Returns 1 if at least one covered bit was latched, else 0. RX_FULL and TX_EMPTY are not
      // latched but follow the FIFO levels, so reading a clear register does not remove them.
      const uint64_t was = (latched_intr_ & bits) != 0;
      latched_intr_ &= ~bits;
      // IC_CLR_INTR covers all bits and therefore takes this branch too.
      if ((bits & kIntrTxAbrt) != 0) {
        // Clearing the abort releases the transmit FIFO the abort flushed.
        abort_source_ = 0;
        tx_flush_hold_ = false;
      }
      return was;
    };
  }
  regs_.Define(regs::kIcEnable, 4, "IC_ENABLE").on_write = [this](uint64_t value) {
    SetEnable((value & regs::kIcEnableBit) != 0);
  };
  regs_.Define(regs::kIcStatus, 4, "IC_STATUS", 0, RegMode::kRO).on_read =
      [this](uint64_t) -> uint64_t { return Status(); };
  regs_.Define(regs::kIcTxflr, 4, "IC_TXFLR", 0, RegMode::kRO).on_read =
      [this](uint64_t) -> uint64_t { return tx_.size(); };
  regs_.Define(regs::kIcRxflr, 4, "IC_RXFLR", 0, RegMode::kRO).on_read =
      [this](uint64_t) -> uint64_t { return rx_.size(); };
  regs_.Define(regs::kIcSdaHold, 4, "IC_SDA_HOLD", 0x1);
  regs_.Define(regs::kIcTxAbrtSource, 4, "IC_TX_ABRT_SOURCE", 0, RegMode::kRO).on_read =
      [this](uint64_t) -> uint64_t { return abort_source_; };
  regs_.Define(regs::kIcEnableStatus, 4, "IC_ENABLE_STATUS", 0, RegMode::kRO).on_read =
      [this](uint64_t) -> uint64_t { return enable_status_ ? regs::kIcEnableStatusEn : 0; };
  regs_.Define(0xF4, 4, "IC_COMP_PARAM_1", 0x003F3FEE, RegMode::kRO);  // 64-deep FIFOs
  regs_.Define(0xF8, 4, "IC_COMP_VERSION", 0x3131312A, RegMode::kRO);
  regs_.Define(0xFC, 4, "IC_COMP_TYPE", 0x44570140, RegMode::kRO);
  bus_.Map(AccessKind::kMmio, base_, 0x1000, this);
}

DwI2cController::~DwI2cController() { bus_.Unmap(this); }

bool DwI2cController::Read(AccessKind, uint64_t address, uint8_t width, uint64_t* value,
                           const char** reg) {
  const uint32_t offset = static_cast<uint32_t>(address - base_);
  if (fault_ == Fault::kReadsZero) {
    // The access is still claimed and named, so it reads 0 as a known register and not as an
    // unclaimed address.
    if (const RegisterDef* def = regs_.Find(offset)) *reg = def->name;
    *value = 0;
    return true;
  }
  // Brings the model up to the present before the read hooks look at it. Without this a polling
  // loop would see the same FIFOs and flags for ever, since no other code runs the queue while the
  // guest only reads.
  Sync();
  return regs_.Read(offset, width, value, reg, &bus_);
}

bool DwI2cController::Write(AccessKind, uint64_t address, uint8_t width, uint64_t value,
                            const char** reg) {
  const uint32_t offset = static_cast<uint32_t>(address - base_);
  if (fault_ == Fault::kReadsZero) {
    if (const RegisterDef* def = regs_.Find(offset)) *reg = def->name;
    return true;  // powered off: writes go nowhere
  }
  Sync();
  if (offset == regs::kIcDataCmd) {
    *reg = "IC_DATA_CMD";
    // Tests the actual state and not the wanted one, so a command written right after IC_ENABLE,
    // before the enable delay has passed, is a guest error and is dropped.
    if (!enable_status_) {
      bus_.GuestErrorf("%s: IC_DATA_CMD written while the controller is disabled", name_);
    } else if (tx_flush_hold_) {
      // After an abort the transmit FIFO stays flushed until IC_CLR_TX_ABRT is read.
    } else if (tx_.size() >= kFifoDepth) {
      // The command that found the FIFO full is lost, and this bit is what tells the guest.
      latched_intr_ |= kIntrTxOver;
    } else {
      // The time is kept because Sync may run much later and must not start the command before it
      // was written.
      tx_.push_back(Command{static_cast<uint16_t>(value & 0x7FF), bus_.clock().now_ns()});
      Sync();
    }
    return true;
  }
  // Addressing and timing may change only while the controller is disabled.
  const bool config = offset == regs::kIcCon || offset == regs::kIcTar || offset == 0x08 ||
                      (offset >= kIcSsSclHcnt && offset <= regs::kIcFsSclLcnt) ||
                      offset == regs::kIcSdaHold;
  // Both states have to be off, so these registers stay locked during the delay after an enable
  // and after a disable. The refused write is claimed but not stored.
  if (config && (enable_target_ || enable_status_)) {
    if (const RegisterDef* def = regs_.Find(offset)) *reg = def->name;
    bus_.GuestErrorf("%s: register 0x%02X written while the controller is enabled", name_, offset);
    return true;
  }
  return regs_.Write(offset, width, value, reg, &bus_);
}

uint64_t DwI2cController::BitNs() const {
  const uint32_t con = static_cast<uint32_t>(regs_.Peek(regs::kIcCon, 4));
  // Speed value 1 selects the standard-mode counts and the other values the fast-mode ones. The
  // reset value 0x7F holds 3 there, so an untouched controller uses 0x3C + 0x82 = 190 clocks a
  // bit, which would be 1900 ns at 100 MHz.
  const bool standard = ((con >> 1) & 3) == 1;
  const uint64_t hcnt = regs_.Peek(standard ? kIcSsSclHcnt : regs::kIcFsSclHcnt, 4) & 0xFFFF;
  const uint64_t lcnt = regs_.Peek(standard ? kIcSsSclLcnt : regs::kIcFsSclLcnt, 4) & 0xFFFF;
  // The floor of 1 ns gives a command a length even when both counts are zero.
  return std::max<uint64_t>(1, (hcnt + lcnt) * 1000000000ull / kIcClkHz);
}

// Predicts the time Execute will take for an acknowledged command, so the two must count the same
// bits. From idle, one written byte with a stop takes 10 + 9 + 1 = 20 bits; a further byte in the
// same direction without a stop takes 9.
uint64_t DwI2cController::CommandNs(const Command& command) const {
  const uint64_t bit = BitNs();
  const Direction want =
      (command.value & regs::kIcDataCmdRead) ? Direction::kRead : Direction::kWrite;
  uint64_t ns = 9 * bit;
  if (direction_ != want) ns += 10 * bit;  // (repeated) start and the address byte
  const bool restart = (regs_.Peek(regs::kIcCon, 4) & regs::kIcConRestartEnable) != 0;
  if (direction_ != want && direction_ != Direction::kNone && !restart) ns += bit;  // stop first
  if (command.value & regs::kIcDataCmdStop) ns += bit;
  return ns;
}

void DwI2cController::Sync() {
  const uint64_t now = bus_.clock().now_ns();
  // The change is applied by the first access after the delay. With one of the two faults the
  // states stay different, and IC_ENABLE_STATUS keeps showing the old one.
  if (enable_status_ != enable_target_ && now >= enable_change_ns_) {
    if (enable_target_ && fault_ != Fault::kNeverEnables) enable_status_ = true;
    if (!enable_target_ && fault_ != Fault::kNeverDisables) enable_status_ = false;
  }
  // A controller that is being switched off runs nothing more, although its status still reads
  // enabled until the delay is over.
  if (!enable_status_ || !enable_target_) return;
  while (!tx_.empty() && !tx_flush_hold_) {
    const Command command = tx_.front();
    // A command starts when it was queued or when the one before it ends, whichever is later. At
    // 1000 ns a bit, two writes without a stop, queued from idle at 0 and 500, end at 19000 and
    // 28000, so an access at 20000 runs only the first.
    const uint64_t start = std::max(busy_until_ns_, command.queued_ns);
    // Stopping at the first unfinished command keeps the order. The length is worked out anew for
    // each one, because the command before it may have changed direction_.
    if (start + CommandNs(command) > now) break;
    tx_.pop_front();
    Execute(command, start);
  }
}

void DwI2cController::Execute(const Command& command, uint64_t t) {
  const uint64_t bit = BitNs();
  i2c_.set_bit_ns(bit);
  const bool read = (command.value & regs::kIcDataCmdRead) != 0;
  const bool stop = (command.value & regs::kIcDataCmdStop) != 0;
  const Direction want = read ? Direction::kRead : Direction::kWrite;
  // kNone means that no transfer is open, so the first command after a stop or an abort always
  // differs and sends a start with the address.
  if (direction_ != want) {
    const uint32_t con = static_cast<uint32_t>(regs_.Peek(regs::kIcCon, 4));
    if (direction_ != Direction::kNone && (con & regs::kIcConRestartEnable) == 0) {
      // Without restarts a change of direction is a stop and a new start.
      i2c_.Stop(t);
      t += bit;
      direction_ = Direction::kNone;
    }
    const uint8_t target = static_cast<uint8_t>(regs_.Peek(regs::kIcTar, 4) & 0x7F);
    const bool ack = i2c_.Start(t, target, read);
    latched_intr_ |= kIntrStartDet | kIntrActivity;
    t += 10 * bit;
    if (!ack) {
      Abort(kAbrt7bAddrNoack, t);
      return;
    }
    direction_ = want;
  }
  if (read) {
    // The master leaves the last byte before a stop unacknowledged.
    const uint8_t byte = i2c_.Read(t, !stop);
    // The target has already given the byte up, so a full FIFO loses it for good and the transfer
    // goes on.
    if (rx_.size() < kFifoDepth) {
      rx_.push_back(byte);
    } else {
      latched_intr_ |= kIntrRxOver;
    }
  } else if (!i2c_.Write(t, static_cast<uint8_t>(command.value & 0xFF))) {
    // The refusal comes in the ninth bit, so the stop follows the whole byte.
    Abort(kAbrtTxdataNoack, t + 9 * bit);
    return;
  }
  t += 9 * bit;
  if (stop) {
    i2c_.Stop(t);
    t += bit;
    direction_ = Direction::kNone;
    latched_intr_ |= kIntrStopDet;
  }
  // The next command cannot start before this. The two failure paths return earlier because Abort
  // sets its own end time.
  busy_until_ns_ = t;
}

void DwI2cController::Abort(uint32_t source, uint64_t t) {
  latched_intr_ |= kIntrTxAbrt;
  abort_source_ |= source;
  // Commands queued behind the failed one are dropped with it, which also ends the loop in Sync.
  // The hold then discards new ones, so the rest of a broken message cannot go out as a transfer
  // of its own.
  tx_.clear();
  tx_flush_hold_ = true;
  i2c_.Stop(t);
  direction_ = Direction::kNone;
  latched_intr_ |= kIntrStopDet;
  // The stop sent above takes one more bit.
  busy_until_ns_ = t + BitNs();
}

void DwI2cController::SetEnable(bool on) {
  // Writing the same enable value again neither restarts the delay nor flushes anything.
  if (on == enable_target_) return;
  const uint64_t now = bus_.clock().now_ns();
  enable_target_ = on;
  // If the request is reversed before this time, the wanted state equals the actual one again and
  // Sync has nothing to change.
  enable_change_ns_ = now + kEnableDelayNs;
  if (!on) {
    // Disabling ends a held transfer with a stop and flushes both FIFOs and the interrupts.
    if (direction_ != Direction::kNone || i2c_.held()) i2c_.Stop(std::max(now, busy_until_ns_));
    // The transfer state goes at once, while the enable status follows only after the delay.
    direction_ = Direction::kNone;
    tx_.clear();
    rx_.clear();
    latched_intr_ = 0;
    abort_source_ = 0;
    tx_flush_hold_ = false;
  }
}

bool DwI2cController::Active() const {
  if (fault_ == Fault::kStuckActive) return true;
  if (!enable_status_) return false;
  // A transfer left open without a stop counts as active even with nothing queued. The time test
  // matters after a refused data byte: the stop that Abort adds is not in the predicted length, so
  // it can end one bit after the present.
  return direction_ != Direction::kNone || !tx_.empty() || busy_until_ns_ > bus_.clock().now_ns();
}

uint32_t DwI2cController::Status() const {
  uint32_t status = 0;
  if (Active()) status |= regs::kIcStatusActivity | (1u << 5);  // and MST_ACTIVITY
  if (tx_.size() < kFifoDepth) status |= regs::kIcStatusTfnf;
  // Sync removes a command only when its time is up, so an empty FIFO here also means that the
  // last command has run, not merely that it has begun.
  if (tx_.empty()) status |= regs::kIcStatusTfe;
  if (!rx_.empty()) status |= regs::kIcStatusRfne;
  if (rx_.size() >= kFifoDepth) status |= regs::kIcStatusRff;
  return status;
}

uint32_t DwI2cController::RawInterrupts() const {
  uint32_t raw = latched_intr_;
  // The receive test is strict and the transmit test is not: at threshold 0, one received byte
  // sets RX_FULL, and TX_EMPTY is set only when nothing is queued.
  if (rx_.size() > (regs_.Peek(regs::kIcRxTl, 4) & 0xFF)) raw |= kIntrRxFull;
  if (tx_.size() <= (regs_.Peek(regs::kIcTxTl, 4) & 0xFF)) raw |= kIntrTxEmpty;
  return raw;
}

}  // namespace sim
