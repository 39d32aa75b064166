// Hands an address or a folder to the desktop's opener program (xdg-open, or what VELMORA_OPENER
// names), started detached from our session and signal state and reaped without a SIGCHLD handler.
#pragma once

#include "platform/shell.h"

#include <string>

namespace platform {

class MessageLoop;

class SpawnShell final : public Shell {
public:
    // The loop reaps the openers: it must outlive every opener started through this object, or run
    // no more once it is gone (the process then ends and the kernel reaps them).
    SpawnShell(MessageLoop& loop, std::string program);

    // Thread-safe. Starts `program target` with an empty signal mask, default signal actions, a new
    // session and stdin on /dev/null; never waits. A target that is empty, holds a NUL byte or starts
    // with '-' (it would reach the opener as an option) is refused. A non-zero exit of the opener is
    // reported on standard error once the loop reaps it.
    bool Open(const std::string& target) override;

private:
    MessageLoop& m_loop;
    std::string m_program;
};

} // namespace platform
