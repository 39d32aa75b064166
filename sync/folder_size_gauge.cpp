// The sync folder's size as one cycle knows it.
#include "sync/folder_size_gauge.h"

#include <limits>

void CFolderSizeGauge::Measured(const std::string& folder, std::uint64_t bytes) {
    m_strFolder = folder;
    m_nBytes = bytes;
}

void CFolderSizeGauge::Downloaded(const std::string& folder, std::uint64_t bytes) {
    if (m_strFolder != folder)
        return;
    // Saturating: a size beyond any limit stays beyond it.
    m_nBytes = bytes > std::numeric_limits<std::uint64_t>::max() - m_nBytes
                   ? std::numeric_limits<std::uint64_t>::max()
                   : m_nBytes + bytes;
}

std::optional<std::uint64_t> CFolderSizeGauge::Size(const std::string& folder) const {
    if (m_strFolder != folder)
        return std::nullopt;
    return m_nBytes;
}
