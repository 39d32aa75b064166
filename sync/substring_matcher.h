// Decides which of many patterns occur in one text with a single pass over the text (Aho-Corasick),
// so that checking n keys costs one scan instead of n.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

class CSubstringMatcher {
public:
    using PatternId = std::uint32_t;

    // Adds a pattern; the view must stay valid until Scan returns. The empty pattern occurs in every
    // text, the empty one included, as std::string::find has it.
    PatternId Add(std::string_view pattern);
    // Scans the text once; afterwards Found tells which patterns occur in it. Call it once, after the
    // last Add.
    void Scan(std::string_view text);
    bool Found(PatternId id) const;

private:
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
    static constexpr std::uint8_t kTerminal = 1;
    static constexpr std::uint8_t kFound = 2;
    static constexpr std::uint8_t kPending = 4; // this node or its output chain has an unfound pattern

    void Build();
    std::uint32_t Child(std::uint32_t node, std::uint8_t byte) const;
    void Report(std::uint32_t node);

    std::vector<std::string_view> m_patterns;
    std::size_t m_nPatternBytes = 0;
    // The trie, nodes numbered breadth first, so the children of node v are the nodes
    // m_firstChild[v] .. m_firstChild[v + 1] - 1, sorted by m_byte (the byte on the edge into a node).
    std::vector<std::uint32_t> m_firstChild;
    std::vector<std::uint8_t> m_byte;
    std::vector<std::uint32_t> m_fail;
    std::vector<std::uint32_t> m_output; // nearest terminal node on the failure chain, or kNone
    std::vector<std::uint8_t> m_flags;
    std::vector<std::uint32_t> m_terminalOf; // pattern id -> the node where it ends
    std::array<std::uint32_t, 256> m_rootChild{};
    std::size_t m_nRemaining = 0; // terminal nodes not yet found
    bool m_bScanned = false;
};
