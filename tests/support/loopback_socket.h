// Blocking TCP sockets on 127.0.0.1 for the tests' own servers and clients.
#pragma once

#include "platform/unique_fd.h"

#include <cstdint>
#include <string_view>

namespace testsupport {

// A socket listening on 127.0.0.1 at a port the system chose, written to port; invalid on failure.
platform::UniqueFd ListenOnLoopback(int backlog, std::uint16_t& port);

// A socket connected to 127.0.0.1:port; invalid on failure.
platform::UniqueFd ConnectToLoopback(std::uint16_t port);

// Sends every byte on a connected socket; false when the peer went away.
bool SendAll(int socket, std::string_view bytes);

} // namespace testsupport
