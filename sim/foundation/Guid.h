// GUID text form for reports, scenarios and tests: 8C8CE578-8A3D-4F1C-9935-896185C32DD3.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pi/PiTypes.h"

namespace sim {

// Registry form, upper-case hex, 36 characters.
std::string GuidToString(const EFI_GUID& guid);

// Accepts the registry form in either case, optionally inside braces; anything else gives nullopt.
std::optional<EFI_GUID> ParseGuid(std::string_view text);

bool ContainsGuid(const std::vector<EFI_GUID>& guids, const EFI_GUID& guid);

}  // namespace sim
