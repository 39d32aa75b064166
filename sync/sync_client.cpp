// The request transport of CSyncClient: one POST per request to the server's object, a whole body or a
// streamed one, and the reading of plain and framed replies.
#include "sync/sync_client.h"

#include "platform/http.h"
#include "sync/request_blocks.h"
#include "sync/sync_host.h"

#include <cassert>
#include <string_view>

CSyncClient::CSyncClient(CSyncState& state, platform::FileSystem& files)
    : m_state(state), m_files(files), m_cipher(kTransferKeyBase) {}

// Close errors are swallowed here because an exception must not leave a destructor.
CSyncClient::~CSyncClient() {
    CloseRequest();
    if (m_pSession) {
        try {
            m_pSession->Close();
        } catch (...) {
        }
    }
}

void CSyncClient::AttachHost(SyncHost& host) {
    m_pHost = &host;
    // Taken before any setting is copied: a change made after this point shows as a newer
    // generation, so the listing made now is never compared under the new settings.
    m_nGeneration = host.SettingsGeneration();
}

CSyncClient::Credentials CSyncClient::CopyCredentials() const {
    assert(m_pHost);
    SyncHost::Settings settings = m_pHost->CopySettings();
    return {std::move(settings.username), std::move(settings.password)};
}

std::string CSyncClient::CopyDirectory() const {
    assert(m_pHost);
    return m_pHost->CopySettings().directory;
}

// The folder fixed for the current cycle when one is set, else the directory in the current
// settings.
std::string CSyncClient::CycleFolder() const {
    return m_strCycleFolder.empty() ? CopyDirectory() : m_strCycleFolder;
}

void CSyncClient::CloseRequest() {
    // The request is closed before its connection; each Close is guarded so that a failing one
    // still lets both handles be reset.
    try {
        if (m_pRequest)
            m_pRequest->Close();
    } catch (...) {
    }
    m_pRequest.reset();
    try {
        if (m_pConnection)
            m_pConnection->Close();
    } catch (...) {
    }
    m_pConnection.reset();
}

void CSyncClient::OpenRequest() {
    assert(m_pHost);
    CloseRequest();
    // The session is opened once and kept for later requests, while the connection and request are
    // new each time; AttachHost must come first.
    if (!m_pSession)
        m_pSession = m_pHost->Http().OpenSession(kUserAgent);
    m_pConnection = m_pSession->GetHttpConnection(m_pHost->ServerHost(), m_pHost->ServerPort());
    m_pRequest = m_pConnection->OpenRequest("POST", kServerObject, platform::kFlagKeepConnection);
}

bool CSyncClient::StatusIsOk() const {
    std::uint32_t status = 0;
    if (!m_pRequest || !m_pRequest->QueryInfoStatusCode(status))
        return false;
    return status == 200;
}

HRESULT CSyncClient::PostRequest(const void* body, std::size_t length) {
    CloseRequest();
    try {
        OpenRequest();
        m_pRequest->SendRequest(body, length);
        // Any status but 200 closes the request, so a later ReadReply returns E_FAIL with count 0;
        // only transport exceptions are caught here.
        if (StatusIsOk())
            return S_OK;
        CloseRequest();
        return E_FAIL;
    } catch (const platform::InternetException&) {
        m_pHost->Log("Error connecting to Velmora server over HTTP");
        CloseRequest();
        return E_FAIL;
    }
}

HRESULT CSyncClient::ReadReply(void* buffer, std::size_t& count) {
    // count goes in as the buffer's capacity and comes out as the bytes read; e.g. capacity 64
    // filled by reads of 40 and 24 stops at 64, while a read of 0 ends the loop earlier.
    const std::size_t capacity = count;
    count = 0;
    if (!m_pRequest)
        return E_FAIL;
    auto* bytes = static_cast<char*>(buffer);
    try {
        while (count < capacity) {
            const std::size_t read = m_pRequest->Read(bytes + count, capacity - count);
            if (read == 0)
                break;
            count += read;
        }
        return S_OK;
    } catch (...) {
        CloseRequest();
        return E_FAIL;
    }
}

void CSyncClient::BeginStreamedRequest(std::uint8_t* requestBlock, std::uint8_t* parameterBlock,
                                       std::size_t parameterLength, std::uint64_t totalLength) {
    OpenRequest();
    m_pRequest->SendRequestEx(totalLength);
    // The cipher restarts for each streamed request and runs over both blocks before they are
    // written, so the caller's block buffers are changed.
    m_cipher.Reset();
    m_cipher.Apply(requestBlock, static_cast<std::int32_t>(kRequestBlockSize));
    m_cipher.Apply(parameterBlock, static_cast<std::int32_t>(parameterLength));
    m_pRequest->Write(requestBlock, kRequestBlockSize);
    m_pRequest->Write(parameterBlock, parameterLength);
}

HRESULT CSyncClient::EndStreamedRequest() {
    m_pRequest->EndRequest();
    return StatusIsOk() ? S_OK : E_FAIL;
}

std::optional<HRESULT> CSyncClient::SendFileRequest(RequestKind kind, std::string_view path,
                                                    const std::optional<FileStamp>& stamp,
                                                    const std::function<bool()>& ready) {
    // Only an Upload carries a stamp, and its 1040-byte FileBlock takes the place of the 1024-byte
    // PathBlock.
    assert(stamp.has_value() == (kind == RequestKind::Upload));
    const std::size_t parameterLength = stamp ? kFileBlockSize : kPathBlockSize;
    RequestBlock request;
    PathBlock pathBlock;
    FileBlock fileBlock;
    // Credentials are copied per request, so a settings change reaches the next request.
    const Credentials credentials = CopyCredentials();
    if (!FillRequestBlock(request, static_cast<std::uint32_t>(parameterLength), kind, credentials.username,
                          credentials.password))
        return std::nullopt;
    if (stamp ? !FillFileBlock(fileBlock, path, stamp->lastWriteTime, stamp->size)
              : !FillPathBlock(pathBlock, path))
        return std::nullopt;
    // ready is asked after both blocks are filled but before any connection opens; nullopt from
    // this method means nothing was sent.
    if (ready && !ready())
        return std::nullopt;

    std::uint8_t* const parameters = stamp ? fileBlock.bytes.data() : pathBlock.bytes.data();
    try {
        BeginStreamedRequest(request.bytes.data(), parameters, parameterLength,
                             kRequestBlockSize + parameterLength + (stamp ? stamp->size : 0));
        // An upload's request stays open for the file bytes to be written; other kinds end at once
        // and report their status.
        return stamp ? S_OK : EndStreamedRequest();
    } catch (const platform::InternetException&) {
        return E_FAIL;
    }
}

HRESULT CSyncClient::ReadFramedReplyHead(std::size_t& received, FramedReplyHead& head) {
    // The read asks for the head's full capacity; fewer bytes mean the reply ended sooner.
    received = kFramedReplyHeadCapacity;
    if (Failed(ReadReply(m_replyHead.data(), received)))
        return E_FAIL;
    m_replyHead[received] = '\0';
    if (!ParseFramedReplyHead(std::string_view(m_replyHead.data(), received), head))
        return E_FAIL;
    return S_OK;
}
