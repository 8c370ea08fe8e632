// What a real board (or an earlier run) left as text, read back as a partial report so that it
// can be compared with a simulated boot: a POST-code log (one code a line, optionally with its
// time) or a text trace as `peisim boot --trace FILE --trace-format text` writes it.
#pragma once
#include <optional>
#include <string>

#include "sim/base/Format.h"

namespace sim {

// A text trace gives post_codes and the io, mmio and msr write lists; a POST-code log gives
// post_codes. `kind` says which it was ("text trace", "POST-code log"). Throws ScenarioError
// (naming `name` and the line) for text that is neither.
Json ReportFromCapture(const std::string& text, const std::string& name, std::string* kind);

}  // namespace sim
