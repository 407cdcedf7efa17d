// Names of the bits of the security-information flags word.
#pragma once

#include <cstdint>
#include <map>
#include <string_view>

namespace quarvel::cmds {

const std::map<std::string_view, uint32_t>& SECURITY_INFO_FLAG_MAP();
// True when `flags` has the named bit; a name outside the table is a programming error
// (std::invalid_argument "Invalid flag name: ...").
bool get_security_flag_status(std::string_view flag_name, uint32_t flags);

}  // namespace quarvel::cmds
