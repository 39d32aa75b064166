// Decides which of many patterns occur in one text with a single pass over the text (Aho-Corasick).
#include "sync/substring_matcher.h"

#include <algorithm>
#include <cassert>
#include <numeric>
#include <stdexcept>

CSubstringMatcher::PatternId CSubstringMatcher::Add(std::string_view pattern) {
    assert(!m_bScanned);
    // Node and pattern numbers are 32-bit; the trie has at most one node per pattern byte plus the root.
    if (pattern.size() >= kNone - 1 - m_nPatternBytes || m_patterns.size() >= kNone - 1)
        throw std::length_error("too many pattern bytes for one substring scan");
    m_nPatternBytes += pattern.size();
    m_patterns.push_back(pattern);
    return static_cast<PatternId>(m_patterns.size() - 1);
}

bool CSubstringMatcher::Found(PatternId id) const {
    assert(m_bScanned && id < m_terminalOf.size());
    return (m_flags[m_terminalOf[id]] & kFound) != 0;
}

std::uint32_t CSubstringMatcher::Child(std::uint32_t node, std::uint8_t byte) const {
    if (node == 0)
        return m_rootChild[byte];
    const auto first = m_byte.begin() + m_firstChild[node];
    const auto last = m_byte.begin() + m_firstChild[node + 1];
    const auto it = std::lower_bound(first, last, byte);
    if (it == last || *it != byte)
        return kNone;
    return static_cast<std::uint32_t>(it - m_byte.begin());
}

void CSubstringMatcher::Build() {
    // Sorting the patterns lets the trie be laid out breadth first with each node's children side by
    // side: a node stands for a run of sorted patterns that share its prefix.
    std::vector<std::uint32_t> order(m_patterns.size());
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(),
              [this](std::uint32_t a, std::uint32_t b) { return m_patterns[a] < m_patterns[b]; });

    std::vector<std::uint32_t> runBegin{0};
    std::vector<std::uint32_t> runEnd{static_cast<std::uint32_t>(order.size())};
    std::vector<std::uint32_t> depth{0};
    m_byte.assign(1, 0);
    m_flags.assign(1, 0);
    m_terminalOf.assign(m_patterns.size(), 0);
    m_firstChild.clear();
    for (std::uint32_t v = 0; v < m_byte.size(); ++v) {
        m_firstChild.push_back(static_cast<std::uint32_t>(m_byte.size()));
        const std::uint32_t d = depth[v];
        std::uint32_t i = runBegin[v];
        const std::uint32_t end = runEnd[v];
        // A pattern that is the node's whole prefix sorts before its extensions.
        for (; i < end && m_patterns[order[i]].size() == d; ++i) {
            m_terminalOf[order[i]] = v;
            m_flags[v] |= kTerminal;
        }
        while (i < end) {
            const char c = m_patterns[order[i]][d];
            std::uint32_t j = i + 1;
            while (j < end && m_patterns[order[j]][d] == c)
                ++j;
            m_byte.push_back(static_cast<std::uint8_t>(c));
            m_flags.push_back(0);
            runBegin.push_back(i);
            runEnd.push_back(j);
            depth.push_back(d + 1);
            i = j;
        }
    }
    m_firstChild.push_back(static_cast<std::uint32_t>(m_byte.size()));

    const std::uint32_t nodes = static_cast<std::uint32_t>(m_byte.size());
    m_rootChild.fill(kNone);
    for (std::uint32_t u = m_firstChild[0]; u < m_firstChild[1]; ++u)
        m_rootChild[m_byte[u]] = u;

    // Failure links in breadth-first order: a node's link is shallower, so it is ready when needed.
    m_fail.assign(nodes, 0);
    m_output.assign(nodes, kNone);
    for (std::uint32_t v = 0; v < nodes; ++v) {
        for (std::uint32_t u = m_firstChild[v]; u < m_firstChild[v + 1]; ++u) {
            std::uint32_t fail = 0;
            if (v != 0) {
                std::uint32_t f = m_fail[v];
                for (;;) {
                    const std::uint32_t w = Child(f, m_byte[u]);
                    if (w != kNone) {
                        fail = w;
                        break;
                    }
                    if (f == 0)
                        break;
                    f = m_fail[f];
                }
            }
            m_fail[u] = fail;
            // The root's empty pattern is settled before the scan, so it never joins an output chain.
            m_output[u] = fail != 0 && (m_flags[fail] & kTerminal) ? fail : m_output[fail];
        }
    }

    m_nRemaining = 0;
    for (std::uint32_t v = 1; v < nodes; ++v) {
        if (m_flags[v] & kTerminal)
            ++m_nRemaining;
        if ((m_flags[v] & kTerminal) || m_output[v] != kNone)
            m_flags[v] |= kPending;
    }
}

void CSubstringMatcher::Report(std::uint32_t node) {
    // Once a node is found, so is its whole output chain, so the walk stops at the first found node and
    // each pattern is marked once.
    std::uint32_t t = (m_flags[node] & kTerminal) ? node : m_output[node];
    while (t != kNone && !(m_flags[t] & kFound)) {
        m_flags[t] |= kFound;
        --m_nRemaining;
        t = m_output[t];
    }
    m_flags[node] &= static_cast<std::uint8_t>(~kPending);
}

void CSubstringMatcher::Scan(std::string_view text) {
    assert(!m_bScanned);
    m_bScanned = true;
    Build();
    if (m_flags[0] & kTerminal)
        m_flags[0] |= kFound;
    std::uint32_t state = 0;
    for (std::size_t n = 0; n < text.size() && m_nRemaining != 0; ++n) {
        const auto byte = static_cast<std::uint8_t>(text[n]);
        for (;;) {
            const std::uint32_t next = Child(state, byte);
            if (next != kNone) {
                state = next;
                break;
            }
            if (state == 0)
                break;
            state = m_fail[state];
        }
        if (m_flags[state] & kPending)
            Report(state);
    }
}
