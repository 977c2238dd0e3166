#pragma once
// A blocking TCP connection with exact reads and writes, short text lines and
// an idempotent close that may run on any thread.
//
// Threads: one reader and one writer may use a Sock at once; writers are
// serialised above this layer. close() may come from any thread while others
// are blocked in I/O: it shuts the connection down, which wakes them with
// eof. The descriptor itself is released only once no call is inside a system
// call on it, so a late read or write can never reach a descriptor number
// that the system has meanwhile handed to another connection.
//
// Dropping a Sock does not close the connection; whoever owns the connection
// calls close() on every path (the destructor releases a descriptor that was
// never closed only to avoid a leak, without shutdown).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/bytes.h"

namespace morvask {

class StopSignal;

class Sock {
public:
    explicit Sock(int fd);
    ~Sock();
    Sock(const Sock&) = delete;
    Sock& operator=(const Sock&) = delete;

    // Resolves host (IPv4 or IPv6) and tries each address, bounding each
    // attempt to `timeout` seconds. Throws ConnectionError::cannotResolve(host)
    // or ConnectionError::cannotConnect(host, port) with the last attempt's
    // system error; the latter at once when `stop` is raised (before or
    // during the wait).
    static std::shared_ptr<Sock> connect(const std::string& host, std::int64_t port, int timeout = 8,
                                         const StopSignal* stop = nullptr);
    // No SIGPIPE (MSG_NOSIGNAL on every send), TCP_NODELAY, keep-alive 30/10/3.
    static void tune(int fd);

    // 0 removes the limit; a read that times out fails with eof.
    void setRecvTimeout(int seconds);
    // 0 (the default) removes the limit; a write that finds no room in the
    // send buffer for that long without a break (the other side stopped
    // reading) fails with eof, however much of it went out before.
    void setSendTimeout(int seconds);
    void keepAlive();
    // Lets the kernel hold at most about `bytes` not yet sent
    // (TCP_NOTSENT_LOWAT): a write waits, as for room in the buffer, until
    // what was written before it has gone out. Without it the send buffer of
    // a slow reader grows to megabytes, and what waits there can no longer
    // give way to something newer.
    void limitUnsent(int bytes);

    // Throws ConnectionError::closed on a closed, reset or timed-out connection.
    Bytes readExact(std::int64_t n);
    void readExactInto(std::uint8_t* dst, std::size_t n);
    void writeAll(const std::uint8_t* p, std::size_t n);
    void writeAll(const Bytes& b) { writeAll(b.data(), b.size()); }
    // Reads up to a line feed, dropping carriage returns; more than 128 bytes
    // before it is ConnectionError::badData. Invalid UTF-8 becomes U+FFFD.
    std::string readLine();
    void writeLine(const std::string& text);

    // For one owner that waits on the connection with its own poll or epoll
    // (and reads and writes it with MSG_DONTWAIT): the descriptor, kept from
    // being released until releaseDescriptor(), so that its number stays this
    // connection's even when close() comes from another thread meanwhile
    // (close then only shuts it down, which the owner's poll reports). Throws
    // ConnectionError::closed when already closed. One hold at a time.
    int holdDescriptor() { return acquire(); }
    void releaseDescriptor() { release(); }

    void close();
    bool isClosed() const;
    // True when the other side has hung up or shut down its sending (or
    // this side is closed); never blocks and consumes nothing.
    bool peerHungUp();
    // Waits up to `ms` milliseconds for something to read (or the end of the
    // connection, which the next read then reports); false when the time ran
    // out first. Consumes nothing; true at once once closed. A raised `stop`
    // ends the wait too, and counts as readable (the caller checks it).
    bool waitReadable(int ms, const StopSignal* stop = nullptr);

private:
    class Use;
    int acquire();  // throws eof once closed
    void release();

    const int fd_;
    mutable std::mutex lock_;
    bool closed_ = false;
    bool released_ = false;
    int users_ = 0;  // calls inside a system call on fd_
    std::atomic<int> sendTimeout_{0};  // seconds, 0: none
};

}  // namespace morvask
