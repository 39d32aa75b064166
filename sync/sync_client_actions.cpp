// The executor of a cycle's actions, and the request that deletes a file on the server.
#include "sync/sync_client.h"

#include "platform/http.h"
#include "sync/relative_path.h"
#include "sync/request_blocks.h"
#include "sync/sync_host.h"

HRESULT CSyncClient::PerformIndexActions(ActionList& actions) {
    while (!actions.empty()) {
        const ActionItem item = std::move(actions.front());
        actions.pop_front();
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
