// What the fuzz targets over the rack's loopback servers share: a logger that
// keeps the fuzzer's output readable, and one exchange over a real connection.
#pragma once

#include <juce_events/juce_events.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace dorvel::fuzzing
{
struct QuietLogger : juce::Logger
{
    void logMessage (const juce::String&) override {}
};

// Every occurrence of `from` in the text replaced by `to`.
inline std::string replaced (std::string text, const std::string& from, const std::string& to)
{
    for (auto at = text.find (from); at != std::string::npos; at = text.find (from, at + to.size()))
        text.replace (at, from.size(), to);
    return text;
}

// Sends the bytes to 127.0.0.1:port, closes the sending half and reads until the
// other side closes or `timeoutMs` passes (nullopt-like: `closed` false). The
// message loop runs meanwhile when `pump` is set (this thread is the message thread).
struct Exchange
{
    std::string answer;
    bool connected = false;
    bool closed = false;
};

inline Exchange exchange (int port, const std::string& bytes, int timeoutMs, bool pump)
{
    Exchange result;
    const int fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return result;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons ((uint16_t) port);
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    // Connected without blocking: the fuzzer's timer signal interrupts a blocking
    // connect, and the connection would go on without us.
    ::fcntl (fd, F_SETFL, ::fcntl (fd, F_GETFL) | O_NONBLOCK);
    bool ready = ::connect (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) == 0;
    if (! ready && (errno == EINPROGRESS || errno == EINTR))
    {
        for (int waited = 0; waited < timeoutMs && ! ready; waited += 5)
        {
            pollfd p { fd, POLLOUT, 0 };
            if (::poll (&p, 1, 5) > 0)
            {
                int error = 0;
                socklen_t length = sizeof (error);
                ::getsockopt (fd, SOL_SOCKET, SO_ERROR, &error, &length);
                errno = error;
                ready = error == 0;
                if (! ready)
                    break;
            }
        }
    }
    if (! ready)
    {
        std::fprintf (stderr, "connect to port %d failed: %s\n", port, std::strerror (errno));
        ::close (fd);
        return result;
    }
    result.connected = true;

    const auto start = std::chrono::steady_clock::now();
    const auto elapsedMs = [&] {
        return (int) std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - start).count();
    };
    size_t sent = 0;
    bool halfClosed = false;
    char buffer[65536];
    while (elapsedMs() < timeoutMs)
    {
        if (pump)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
        pollfd p { fd, (short) (POLLIN | (halfClosed ? 0 : POLLOUT)), 0 };
        if (::poll (&p, 1, pump ? 0 : 5) < 0)
        {
            if (errno == EINTR) // the fuzzer's own timer
                continue;
            break;
        }
        if (! halfClosed && (p.revents & POLLOUT) != 0)
        {
            const auto n = ::send (fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                sent += (size_t) n;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                halfClosed = true; // the other side is gone; read what it said
            if (sent == bytes.size())
            {
                ::shutdown (fd, SHUT_WR);
                halfClosed = true;
            }
        }
        if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0)
        {
            const auto n = ::recv (fd, buffer, sizeof (buffer), MSG_DONTWAIT);
            if (n > 0)
                result.answer.append (buffer, (size_t) n);
            else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            {
                result.closed = true;
                break;
            }
        }
    }
    if (! result.closed)
        std::fprintf (stderr, "not closed after %d ms: %d of %d bytes sent, %d read\n", elapsedMs(), (int) sent,
                      (int) bytes.size(), (int) result.answer.size());
    ::close (fd);
    return result;
}
}
