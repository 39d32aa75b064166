// What the engine keeps from one synchronisation cycle to the next.
#include "sync/sync_state.h"

#include <utility>

std::string CSyncState::PreviousListing(const std::string& folder, std::uint64_t device,
                                        std::uint64_t generation) const {
    if (!m_bHasListing || folder != m_strFolder || device != m_nDevice || generation != m_nGeneration)
        return {};
    return m_strListing;
}

void CSyncState::SetPreviousListing(std::string listing, const std::string& folder, std::uint64_t device,
                                    std::uint64_t generation) {
    m_strListing = std::move(listing);
    m_strFolder = folder;
    m_nDevice = device;
    m_nGeneration = generation;
    m_bHasListing = true;
}

void CSyncState::DropPreviousListing() {
    m_bHasListing = false;
    m_strListing.clear();
    m_strFolder.clear();
}

bool CSyncState::FirstReportOf(const std::string& name) {
    return m_reportedNames.insert(name).second;
}
