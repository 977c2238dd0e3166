#include "net/source_filter.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <sys/socket.h>

#include <algorithm>

namespace morvask {

bool SourceFilter::set(int listenFd, const std::vector<std::uint32_t>& addresses) {
    if (addresses.empty()) {
        int unused = 0;
        ::setsockopt(listenFd, SOL_SOCKET, SO_DETACH_FILTER, &unused, sizeof unused);
        return true;
    }
    const std::size_t n = std::min(addresses.size(), kMaxAddresses);
    std::vector<sock_filter> code;
    code.reserve(2 * n + 2);
    // The source address from the IPv4 header (loaded in host byte order).
    code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(SKF_NET_OFF + 12)));
    for (std::size_t i = 0; i < n; ++i) {
        // Equal: the next instruction drops; otherwise skip it.
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ntohl(addresses[i]), 0, 1));
        code.push_back(BPF_STMT(BPF_RET | BPF_K, 0));
    }
    code.push_back(BPF_STMT(BPF_RET | BPF_K, 0xffffffffu));
    sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};
    return ::setsockopt(listenFd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) == 0;
}

}  // namespace morvask
