// Upload: request kind 3 with the FileBlock, then the file's content enciphered from a second reset.
#include "sync/sync_client.h"

#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/http.h"
#include "sync/folder_helpers.h"
#include "sync/relative_path.h"
#include "sync/request_blocks.h"
#include "sync/sync_host.h"

#include <algorithm>
#include <optional>

std::uint64_t CSyncClient::FolderSizeForUpload(const std::string& directory) {
    // The cycle's listing measured the folder already; only an upload made without one walks it.
    if (const std::optional<std::uint64_t> size = m_folderSize.Size(directory))
        return *size;
    const std::uint64_t walked = GetFolderSize(m_files, directory);
    if (walked != kUnknownFolderSize)
        m_folderSize.Measured(directory, walked);
    return walked;
}

HRESULT CSyncClient::UploadFile(std::string name) {
    const std::string directory = CycleFolder();
    if (m_folderLimit.bEnabled) {
        // A folder that is not there measures as unknown and passes; opening the file fails below.
        const std::uint64_t size = FolderSizeForUpload(directory);
        if (size != kUnknownFolderSize && size > kFolderSizeLimit) {
            m_pHost->Log("Max dir size exceeded, Velmora allows upto 1 GB");
            m_pHost->Remind(Reminder::SpaceExceeded);
            return E_FAIL;
        }
    }

    std::vector<std::string> names;
    if (!SplitRelativePath(name, names)) {
        CloseRequest();
        return E_FAIL;
    }
    const std::unique_ptr<platform::ReadableFile> file =
        m_files.OpenForReading(directory + "/" + ToDiskPath(name));
    if (!file) {
        CloseRequest();
        return E_FAIL;
    }
    const std::uint64_t size = file->Size();
    if (size >= kMaxUploadSize) {
        m_pHost->Log("File too large, Velmora uploads files under 4 GB: " + PrintableText(name));
        CloseRequest();
        return E_FAIL;
    }

    // The server completes an upload with the last byte of its body. That byte is held back until
    // the file is seen unchanged since it was opened: a copy cut short must never be completed.
    const auto changedMidway = [&] {
        if (!file->ChangedSinceOpen())
            return false;
        m_pHost->Log("Upload abandoned, the file changed while it was sent: " + PrintableText(name));
        return true;
    };
    m_transferBuffer.resize(kTransferPieceSize);
    // An empty file's last byte is the FileBlock's own.
    const std::optional<HRESULT> sent =
        SendFileRequest(RequestKind::Upload, name, FileStamp{file->LastWriteFileTime(), size},
                        [&] { return size > 0 || !changedMidway(); });
    if (!sent || Failed(*sent)) {
        CloseRequest();
        return E_FAIL;
    }
    HRESULT hr = S_OK;
    try {
        m_cipher.Reset();
        BeginProgress(TransferKind::Upload, name, size);
        // Only the size announced is sent, even if the file grows meanwhile.
        std::uint64_t remaining = size;
        while (remaining > 0) {
            const std::size_t piece =
                static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kTransferPieceSize));
            const std::int64_t read = file->Read(m_transferBuffer.data(), piece);
            if (read < 1) {
                hr = E_FAIL; // the file shrank or cannot be read
                break;
            }
            m_cipher.Apply(m_transferBuffer.data(), static_cast<std::int32_t>(read));
            remaining -= static_cast<std::uint64_t>(read);
            if (remaining == 0 && changedMidway()) {
                hr = E_FAIL;
                break;
            }
            m_pRequest->Write(m_transferBuffer.data(), static_cast<std::size_t>(read));
            AdvanceProgress(size - remaining);
        }
        // A body short of its announced length is never ended: the connection is dropped instead, so
        // the server cannot mistake it for a complete file.
        if (!Failed(hr))
            hr = EndStreamedRequest();
    } catch (const platform::InternetException&) {
        hr = E_FAIL;
    }
    if (Failed(hr))
        CloseRequest();
    return hr;
}
