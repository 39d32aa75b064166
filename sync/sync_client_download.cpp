// Download: request kind 2 with the PathBlock; the framed reply's payload becomes a new local file that
// never replaces anything and never appears under its name before it is complete.
#include "sync/sync_client.h"

#include "platform/file_system.h"
#include "sync/relative_path.h"
#include "sync/request_blocks.h"
#include "sync/sync_host.h"

#include <algorithm>
#include <optional>

HRESULT CSyncClient::DownloadFile(std::string name) {
    // A server path that could lead out of the sync folder is refused before anything is sent.
    std::vector<std::string> folders;
    if (!SplitRelativePath(name, folders))
        return E_FAIL;

    const std::optional<HRESULT> sent = SendFileRequest(RequestKind::Download, name);
    if (!sent)
        return E_FAIL;
    std::size_t received = 0;
    FramedReplyHead head;
    if (Failed(*sent) || Failed(ReadFramedReplyHead(received, head))) {
        CloseRequest();
        return E_FAIL;
    }

    const std::string directory = CycleFolder();
    const std::string target = directory + "/" + ToDiskPath(name);
    const std::string fileName = folders.back();
    folders.pop_back();
    std::unique_ptr<platform::NewFile> file;
    switch (m_files.CreateNewFile(directory, folders, fileName, file)) {
    case platform::CreateResult::Created:
        break;
    case platform::CreateResult::AlreadyExists:
        m_pHost->Log("File " + PrintableText(target) + " already exists, will not overwrite");
        CloseRequest();
        return E_FAIL;
    case platform::CreateResult::Failed:
        CloseRequest();
        return E_FAIL;
    }

    // Payload bytes beyond the announced length are not the file's.
    const std::uint64_t length = head.payloadLength;
    const std::size_t arrived =
        static_cast<std::size_t>(std::min<std::uint64_t>(received - head.payloadOffset, length));
    char* first = m_replyHead.data() + head.payloadOffset;
    m_cipher.Reset();
    m_cipher.Apply(first, static_cast<std::int32_t>(arrived));
    HRESULT hr = file->Write(first, arrived) ? S_OK : E_FAIL;
    BeginProgress(TransferKind::Download, name, length);
    AdvanceProgress(arrived);

    m_transferBuffer.resize(kTransferPieceSize);
    std::uint64_t remaining = length - arrived;
    while (!Failed(hr) && remaining > 0) {
        std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kTransferPieceSize));
        hr = ReadReply(m_transferBuffer.data(), count);
        if (Failed(hr))
            break;
        if (count == 0) {
            hr = E_FAIL; // the reply ended before the announced length
            break;
        }
        m_cipher.Apply(m_transferBuffer.data(), static_cast<std::int32_t>(count));
        if (!file->Write(m_transferBuffer.data(), count))
            hr = E_FAIL;
        remaining -= count;
        AdvanceProgress(length - remaining);
    }
    CloseRequest();

    if (!Failed(hr)) {
        switch (file->Commit()) {
        case platform::CommitResult::Done:
            m_folderSize.Downloaded(directory, length);
            break;
        case platform::CommitResult::NameTaken:
            m_pHost->Log("File " + PrintableText(target) + " already exists, will not overwrite");
            hr = E_FAIL;
            break;
        case platform::CommitResult::Failed:
            hr = E_FAIL;
            break;
        }
    }
    // An uncommitted file goes with its object; nothing is ever asked of the server here.
    file.reset();
    return hr;
}
