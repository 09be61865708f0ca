/*
 * Opens, accepts and uses TCP connections on the loopback address, with one descriptor owned by
 * each object. Listening, connecting and accepting each hand out a new owner, and the reads and
 * sends go through calls that do not block, with poll doing the waiting. The threads share one
 * atomic flag: shutting down sets it and wakes whoever waits, and the waits test it before and
 * after polling. The descriptor stays open until the destructor, so no other thread may still be
 * using the object when it is destroyed.
 */
#include "dispatch/LoopbackSocket.h"

#include "rack/Clock.h"
#include "rack/Platform.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace dorvel
{
namespace
{
    sockaddr_in loopback (int port) noexcept
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        // Port and address go into the structure in network byte order; port 0 asks the system for
        // a free one.
        address.sin_port = htons ((uint16_t) port);
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        return address;
    }

    bool validPort (int port) noexcept { return port > 0 && port < 65536; }

    int newSocket() noexcept { return ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
}

LoopbackSocket::~LoopbackSocket()
{
    shutdownNow();
    ::close (fd);
}

std::unique_ptr<LoopbackSocket> LoopbackSocket::listen (int port)
{
    if (port != 0 && ! validPort (port))
        return {};
    const int s = newSocket();
    if (s < 0)
        return {};
    const int on = 1;
    ::setsockopt (s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof (on));
    const auto address = loopback (port);
    if (::bind (s, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) != 0 || ::listen (s, SOMAXCONN) != 0)
    {
        ::close (s);
        return {};
    }
    return std::unique_ptr<LoopbackSocket> (new LoopbackSocket (s));
}

int LoopbackSocket::localPort() const noexcept
{
    sockaddr_in address {};
    socklen_t size = sizeof (address);
    if (::getsockname (fd, reinterpret_cast<sockaddr*> (&address), &size) != 0)
        return 0;
    return (int) ntohs (address.sin_port);
}

std::unique_ptr<LoopbackSocket> LoopbackSocket::connect (int port, int timeoutMs)
{
    if (! validPort (port))
        return {};
    const int s = newSocket();
    if (s < 0)
        return {};
    // Owned from here on, so each early return below closes the descriptor.
    std::unique_ptr<LoopbackSocket> socket (new LoopbackSocket (s));
    ::fcntl (s, F_SETFL, ::fcntl (s, F_GETFL) | O_NONBLOCK);
    const auto address = loopback (port);
    if (::connect (s, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) != 0)
    {
        // A non-blocking connect normally reports EINPROGRESS and finishes later. A time-out (0)
        // and a failed wait (-1) both end the attempt here.
        if (errno != EINPROGRESS || socket->waitWritable (timeoutMs) != 1)
            return {};
        // Becoming writable only says that the attempt is over; SO_ERROR tells whether it
        // succeeded.
        int error = 0;
        socklen_t length = sizeof (error);
        if (::getsockopt (s, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
            return {};
    }
    // Turns off the delay that gathers small writes, so that short messages leave at once.
    const int on = 1;
    ::setsockopt (s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof (on));
    return socket;
}

int LoopbackSocket::waitFor (short events, int timeoutMs) const noexcept
{
    if (shut.load())
        return -1;
    pollfd p { fd, events, 0 };
    int result = 0;
    do
        result = ::poll (&p, 1, timeoutMs);
    while (result < 0 && errno == EINTR);
    // Looked at again because shutdownNow also wakes the poll, which would otherwise pass for a
    // ready socket.
    if (result < 0 || shut.load())
        return -1;
    if (result == 0)
        return 0;
    // A hang-up or error also counts as ready: the read or write that follows
    // reports it.
    return (p.revents & (events | POLLHUP | POLLERR)) != 0 ? 1 : (p.revents & POLLNVAL) != 0 ? -1 : 0;
}

int LoopbackSocket::waitReadable (int timeoutMs) const noexcept { return waitFor (POLLIN, timeoutMs); }
int LoopbackSocket::waitWritable (int timeoutMs) const noexcept { return waitFor (POLLOUT, timeoutMs); }

std::unique_ptr<LoopbackSocket> LoopbackSocket::accept() const
{
    if (shut.load())
        return {};
    // Linux does not pass the listener's flags on to an accepted socket, so both are set in the
    // same call.
    const int s = ::accept4 (fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (s < 0)
        return {};
    const int on = 1;
    ::setsockopt (s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof (on));
    return std::unique_ptr<LoopbackSocket> (new LoopbackSocket (s));
}

long LoopbackSocket::readSome (void* buffer, std::size_t size) const noexcept
{
    long got = 0;
    do
        got = (long) ::recv (fd, buffer, size, MSG_DONTWAIT);
    while (got < 0 && errno == EINTR);
    return got;
}

long LoopbackSocket::sendSome (const void* data, std::size_t size) const noexcept
{
    long sent = 0;
    do
        sent = (long) ::send (fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (sent < 0 && errno == EINTR);
    return sent;
}

long LoopbackSocket::readWhenReady (void* buffer, std::size_t size, int timeoutMs) const noexcept
{
    const int ready = waitReadable (timeoutMs);
    if (ready <= 0)
        return ready < 0 ? -1 : 0;
    const auto got = readSome (buffer, size);
    // The codes differ from readSome: nothing there after all becomes 0 (try again), while recv's
    // 0, a closed peer, becomes -1 below.
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return 0;
    return got > 0 ? got : -1;
}

bool LoopbackSocket::peerHungUp() const noexcept
{
    return shut.load() || platform::socketPeerHungUp (fd);
}

void LoopbackSocket::shutdownNow() noexcept
{
    // The exchange lets only the first caller shut the socket down, which makes repeated calls
    // harmless.
    if (! shut.exchange (true))
        ::shutdown (fd, SHUT_RDWR);
}

void LoopbackSocket::finishSending() const noexcept
{
    if (! shut.load())
        ::shutdown (fd, SHUT_WR);
}

bool LoopbackSocket::sendAll (const void* data, std::size_t size, int timeoutMs, const std::function<bool()>& stop) const
{
    if (size == 0)
        return true;
    const auto* bytes = static_cast<const char*> (data);
    constexpr std::size_t piece = 65536;
    const auto start = clock::monotonicMs();
    std::size_t sent = 0;
    while ((! stop || ! stop()) && isConnected() && clock::monotonicMs() - start <= timeoutMs)
    {
        // A send is tried first; only a full send buffer makes it wait (at most
        // 1000 ms at a time, so that a stop request is seen).
        const auto n = sendSome (bytes + sent, std::min (piece, size - sent));
        if (n > 0)
        {
            sent += (std::size_t) n;
            if (sent == size)
                return true;
        }
        else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || waitWritable (1000) < 0)
            return false;
    }
    // Part of the data may already have gone out when this is false, so a caller cannot simply
    // send the whole again on the same connection.
    return false;
}
}
