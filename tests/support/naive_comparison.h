// The comparison of listing and index exactly as its rule reads: walk the records of each text and
// search the whole other text for each key. Quadratic; the reference for tests, benchmarks and fuzzing.
#pragma once

#include "sync/action_list.h"

#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

class NaiveComparison {
public:
    // Same contract as CIndexComparison::Compare, without the trace lines.
    static void Compare(std::string_view current, std::string_view index, std::string_view old,
                        const std::vector<std::string>& excludedPrefixes, ActionList& actions);
};

} // namespace testsupport
