// The executor of a cycle's actions, and the request that deletes a file on the server.
#include "sync/sync_client.h"

#include "sync/relative_path.h"
#include "sync/request_blocks.h"
#include "sync/sync_host.h"

#include <algorithm>

HRESULT CSyncClient::PerformIndexActions(ActionList& actions) {
    m_progress = TransferProgress{};
    m_progress.count =
        static_cast<std::size_t>(std::count_if(actions.begin(), actions.end(), [](const ActionItem& item) {
            return item.kind == ActionKind::Upload || item.kind == ActionKind::Download;
        }));
    while (!actions.empty()) {
        // Paused: the file under way was finished, nothing more starts.
        if (m_pHost->Paused()) {
            actions.clear();
            break;
        }
        const ActionItem item = std::move(actions.front());
        actions.pop_front();
        if (item.kind == ActionKind::Upload || item.kind == ActionKind::Download)
            ++m_progress.index;
        switch (item.kind) {
        case ActionKind::Download:
            m_pHost->Log("Downloading: " + PrintableText(item.path));
            if (Failed(DownloadFile(item.path)))
                m_pHost->Log("Downloading failed:" + PrintableText(item.path));
            // Attempts count, not successes.
            m_pHost->CountAttempt(TransferKind::Download, item.path);
            break;
        case ActionKind::Upload:
            m_pHost->Log("Uploading: " + PrintableText(item.path));
            if (Failed(UploadFile(item.path)))
                m_pHost->Log("Uploading failed:" + PrintableText(item.path));
            m_pHost->CountAttempt(TransferKind::Upload, item.path);
            break;
        case ActionKind::DeleteServerFile:
            m_pHost->Log("Deleting: " + PrintableText(item.path));
            if (Failed(DeleteRemoteFile(item.path)))
                m_pHost->Log("Deletion failed:" + PrintableText(item.path));
            break;
        default:
            break;
        }
    }
    m_progress.active = false;
    m_pHost->ReportProgress(m_progress);
    return S_OK;
}

void CSyncClient::BeginProgress(TransferKind kind, const std::string& path, std::uint64_t size) {
    m_progress.active = true;
    m_progress.kind = kind;
    m_progress.path = path;
    m_progress.size = size;
    m_progress.done = 0;
    m_progress.bytesPerSecond = 0;
    m_tTransferStart = m_tLastReport = std::chrono::steady_clock::now();
    m_pHost->ReportProgress(m_progress);
}

void CSyncClient::AdvanceProgress(std::uint64_t done) {
    // A few reports a second at most: the host takes a lock for each, the pieces come far faster.
    constexpr auto kReportEvery = std::chrono::milliseconds(250);
    m_progress.done = done;
    const auto now = std::chrono::steady_clock::now();
    if (done < m_progress.size && now - m_tLastReport < kReportEvery)
        return;
    m_tLastReport = now;
    const double seconds = std::chrono::duration<double>(now - m_tTransferStart).count();
    m_progress.bytesPerSecond = seconds > 0 ? static_cast<double>(done) / seconds : 0;
    m_pHost->ReportProgress(m_progress);
}

HRESULT CSyncClient::DeleteRemoteFile(std::string path) {
    // The reply body is not read; the next request or the destructor closes the request.
    return SendFileRequest(RequestKind::Delete, path).value_or(E_FAIL);
}
