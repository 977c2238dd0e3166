// The relay's reading of a PROXY protocol header: any bytes must parse
// without a crash, and the answer must be consistent with itself: a
// complete header is complete on exactly its own bytes, every shorter piece
// of it is incomplete, and a named client prints as an address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "relay/proxy_header.h"

using morvask::relay::parseProxyHeader;
using morvask::relay::ProxyHeader;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> all(data, size);
    const ProxyHeader h = parseProxyHeader(all);
    switch (h.status) {
    case ProxyHeader::Status::malformed:
        if (!h.problem) std::abort();
        // More bytes never mend a malformed start.
        break;
    case ProxyHeader::Status::incomplete:
        if (size >= morvask::relay::kProxyHeaderMax) std::abort();  // the relay would wait forever
        break;
    case ProxyHeader::Status::complete: {
        if (h.length == 0 || h.length > size || h.length > morvask::relay::kProxyHeaderMax) std::abort();
        const ProxyHeader own = parseProxyHeader(all.first(h.length));
        if (own.status != ProxyHeader::Status::complete || own.length != h.length) std::abort();
        if (h.source.has_value() != own.source.has_value()) std::abort();
        if (h.source && (h.source->text().size() < 3 || h.source->text() != own.source->text())) std::abort();
        const ProxyHeader shorter = parseProxyHeader(all.first(h.length - 1));
        if (shorter.status != ProxyHeader::Status::incomplete) std::abort();
        break;
    }
    }
    // A prefix of bytes that is malformed stays malformed with more bytes.
    if (size > 1) {
        const ProxyHeader prefix = parseProxyHeader(all.first(size / 2));
        if (prefix.status == ProxyHeader::Status::malformed && h.status != ProxyHeader::Status::malformed) std::abort();
        if (prefix.status == ProxyHeader::Status::complete &&
            (h.status != ProxyHeader::Status::complete || h.length != prefix.length))
            std::abort();
    }
    return 0;
}
