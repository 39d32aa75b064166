// A D-Bus daemon of the test's own: a session bus nobody else uses, with no services to start, so a
// test never reaches the desktop it runs on. Stopped (exactly this process) when the object goes.
#pragma once

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

#include <string>

namespace testsupport {

class PrivateBus {
public:
    // Starts dbus-daemon and waits for its address; Address() is empty when it could not start.
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& Address() const { return m_address; }
    // Ends the daemon now, as a session that goes away.
    void Stop();

private:
    TempDir m_dir;
    std::string m_address;
    ChildProcess m_daemon;
};

} // namespace testsupport
