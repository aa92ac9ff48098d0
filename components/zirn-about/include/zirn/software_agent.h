// The software name written into saved and signed documents: "Kestrune", the
// product's short name and the version, each cleaned to plain ASCII. Never fails.
#pragma once

#include <string>
#include <string_view>

namespace zirn {

// "Kestrune <name> <version>": a leading "Zirn" before an upper-case letter is
// dropped; the name keeps ASCII letters and digits, the version those and
// ".", "+", "-". Without a version the text ends after the name; without a
// name it is "Kestrune" alone.
std::string software_agent(std::string_view name, std::string_view version);

}  // namespace zirn
