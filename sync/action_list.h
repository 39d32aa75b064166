// The work one synchronisation cycle queues: appended at the tail, carried out from the head.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

enum class ActionKind : std::int32_t {
    Download = 0,
    Upload = 1,
    DeleteServerFile = 2,
};

struct ActionItem {
    ActionKind kind;
    std::string path; // relative to the sync folder, backslash-separated, without quotes
};

using ActionList = std::deque<ActionItem>;
