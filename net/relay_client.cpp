/*
 * Asks the relay for the host with a given ID over a fresh connection and hands that same
 * connection back once the answer is OK; every failure after the connect closes it first.
 */
#include "net/relay_client.h"

#include "core/error.h"
#include "core/ids.h"
#include "net/stop_signal.h"

namespace morvask {

std::shared_ptr<Sock> relayRequest(const std::string& relayAddress, const std::string& target,
                                   const StopSignal* stop) {
    const HostPort hp = splitHostPort(relayAddress, kRelayPort);
    auto sock = Sock::connect(hp.host, hp.port, kRelayConnectTimeout, stop);
    try {
        sock->setRecvTimeout(kRelayReplyTimeout);
        std::string id;
        for (char c : target)
            if (c != ' ') id += c;
        sock->writeLine("VIEW " + id);
        if (stop) {
            // The answer's own bound stays the receive timeout's.
            sock->waitReadable(kRelayReplyTimeout * 1000, stop);
            // waitReadable also returns true for a raised stop, so without this check a cancelled
            // request would go on to block in readLine.
            if (stop->raised()) throw ConnectionError::closed();
        }
        if (sock->readLine() != "OK") throw ConnectionError(ConnectionFault::hostOffline);
        return sock;
    } catch (...) {
        sock->close();
        throw;
    }
}

}  // namespace morvask
