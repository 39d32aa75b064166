// Decides a cycle's uploads, downloads and server deletions from three texts: the current listing, the
// server's index and the listing of the cycle before. A key counts as present in another text when it
// occurs anywhere in it as a substring; the decisions are exactly those of that rule, computed without
// searching the whole text once per key.
#pragma once

#include "sync/action_list.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Server records whose path this client cannot carry out (one that would leave the folder, a name the
// index cannot carry, a path too long for a request). They are counted, not queued: a hostile index
// must cost neither memory nor a log line per record.
struct RefusedRecords {
    std::size_t count = 0;
    std::string first; // the start of the first one's path, at most kRefusedSampleLength bytes
};

inline constexpr std::size_t kRefusedSampleLength = 120;

class CIndexComparison {
public:
    // Appends, in this order: an Upload item for each record of current whose key does not occur in
    // index; then, for each record of index whose key does not occur in current, a Download item when
    // the key does not occur in old, else a DeleteServerFile item. Index records whose key starts with
    // one of excludedPrefixes (quote included, e.g. "\"locked\\") take no part. When refused is given,
    // a Download or DeleteServerFile item whose path IsUsableRelativePath refuses is counted there
    // instead. Writes the trace line of each item to standard output.
    static void Compare(std::string_view current, std::string_view index, std::string_view old,
                        const std::vector<std::string>& excludedPrefixes, ActionList& actions,
                        RefusedRecords* refused = nullptr);
};
