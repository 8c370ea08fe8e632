// The host functions the Foundation hands the module through its own tables: the PEI services
// table, the read-only variable PPI and the firmware-volume PPI. Each table is a list of rows
// {slots, function, name}: a row stores its function in its slots and gives the guest register
// (the host functions the module may call) its entry, so no function is named twice.
//
// The functions take no Foundation: the module calls them with what the PI interfaces pass
// (the services pointer, a PPI pointer, or nothing). They find the Foundation through the
// active context of the boot, never through anything in guest memory the module can write.
#pragma once
#include <functional>
#include <initializer_list>
#include <type_traits>
#include <vector>

#include "pi/FirmwareVolume.h"
#include "pi/PeiServices.h"
#include "pi/Variable.h"
#include "sim/foundation/HostFunction.h"

namespace sim {

template <typename Table>
struct SlotRow {
  std::function<void(Table&)> place;  // stores the function in its slots
  HostFunction function;
};

template <typename Table, typename Slot, typename F>
SlotRow<Table> Row(std::initializer_list<Slot Table::*> slots, F* fn, const char* name) {
  static_assert(std::is_same_v<Slot, F*>, "a slot holds a function of its own type");
  std::vector<Slot Table::*> all(slots);
  return {[all, fn](Table& table) {
            for (Slot Table::*slot : all) table.*slot = fn;
          },
          MakeHostFunction(fn, name)};
}
template <typename Table, typename Slot, typename F>
SlotRow<Table> Row(Slot Table::*slot, F* fn, const char* name) {
  return Row<Table, Slot, F>({slot}, fn, name);
}

template <typename Table>
void Fill(Table& table, const std::vector<SlotRow<Table>>& rows) {
  for (const SlotRow<Table>& row : rows) row.place(table);
}

std::vector<SlotRow<EFI_PEI_SERVICES>> ServicesTableRows();
std::vector<SlotRow<EFI_PEI_READ_ONLY_VARIABLE2_PPI>> VariablePpiRows();
std::vector<SlotRow<EFI_PEI_FIRMWARE_VOLUME_PPI>> FirmwareVolumePpiRows();

}  // namespace sim
