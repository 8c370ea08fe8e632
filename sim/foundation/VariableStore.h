// The variable store behind the read-only variable PPI: UTF-16 name and vendor GUID to bytes,
// GetVariable with its PI answers (the needed size when the buffer is too small, not found), and
// injected failures per variable.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "pi/PiTypes.h"
#include "sim/foundation/CallLog.h"
#include "sim/foundation/GuestView.h"

namespace sim {

class VariableStore {
 public:
  VariableStore(CallLog& log, const GuestView& guest) : log_(log), guest_(guest) {}

  void Set(const std::u16string& name, const EFI_GUID& vendor, std::vector<uint8_t> data,
           uint32_t attributes);
  void Remove(const std::u16string& name, const EFI_GUID& vendor);
  const std::vector<uint8_t>* Find(const std::u16string& name, const EFI_GUID& vendor) const;
  // GetVariable of this variable fails with `status` (an error code), whatever the store holds.
  void Fail(const std::u16string& name, const EFI_GUID& vendor, EFI_STATUS status);

  EFI_STATUS GetVariable(const CHAR16* name, const EFI_GUID* vendor, UINT32* attributes,
                         UINTN* data_size, void* data);

 private:
  using Key = std::pair<std::u16string, std::string>;
  struct Value {
    std::vector<uint8_t> data;
    uint32_t attributes;
  };

  CallLog& log_;
  const GuestView& guest_;
  std::map<Key, Value> variables_;
  std::map<Key, EFI_STATUS> faults_;
};

std::string Utf16ToUtf8(const std::u16string& s);

}  // namespace sim
