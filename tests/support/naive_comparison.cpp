// The comparison of listing and index exactly as its rule reads, for tests, benchmarks and fuzzing.
#include "tests/support/naive_comparison.h"

#include <functional>

namespace testsupport {

namespace {

// Calls visit with each record's key: find the next ';' at or after p and stop when there is none; the
// record starts at 0 when p is 0, else at p + 1; then p is the next '\n' at or after the ';', and the
// walk stops when there is none.
void WalkRecords(const std::string& text, const std::function<void(const std::string&)>& visit) {
    std::string::size_type p = 0;
    for (;;) {
        const std::string::size_type semicolon = text.find(';', p);
        if (semicolon == std::string::npos)
            return;
        const std::string::size_type start = p == 0 ? 0 : p + 1;
        visit(text.substr(start, semicolon - start));
        p = text.find('\n', semicolon);
        if (p == std::string::npos)
            return;
    }
}

std::string WithoutQuotes(const std::string& key) {
    std::string path;
    for (const char c : key) {
        if (c != '"')
            path.push_back(c);
    }
    return path;
}

} // namespace

void NaiveComparison::Compare(std::string_view currentView, std::string_view indexView,
                              std::string_view oldView, const std::vector<std::string>& excludedPrefixes,
                              ActionList& actions) {
    const std::string current(currentView);
    const std::string index(indexView);
    const std::string old(oldView);

    WalkRecords(current, [&](const std::string& key) {
        if (index.find(key) == std::string::npos)
            actions.push_back(ActionItem{ActionKind::Upload, WithoutQuotes(key)});
    });
    WalkRecords(index, [&](const std::string& key) {
        for (const std::string& prefix : excludedPrefixes) {
            if (key.compare(0, prefix.size(), prefix) == 0)
                return;
        }
        if (current.find(key) != std::string::npos)
            return;
        const ActionKind kind =
            old.find(key) == std::string::npos ? ActionKind::Download : ActionKind::DeleteServerFile;
        actions.push_back(ActionItem{kind, WithoutQuotes(key)});
    });
}

} // namespace testsupport
