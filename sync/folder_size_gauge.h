// The sync folder's size as one cycle knows it, for the 1 GiB limit on uploads: what the cycle's own
// listing counted, plus what the cycle downloaded since. Uploads add nothing locally, so only files the
// user adds during a cycle go unseen, until the next cycle lists the folder again. No second walk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Used by one cycle on the synchronisation thread.
class CFolderSizeGauge {
public:
    // The folder was measured (listed or walked) at this size; it replaces what was known before.
    void Measured(const std::string& folder, std::uint64_t bytes);
    // A download of this many bytes was written into the folder.
    void Downloaded(const std::string& folder, std::uint64_t bytes);
    // The size, when this folder was measured in this cycle.
    std::optional<std::uint64_t> Size(const std::string& folder) const;

private:
    std::optional<std::string> m_strFolder;
    std::uint64_t m_nBytes = 0;
};
