// Decides a cycle's uploads, downloads and server deletions from the current listing, the server's
// index and the listing of the cycle before.
//
// A key counts as present in another text when it occurs anywhere in it. Searching the whole text once
// per key costs the product of the two file counts, so presence is settled in one pass over each text:
// a key of the listing's form (a quote, a name without quotes, a quote) can only occur as the stretch
// from one quote of the text to the next, so those keys are looked up by hashing every such stretch;
// any other key (a name cut at a semicolon, a server's own line) goes to one multi-pattern scan.
#include "sync/index_comparison.h"

#include "sync/record_walker.h"
#include "sync/substring_matcher.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <unordered_map>
#include <utility>

namespace {

// Bounds the memory of one multi-pattern scan; more unusual keys than this take further scans.
constexpr std::size_t kScanBatchBytes = std::size_t{4} << 20;

bool IsQuotedName(std::string_view key) {
    return key.size() >= 2 && key.front() == '"' && key.back() == '"' &&
           key.substr(1, key.size() - 2).find('"') == std::string_view::npos;
}

std::vector<std::string_view> RecordKeys(std::string_view text) {
    std::vector<std::string_view> keys;
    CRecordWalker walker(text);
    std::string_view key;
    while (walker.Next(key))
        keys.push_back(key);
    return keys;
}

// For each key, whether it occurs anywhere in text as a substring (1) or not (0).
std::vector<std::uint8_t> OccursIn(const std::vector<std::string_view>& keys, std::string_view text) {
    std::vector<std::uint8_t> occurs(keys.size(), 0);
    // Distinct quoted keys and whether a stretch of the text matched them. The map holds our keys,
    // never the text's, so its size does not depend on what the other side sent.
    std::unordered_map<std::string_view, bool> quoted;
    std::vector<std::pair<std::size_t, const bool*>> looked; // element addresses survive rehashing
    std::vector<std::size_t> searched;
    for (std::size_t k = 0; k < keys.size(); ++k) {
        const std::string_view key = keys[k];
        if (key.empty())
            occurs[k] = 1;
        else if (key.size() > text.size())
            occurs[k] = 0;
        else if (IsQuotedName(key))
            looked.emplace_back(k, &quoted.try_emplace(key, false).first->second);
        else
            searched.push_back(k);
    }

    if (!quoted.empty()) {
        std::size_t unmatched = quoted.size();
        std::size_t open = text.find('"');
        while (open != std::string_view::npos && unmatched != 0) {
            const std::size_t close = text.find('"', open + 1);
            if (close == std::string_view::npos)
                break;
            const auto it = quoted.find(text.substr(open, close - open + 1));
            if (it != quoted.end() && !it->second) {
                it->second = true;
                --unmatched;
            }
            open = close;
        }
        for (const auto& [k, matched] : looked)
            occurs[k] = *matched ? 1 : 0;
    }

    for (std::size_t next = 0; next < searched.size();) {
        CSubstringMatcher matcher;
        std::vector<std::pair<std::size_t, CSubstringMatcher::PatternId>> batch;
        std::size_t bytes = 0;
        while (next < searched.size() &&
               (batch.empty() || bytes + keys[searched[next]].size() <= kScanBatchBytes)) {
            const std::size_t k = searched[next++];
            bytes += keys[k].size();
            batch.emplace_back(k, matcher.Add(keys[k]));
        }
        matcher.Scan(text);
        for (const auto& [k, id] : batch)
            occurs[k] = matcher.Found(id) ? 1 : 0;
    }
    return occurs;
}

bool IsExcluded(std::string_view key, const std::vector<std::string>& excludedPrefixes) {
    return std::any_of(excludedPrefixes.begin(), excludedPrefixes.end(),
                       [key](const std::string& prefix) { return key.starts_with(prefix); });
}

void Append(ActionList& actions, std::string& trace, ActionKind kind, std::string_view key) {
    std::string path;
    path.reserve(key.size());
    for (const char c : key) {
        if (c != '"')
            path.push_back(c);
    }
    switch (kind) {
    case ActionKind::Upload:
        trace += "Upload ";
        break;
    case ActionKind::Download:
        trace += "Download ";
        break;
    case ActionKind::DeleteServerFile:
        trace += "Delete server file ";
        break;
    }
    trace += path;
    trace += " \n";
    actions.push_back(ActionItem{kind, std::move(path)});
}

} // namespace

void CIndexComparison::Compare(std::string_view current, std::string_view index, std::string_view old,
                               const std::vector<std::string>& excludedPrefixes, ActionList& actions) {
    std::string trace;

    const std::vector<std::string_view> currentKeys = RecordKeys(current);
    const std::vector<std::uint8_t> currentInIndex = OccursIn(currentKeys, index);
    for (std::size_t k = 0; k < currentKeys.size(); ++k) {
        if (!currentInIndex[k])
            Append(actions, trace, ActionKind::Upload, currentKeys[k]);
    }

    std::vector<std::string_view> indexKeys = RecordKeys(index);
    if (!excludedPrefixes.empty()) {
        std::erase_if(indexKeys, [&excludedPrefixes](std::string_view key) {
            return IsExcluded(key, excludedPrefixes);
        });
    }
    const std::vector<std::uint8_t> indexInCurrent = OccursIn(indexKeys, current);
    std::vector<std::string_view> missing;
    for (std::size_t k = 0; k < indexKeys.size(); ++k) {
        if (!indexInCurrent[k])
            missing.push_back(indexKeys[k]);
    }
    const std::vector<std::uint8_t> missingInOld = OccursIn(missing, old);
    for (std::size_t k = 0; k < missing.size(); ++k)
        Append(actions, trace, missingInOld[k] ? ActionKind::DeleteServerFile : ActionKind::Download,
               missing[k]);

    if (!trace.empty()) {
        std::fwrite(trace.data(), 1, trace.size(), stdout);
        std::fflush(stdout);
    }
}
