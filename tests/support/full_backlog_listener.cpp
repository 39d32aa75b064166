// A listening socket on 127.0.0.1 that never accepts and whose queue is full.
#include "tests/support/full_backlog_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace testsupport {

FullBacklogListener::FullBacklogListener() {
    m_listen.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // A backlog of 0 leaves room for a single queued connection.
    if (!m_listen.Valid() ||
        ::bind(m_listen.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listen.Get(), 0) != 0 ||
        ::getsockname(m_listen.Get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error(std::string("FullBacklogListener: ") + std::strerror(errno));
    m_nPort = ntohs(address.sin_port);

    // Queue connections until one gets no answer: from then on the kernel drops every new attempt.
    for (int attempt = 0; attempt < 16; ++attempt) {
        platform::UniqueFd filler(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!filler.Valid())
            break;
        if (::connect(filler.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            m_fillers.push_back(std::move(filler));
            continue;
        }
        if (errno != EINPROGRESS)
            break;
        pollfd entry{filler.Get(), POLLOUT, 0};
        const int ready = ::poll(&entry, 1, 200);
        m_fillers.push_back(std::move(filler));
        if (ready == 0)
            return;
    }
    throw std::runtime_error("FullBacklogListener: the accept queue never filled");
}

} // namespace testsupport
