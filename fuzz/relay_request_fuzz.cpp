// The relay server's reading of a client's first line: any bytes, split into
// a line the way the server does, must parse without a crash, and a line that
// parses as a request must name an ID that prints back as nine digits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "relay/request_line.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string line;
    for (std::size_t i = 0; i < size && line.size() <= morvask::relay::kMaxLine; ++i) {
        if (data[i] == '\r') continue;
        if (data[i] == '\n') break;
        line += static_cast<char>(data[i]);
    }
    const auto r = morvask::relay::parseRequest(line);
    using K = morvask::relay::Request::Kind;
    if (r.kind == K::host || r.kind == K::view) {
        const std::string id = morvask::relay::idText(r.id);
        if (id.size() != 9 || line.substr(5) != id) std::abort();
    }
    return 0;
}
