#pragma once
// Hosts that offer only the first handshake version, for the viewer's
// question about it:
//   HelloOnlyHost  sends a VUR1 hello without the second version's
//                  announcement and records every byte the viewer sends
//                  after it, until the viewer closes.
//   OldHostThatGivesUp  an older host that gives up on its first viewer
//                  (as after its 15 seconds of silence) when told, and
//                  serves the next connection with VUR1 and accept.
//   StrippingProxy a man in the middle on loopback: it passes a real
//                  host's hello on with the announcement removed, then
//                  carries bytes both ways and counts what the viewer sent.
// Threads: each has its own, shut down and joined by its destructor.
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "channel/handshake_v2.h"
#include "channel/secure_channel.h"
#include "core/error.h"
#include "core/msg.h"
#include "net/listener.h"
#include "net/sock.h"

namespace morvask::test {

// A 36-byte VUR1 hello whose nonce does not carry the announcement.
inline Bytes withoutAnnouncement(Bytes hello) {
    do {
        const Bytes tail = SecureChannel::random(v2::kAnnounceLen);
        std::copy(tail.begin(), tail.end(), hello.end() - static_cast<std::ptrdiff_t>(v2::kAnnounceLen));
    } while (v2::announces(hello));
    return hello;
}

class HelloOnlyHost {
public:
    HelloOnlyHost() {
        if (!listener_.start(0)) throw std::runtime_error("cannot listen");
        thread_ = std::thread([this] { run(); });
    }
    ~HelloOnlyHost() {
        listener_.stop();
        {
            std::lock_guard g(m_);
            stopping_ = true;
            if (sock_) sock_->close();
        }
        thread_.join();
    }
    int port() const { return listener_.port(); }
    bool helloSent() const { return helloSent_; }
    // Bytes the viewer sent after the hello.
    std::size_t received() const { return received_; }
    // The viewer closed the connection.
    bool ended() const { return ended_; }

private:
    void run() {
        auto a = listener_.accept();
        if (!a) return;
        {
            std::lock_guard g(m_);
            sock_ = a->sock;
            if (stopping_) sock_->close();
        }
        try {
            Bytes hello(SecureChannel::kMagic.begin(), SecureChannel::kMagic.end());
            const Bytes rest = SecureChannel::random(v2::kSaltLen + v2::kNonceLen);
            hello.insert(hello.end(), rest.begin(), rest.end());
            a->sock->writeAll(withoutAnnouncement(hello));
            helloSent_ = true;
            for (;;) {
                a->sock->readExact(1);
                ++received_;
            }
        } catch (const ConnectionError&) {
        }
        ended_ = true;
        a->sock->close();
    }

    Listener listener_;
    std::thread thread_;
    std::mutex m_;
    std::shared_ptr<Sock> sock_;
    bool stopping_ = false;
    std::atomic<bool> helloSent_{false};
    std::atomic<std::size_t> received_{0};
    std::atomic<bool> ended_{false};
};

class OldHostThatGivesUp {
public:
    explicit OldHostThatGivesUp(std::string password) : password_(std::move(password)) {
        if (!listener_.start(0)) throw std::runtime_error("cannot listen");
        thread_ = std::thread([this] { run(); });
    }
    ~OldHostThatGivesUp() {
        listener_.stop();
        {
            std::lock_guard g(m_);
            stopping_ = true;
            if (sock_) sock_->close();
        }
        thread_.join();
    }
    int port() const { return listener_.port(); }
    // Closes the first connection (after its hello).
    void giveUp() {
        std::lock_guard g(m_);
        if (sock_) sock_->close();
    }
    bool secondAdmitted() const { return admitted_; }

private:
    void run() {
        auto first = listener_.accept();
        if (!first) return;
        if (!keep(first->sock)) return;
        try {
            Bytes hello(SecureChannel::kMagic.begin(), SecureChannel::kMagic.end());
            const Bytes rest = SecureChannel::random(v2::kSaltLen + v2::kNonceLen);
            hello.insert(hello.end(), rest.begin(), rest.end());
            first->sock->writeAll(withoutAnnouncement(hello));
            for (;;) first->sock->readExact(1);  // until it is closed
        } catch (const ConnectionError&) {
        }
        first->sock->close();
        auto second = listener_.accept();
        if (!second || !keep(second->sock)) return;
        try {
            SecureChannel ch(second->sock);
            if (ch.hostHandshake({password_}, false) == 0) {
                ch.send(Msg::accept, Bytes{});
                admitted_ = true;
                for (;;) ch.receive();
            }
        } catch (const ConnectionError&) {
        }
        second->sock->close();
    }
    bool keep(const std::shared_ptr<Sock>& s) {
        std::lock_guard g(m_);
        sock_ = s;
        if (stopping_) s->close();
        return !stopping_;
    }

    const std::string password_;
    Listener listener_;
    std::thread thread_;
    std::mutex m_;
    std::shared_ptr<Sock> sock_;
    bool stopping_ = false;
    std::atomic<bool> admitted_{false};
};

class StrippingProxy {
public:
    explicit StrippingProxy(int hostPort) : hostPort_(hostPort) {
        if (!listener_.start(0)) throw std::runtime_error("cannot listen");
        thread_ = std::thread([this] { run(); });
    }
    ~StrippingProxy() {
        listener_.stop();
        {
            std::lock_guard g(m_);
            stopping_ = true;
            if (viewer_) viewer_->close();
            if (host_) host_->close();
        }
        thread_.join();
        if (back_.joinable()) back_.join();
    }
    int port() const { return listener_.port(); }
    bool helloPassed() const { return helloPassed_; }
    std::size_t fromViewer() const { return fromViewer_; }
    bool viewerEnded() const { return viewerEnded_; }

private:
    void run() {
        auto a = listener_.accept();
        if (!a) return;
        std::shared_ptr<Sock> host;
        try {
            host = Sock::connect("127.0.0.1", hostPort_, 5);
        } catch (const ConnectionError&) {
            a->sock->close();
            return;
        }
        {
            std::lock_guard g(m_);
            viewer_ = a->sock;
            host_ = host;
            if (stopping_) {
                viewer_->close();
                host_->close();
            }
        }
        try {
            const Bytes hello = host->readExact(static_cast<std::int64_t>(v2::kHelloLen));
            if (!v2::announces(hello)) throw ConnectionError::badData();  // the real host announces
            a->sock->writeAll(withoutAnnouncement(hello));
            helloPassed_ = true;
            back_ = std::thread([this, host, viewer = a->sock] {
                try {
                    for (;;) viewer->writeAll(host->readExact(1));
                } catch (const ConnectionError&) {
                }
                viewer->close();
            });
            for (;;) {
                const Bytes b = a->sock->readExact(1);
                ++fromViewer_;
                host->writeAll(b);
            }
        } catch (const ConnectionError&) {
        }
        viewerEnded_ = true;
        host->close();
        a->sock->close();
    }

    const int hostPort_;
    Listener listener_;
    std::thread thread_, back_;
    std::mutex m_;
    std::shared_ptr<Sock> viewer_, host_;
    bool stopping_ = false;
    std::atomic<bool> helloPassed_{false};
    std::atomic<std::size_t> fromViewer_{0};
    std::atomic<bool> viewerEnded_{false};
};

}  // namespace morvask::test
