// What the engine keeps from one synchronisation cycle to the next: the listing of the cycle before,
// with what it was made under, and the names already reported as impossible to synchronise.
#pragma once

#include <cstdint>
#include <set>
#include <string>

// Used only by the synchronisation thread, one cycle at a time (g_syncMutex), so it has no lock.
// One object lives for the whole run; main() makes it and every cycle's CSyncClient borrows it.
class CSyncState {
public:
    // The previous listing, if it was made of this folder, on this file system, under this settings
    // generation; otherwise empty, so that nothing it held can turn into a server deletion.
    std::string PreviousListing(const std::string& folder, std::uint64_t device,
                                std::uint64_t generation) const;
    void SetPreviousListing(std::string listing, const std::string& folder, std::uint64_t device,
                            std::uint64_t generation);
    void DropPreviousListing();
    bool HasPreviousListing() const { return m_bHasListing; }

    // True the first time a name is given, false after: each skipped name is reported once.
    bool FirstReportOf(const std::string& name);

private:
    bool m_bHasListing = false;
    std::string m_strListing;
    std::string m_strFolder;
    std::uint64_t m_nDevice = 0;
    std::uint64_t m_nGeneration = 0;
    std::set<std::string> m_reportedNames;
};
