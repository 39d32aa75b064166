// What the engine keeps from one synchronisation cycle to the next: the listing of the cycle before,
// with what it was made under, and the names already reported as impossible to synchronise.
#pragma once

#include "platform/file_system.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>

// Used only by the synchronisation thread, one cycle at a time (g_syncMutex), so it has no lock.
// One object lives for the whole run; main() makes it and every cycle's CSyncClient borrows it.
class CSyncState {
public:
    // The previous listing, if it was made of this folder path, of the very folder now there (not one
    // made again, linked or mounted in its place since), under this settings generation; otherwise
    // empty, so that nothing it held can turn into a server deletion.
    std::string PreviousListing(const std::string& folder, const platform::FolderIdentity& identity,
                                std::uint64_t generation) const;
    void SetPreviousListing(std::string listing, const std::string& folder,
                            const platform::FolderIdentity& identity, std::uint64_t generation);
    void DropPreviousListing();
    bool HasPreviousListing() const { return m_bHasListing; }

    // True the first time a name is given, false after: each skipped name is reported once.
    bool FirstReportOf(const std::string& name);

    // True the first time a folder is given in this run: its first cycle clears what a killed run left.
    bool FirstCycleIn(const platform::FolderIdentity& identity);

    // The server deletions held back for the user's word, by path; kept in memory only.
    const std::set<std::string>& HeldDeletions() const { return m_heldDeletions; }
    void SetHeldDeletions(std::set<std::string> paths) { m_heldDeletions = std::move(paths); }

private:
    bool m_bHasListing = false;
    std::string m_strListing;
    std::string m_strFolder;
    platform::FolderIdentity m_identity;
    std::uint64_t m_nGeneration = 0;
    std::set<std::string> m_reportedNames;
    std::optional<platform::FolderIdentity> m_cleanedFolder;
    std::set<std::string> m_heldDeletions;
};
