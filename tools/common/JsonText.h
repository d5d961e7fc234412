#pragma once
// Text as a JSON string, for the programs' one-line JSON output.

#include <string>
#include <string_view>

namespace ostra {

// `text` (UTF-8) in double quotes, with quotes, backslashes and control characters escaped; other
// bytes pass as they are.
std::string JsonQuoted(std::string_view text);

} // namespace ostra
