// Scenario keys: "peers.BoardDataPpi", "peers.CpuConfigInputHob", "peers.SinitConfigInputHob".
// What earlier modules leave for the board hooks: BoardDataPpi with its byte, CpuConfigInputHob
// and SinitConfigInputHob. Reports the CpuInfoHob the module publishes, decoded.
#pragma once
#include <cstdint>

#include "module/board/BoardRecords.h"
#include "sim/scenario/World.h"

namespace sim {

class BoardPeersComponent : public Component {
 public:
  const char* Name() const override { return "board-peers"; }
  void Configure(ConfigSection& root) override;
  void Describe(Json& root) const override;
  void Install(World& world) override;
  void Report(const World& world, Json& report) const override;

 private:
  static EFI_STATUS EFIAPI GetBoardData(const EFI_PEI_SERVICES** services, UINT32 item,
                                        const EFI_GUID* guid, UINTN* size, void* buffer);

  bool board_data_present_ = true;
  uint8_t board_byte_ = 0x02;
  bool board_writes_ = true;  // false: the call leaves the buffer as it is
  uint32_t board_data_status_ = EFI_SUCCESS;
  bool cpu_config_input_present_ = true;
  uint32_t cpu_config_input_ = 0x00000001;
  uint32_t cpu_config_input_size_ = 8;  // data bytes the HOB's length states
  bool sinit_input_present_ = true;
  uint8_t sinit_input_ = 0x01;
  uint32_t sinit_input_size_ = 8;
  World* world_ = nullptr;
};

}  // namespace sim
