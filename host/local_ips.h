#pragma once
#include <string>

namespace morvask {

// This computer's IPv4 addresses on interfaces that are up and not loopback,
// in the system's order, joined by three spaces; "?" when there are none.
std::string localIPs();

}  // namespace morvask
