#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

namespace dorvel
{
// A TCP socket on 127.0.0.1, listening or connected, on the system's own calls.
//
// The framework's socket writes with a plain `send`, which raises SIGPIPE when the
// peer has gone, and its `close` writes members that a thread blocked in a read of
// the same socket is reading. Here every send is non-blocking and never signals,
// and another thread may call `shutdownNow` at any time: a waiting or reading
// thread returns at once, while the descriptor itself is released only by the
// destructor, when nobody can be using it any more.
class LoopbackSocket
{
public:
    ~LoopbackSocket();

    // A listener on 127.0.0.1:port (address reuse on, as servers do), port 0 for
    // any free one; null when the port cannot be had.
    static std::unique_ptr<LoopbackSocket> listen (int port);

    // The port this socket is bound to; 0 when the system cannot say.
    int localPort() const noexcept;

    // A connection to 127.0.0.1:port, given up after timeoutMs; null on failure.
    static std::unique_ptr<LoopbackSocket> connect (int port, int timeoutMs);

    // 1 when ready, 0 on time-out, -1 when the wait failed or the socket was shut.
    int waitReadable (int timeoutMs) const noexcept;
    int waitWritable (int timeoutMs) const noexcept;

    // The next pending connection of a listener (null when none or on failure).
    std::unique_ptr<LoopbackSocket> accept() const;

    // Reads what is there, without waiting: the byte count, 0 when the peer
    // closed, -1 on failure (errno set; EAGAIN when nothing waits).
    long readSome (void* buffer, std::size_t size) const noexcept;
    // Waits up to timeoutMs for data, then reads what arrived: the bytes read, 0 when
    // nothing came in time (try again), -1 once the peer closed or the socket failed.
    long readWhenReady (void* buffer, std::size_t size, int timeoutMs) const noexcept;

    // Sends without waiting and without SIGPIPE: the byte count or -1 (errno set;
    // EAGAIN when the send buffer is full).
    long sendSome (const void* data, std::size_t size) const noexcept;

    // Sends every byte, waiting (at most 1000 ms at a time) only while the send
    // buffer is full; false when the connection fails or ends, `timeoutMs` passes
    // or `stop` answers true.
    bool sendAll (const void* data, std::size_t size, int timeoutMs, const std::function<bool()>& stop) const;

    // Whether the peer has closed its side (a peek that consumes nothing).
    bool peerHungUp() const noexcept;

    // False once shut down.
    bool isConnected() const noexcept { return ! shut.load(); }

    // Ends the connection (or the listening) for every thread that uses it: a
    // blocked wait or read returns. Any thread; safe to repeat.
    void shutdownNow() noexcept;
    // Ends this side's sending (the peer reads the end of the stream) while reads go on.
    void finishSending() const noexcept;

    int handle() const noexcept { return fd; }

    LoopbackSocket (const LoopbackSocket&) = delete;
    LoopbackSocket& operator= (const LoopbackSocket&) = delete;

private:
    explicit LoopbackSocket (int descriptor) noexcept : fd (descriptor) {}
    int waitFor (short events, int timeoutMs) const noexcept;

    const int fd;
    std::atomic<bool> shut { false };
};
}
