// Decides a cycle's uploads, downloads and server deletions from the current listing, the server's
// index and the listing of the cycle before.
//
// A key counts as present in another text when it occurs anywhere in it. Searching the whole text once
// per key costs the product of the two file counts, so presence is settled in one pass over each text:
// a key of the listing's form (a quote, a name without quotes, a quote) can only occur as the stretch
// from one quote of the text to the next, so those keys and stretches meet in a hash table; any other
// key (a name cut at a semicolon, a server's own line) goes to one multi-pattern scan.
#include "sync/index_comparison.h"

#include "sync/key_table.h"
#include "sync/record_walker.h"
#include "sync/relative_path.h"
#include "sync/request_blocks.h"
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

// Calls visit with every stretch of the text from one quote to the next that could equal a key, until
// visit returns false. No key holds a semicolon (a key ends at the first one), which rules out the
// stretches between the records of a listing or an index.
template <typename Visit> void ForEachQuotedStretch(std::string_view text, Visit visit) {
    std::size_t open = text.find('"');
    while (open != std::string_view::npos) {
        const std::size_t close = text.find('"', open + 1);
        if (close == std::string_view::npos)
            return;
        const std::string_view stretch = text.substr(open, close - open + 1);
        open = close;
        if (stretch.find(';') == std::string_view::npos && !visit(stretch))
            return;
    }
}

// Probes a key table for a series of texts, each a few texts after its slot was prefetched: on a
// large table nearly every probe is a cache miss, and this lets several of them overlap.
template <typename Probe> class PrefetchedProbes {
public:
    PrefetchedProbes(const CKeyTable& table, Probe probe) : m_table(table), m_probe(probe) {}
    ~PrefetchedProbes() {
        for (std::size_t n = m_queued > kAhead ? m_queued - kAhead : 0; n < m_queued; ++n)
            m_probe(m_ring[n % kAhead].text, m_ring[n % kAhead].hash, m_ring[n % kAhead].tag);
    }
    PrefetchedProbes(const PrefetchedProbes&) = delete;
    PrefetchedProbes& operator=(const PrefetchedProbes&) = delete;

    void Push(std::string_view text, std::size_t tag) {
        const std::uint64_t hash = CKeyTable::Hash(text);
        m_table.Prefetch(hash);
        Entry& entry = m_ring[m_queued++ % kAhead];
        if (m_queued > kAhead)
            m_probe(entry.text, entry.hash, entry.tag);
        entry = Entry{text, hash, tag};
    }

private:
    static constexpr std::size_t kAhead = 8;
    struct Entry {
        std::string_view text;
        std::uint64_t hash = 0;
        std::size_t tag = 0;
    };
    const CKeyTable& m_table;
    Probe m_probe;
    std::array<Entry, kAhead> m_ring{};
    std::size_t m_queued = 0;
};

// Replaces keys with the next records' keys, at most kKeysPerRound of them; false when none is left.
bool NextKeys(CRecordWalker& walker, std::vector<std::string_view>& keys) {
    keys.clear();
    std::string_view key;
    while (keys.size() < kKeysPerRound && walker.Next(key))
        keys.push_back(key);
    return !keys.empty();
}

// Which side of a lookup fills the hash table. Only our own listings may: then a server cannot choose
// texts that crowd one probe run, and every probe stays short whatever the index holds.
enum class TableOf {
    Keys, // the keys are ours (the current listing), the text is the server's index
    Text, // the text is ours (the current or the old listing), the keys are the server's
};

// For each key, whether it occurs anywhere in text as a substring (1) or not (0).
std::vector<std::uint8_t> OccursIn(const std::vector<std::string_view>& keys, std::string_view text,
                                   TableOf tableOf) {
    std::vector<std::uint8_t> occurs(keys.size(), 0);
    std::vector<std::size_t> quoted;
    std::vector<std::size_t> searched;
    for (std::size_t k = 0; k < keys.size(); ++k) {
        const std::string_view key = keys[k];
        if (key.empty())
            occurs[k] = 1;
        else if (key.size() > text.size())
            occurs[k] = 0;
        else if (IsQuotedName(key))
            quoted.push_back(k);
        else
            searched.push_back(k);
    }

    if (!quoted.empty() && tableOf == TableOf::Keys) {
        CKeyTable table(quoted.size());
        std::vector<CKeyTable::KeyId> ids;
        ids.reserve(quoted.size());
        for (const std::size_t k : quoted)
            ids.push_back(table.Insert(keys[k]));
        {
            PrefetchedProbes probes(table, [&table](std::string_view stretch, std::uint64_t hash,
                                                    std::size_t) { table.Mark(stretch, hash); });
            ForEachQuotedStretch(text, [&](std::string_view stretch) {
                probes.Push(stretch, 0);
                return table.MarkedCount() != table.Size();
            });
        }
        for (std::size_t n = 0; n < quoted.size(); ++n)
            occurs[quoted[n]] = table.Marked(ids[n]) ? 1 : 0;
    } else if (!quoted.empty()) {
        CKeyTable table(static_cast<std::size_t>(std::count(text.begin(), text.end(), '"')) / 2);
        ForEachQuotedStretch(text, [&table](std::string_view stretch) {
            table.Insert(stretch);
            return true;
        });
        PrefetchedProbes probes(table,
                                [&table, &occurs](std::string_view key, std::uint64_t hash, std::size_t k) {
                                    occurs[k] = table.Contains(key, hash) ? 1 : 0;
                                });
        for (const std::size_t k : quoted)
            probes.Push(keys[k], k);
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

std::string WithoutQuotes(std::string_view key) {
    std::string path;
    path.reserve(key.size());
    for (const char c : key) {
        if (c != '"')
            path.push_back(c);
    }
    return path;
}

// Whether a server record's path could be carried out; counted in refused when not. A path too long
// for any request is refused before a copy of it is made.
bool Usable(std::string_view key, RefusedRecords& refused) {
    const auto length = static_cast<std::size_t>(
        key.size() - static_cast<std::size_t>(std::count(key.begin(), key.end(), '"')));
    if (length <= kMaxPathLength && IsUsableRelativePath(WithoutQuotes(key)))
        return true;
    if (refused.count++ == 0)
        refused.first =
            WithoutQuotes(key.substr(0, 2 * kRefusedSampleLength)).substr(0, kRefusedSampleLength);
    return false;
}

void Append(ActionList& actions, std::string& trace, ActionKind kind, std::string_view key) {
    std::string path = WithoutQuotes(key);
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
                               const std::vector<std::string>& excludedPrefixes, ActionList& actions,
                               RefusedRecords* refused) {
    std::string trace;
    std::vector<std::string_view> keys;

    CRecordWalker currentWalker(current);
    while (NextKeys(currentWalker, keys)) {
        const std::vector<std::uint8_t> inIndex = OccursIn(keys, index, TableOf::Keys);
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
        const std::vector<std::uint8_t> inCurrent = OccursIn(keys, current, TableOf::Text);
        missing.clear();
        for (std::size_t k = 0; k < keys.size(); ++k) {
            if (!inCurrent[k])
                missing.push_back(keys[k]);
        }
        if (refused)
            std::erase_if(missing, [refused](std::string_view key) { return !Usable(key, *refused); });
        const std::vector<std::uint8_t> inOld = OccursIn(missing, old, TableOf::Text);
        for (std::size_t k = 0; k < missing.size(); ++k)
            Append(actions, trace, inOld[k] ? ActionKind::DeleteServerFile : ActionKind::Download,
                   missing[k]);
    }

    if (!trace.empty()) {
        std::fwrite(trace.data(), 1, trace.size(), stdout);
        std::fflush(stdout);
    }
}
