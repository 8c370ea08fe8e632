/*
 * Keeps variables and injected failures in two maps with the same key, the UTF-16 name and the
 * vendor GUID as text. Host code fills them through Set, Remove and Fail, while GetVariable serves
 * the module and checks each guest pointer before using it. It settles the outcome in a fixed
 * order: arguments, injected failure, existence, size, data buffer. The value and its attributes
 * are written only when all of these pass.
 */
#include "sim/foundation/VariableStore.h"

#include <cstring>

#include "sim/base/Address.h"
#include "sim/base/Format.h"
#include "sim/foundation/Guid.h"

namespace sim {

// Meant for log text, not for keys: each code unit from 0x80 up becomes one '?', so a surrogate
// pair gives two and different names can look alike.
std::string Utf16ToUtf8(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// An existing variable is replaced as a whole, attributes included.
void VariableStore::Set(const std::u16string& name, const EFI_GUID& vendor,
                        std::vector<uint8_t> data, uint32_t attributes) {
  variables_[{name, GuidToString(vendor)}] = Value{std::move(data), attributes};
}

// Removing an absent variable does nothing, and an injected failure for the same key stays in
// force.
void VariableStore::Remove(const std::u16string& name, const EFI_GUID& vendor) {
  variables_.erase({name, GuidToString(vendor)});
}

// Returns the stored bytes themselves, not a copy: the pointer dies with Remove, and a later Set
// changes what it shows. Injected failures are not considered.
const std::vector<uint8_t>* VariableStore::Find(const std::u16string& name,
                                                const EFI_GUID& vendor) const {
  auto it = variables_.find({name, GuidToString(vendor)});
  return it == variables_.end() ? nullptr : &it->second.data;
}

// The failure has its own map, so it can be set for a variable that does not exist, and it
// survives Set and Remove.
void VariableStore::Fail(const std::u16string& name, const EFI_GUID& vendor, EFI_STATUS status) {
  faults_[{name, GuidToString(vendor)}] = status;
}

EFI_STATUS VariableStore::GetVariable(const CHAR16* name, const EFI_GUID* vendor,
                                      UINT32* attributes, UINTN* data_size, void* data) {
  if (name == nullptr || vendor == nullptr || data_size == nullptr) {
    log_.Log("GetVariable", "null", EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  // The size is both input and output, so it must be writable; attributes may be null but not
  // unwritable.
  if (guest_.Writable(data_size) == nullptr ||
      (attributes != nullptr && guest_.Writable(attributes) == nullptr)) {
    log_.Log("GetVariable", "bad size or attributes pointer", EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  vendor = guest_.Readable(vendor);
  if (vendor == nullptr) {
    log_.Log("GetVariable", "bad vendor", EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  // The name is read one unit at a time, because its end is unknown until the zero is found and
  // readable memory may stop before it. At 256 units the loop ends and the lookup uses what was
  // read so far.
  std::u16string key;
  for (const CHAR16* c = name; key.size() < 256; ++c) {
    const CHAR16* h = guest_.Readable(c);
    if (h == nullptr) {
      log_.Log("GetVariable", "bad name", EFI_INVALID_PARAMETER);
      return EFI_INVALID_PARAMETER;
    }
    if (*h == 0) break;
    key.push_back(*h);
  }
  const std::string detail = Utf16ToUtf8(key);
  auto fault = faults_.find({key, GuidToString(*vendor)});
  if (fault != faults_.end()) {
    log_.Log("GetVariable", detail, fault->second);
    return fault->second;
  }
  auto it = variables_.find({key, GuidToString(*vendor)});
  if (it == variables_.end()) {
    log_.Log("GetVariable", detail, EFI_NOT_FOUND);
    return EFI_NOT_FOUND;
  }
  const Value& value = it->second;
  // This comes before any look at the data pointer, so a caller may ask for the size with a null
  // buffer. For a 12-byte value and a size of 4, the size becomes 12 and nothing is copied.
  if (*data_size < value.data.size()) {
    *data_size = static_cast<UINTN>(value.data.size());
    log_.Log("GetVariable", detail, EFI_BUFFER_TOO_SMALL);
    return EFI_BUFFER_TOO_SMALL;
  }
  // A null buffer is acceptable for an empty value, since there is nothing to copy.
  if (data == nullptr && !value.data.empty()) {
    log_.Log("GetVariable", detail, EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  // The copy goes through the module's own pointer, so the checked view must be that very address;
  // any other result counts as a refusal.
  if (!value.data.empty() &&
      guest_.WritableBytes(Addr(data), static_cast<uint32_t>(value.data.size())) != data) {
    log_.Log("GetVariable", detail + ": data buffer " + Hex(Addr(data), 8) + " refused",
             EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  if (!value.data.empty()) std::memcpy(data, value.data.data(), value.data.size());
  *data_size = static_cast<UINTN>(value.data.size());
  if (attributes != nullptr) *attributes = value.attributes;
  log_.Log("GetVariable", detail, EFI_SUCCESS);
  return EFI_SUCCESS;
}

}  // namespace sim
