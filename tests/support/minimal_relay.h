#pragma once
// A relay server on 127.0.0.1 that does only what the two clients rely on
// and nothing more, for tests of how the host copes with such a relay: a
// connection's first line "HOST " parks it under whatever follows, as it
// stands (spaces and all), and it is never answered; "VIEW <id>" takes the
// oldest connection parked under exactly that text, sends it "GO", answers
// the viewer "OK" and from then on copies bytes both ways until either side
// closes; with none parked the viewer gets "OFFLINE" and is closed. Any
// other first line closes the connection.
//
// One thread of its own with poll, stopped and joined by the destructor.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace morvask::test {

class MinimalRelay {
public:
    MinimalRelay() {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        int one = 1;
        ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listen_, 128) != 0 || ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            if (listen_ >= 0) ::close(listen_);
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~MinimalRelay() {
        stop_ = true;
        thread_.join();
        for (auto& c : conns_) ::close(c->fd);
        ::close(listen_);
    }
    MinimalRelay(const MinimalRelay&) = delete;
    MinimalRelay& operator=(const MinimalRelay&) = delete;

    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    // Connections parked now under exactly this text.
    int parked(const std::string& id) {
        std::lock_guard g(m_);
        const auto it = parked_.find(id);
        return it == parked_.end() ? 0 : static_cast<int>(it->second.size());
    }
    // Every text that a connection has been parked under so far, in order.
    std::vector<std::string> parkedUnder() {
        std::lock_guard g(m_);
        return history_;
    }

private:
    struct Conn {
        int fd = -1;
        std::string line;
        bool greeted = false;  // its first line has been read
        Conn* peer = nullptr;  // joined with
    };

    void run() {
        while (!stop_) {
            std::vector<pollfd> fds{{listen_, POLLIN, 0}};
            for (auto& c : conns_) fds.push_back({c->fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
            if (fds[0].revents) acceptAll();
            std::vector<Conn*> ready;
            for (std::size_t i = 1; i < fds.size(); ++i)
                if (fds[i].revents) ready.push_back(conns_[i - 1].get());
            for (Conn* c : ready)
                if (alive(c)) serve(c);
        }
    }

    void acceptAll() {
        for (;;) {
            const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) return;
            auto c = std::make_unique<Conn>();
            c->fd = fd;
            conns_.push_back(std::move(c));
        }
    }

    bool alive(const Conn* c) const {
        for (const auto& x : conns_)
            if (x.get() == c) return true;
        return false;
    }

    void serve(Conn* c) {
        if (c->peer) return copy(c);
        char b[256];
        const ssize_t n = ::recv(c->fd, b, c->greeted ? sizeof b : 1, 0);
        if (n < 0 && errno == EAGAIN) return;
        if (n <= 0) return drop(c);
        if (c->greeted) return;  // a parked host says nothing; what it says is ignored
        if (b[0] != '\n') {
            if (b[0] != '\r') c->line += b[0];
            if (c->line.size() > 200) drop(c);
            return;
        }
        c->greeted = true;
        if (c->line.rfind("HOST ", 0) == 0) {
            std::lock_guard g(m_);
            parked_[c->line.substr(5)].push_back(c);
            history_.push_back(c->line.substr(5));
            return;
        }
        if (c->line.rfind("VIEW ", 0) == 0) {
            Conn* h = nullptr;
            {
                std::lock_guard g(m_);
                auto& q = parked_[c->line.substr(5)];
                if (!q.empty()) {
                    h = q.front();
                    q.pop_front();
                }
            }
            if (!h) {
                send(c->fd, "OFFLINE\n");
                return drop(c);
            }
            send(h->fd, "GO\n");
            send(c->fd, "OK\n");
            h->peer = c;
            c->peer = h;
            return;
        }
        drop(c);
    }

    void copy(Conn* c) {
        char b[65536];
        for (;;) {
            const ssize_t n = ::recv(c->fd, b, sizeof b, 0);
            if (n < 0 && errno == EAGAIN) return;
            if (n <= 0) {
                Conn* p = c->peer;
                drop(c);
                if (p) drop(p);
                return;
            }
            // Blocking sends are fine here: the tests move little.
            std::size_t off = 0;
            while (off < static_cast<std::size_t>(n)) {
                pollfd w{c->peer->fd, POLLOUT, 0};
                ::poll(&w, 1, 1000);
                const ssize_t s = ::send(c->peer->fd, b + off, static_cast<std::size_t>(n) - off, MSG_NOSIGNAL);
                if (s < 0 && errno == EAGAIN) continue;
                if (s <= 0) {
                    Conn* p = c->peer;
                    drop(c);
                    drop(p);
                    return;
                }
                off += static_cast<std::size_t>(s);
            }
        }
    }

    static void send(int fd, const std::string& s) { (void)!::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

    void drop(Conn* c) {
        {
            std::lock_guard g(m_);
            for (auto& [id, q] : parked_)
                for (auto it = q.begin(); it != q.end(); ++it)
                    if (*it == c) {
                        q.erase(it);
                        break;
                    }
        }
        if (c->peer) c->peer->peer = nullptr;
        ::close(c->fd);
        for (auto it = conns_.begin(); it != conns_.end(); ++it)
            if (it->get() == c) {
                conns_.erase(it);
                break;
            }
    }

    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::vector<std::unique_ptr<Conn>> conns_;  // relay thread only
    std::mutex m_;
    std::map<std::string, std::deque<Conn*>> parked_;
    std::vector<std::string> history_;
    std::thread thread_;
};

}  // namespace morvask::test
