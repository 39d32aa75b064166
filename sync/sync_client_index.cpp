// The server's index, the listing of the local folder, and their comparison into the cycle's actions.
#include "sync/sync_client.h"

#include "platform/clock.h"
#include "platform/file_system.h"
#include "sync/folder_helpers.h"
#include "sync/index_comparison.h"
#include "sync/record_walker.h"
#include "sync/relative_path.h"
#include "sync/request_blocks.h"
#include "sync/sync_host.h"
#include "sync/sync_state.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string_view>
#include <unordered_set>

namespace {

// The lines of listing whose key starts with one of prefixes.
std::string LinesBelow(std::string_view listing, const std::vector<std::string>& prefixes) {
    std::string kept;
    std::size_t start = 0;
    while (start < listing.size()) {
        std::size_t end = listing.find('\n', start);
        end = end == std::string_view::npos ? listing.size() : end + 1;
        const std::string_view line = listing.substr(start, end - start);
        for (const std::string& prefix : prefixes) {
            if (line.starts_with(prefix)) {
                kept += line;
                break;
            }
        }
        start = end;
    }
    return kept;
}

} // namespace

HRESULT CSyncClient::GetIndexFile(std::string& index) {
    index.clear();
    RequestBlock block;
    const Credentials credentials = CopyCredentials();
    if (!FillRequestBlock(block, 0, RequestKind::Index, credentials.username, credentials.password))
        return E_FAIL;
    m_cipher.Reset();
    m_cipher.Apply(block.bytes.data(), static_cast<std::int32_t>(block.bytes.size()));
    HRESULT hr = PostRequest(block.bytes.data(), block.bytes.size());
    if (Failed(hr))
        return hr;

    std::size_t received = 0;
    FramedReplyHead head;
    hr = ReadFramedReplyHead(received, head);
    if (!Failed(hr) && head.payloadLength > kMaxIndexLength)
        hr = E_FAIL;
    if (Failed(hr)) {
        CloseRequest();
        return E_FAIL;
    }

    const std::size_t length = static_cast<std::size_t>(head.payloadLength);
    const std::size_t arrived = std::min(received - head.payloadOffset, length);
    // Reserved at once: untouched pages cost nothing until the reply fills them, while growing by
    // doubling would briefly hold two copies of a large index.
    index.reserve(length);
    index.assign(m_replyHead.data() + head.payloadOffset, arrived);
    m_cipher.Reset();
    m_cipher.Apply(index.data(), static_cast<std::int32_t>(arrived));

    // The rest in pieces, so that a reply announcing the limit and sending little costs little.
    while (!Failed(hr) && index.size() < length) {
        const std::size_t before = index.size();
        std::size_t count = std::min(kTransferPieceSize, length - before);
        index.resize(before + count);
        hr = ReadReply(index.data() + before, count);
        index.resize(before + count);
        m_cipher.Apply(index.data() + before, static_cast<std::int32_t>(count));
        // An index cut short would read as files missing on the server: the reply fails instead.
        if (!Failed(hr) && count == 0)
            hr = E_FAIL;
    }
    CloseRequest();
    if (Failed(hr)) {
        index.clear();
        return E_FAIL;
    }
    index.resize(::strnlen(index.data(), index.size()));
    return S_OK;
}

void CSyncClient::ReportSkippedName(const std::string& relative, const char* reason) {
    if (m_state.FirstReportOf(relative))
        m_pHost->Log(std::string("Not synchronized, ") + reason + PrintableText(relative));
}

bool CSyncClient::IsMassDeletion(std::size_t deletions, std::size_t indexFiles) {
    return (indexFiles >= 5 && deletions >= indexFiles) || (indexFiles >= 10 && deletions * 2 > indexFiles);
}

std::string CSyncClient::HoldMassDeletions(ActionList& actions, std::string_view index, std::string_view old,
                                           DeletionDecision decision) {
    // What the user confirmed may go; anything beyond it is judged afresh.
    std::set<std::string> confirmed;
    if (decision == DeletionDecision::Delete)
        confirmed = m_state.HeldDeletions();
    std::set<std::string> deletions;
    for (const ActionItem& item : actions) {
        if (item.kind == ActionKind::DeleteServerFile && confirmed.count(item.path) == 0)
            deletions.insert(item.path);
    }
    std::size_t indexFiles = 0;
    CRecordWalker walker(index);
    for (std::string_view key; walker.Next(key);)
        ++indexFiles;

    const bool hold = !deletions.empty() && IsMassDeletion(deletions.size() + confirmed.size(), indexFiles);
    if (!hold) {
        if (!m_state.HeldDeletions().empty())
            m_pHost->HoldDeletions(HeldDeletions{});
        m_state.SetHeldDeletions({});
        return {};
    }
    std::erase_if(actions, [&deletions](const ActionItem& item) {
        return item.kind == ActionKind::DeleteServerFile && deletions.count(item.path) > 0;
    });
    HeldDeletions held;
    held.count = deletions.size();
    std::map<std::string, std::size_t> folders;
    for (const std::string& path : deletions) {
        const std::size_t separator = path.find('\\');
        ++folders[separator == std::string::npos ? std::string() : path.substr(0, separator)];
    }
    held.folders.assign(folders.begin(), folders.end());
    if (deletions != m_state.HeldDeletions()) {
        m_pHost->Log("Not deleting " + std::to_string(held.count) +
                     " files on the server without confirmation: they are most of the files there");
        m_pHost->HoldDeletions(held);
    }

    // The held files' lines of the old listing stay, so that the next cycle still reads them as
    // deleted here and holds them again rather than fetching them.
    std::string kept;
    std::size_t start = 0;
    while (start < old.size()) {
        std::size_t end = old.find('\n', start);
        end = end == std::string_view::npos ? old.size() : end + 1;
        const std::string_view line = old.substr(start, end - start);
        const std::size_t close = line.find('"', 1);
        if (line.starts_with('"') && close != std::string_view::npos &&
            deletions.count(std::string(line.substr(1, close - 1))) > 0)
            kept += line;
        start = end;
    }
    m_state.SetHeldDeletions(std::move(deletions));
    return kept;
}

bool CSyncClient::IsSettled(std::int64_t changedNs, std::int64_t nowNs) {
    // A change time far ahead of the clock means the clock was set back; waiting for it could take
    // as long, and the check before an upload's last byte still guards the file.
    constexpr std::int64_t kClockSetBack = std::int64_t{3600} * 1'000'000'000;
    const std::int64_t age = nowNs - changedNs;
    return age >= kSettleTimeNs || age < -kClockSetBack;
}

void CSyncClient::ListFolder(const std::string& folder, FolderListing& listing) {
    struct Level {
        std::string diskPath; // as the file system takes it
        std::string relative; // backslash form with a trailing backslash; empty at the root
        std::vector<platform::DirectoryEntry> entries;
        std::size_t next = 0;
    };
    std::string root = folder;
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();

    const std::int64_t now = m_pHost->Clock().NowNanoseconds();
    // An explicit stack: the depth of the tree must not decide the depth of ours.
    std::vector<Level> levels(1);
    levels.back().diskPath = root;
    if (!m_files.ListDirectory(root, levels.back().entries)) {
        listing.unreadable.push_back("\"");
        return;
    }
    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.next == level.entries.size()) {
            levels.pop_back();
            continue;
        }
        const platform::DirectoryEntry& entry = level.entries[level.next++];
        // Counted for the folder's size even when the name keeps it from the server.
        if (entry.type == platform::EntryType::File)
            listing.bytes += entry.size;
        if (!IsTransferableName(entry.name)) {
            if (entry.type != platform::EntryType::Other)
                ReportSkippedName(ToDiskPath(level.relative) + entry.name,
                                  "the name holds a backslash, a double quote, a semicolon or a control "
                                  "character: ");
            continue;
        }
        if (entry.type == platform::EntryType::File) {
            if (level.relative.size() + entry.name.size() > kMaxPathLength) {
                ReportSkippedName(ToDiskPath(level.relative) + entry.name,
                                  "the path is longer than 1023 bytes: ");
                continue;
            }
            std::string& text = listing.text;
            text += '"';
            text += level.relative;
            text += entry.name;
            text += "\";";
            text += std::to_string(std::max<std::int64_t>(entry.modified, 0));
            text += ",\n";
            // Listed all the same, so that nothing else changes for it; only its upload waits.
            if (!IsSettled(entry.changedNs, now)) {
                listing.unsettled.push_back(level.relative + entry.name);
                listing.settledAtNs = std::max(listing.settledAtNs, entry.changedNs + kSettleTimeNs);
            }
        } else if (entry.type == platform::EntryType::Directory) {
            Level inner;
            inner.diskPath = (level.diskPath == "/" ? "" : level.diskPath) + "/" + entry.name;
            inner.relative = level.relative + entry.name + "\\";
            if (!m_files.ListDirectory(inner.diskPath, inner.entries)) {
                listing.unreadable.push_back("\"" + inner.relative);
                continue;
            }
            levels.push_back(std::move(inner)); // invalidates level
        }
    }
}

bool CSyncClient::ParseIndexFile(const std::string& directory, const std::string& index,
                                 ActionList& actions) {
    // The folder is resolved and identified once, and the cycle works on what was found: a link
    // changed meanwhile cannot make it list one folder and transfer into another.
    std::string folder;
    platform::FolderIdentity identity;
    if (!m_files.IdentifyFolder(directory, folder, identity))
        return false;

    if (m_pHost->SettingsGeneration() != m_nGeneration) {
        // The folder or the account changed while this cycle ran: its index and its folder may not
        // belong together. Compare nothing; the next cycle starts afresh.
        m_state.DropPreviousListing();
        return true;
    }
    const DeletionDecision decision = m_pHost->TakeDeletionDecision();
    if (decision == DeletionDecision::Keep) {
        // Without the listing from before, the files missing here read as new on the server.
        m_state.DropPreviousListing();
        m_state.SetHeldDeletions({});
        m_pHost->HoldDeletions(HeldDeletions{});
    }
    if (m_state.FirstCycleIn(identity)) {
        // No download runs yet: whatever of ours is half-written here was left by a killed run.
        const std::size_t removed = m_files.RemoveStaleTemporaries(folder);
        if (removed > 0)
            m_pHost->Log("Removed " + std::to_string(removed) + " unfinished downloads");
    }

    // Empty unless it was made of this very folder under the same settings: a listing of anything
    // else would make the server's files look deleted here.
    const std::string old = m_state.PreviousListing(directory, identity, m_nGeneration);
    FolderListing current;
    ListFolder(folder, current);
    const std::vector<std::string>& unreadable = current.unreadable;
    if (!unreadable.empty() && unreadable.front() == "\"") {
        m_pHost->Log("Cannot read the folder " + PrintableText(directory));
        return false; // the previous listing stays: it still describes the folder
    }
    std::string again;
    platform::FolderIdentity after;
    if (!m_files.IdentifyFolder(directory, again, after) || after != identity || again != folder) {
        // Replaced while it was listed: the listing may mix two folders. Compare nothing.
        m_state.DropPreviousListing();
        return true;
    }

    RefusedRecords refused;
    CIndexComparison::Compare(current.text, index, old, unreadable, actions, &refused);
    if (refused.count > 0)
        m_pHost->Log("Not synchronized, " + std::to_string(refused.count) +
                     " files on the server have names this folder cannot hold, such as: " +
                     PrintableText(refused.first));
    const std::string held = HoldMassDeletions(actions, index, old, decision);
    if (const std::vector<std::string>& unsettled = current.unsettled; !unsettled.empty()) {
        // Still being written: uploaded by a later cycle, once nothing has changed it for a while.
        const std::unordered_set<std::string_view> waiting(unsettled.begin(), unsettled.end());
        std::erase_if(actions, [&waiting](const ActionItem& item) {
            return item.kind == ActionKind::Upload && waiting.count(item.path) > 0;
        });
        const std::int64_t wait = current.settledAtNs - m_pHost->Clock().NowNanoseconds();
        m_pHost->RequestCycleAfter(
            std::chrono::milliseconds(std::max<std::int64_t>(wait, 0) / 1'000'000 + 100));
    }
    m_strCycleFolder = folder;
    m_folderSize.Measured(folder, current.bytes);

    // What the old listing knew below a folder that cannot be read now is kept, so that a file deleted
    // there meanwhile is still recognised as deleted once the folder can be read again.
    std::string kept = std::move(current.text);
    kept += held;
    if (!unreadable.empty())
        kept += LinesBelow(old, unreadable);
    m_state.SetPreviousListing(std::move(kept), directory, identity, m_nGeneration);
    return true;
}
