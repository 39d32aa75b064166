// The executor of a cycle's actions, and the request that deletes a file on the server.
#include "sync/sync_client.h"

#include "app/client_dlg.h"
#include "platform/http.h"
#include "sync/relative_path.h"
#include "sync/request_blocks.h"

HRESULT CSyncClient::PerformIndexActions(ActionList& actions) {
    while (!actions.empty()) {
        const ActionItem item = std::move(actions.front());
        actions.pop_front();
        switch (item.kind) {
        case ActionKind::Download:
            m_pOwner->Log("Downloading: " + PrintableText(item.path));
            if (Failed(DownloadFile(item.path)))
                m_pOwner->Log("Downloading failed:" + PrintableText(item.path));
            ++m_pOwner->m_nDownloads;
            break;
        case ActionKind::Upload:
            m_pOwner->Log("Uploading: " + PrintableText(item.path));
            if (Failed(UploadFile(item.path)))
                m_pOwner->Log("Uploading failed:" + PrintableText(item.path));
            ++m_pOwner->m_nUploads;
            break;
        case ActionKind::DeleteServerFile:
            m_pOwner->Log("Deleting: " + PrintableText(item.path));
            if (Failed(DeleteRemoteFile(item.path)))
                m_pOwner->Log("Deletion failed:" + PrintableText(item.path));
            continue;
        default:
            continue;
        }
        // Attempts count, not successes; the status page reads the name under the settings lock.
        std::lock_guard<std::mutex> lock(m_pOwner->m_csSettings);
        m_pOwner->m_strLastFile = item.path;
    }
    return S_OK;
}

HRESULT CSyncClient::DeleteRemoteFile(std::string path) {
    RequestBlock request;
    PathBlock parameters;
    const Credentials credentials = CopyCredentials();
    if (!FillRequestBlock(request, kPathBlockSize, RequestKind::Delete, credentials.username,
                          credentials.password) ||
        !FillPathBlock(parameters, path))
        return E_FAIL;
    try {
        BeginStreamedRequest(request.bytes.data(), parameters.bytes.data(), kPathBlockSize,
                             kRequestBlockSize + kPathBlockSize);
        // The reply body is not read; the next request or the destructor closes the request.
        return EndStreamedRequest();
    } catch (const platform::InternetException&) {
        return E_FAIL;
    }
}
