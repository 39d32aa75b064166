// Decides a cycle's uploads, downloads and server deletions from the current listing, the server's
// index and the listing of the cycle before.
//
// A key counts as present in another text when it occurs anywhere in it. Searching the whole text once
// per key costs the product of the two file counts, so presence is settled in one pass over each text:
// a key of the listing's form (a quote, a name without quotes, a quote) can only occur as the stretch
// from one quote of the text to the next, so those keys are looked up by hashing every such stretch;
// any other key (a name cut at a semicolon, a server's own line) goes to one multi-pattern scan.
#include "sync/index_comparison.h"

#include "sync/key_table.h"
#include "sync/record_walker.h"
#include "sync/substring_matcher.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <utility>

namespace {

// Bounds the memory of one multi-pattern scan (some 25 bytes per pattern byte while it is built); more
// unusual keys than this, which only a strange index holds, take further scans.
constexpr std::size_t kScanBatchBytes = std::size_t{2} << 20;
// Records are decided in rounds of this many, so that an index of millions of tiny records costs
// bounded memory (a few more passes over the other texts) instead of a view per record.
constexpr std::size_t kKeysPerRound = std::size_t{1} << 20;

bool IsQuotedName(std::string_view key) {
    return key.size() >= 2 && key.front() == '"' && key.back() == '"' &&
           key.substr(1, key.size() - 2).find('"') == std::string_view::npos;
}

// Marks every key of the table that equals a stretch of the text from one quote to the next.
void MarkQuotedStretches(std::string_view text, CKeyTable& table) {
    // Lookups are mostly cache misses on a large table, so each slot is prefetched a few stretches
    // before it is probed.
    constexpr std::size_t kAhead = 8;
    struct Stretch {
        std::string_view text;
        std::uint64_t hash;
    };
    std::array<Stretch, kAhead> ring;
    std::size_t queued = 0;
    std::size_t open = text.find('"');
    while (open != std::string_view::npos && table.MarkedCount() != table.Size()) {
        const std::size_t close = text.find('"', open + 1);
        if (close == std::string_view::npos)
            break;
        const std::string_view stretch = text.substr(open, close - open + 1);
        open = close;
        // No key holds a semicolon (a key ends at the first one), which rules out the stretches
        // between the records of a listing or an index without a lookup.
        if (stretch.find(';') != std::string_view::npos)
            continue;
        const std::uint64_t hash = CKeyTable::Hash(stretch);
        table.Prefetch(hash);
        Stretch& slot = ring[queued++ % kAhead];
        if (queued > kAhead)
            table.Mark(slot.text, slot.hash);
        slot = Stretch{stretch, hash};
    }
    for (std::size_t n = queued > kAhead ? queued - kAhead : 0; n < queued; ++n)
        table.Mark(ring[n % kAhead].text, ring[n % kAhead].hash);
}

// Replaces keys with the next records' keys, at most kKeysPerRound of them; false when none is left.
bool NextKeys(CRecordWalker& walker, std::vector<std::string_view>& keys) {
    keys.clear();
    std::string_view key;
    while (keys.size() < kKeysPerRound && walker.Next(key))
        keys.push_back(key);
    return !keys.empty();
}

// For each key, whether it occurs anywhere in text as a substring (1) or not (0).
std::vector<std::uint8_t> OccursIn(const std::vector<std::string_view>& keys, std::string_view text) {
    std::vector<std::uint8_t> occurs(keys.size(), 0);
    // The table holds our keys, never the text's, so its size does not depend on what the other
    // side sent.
    CKeyTable quoted(keys.size());
    std::vector<std::pair<std::size_t, CKeyTable::KeyId>> looked;
    std::vector<std::size_t> searched;
    for (std::size_t k = 0; k < keys.size(); ++k) {
        const std::string_view key = keys[k];
        if (key.empty())
            occurs[k] = 1;
        else if (key.size() > text.size())
            occurs[k] = 0;
        else if (IsQuotedName(key))
            looked.emplace_back(k, quoted.Insert(key));
        else
            searched.push_back(k);
    }

    if (quoted.Size() != 0) {
        MarkQuotedStretches(text, quoted);
        for (const auto& [k, id] : looked)
            occurs[k] = quoted.Marked(id) ? 1 : 0;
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

// The excluded prefixes, sorted, with every prefix that extends another one dropped. In such a set the
// only candidate prefix of a key is the greatest one not above it, so a folder with many unreadable
// subfolders costs one binary search per index record.
std::vector<std::string_view> MinimalPrefixes(const std::vector<std::string>& prefixes) {
    std::vector<std::string_view> sorted(prefixes.begin(), prefixes.end());
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::string_view> minimal;
    for (const std::string_view prefix : sorted) {
        // A prefix sorts before its extensions, and whatever sorts between the two extends it too.
        if (minimal.empty() || !prefix.starts_with(minimal.back()))
            minimal.push_back(prefix);
    }
    return minimal;
}

bool IsExcluded(std::string_view key, const std::vector<std::string_view>& minimalPrefixes) {
    const auto above = std::upper_bound(minimalPrefixes.begin(), minimalPrefixes.end(), key);
    return above != minimalPrefixes.begin() && key.starts_with(*(above - 1));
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
    std::vector<std::string_view> keys;

    CRecordWalker currentWalker(current);
    while (NextKeys(currentWalker, keys)) {
        const std::vector<std::uint8_t> inIndex = OccursIn(keys, index);
        for (std::size_t k = 0; k < keys.size(); ++k) {
            if (!inIndex[k])
                Append(actions, trace, ActionKind::Upload, keys[k]);
        }
    }

    const std::vector<std::string_view> minimal = MinimalPrefixes(excludedPrefixes);
    CRecordWalker indexWalker(index);
    std::vector<std::string_view> missing;
    while (NextKeys(indexWalker, keys)) {
        std::erase_if(keys, [&minimal](std::string_view key) { return IsExcluded(key, minimal); });
        const std::vector<std::uint8_t> inCurrent = OccursIn(keys, current);
        missing.clear();
        for (std::size_t k = 0; k < keys.size(); ++k) {
            if (!inCurrent[k])
                missing.push_back(keys[k]);
        }
        const std::vector<std::uint8_t> inOld = OccursIn(missing, old);
        for (std::size_t k = 0; k < missing.size(); ++k)
            Append(actions, trace, inOld[k] ? ActionKind::DeleteServerFile : ActionKind::Download,
                   missing[k]);
    }

    if (!trace.empty()) {
        std::fwrite(trace.data(), 1, trace.size(), stdout);
        std::fflush(stdout);
    }
}
