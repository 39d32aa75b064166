// What the engine keeps from one synchronisation cycle to the next.
#include "sync/sync_state.h"

#include <utility>

std::string CSyncState::PreviousListing(const std::string& folder, const platform::FolderIdentity& identity,
                                        std::uint64_t generation) const {
    if (!m_bHasListing || folder != m_strFolder || identity != m_identity || generation != m_nGeneration)
        return {};
    return m_strListing;
}

void CSyncState::SetPreviousListing(std::string listing, const std::string& folder,
                                    const platform::FolderIdentity& identity, std::uint64_t generation) {
    m_strListing = std::move(listing);
    m_strFolder = folder;
    m_identity = identity;
    m_nGeneration = generation;
    m_bHasListing = true;
}

void CSyncState::DropPreviousListing() {
    m_bHasListing = false;
    // Given back, not only emptied: a listing of millions of files should not stay resident.
    std::string().swap(m_strListing);
    m_strFolder.clear();
}

bool CSyncState::FirstReportOf(const std::string& name) {
    return m_reportedNames.insert(name).second;
}

bool CSyncState::FirstCycleIn(const platform::FolderIdentity& identity) {
    if (m_cleanedFolder == identity)
        return false;
    m_cleanedFolder = identity;
    return true;
}
