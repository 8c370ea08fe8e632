// The setup variables: every variable the board knows (Setup, CpuSetup, SaSetup, SinitSvnSetup,
// TbtHRStatusVar and any a component adds) with a fuzzed size and fuzzed bytes over the board's
// own image, stored through the Foundation's variable store.
//
// Input: a header of 3 bytes per variable in the board's order, [mode] [u16 parameter], then the
// data of each present variable in turn (bytes past the input keep the board's image). Mode & 3:
// 0 absent, 1 the image's own size, 2 shorter by parameter % size (at least 0 bytes), 3 longer by
// parameter % 4096 + 1.
#include <string>

#include "fuzz/FuzzSupport.h"
#include "sim/components/Components.h"
#include "sim/components/Variables.h"

namespace {

using fuzz::Bytes;
using fuzz::Json;

struct Variable {
  std::u16string name;
  EFI_GUID guid;
  Bytes image;  // the board's contents
  bool present;
};

std::vector<Variable> BoardVariables(const Json& patch) {
  std::vector<Variable> out;
  sim::World world(sim::MakeComponents, patch);
  for (const sim::VariableSetting& known : world.Get<sim::VariablesComponent>()->variables()) {
    Variable v{std::u16string(known.name.begin(), known.name.end()), known.guid, {}, known.present};
    if (known.present) {
      uint32_t attributes = 0;
      v.image = sim::VariablesComponent::Contents(known, &attributes);
    } else {
      v.image.assign(known.size, 0);
    }
    out.push_back(std::move(v));
  }
  return out;
}

const std::vector<Variable>& Board() {
  static const std::vector<Variable> board = BoardVariables(Json::object());
  return board;
}

int One(const uint8_t* data, size_t size) {
  const std::vector<Variable>& board = Board();
  fuzz::Input in(data, size);
  std::vector<std::pair<uint8_t, uint16_t>> header;
  for (size_t i = 0; i < board.size(); ++i) {
    const uint8_t mode = in.U8(1);
    header.emplace_back(mode, static_cast<uint16_t>(in.Uint(2, 0)));
  }
  try {
    sim::World world(sim::MakeComponents, fuzz::HarnessTiming());
    sim::Foundation& f = world.foundation();
    for (size_t i = 0; i < board.size(); ++i) {
      const Variable& v = board[i];
      const size_t image = v.image.size();
      size_t length = image;
      switch (header[i].first & 3) {
        case 0:
          f.RemoveVariable(v.name, v.guid);
          continue;
        case 1:
          break;
        case 2:
          length = image - (image == 0 ? 0 : header[i].second % (image + 1));
          break;
        default:
          length = image + header[i].second % 4096 + 1;
      }
      Bytes bytes = in.Take(length);
      for (size_t at = bytes.size(); at < length; ++at)
        bytes.push_back(at < image ? v.image[at] : 0);
      f.SetVariable(v.name, v.guid, std::move(bytes));
    }
    fuzz::BootAndCheck(world, data, size);
  } catch (const sim::ScenarioError&) {
  }
  return 0;
}

// The variables as they are: present ones at their own size with their bytes.
Bytes Encode(const std::vector<Variable>& variables) {
  Bytes out;
  for (const Variable& v : variables) {
    out.push_back(v.present ? 1 : 0);
    fuzz::PutUint(out, 0, 2);
  }
  for (const Variable& v : variables) {
    if (v.present) out.insert(out.end(), v.image.begin(), v.image.end());
  }
  return out;
}

std::vector<std::pair<std::string, Bytes>> Seeds() {
  std::vector<std::pair<std::string, Bytes>> out;
  out.emplace_back("board", Encode(Board()));
  out.emplace_back("all-absent", Bytes(3 * Board().size(), 0));
  for (const auto& [name, scenario] : fuzz::ExampleScenarios()) {
    try {
      out.emplace_back("scenario-" + name, Encode(BoardVariables(scenario)));
    } catch (const sim::ScenarioError&) {
    }
  }
  return out;
}

const fuzz::Register kRegister({"setup_variables", One, Seeds});

}  // namespace
