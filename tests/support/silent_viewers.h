#pragma once
// Viewers that ask a relay for a host and then say nothing: each holds its
// connection until the other side ends it, and asks again as soon as it
// has ended (after `pauseAfterRefusal` when the relay did not pair it).
// Several threads per source address (127.0.0.x), each one viewer; with
// `proxyHeader` the relay is behind --proxy-from 127.0.0.1 and every
// connection starts with a PROXY v1 header naming its source instead. For
// tests and benchmarks of what such viewers do to a host's relay slots.
//
// Threads: one per viewer, stopped and joined by stop() or the destructor;
// every wait is bounded by the stop flag (checked every 100 ms).
#include <poll.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/tcp_client.h"

namespace morvask::test {

class SilentViewers {
public:
    struct Options {
        int relayPort = 0;
        std::string id;
        std::vector<std::string> sources;  // 127.0.0.x
        int perSource = 5;
        std::chrono::milliseconds pauseAfterRefusal{20};
        bool proxyHeader = false;
    };

    explicit SilentViewers(Options o) : o_(std::move(o)) {
        for (const auto& source : o_.sources)
            for (int i = 0; i < o_.perSource; ++i) threads_.emplace_back([this, source] { loop(source); });
    }
    ~SilentViewers() { stop(); }
    SilentViewers(const SilentViewers&) = delete;
    SilentViewers& operator=(const SilentViewers&) = delete;

    void stop() {
        stop_ = true;
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }

    long paired() const { return paired_; }  // "OK" from the relay
    long greeted() const { return greeted_; }  // then the host's hello arrived
    // The relay's first line when it was not "OK", how often.
    std::map<std::string, long> refusals() {
        std::lock_guard g(m_);
        return refusals_;
    }

private:
    void loop(const std::string& source) {
        while (!stop_) {
            std::unique_ptr<TcpClient> c;
            try {
                c = std::make_unique<TcpClient>(o_.relayPort, o_.proxyHeader ? std::string() : source);
            } catch (const std::exception&) {
                pause();
                continue;
            }
            if (o_.proxyHeader) c->send("PROXY TCP4 " + source + " 127.0.0.1 40000 7771\r\n");
            c->send("VIEW " + o_.id + "\n");
            // The relay's line, byte by byte (it may come in pieces).
            std::optional<std::string> line;
            std::string got;
            while (!stop_) {
                const std::string b = c->read(1, std::chrono::milliseconds(100));
                if (b.empty()) {
                    if (ended(*c)) break;
                    continue;
                }
                got += b;
                if (b == "\n") {
                    line = got;
                    break;
                }
                if (got.size() > 200) break;
            }
            if (!line || *line != "OK\n") {
                if (!stop_) {
                    std::lock_guard g(m_);
                    ++refusals_[line ? line->substr(0, line->size() - 1) : "(closed before a line)"];
                }
                c.reset();
                pause();
                continue;
            }
            ++paired_;
            bool hello = false;
            while (!stop_) {
                std::string got;
                const auto end = c->waitEnd(std::chrono::milliseconds(100), &got);
                if (!got.empty() && !hello) {
                    hello = true;
                    ++greeted_;
                }
                if (end != TcpClient::End::timeout) break;
            }
        }
    }

    // Whether the connection has ended without a line (nothing to read
    // but the end).
    static bool ended(TcpClient& c) {
        pollfd p{c.fd(), POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return false;
        char b;
        return ::recv(c.fd(), &b, 1, MSG_PEEK) <= 0;
    }

    void pause() {
        const auto end = std::chrono::steady_clock::now() + o_.pauseAfterRefusal;
        while (!stop_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    const Options o_;
    std::atomic<bool> stop_{false};
    std::atomic<long> paired_{0}, greeted_{0};
    std::mutex m_;
    std::map<std::string, long> refusals_;
    std::vector<std::thread> threads_;
};

}  // namespace morvask::test
