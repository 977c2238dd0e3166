#include "net/relay_client.h"

#include "core/error.h"
#include "core/ids.h"

namespace morvask {

std::shared_ptr<Sock> relayRequest(const std::string& relayAddress, const std::string& target) {
    const HostPort hp = splitHostPort(relayAddress, kRelayPort);
    auto sock = Sock::connect(hp.host, hp.port, kRelayConnectTimeout);
    try {
        sock->setRecvTimeout(kRelayReplyTimeout);
        std::string id;
        for (char c : target)
            if (c != ' ') id += c;
        sock->writeLine("VIEW " + id);
        if (sock->readLine() != "OK") throw ConnectionError(ConnectionFault::hostOffline);
        return sock;
    } catch (...) {
        sock->close();
        throw;
    }
}

}  // namespace morvask
