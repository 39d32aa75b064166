// A listening socket on 127.0.0.1 whose accept queue is full, so that a further connect gets no answer at
// all: a server that has stopped accepting, for connect time-out tests on a machine with only loopback.
#pragma once

#include "platform/unique_fd.h"

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

class FullBacklogListener {
public:
    // Throws std::runtime_error when the queue cannot be filled.
    FullBacklogListener();

    std::string Host() const { return "127.0.0.1"; }
    std::uint16_t Port() const { return m_nPort; }

private:
    platform::UniqueFd m_listen;
    std::vector<platform::UniqueFd> m_fillers;
    std::uint16_t m_nPort = 0;
};

} // namespace testsupport
