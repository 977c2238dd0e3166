#pragma once
// What the connect card hands to the connecting code: the target as typed
// (an ID, possibly grouped with spaces, or IP[:port]), the remote password
// and whether to go through the relay server by ID.
#include <string>

namespace morvask {

struct ConnectRequest {
    std::string target;
    std::string password;
    bool viaRelay = true;
};

}  // namespace morvask
