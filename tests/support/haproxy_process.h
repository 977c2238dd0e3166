#pragma once
// Runs HAProxy (the Debian package's /usr/sbin/haproxy) for one test with
// the configuration shipped in deploy/haproxy, its site values given as
// environment variables, its log in a temporary folder, and a stats socket
// there through which the test reads server states and the stick table.
// Stopped on every path like RelayProcess (destructor, SIGKILL by the
// kernel if the test dies). Start it from the test's main thread.
#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/relay_process.h"

namespace morvask::test {

inline std::string haproxyBinary() { return "/usr/sbin/haproxy"; }
inline std::string shippedHaproxyConfig() { return std::string(MORVASK_TEST_DATA) + "/../../deploy/haproxy/morvask-relay.cfg"; }

class HaproxyProcess {
public:
    // peerName: this front end's name in the peers section (-L);
    // env: the site values (MORVASK_BIND, MORVASK_NODE1, ...).
    HaproxyProcess(const std::string& peerName, std::map<std::string, std::string> env) {
        if (::access(haproxyBinary().c_str(), X_OK) != 0)
            throw std::runtime_error("haproxy is not installed (scripts/install-deps.sh test installs it)");
        std::string tmpl = (std::filesystem::temp_directory_path() / "morvask-haproxy-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        dir_ = tmpl;
        socket_ = dir_ + "/stats.sock";
        env["MORVASK_STATS_SOCKET"] = socket_;
        std::vector<std::string> envText;
        for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
        envText.push_back("PATH=/usr/sbin:/usr/bin:/bin");

        std::vector<std::string> argv{haproxyBinary(), "-db", "-f", shippedHaproxyConfig(), "-L", peerName};
        SpawnOptions spawn;
        spawn.env = envText;
        pid_ = spawnLogged(argv, dir_ + "/haproxy.log", spawn);
        // Ready once the stats socket answers: the listeners are bound by then.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            if (command("show info").find("Pid:") != std::string::npos) return;
            if (waitExit(pid_, std::chrono::milliseconds(0)) != -1) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const std::string text = log();
        stop();
        std::filesystem::remove_all(dir_);
        throw std::runtime_error("haproxy did not start: " + text);
    }
    ~HaproxyProcess() {
        stop();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    HaproxyProcess(const HaproxyProcess&) = delete;
    HaproxyProcess& operator=(const HaproxyProcess&) = delete;

    pid_t pid() const { return pid_; }
    std::string log() const { return readWholeFile(dir_ + "/haproxy.log"); }

    // One command on the stats socket; its whole answer, empty on failure.
    std::string command(const std::string& cmd) const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return {};
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, socket_.c_str(), sizeof a.sun_path - 1);
        std::string out;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            const std::string line = cmd + "\n";
            if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
                char buf[65536];
                pollfd p{fd, POLLIN, 0};
                while (::poll(&p, 1, 2000) > 0) {
                    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    out.append(buf, static_cast<std::size_t>(n));
                }
            }
        }
        ::close(fd);
        return out;
    }

    // The stick table of the relay back end: machine ID -> server name.
    std::map<std::string, std::string> table() const {
        std::map<std::string, std::string> out;
        std::istringstream in(command("show table relay_nodes"));
        for (std::string line; std::getline(in, line);) {
            const auto k = line.find(" key=");
            const auto s = line.find(" server_key=");
            if (k == std::string::npos || s == std::string::npos) continue;
            const auto kEnd = line.find(' ', k + 5);
            const auto sEnd = line.find(' ', s + 12);
            out[line.substr(k + 5, kEnd - k - 5)] = line.substr(s + 12, sEnd == std::string::npos ? sEnd : sEnd - s - 12);
        }
        return out;
    }

    void stop() {
        if (pid_ <= 0) return;
        terminateChild(pid_, std::chrono::seconds(5));
        pid_ = -1;
    }

private:
    std::string dir_;
    std::string socket_;
    pid_t pid_ = -1;
};

}  // namespace morvask::test
