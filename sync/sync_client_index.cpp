// The server's index, the listing of the local folder, and their comparison into the cycle's actions.
#include "sync/sync_client.h"

#include "app/client_dlg.h"
#include "platform/file_system.h"
#include "sync/folder_helpers.h"
#include "sync/index_comparison.h"
#include "sync/relative_path.h"
#include "sync/request_blocks.h"
#include "sync/sync_state.h"

#include <algorithm>
#include <cstring>
#include <string_view>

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

void CSyncClient::ReportSkippedName(const std::string& relative) {
    if (m_state.FirstReportOf(relative))
        m_pOwner->Log(
            "Not synchronized, the name holds a backslash, a double quote or a control character: " +
            PrintableText(relative));
}

void CSyncClient::ListFolder(const std::string& folder, std::string& listing,
                             std::vector<std::string>& unreadable) {
    struct Level {
        std::string diskPath; // as the file system takes it
        std::string relative; // backslash form with a trailing backslash; empty at the root
        std::vector<platform::DirectoryEntry> entries;
        std::size_t next = 0;
    };
    std::string root = folder;
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();

    // An explicit stack: the depth of the tree must not decide the depth of ours.
    std::vector<Level> levels(1);
    levels.back().diskPath = root;
    if (!m_files.ListDirectory(root, levels.back().entries)) {
        unreadable.push_back("\"");
        return;
    }
    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.next == level.entries.size()) {
            levels.pop_back();
            continue;
        }
        const platform::DirectoryEntry& entry = level.entries[level.next++];
        if (!IsTransferableName(entry.name)) {
            if (entry.type != platform::EntryType::Other)
                ReportSkippedName((level.relative.empty() ? std::string() : ToDiskPath(level.relative)) +
                                  entry.name);
            continue;
        }
        if (entry.type == platform::EntryType::File) {
            listing += '"';
            listing += level.relative;
            listing += entry.name;
            listing += "\";";
            listing += std::to_string(std::max<std::int64_t>(entry.modified, 0));
            listing += ",\n";
        } else if (entry.type == platform::EntryType::Directory) {
            Level inner;
            inner.diskPath = (level.diskPath == "/" ? "" : level.diskPath) + "/" + entry.name;
            inner.relative = level.relative + entry.name + "\\";
            if (!m_files.ListDirectory(inner.diskPath, inner.entries)) {
                unreadable.push_back("\"" + inner.relative);
                continue;
            }
            levels.push_back(std::move(inner)); // invalidates level
        }
    }
}

bool CSyncClient::ParseIndexFile(const std::string& directory, const std::string& index,
                                 ActionList& actions) {
    std::uint64_t device = 0;
    if (!DirectoryExists(directory) || !m_files.FolderDevice(directory, device))
        return false;

    if (m_pOwner->m_nSettingsGeneration.load() != m_nGeneration) {
        // The folder or the account changed while this cycle ran: its index and its folder may not
        // belong together. Compare nothing; the next cycle starts afresh.
        m_state.DropPreviousListing();
        return true;
    }

    // Empty unless it was made of the same folder, on the same file system, under the same settings:
    // a listing of anything else would make the server's files look deleted here.
    const std::string old = m_state.PreviousListing(directory, device, m_nGeneration);
    std::string current;
    std::vector<std::string> unreadable;
    ListFolder(directory, current, unreadable);
    CIndexComparison::Compare(current, index, old, unreadable, actions);

    // What the old listing knew below a folder that cannot be read now is kept, so that a file deleted
    // there meanwhile is still recognised as deleted once the folder can be read again.
    std::string kept = current;
    if (!unreadable.empty())
        kept += LinesBelow(old, unreadable);
    m_state.SetPreviousListing(std::move(kept), directory, device, m_nGeneration);
    return true;
}
