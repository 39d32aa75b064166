// Runs a message loop until a condition holds or a deadline passes, for tests whose other side
// (a fake desktop, a worker thread) needs the loop to turn.
#pragma once

#include "platform/message_loop.h"

#include <chrono>
#include <functional>

namespace testsupport {

// True when done() held before the deadline. done() runs on the loop thread every few milliseconds.
bool RunLoopUntil(platform::MessageLoop& loop, const std::function<bool()>& done,
                  std::chrono::milliseconds deadline = std::chrono::seconds(20));

} // namespace testsupport
