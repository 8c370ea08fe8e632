// Device answers: fuzzed bytes drive every device setting of the scenario (each boolean and
// number outside the boot, timing, Foundation and variable sections: presence flags, ids, bases,
// poll counts, answers, pin levels, port maps) and the value of every PCR and PCI configuration
// register the module reads on the built-in board. Both lists come from the board itself, so
// the harness covers what components add.
//
// Input: [boot mode] then, in order, one value per scenario setting (1 byte for a boolean, else
// as many bytes as its default needs), then 4 bytes per PCR register and `width` bytes per PCI
// register read; settings past the end of the input keep the board's values.
#include <map>
#include <tuple>

#include "fuzz/FuzzSupport.h"
#include "sim/components/Components.h"
#include "sim/hw/Pci.h"
#include "sim/hw/Pcr.h"
#include "sim/scenario/ScenarioLeaves.h"

namespace {

using fuzz::Bytes;
using fuzz::Json;

const char* const kBootModes[] = {"normal", "s3", "s4", "normal"};

struct Register {
  bool pcr;        // else PCI configuration space
  uint32_t where;  // PCR port, or bus/device/function
  uint32_t offset;
  uint8_t width;
  uint64_t value;  // on the built-in board
};

struct Board {
  std::vector<sim::ScenarioLeaf> leaves;
  std::vector<Register> registers;
};

const Board& TheBoard() {
  static const Board board = [] {
    Board b;
    b.leaves = sim::ScenarioLeaves(fuzz::DefaultScenario());
    sim::World world(sim::MakeComponents, Json::object());
    world.Boot();
    std::map<std::tuple<bool, uint32_t, uint32_t>, uint8_t> seen;
    for (const sim::TraceEntry& e : world.bus().trace().entries()) {
      if (e.kind != sim::AccessKind::kMmio || e.write || e.unclaimed) continue;
      if (e.address >= sim::kPcrWindowBase && e.address < sim::kPcrWindowBase + 0x1000000) {
        const uint32_t port = static_cast<uint32_t>((e.address - sim::kPcrWindowBase) >> 16);
        seen.emplace(std::make_tuple(true, port, static_cast<uint32_t>(e.address & 0xFFFC)), 4);
      } else if (e.address >= sim::kEcamBase && e.address < sim::kEcamBase + sim::kEcamSize) {
        const uint32_t offset = static_cast<uint32_t>(e.address - sim::kEcamBase);
        seen.emplace(std::make_tuple(false, offset >> 12, offset & 0xFFF), e.width);
      }
    }
    for (const auto& [key, width] : seen) {
      const auto [pcr, where, offset] = key;
      uint64_t value = 0;
      if (pcr) {
        if (sim::PcrPort* port = world.pcr().FindPort(static_cast<uint8_t>(where)))
          value = port->regs().Peek(offset, 4);
      } else if (sim::PciFunction* fn = world.pci().Find(where)) {
        value = fn->config().Peek(offset, width);
      }
      b.registers.push_back(Register{pcr, where, offset, width, value});
    }
    return b;
  }();
  return board;
}

int One(const uint8_t* data, size_t size) {
  const Board& board = TheBoard();
  fuzz::Input in(data, size);
  Json scenario = fuzz::DefaultScenario();
  scenario["boot_mode"] = kBootModes[in.U8() & 3];
  for (const sim::ScenarioLeaf& leaf : board.leaves) {
    if (in.left() == 0) break;
    const uint64_t value = in.Uint(leaf.bytes, leaf.value);
    sim::SetLeaf(scenario, leaf, leaf.is_bool ? (value & 1) : value);
  }
  std::vector<uint64_t> values;
  for (const Register& r : board.registers) values.push_back(in.Uint(r.width, r.value));
  try {
    sim::World world(sim::MakeComponents, fuzz::WithHarnessTiming(scenario));
    for (size_t i = 0; i < board.registers.size(); ++i) {
      const Register& r = board.registers[i];
      if (r.pcr) {
        if (sim::PcrPort* port = world.pcr().FindPort(static_cast<uint8_t>(r.where)))
          port->regs().Poke(r.offset, 4, values[i]);
      } else if (sim::PciFunction* fn = world.pci().Find(r.where)) {
        fn->config().Poke(r.offset, r.width, values[i]);
      }
    }
    fuzz::BootAndCheck(world, data, size);
  } catch (const sim::ScenarioError&) {
  }
  return 0;
}

// The board's own values, encoded as the harness reads them.
Bytes EncodeBoard(uint8_t mode) {
  Bytes out = {mode};
  for (const sim::ScenarioLeaf& leaf : TheBoard().leaves)
    fuzz::PutUint(out, leaf.value, leaf.bytes);
  for (const Register& r : TheBoard().registers) fuzz::PutUint(out, r.value, r.width);
  return out;
}

std::vector<std::pair<std::string, Bytes>> Seeds() {
  std::vector<std::pair<std::string, Bytes>> out;
  for (uint8_t mode = 0; mode < 3; ++mode)
    out.emplace_back(std::string("board-") + kBootModes[mode], EncodeBoard(mode));
  // Every device gone: all settings 0, every register all-ones.
  Bytes gone = {0};
  for (const sim::ScenarioLeaf& leaf : TheBoard().leaves) fuzz::PutUint(gone, 0, leaf.bytes);
  for (const Register& r : TheBoard().registers) fuzz::PutUint(gone, ~0ull, r.width);
  out.emplace_back("all-gone", gone);
  return out;
}

const fuzz::Register kRegister({"device_answers", One, Seeds});

}  // namespace
