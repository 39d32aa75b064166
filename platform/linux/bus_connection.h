// A D-Bus connection served by the main thread's message loop: the loop watches its fd, and before
// every wait lets sd-bus handle what arrived and says what to wait for and how long.
#pragma once

#include "platform/linux/sd_bus_ptr.h"
#include "platform/message_loop.h"

#include <functional>
#include <memory>
#include <string>

namespace platform {

class BusConnection {
public:
    // address: a D-Bus address, or empty for the user's session bus. Never throws: when the bus cannot
    // be reached, Connected() is false and the error has been written to standard error.
    // Loop thread only, like every other member.
    BusConnection(MessageLoop& loop, const std::string& address);
    ~BusConnection();
    BusConnection(const BusConnection&) = delete;
    BusConnection& operator=(const BusConnection&) = delete;

    bool Connected() const;
    // Null when not connected.
    sd_bus* Get() const;
    // Writes out everything queued. Only the local bus daemon is waited for, never a peer.
    void Flush();
    // Called on the loop thread once the connection is lost.
    void SetDisconnectHandler(std::function<void()> handler);

private:
    struct State;
    // Shared with the loop's prepare hook, which the loop keeps after this object is gone.
    std::shared_ptr<State> m_state;
};

} // namespace platform
