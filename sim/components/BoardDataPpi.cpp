/*
 * Stands in for the modules that run earlier: it installs a PPI and two input HOBs as the scenario
 * asks, answers the module's calls to that PPI, and at the end decodes the CpuInfoHob the module
 * made. Configure fills the fields that Install and the PPI call read, so it runs first. Install
 * also stores the World pointer. The PPI function is static and gets no context, so it finds the
 * component through the active World and then uses that pointer to check guest memory and to log.
 */
#include "sim/components/BoardDataPpi.h"

#include <vector>

#include "regs/PlatformNames.h"
#include "sim/base/Address.h"
#include "sim/scenario/Records.h"

namespace sim {
namespace {

// The PPI's interface and a word that stays zero (the block keeps its size in peer memory).
// GetBoardData receives no interface pointer: it finds its component through the boot's World.
struct BoardDataPpiBlock {
  BoardDataPpi ppi;
  uint32_t reserved;
};

// Upper limit for both configured HOB data sizes. At 256 bytes, data and header together stay far
// below what the 16-bit HobLength can state.
constexpr uint32_t kMaxInputHobData = 0x100;

// The value's little-endian bytes, as many as the data holds, then zeros; the HOB's length states
// exactly `size` data bytes, so a short HOB is built as short as it is.
void AddInputHob(World& world, const EFI_GUID& name, uint32_t value, uint32_t size) {
  // Value 0x00000001 with size 8 gives 01 and seven zero bytes; with size 2 only the two low bytes
  // of the value are kept, and size 0 gives a HOB without data.
  std::vector<uint8_t> data(size, 0);
  // The bound of 4 also keeps the shift below 32, beyond which shifting a 32-bit value is
  // undefined.
  for (uint32_t i = 0; i < size && i < 4; ++i) data[i] = static_cast<uint8_t>(value >> (8 * i));
  (void)world.foundation().AddGuidHob(name, data.data(), size, /*exact_length=*/true);
}

}  // namespace

void BoardPeersComponent::Configure(ConfigSection& root) {
  ConfigSection peers = root.Child("peers");
  ConfigSection board = peers.Child("BoardDataPpi");
  board_data_present_ = board.Bool("present", board_data_present_);
  board_byte_ = static_cast<uint8_t>(board.Number("byte", board_byte_, 0xFF));
  board_writes_ = board.Bool("writes", board_writes_);
  board_data_status_ = static_cast<uint32_t>(board.Number("status", board_data_status_));

  ConfigSection cpu = peers.Child("CpuConfigInputHob");
  cpu_config_input_present_ = cpu.Bool("present", cpu_config_input_present_);
  cpu_config_input_ = static_cast<uint32_t>(cpu.Number("value", cpu_config_input_));
  cpu_config_input_size_ =
      static_cast<uint32_t>(cpu.Number("size", cpu_config_input_size_, kMaxInputHobData));
  ConfigSection sinit = peers.Child("SinitConfigInputHob");
  sinit_input_present_ = sinit.Bool("present", sinit_input_present_);
  // The value is limited to one byte although the HOB may hold more: the default 0x01 with size 8
  // becomes 01 followed by seven zeros.
  sinit_input_ = static_cast<uint8_t>(sinit.Number("value", sinit_input_, 0xFF));
  sinit_input_size_ =
      static_cast<uint32_t>(sinit.Number("size", sinit_input_size_, kMaxInputHobData));
}

// Assigns one key at a time under "peers", so entries other components have already put there are
// kept.
void BoardPeersComponent::Describe(Json& root) const {
  root["peers"]["BoardDataPpi"] = {{"present", board_data_present_},
                                   {"byte", Hex(board_byte_, 2)},
                                   {"writes", board_writes_},
                                   {"status", Hex(board_data_status_, 8)}};
  root["peers"]["CpuConfigInputHob"] = {{"present", cpu_config_input_present_},
                                        {"value", Hex(cpu_config_input_, 8)},
                                        {"size", cpu_config_input_size_}};
  root["peers"]["SinitConfigInputHob"] = {{"present", sinit_input_present_},
                                          {"value", Hex(sinit_input_, 2)},
                                          {"size", sinit_input_size_}};
}

void BoardPeersComponent::Install(World& world) {
  // Stored even when the PPI is absent. GetBoardData treats a null pointer here as having no
  // foundation and refuses the call.
  world_ = &world;
  // The names are registered whatever the scenario leaves out, and CpuInfoHob is among them
  // although the module, not this component, creates it.
  world.NameGuid(regs::BoardDataPpiGuid, "BoardDataPpi");
  world.NameGuid(regs::CpuConfigInputHobGuid, "CpuConfigInputHob");
  world.NameGuid(regs::SinitConfigInputHobGuid, "SinitConfigInputHob");
  world.NameGuid(regs::CpuInfoHobGuid, "CpuInfoHob");
  if (board_data_present_) {
    auto* block = static_cast<BoardDataPpiBlock*>(
        world.foundation().AllocatePeerMemory(sizeof(BoardDataPpiBlock)));
    // Only GetBoardData has an implementation behind it; the other entry stays null.
    block->ppi.GetBoardInfo = nullptr;
    block->ppi.GetBoardData = &GetBoardData;
    // Done before the PPI is installed, so the function is already exposed when the interface can
    // first be found.
    world.foundation().ExposeToGuest(&GetBoardData, "BoardDataPpi.GetBoardData");
    world.foundation().InstallPeerPpi(regs::BoardDataPpiGuid, &block->ppi);
  }
  if (cpu_config_input_present_) {
    AddInputHob(world, regs::CpuConfigInputHobGuid, cpu_config_input_, cpu_config_input_size_);
  }
  if (sinit_input_present_) {
    AddInputHob(world, regs::SinitConfigInputHobGuid, sinit_input_, sinit_input_size_);
  }
}

// Answers item 0x435 of BoardDataGuid with the scenario's byte and status; anything else is not
// found.
EFI_STATUS EFIAPI BoardPeersComponent::GetBoardData(const EFI_PEI_SERVICES** /*services*/,
                                                    UINT32 item, const EFI_GUID* guid, UINTN* size,
                                                    void* buffer) {
  // Null when the active World has no such component. Then f is null too, both checks below fail,
  // and the caller gets EFI_INVALID_PARAMETER.
  BoardPeersComponent* self = ActiveWorld().Get<BoardPeersComponent>();
  std::string detail = Hex(item, 3);
  // This status stands when both pointers are usable but the item or the GUID does not match.
  EFI_STATUS status = EFI_NOT_FOUND;
  const Foundation* f =
      self != nullptr && self->world_ != nullptr ? &self->world_->foundation() : nullptr;
  // The answer is one byte, and the size is written back: both must be memory the module owns.
  const bool size_ok =
      f != nullptr && size != nullptr && f->WritableBytes(Addr(size), sizeof(*size)) != nullptr;
  const bool buffer_ok =
      f != nullptr && buffer != nullptr && f->WritableBytes(Addr(buffer), 1) != nullptr;
  // Only a non-null buffer outside writable memory is noted in the log detail; a null one gets the
  // same status without the note.
  if (f != nullptr && buffer != nullptr && !buffer_ok) {
    detail += ": buffer " + Hex(Addr(buffer), 8) + " refused";
  }
  // Tested before the item, so a bad pointer is reported as such even for an item that is not
  // known.
  if (!size_ok || !buffer_ok) {
    status = EFI_INVALID_PARAMETER;
  } else if (item == regs::kBoardDataItemCpuOption && guid != nullptr &&
             CompareGuid(guid, &regs::BoardDataGuid)) {
    if (*size < 1) {
      status = EFI_BUFFER_TOO_SMALL;
    } else {
      // With board_writes_ off, the size still becomes 1 and the configured status is still
      // returned, so the module can meet a success that left its buffer untouched.
      if (self->board_writes_) *static_cast<uint8_t*>(buffer) = self->board_byte_;
      *size = 1;
      // The byte and the size have been written by now even if this status is an error.
      status = self->board_data_status_;
    }
  }
  // Refused calls are logged too, provided there is a foundation to log to.
  if (self != nullptr && self->world_ != nullptr) {
    self->world_->foundation().Log("BoardDataPpi.GetBoardData", detail, status);
  }
  return status;
}

void BoardPeersComponent::Report(const World& world, Json& report) const {
  // The CpuInfoHob the module created (the first, should there be more).
  const EFI_HOB_GUID_TYPE* hob = nullptr;
  for (uint32_t address : world.foundation().created_hobs()) {
    const auto* h = reinterpret_cast<const EFI_HOB_GUID_TYPE*>(static_cast<uintptr_t>(address));
    // The type is tested first because only a GUID extension HOB has a GUID where Name lies.
    if (h->Header.HobType == EFI_HOB_TYPE_GUID_EXTENSION &&
        CompareGuid(&h->Name, &regs::CpuInfoHobGuid)) {
      hob = h;
      break;
    }
  }
  // AddRecord is given sizeof(CpuInfoHob) bytes to decode, so a shorter HOB is left out of the
  // report, as is one that was never created.
  if (hob == nullptr || hob->Header.HobLength < sizeof(CpuInfoHob)) return;
  // Offsets count from the start of the HOB. The data begins at 24, after the 8-byte generic
  // header and the 16-byte GUID, so TurboRatioLimit[2] lies at 24, plus the array's offset in the
  // data, plus 2.
  static const FieldDesc kFields[] = {
      {"HobType", 0, 2},
      {"HobLength", 2, 2},
      {"Revision", 24 + offsetof(CpuInfoHobData, Revision), 1},
      {"PowerUnitScale", 24 + offsetof(CpuInfoHobData, PowerUnitScale), 1},
      {"TimeUnit", 24 + offsetof(CpuInfoHobData, TimeUnit), 1},
      {"PackagePowerLimit2", 24 + offsetof(CpuInfoHobData, PackagePowerLimit2), 2},
      {"PackagePowerLimit1", 24 + offsetof(CpuInfoHobData, PackagePowerLimit1), 2},
      {"PackagePowerLimit1Time", 24 + offsetof(CpuInfoHobData, PackagePowerLimit1Time), 1},
      {"TurboRatioLimit[0]", 24 + offsetof(CpuInfoHobData, TurboRatioLimit) + 0, 1},
      {"TurboRatioLimit[1]", 24 + offsetof(CpuInfoHobData, TurboRatioLimit) + 1, 1},
      {"TurboRatioLimit[2]", 24 + offsetof(CpuInfoHobData, TurboRatioLimit) + 2, 1},
      {"TurboRatioLimit[3]", 24 + offsetof(CpuInfoHobData, TurboRatioLimit) + 3, 1},
      {"TurboRatioLimit[4]", 24 + offsetof(CpuInfoHobData, TurboRatioLimit) + 4, 1},
      {"TurboRatioLimit[5]", 24 + offsetof(CpuInfoHobData, TurboRatioLimit) + 5, 1},
      {"VrCurrentLimit", 24 + offsetof(CpuInfoHobData, VrCurrentLimit), 2},
      {"AesNiSupport", 24 + offsetof(CpuInfoHobData, AesNiSupport), 1},
  };
  // The size is that of the structure, not HobLength, so extra data at the end of a longer HOB is
  // not decoded.
  AddRecord(world.foundation(), report, "CpuInfoHob", hob, sizeof(CpuInfoHob), kFields);
}

}  // namespace sim
