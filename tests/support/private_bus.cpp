// Starts and stops the test's own dbus-daemon.
#include "tests/support/private_bus.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace testsupport {
namespace {

// A session bus that starts no services and lets every local client talk to every other.
std::string Configuration(const std::string& socket) {
    // The bus listens only on the given Unix socket path, authenticates peers by their
    // credentials, and its default policy lets any connection own names and send to any
    // destination.
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>unix:path=" +
           socket +
           "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
}

} // namespace

// The config puts the bus socket inside m_dir. Start-up failures are printed, not thrown, and
// leave m_address unset.
PrivateBus::PrivateBus() {
    m_dir.WriteFile("bus.conf", Configuration(m_dir.Join("bus")));
    try {
        Pipe output = MakePipe();
        ChildProgram program;
        program.arguments = {"dbus-daemon", "--config-file=" + m_dir.Join("bus.conf"), "--nofork",
                             "--print-address=1"};
        // --print-address=1 makes the daemon write its address to fd 1, which is the pipe's write
        // end.
        program.standardOutput = output.writeEnd.Get();
        program.standardError = STDERR_FILENO; // its complaints belong in the test's output
        m_daemon = ChildProcess(program);
        // Closing the parent's copy leaves the daemon as the only writer, so the pipe reaches end
        // of file when the daemon exits.
        output.writeEnd.Reset();
        const std::string line = ReadUntilNewline(output.readEnd.Get(), std::chrono::seconds(20));
        // Only the text before the first newline is the address; a line without one counts as no
        // address.
        if (const std::size_t newline = line.find('\n'); newline != std::string::npos)
            m_address = line.substr(0, newline);
        else
            std::fprintf(stderr, "dbus-daemon printed no address\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cannot start dbus-daemon: %s\n", e.what());
    }
}

PrivateBus::~PrivateBus() {
    Stop();
}

// SIGTERM asks for an orderly exit. Kill follows only when the daemon has not ended within 10
// seconds.
void PrivateBus::Stop() {
    m_daemon.Signal(SIGTERM);
    if (!m_daemon.Wait(std::chrono::seconds(10)))
        m_daemon.Kill();
}

} // namespace testsupport
