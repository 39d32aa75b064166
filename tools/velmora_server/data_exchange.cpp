// One request to "Data.htm", from its first body byte to the answer.
#include "tools/velmora_server/data_exchange.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace velmora_server {

namespace {

// The largest index payload the client reads.
constexpr std::size_t kClientIndexLimit = 52428800;

// For a 12-byte payload this yields "Content-Length: 12\r\n\r\n", placed in the reply body ahead
// of the payload. The header itself is not enciphered.
std::string Frame(std::uint64_t payloadLength) {
    return "Content-Length: " + std::to_string(payloadLength) + "\r\n\r\n";
}

// Gives the text for log notes and refusal bodies. Ok maps to an empty text, and the return after
// the switch covers values outside the enum.
const char* TextOf(StorageResult result) {
    switch (result) {
    case StorageResult::Ok:
        return "";
    case StorageResult::NotFound:
        return "not found";
    case StorageResult::BadPath:
        return "path refused";
    case StorageResult::Conflict:
        return "a folder or file is in the way";
    case StorageResult::Failed:
        return "storage failed";
    }
    return "";
}

} // namespace

int StatusOf(StorageResult result) {
    switch (result) {
    case StorageResult::Ok:
        return 200;
    case StorageResult::NotFound:
        return 404;
    case StorageResult::BadPath:
        return 400;
    case StorageResult::Conflict:
        return 409;
    case StorageResult::Failed:
        return 500;
    }
    return 500;
}

CDataExchange::CDataExchange(CAccountBook& accounts, const StorageMap& storages, std::string address,
                             std::optional<std::uint64_t> bodyLength, std::uint32_t minRevision)
    : m_accounts(accounts), m_storages(storages), m_strAddress(std::move(address)), m_bodyLength(bodyLength),
      m_minRevision(minRevision) {}

// Until the decoder has seen the kind, the log line says "request".
const char* CDataExchange::KindText() const {
    return m_decoder.KindKnown() ? KindName(m_decoder.Header().kind) : "request";
}

// The first refusal wins and later calls are ignored, so the note names the earliest cause.
// Dropping m_upload ensures nothing more is written to the upload.
void CDataExchange::Refuse(int status, std::string note) {
    if (m_refusal != 0)
        return;
    m_refusal = status;
    m_strNote = std::move(note);
    m_upload.reset();
}

// Bytes go to the decoder until its blocks are complete. Feed reports how many it took, and the
// rest of the same chunk is file content. For example, in a 1000-byte chunk where Feed takes 300,
// 700 bytes go to OnContent; later chunks go to OnContent whole.
void CDataExchange::Consume(const char* data, std::size_t length) {
    if (m_refusal != 0)
        return;
    if (m_decoder.GetState() == CRequestDecoder::State::NeedMore) {
        const std::size_t taken = m_decoder.Feed(data, length);
        data += taken;
        length -= taken;
        if (m_decoder.GetState() == CRequestDecoder::State::Malformed)
            return Refuse(400, m_decoder.Error());
        if (m_decoder.GetState() == CRequestDecoder::State::Complete)
            OnBlocks();
    }
    if (length > 0 && m_refusal == 0)
        OnContent(data, length);
}

void CDataExchange::OnBlocks() {
    const RequestHeader& header = m_decoder.Header();
    m_strAccount = CAccountBook::FormDecode(header.user);
    m_strPath = header.path;
    const bool login = header.kind == RequestKind::Login;

    // A stale login is not refused but answered "Upg" in AnswerLogin, whereas any other stale kind
    // gets 403. Likewise a login with refused credentials only leaves m_pStorage null, which
    // yields "Nay".
    if (header.revision < m_minRevision) {
        if (login)
            m_bOutOfDate = true;
        else
            Refuse(403, "client revision " + std::to_string(header.revision) + " is out of date");
        return;
    }
    const std::optional<std::string> account = m_accounts.Authenticate(header.user, header.password);
    if (!account) {
        if (!login)
            Refuse(403, "credentials refused");
        return;
    }
    const auto storage = m_storages.find(*account);
    if (storage == m_storages.end())
        return Refuse(500, "account has no storage");
    m_pStorage = storage->second.get();
    // Logins take no share of the activity. For other kinds, the share lives in m_activity until
    // the exchange ends, and downloads pass it on in the reply.
    if (!login)
        m_activity = m_accounts.BeginRequest(*account, m_strAddress);

    // Paths are checked before storage is touched. Login and index ignore the path.
    if (header.kind == RequestKind::Download || header.kind == RequestKind::Upload ||
        header.kind == RequestKind::Delete) {
        std::vector<std::string> components;
        if (!CAccountStorage::SplitRelativePath(header.path, components))
            return Refuse(400, "path refused");
    }
    // The first test keeps blocks + fileSize from wrapping. When a Content-Length is known it must
    // equal exactly the block size plus the announced file size.
    if (header.kind == RequestKind::Upload) {
        const std::uint64_t blocks = CRequestDecoder::BlocksSize(RequestKind::Upload);
        if (header.fileSize > UINT64_MAX - blocks ||
            (m_bodyLength && *m_bodyLength != blocks + header.fileSize))
            return Refuse(400,
                          "body length does not match the announced size " + std::to_string(header.fileSize));
        const StorageResult result = m_pStorage->BeginUpload(header.path, m_upload);
        if (result != StorageResult::Ok)
            return Refuse(StatusOf(result), TextOf(result));
        // Restarts the content cipher so this upload's stream is deciphered from its beginning.
        m_contentCipher.Reset();
    }
}

// Content for a kind other than upload, or where no upload was begun (such as a stale login whose
// body runs on), is refused. m_received never exceeds fileSize, so the subtraction cannot wrap.
// The copy into a 16 KiB buffer is needed because Apply deciphers in place and data is const.
void CDataExchange::OnContent(const char* data, std::size_t length) {
    const RequestHeader& header = m_decoder.Header();
    if (header.kind != RequestKind::Upload || !m_upload)
        return Refuse(400, "body longer than its blocks");
    if (length > header.fileSize - m_received)
        return Refuse(400, "content longer than the announced size " + std::to_string(header.fileSize));
    std::array<char, 16384> piece;
    while (length > 0) {
        const std::size_t n = std::min(length, piece.size());
        std::copy(data, data + n, piece.begin());
        m_contentCipher.Apply(piece.data(), n);
        if (!m_upload->Write(piece.data(), n))
            return Refuse(500, "cannot write the upload");
        m_received += n;
        data += n;
        length -= n;
    }
}

ExchangeReply CDataExchange::Finish(bool bodyComplete) {
    ExchangeReply reply;
    if (!bodyComplete)
        Refuse(400, "connection ended before the body did");
    // The decoder is still incomplete here when the body ended inside its blocks.
    if (m_refusal == 0 && m_decoder.GetState() != CRequestDecoder::State::Complete)
        Refuse(400, "body too short for its blocks");
    if (m_refusal != 0) {
        reply.status = m_refusal;
        reply.body = m_strNote + "\n";
        return reply;
    }
    switch (m_decoder.Header().kind) {
    case RequestKind::Login:
        AnswerLogin(reply);
        break;
    case RequestKind::Index:
        AnswerIndex(reply);
        break;
    case RequestKind::Download:
        AnswerDownload(reply);
        break;
    case RequestKind::Upload:
        AnswerUpload(reply);
        break;
    case RequestKind::Delete:
        AnswerDelete(reply);
        break;
    }
    return reply;
}

// The order sets the answer: a stale revision comes first, then refused credentials, and only an
// accepted account tries to take the lease.
void CDataExchange::AnswerLogin(ExchangeReply& reply) {
    reply.status = 200;
    if (m_bOutOfDate) {
        reply.body = "Upg";
    } else if (!m_pStorage) {
        reply.body = "Nay";
    } else if (!m_accounts.TakeLease(m_strAccount, m_strAddress)) {
        reply.body = "Conflict";
    } else {
        reply.body = "Yay";
    }
    m_strNote = reply.body;
}

// BuildIndex's result is not checked. The payload is enciphered with a fresh cipher and sent even
// above the client's limit; that case is only noted in the log.
void CDataExchange::AnswerIndex(ExchangeReply& reply) {
    std::string payload;
    std::vector<std::string> skipped;
    m_pStorage->BuildIndex(payload, skipped);
    CServerCipher cipher;
    cipher.Apply(payload.data(), payload.size());
    reply.status = 200;
    reply.contentType = "application/octet-stream";
    reply.body = Frame(payload.size()) + payload;
    m_strNote = std::to_string(payload.size()) + " bytes";
    if (payload.size() > kClientIndexLimit)
        m_strNote += ", more than the client accepts";
    for (const std::string& name : skipped)
        m_strNote += ", left out " + name;
}

// The open file and its size move into the reply, and the server then sends them. The activity
// share travels with the reply so the lease outlives this exchange.
void CDataExchange::AnswerDownload(ExchangeReply& reply) {
    const StorageResult result = m_pStorage->OpenForDownload(m_strPath, reply.file, reply.fileSize);
    reply.status = StatusOf(result);
    if (result != StorageResult::Ok) {
        m_strNote = TextOf(result);
        reply.body = m_strNote + "\n";
        return;
    }
    reply.contentType = "application/octet-stream";
    reply.frameHeader = Frame(reply.fileSize);
    reply.activity = m_activity;
    m_strNote = std::to_string(reply.fileSize) + " bytes";
}

// Content shorter than announced gets 400, and the upload is dropped without Commit. Commit's
// timeSet is false when the file time could not be set, which is noted but still counts as
// success.
void CDataExchange::AnswerUpload(ExchangeReply& reply) {
    const RequestHeader& header = m_decoder.Header();
    if (m_received != header.fileSize) {
        m_upload.reset();
        m_strNote = "content shorter than the announced size " + std::to_string(header.fileSize);
        reply.status = 400;
        reply.body = m_strNote + "\n";
        return;
    }
    bool timeSet = false;
    const StorageResult result = m_upload->Commit(header.fileTime, timeSet);
    m_upload.reset();
    reply.status = StatusOf(result);
    m_strNote = result == StorageResult::Ok ? std::to_string(m_received) + " bytes" : TextOf(result);
    if (result == StorageResult::Ok && !timeSet)
        m_strNote += ", file time not representable";
}

// On success TextOf gives an empty note and the reply has no body.
void CDataExchange::AnswerDelete(ExchangeReply& reply) {
    const StorageResult result = m_pStorage->Delete(m_strPath);
    reply.status = StatusOf(result);
    m_strNote = TextOf(result);
}

} // namespace velmora_server
