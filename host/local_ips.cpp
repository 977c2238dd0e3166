/*
 * Lists the IPv4 addresses of the interfaces that are up, loopback left out, as numeric text
 * separated by three spaces, or "?" when there are none or the query fails.
 */
#include "host/local_ips.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

namespace morvask {

std::string localIPs() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0 || !list) return "?";
    std::string out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // An interface can come without an address, so the pointer is checked before its family is
        // read.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
        char host[1025] = {};
        if (::getnameinfo(i->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
            continue;
        if (!out.empty()) out += "   ";
        out += host;
    }
    ::freeifaddrs(list);
    return out.empty() ? "?" : out;
}

}  // namespace morvask
