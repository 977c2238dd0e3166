#pragma once
// A host for one viewer, driven by the test: it listens on 127.0.0.1, runs
// the host half of the handshake with the program's own channel, answers
// with accept, deny or nothing, and then records every record the viewer
// sends.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "channel/secure_channel.h"
#include "core/error.h"
#include "core/msg.h"
#include "net/listener.h"

namespace morvask::test {

class ScriptedHost {
public:
    enum class Answer { accept, deny, silent };

    // offerV2 false: a host that speaks only the first handshake version.
    // port 0: any free port.
    ScriptedHost(std::string password, Answer answer, bool offerV2 = true, int port = 0)
        : password_(std::move(password)), answer_(answer), offerV2_(offerV2) {
        if (!listener_.start(port)) throw std::runtime_error("cannot listen");
        thread_ = std::thread([this] { run(); });
    }
    ~ScriptedHost() {
        listener_.stop();
        {
            std::lock_guard g(m_);
            stopping_ = true;
            if (sock_) sock_->close();
        }
        cv_.notify_all();
        thread_.join();
    }
    int port() const { return listener_.port(); }

    // The next record from the viewer, pings included; absent on time-out or
    // when the viewer has gone.
    std::optional<SecureChannel::Record> next(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lk(m_);
        cv_.wait_for(lk, limit, [&] { return !records_.empty() || ended_; });
        if (records_.empty()) return std::nullopt;
        auto r = std::move(records_.front());
        records_.pop_front();
        return r;
    }
    // The next record of a type, skipping others.
    std::optional<SecureChannel::Record> nextOf(std::uint8_t type,
                                                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            auto r = next(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
            if (!r || r->type == type) return r;
        }
        return std::nullopt;
    }
    void send(std::uint8_t type, const Bytes& payload) {
        std::shared_ptr<SecureChannel> ch;
        {
            std::lock_guard g(m_);
            ch = ch_;
        }
        if (ch) ch->send(type, payload);
    }
    // True once the handshake is done and a silent host sits on the question.
    bool waitAsked(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lk(m_);
        return cv_.wait_for(lk, limit, [&] { return asked_; });
    }
    bool ended() {
        std::lock_guard g(m_);
        return ended_;
    }

private:
    void run() {
        auto a = listener_.accept();
        if (!a) return finish();
        auto ch = std::make_shared<SecureChannel>(a->sock);
        {
            std::lock_guard g(m_);
            sock_ = a->sock;
            ch_ = ch;
            if (stopping_) sock_->close();
        }
        try {
            if (ch->hostHandshake({password_}, offerV2_) != 0) {
                a->sock->close();
                return finish();
            }
            if (answer_ == Answer::silent) {
                std::unique_lock lk(m_);
                asked_ = true;
                cv_.notify_all();
                cv_.wait(lk, [&] { return stopping_; });
                return;
            }
            ch->send(answer_ == Answer::accept ? Msg::accept : Msg::deny, Bytes{});
            if (answer_ == Answer::deny) {
                a->sock->close();
                return finish();
            }
            for (;;) {
                auto r = ch->receive();
                std::lock_guard g(m_);
                records_.push_back(std::move(r));
                cv_.notify_all();
            }
        } catch (const ConnectionError&) {
        }
        a->sock->close();
        finish();
    }
    void finish() {
        std::lock_guard g(m_);
        ended_ = true;
        cv_.notify_all();
    }

    const std::string password_;
    const Answer answer_;
    const bool offerV2_;
    Listener listener_;
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    std::shared_ptr<Sock> sock_;
    std::shared_ptr<SecureChannel> ch_;
    std::deque<SecureChannel::Record> records_;
    bool asked_ = false;
    bool ended_ = false;
    bool stopping_ = false;
};

}  // namespace morvask::test
