// The listing and index comparison must decide exactly as the literal rule (every key searched in the
// whole other text) on any three texts, however malformed: the index comes from the server.
// Input: current listing, NUL, index, NUL, previous listing, and optionally NUL and excluded prefixes
// separated by NULs. Keep inputs small (-max_len=512): the literal rule is quadratic.
#include "sync/index_comparison.h"
#include "tests/support/naive_comparison.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The comparison traces every item on standard output; libFuzzer reports on standard error.
    if (!std::freopen("/dev/null", "w", stdout))
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t nul = input.find('\0');
        parts.push_back(input.substr(0, nul));
        if (nul == std::string_view::npos)
            break;
        input.remove_prefix(nul + 1);
    }
    parts.resize(std::max<std::size_t>(parts.size(), 3));
    const std::vector<std::string> excluded(parts.begin() + 3, parts.end());

    ActionList fast;
    CIndexComparison::Compare(parts[0], parts[1], parts[2], excluded, fast);
    ActionList literal;
    testsupport::NaiveComparison::Compare(parts[0], parts[1], parts[2], excluded, literal);

    bool same = fast.size() == literal.size();
    for (std::size_t n = 0; same && n < fast.size(); ++n)
        same = fast[n].kind == literal[n].kind && fast[n].path == literal[n].path;
    if (!same) {
        std::fprintf(stderr, "decisions differ: %zu fast items, %zu literal items\n", fast.size(),
                     literal.size());
        std::abort();
    }
    return 0;
}
