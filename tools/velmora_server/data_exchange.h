// One request to "Data.htm": takes the body as it arrives, checks it, carries out the request and
// says what to answer. The HTTP side (CSyncServer) only moves bytes and writes the log line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/unique_fd.h"
#include "tools/velmora_server/account_book.h"
#include "tools/velmora_server/account_storage.h"
#include "tools/velmora_server/request_decoder.h"
#include "tools/velmora_server/server_cipher.h"
#include "tools/velmora_server/upload_file.h"

namespace velmora_server {

using StorageMap = std::map<std::string, std::unique_ptr<CAccountStorage>>;

struct ExchangeReply {
    int status = 400;
    std::string contentType = "text/plain";
    // The whole reply body, framed and enciphered where the kind asks for it.
    std::string body;
    // Download: the plain frame header, then size bytes of file, enciphered as they are sent.
    std::string frameHeader;
    platform::UniqueFd file;
    std::uint64_t fileSize = 0;
    // Keeps the client's lease alive until the download has been sent.
    std::shared_ptr<void> activity;
};

class CDataExchange {
public:
    // bodyLength is the request's Content-Length when it has one.
    CDataExchange(CAccountBook& accounts, const StorageMap& storages, std::string address,
                  std::optional<std::uint64_t> bodyLength, std::uint32_t minRevision);

    // Body bytes in arrival order. Once the request is refused, the rest is read and dropped, so
    // the client gets to read the answer.
    void Consume(const char* data, std::size_t length);
    // bodyComplete is false when the connection ended before the body did.
    ExchangeReply Finish(bool bodyComplete);

    // For the log line.
    const char* KindText() const;
    const std::string& AccountName() const { return m_strAccount; }
    const std::string& Path() const { return m_strPath; }
    const std::string& Note() const { return m_strNote; }

private:
    void OnBlocks();
    void OnContent(const char* data, std::size_t length);
    void Refuse(int status, std::string note);
    void AnswerLogin(ExchangeReply& reply);
    void AnswerIndex(ExchangeReply& reply);
    void AnswerDownload(ExchangeReply& reply);
    void AnswerUpload(ExchangeReply& reply);
    void AnswerDelete(ExchangeReply& reply);

    CAccountBook& m_accounts;
    const StorageMap& m_storages;
    std::string m_strAddress;
    std::optional<std::uint64_t> m_bodyLength;
    std::uint32_t m_minRevision;

    CRequestDecoder m_decoder;
    int m_refusal = 0; // the status once refused, 0 while the request is sound
    bool m_bOutOfDate = false;
    CAccountStorage* m_pStorage = nullptr; // set once the credentials are accepted
    std::shared_ptr<void> m_activity;      // the lease share of this request while it runs
    std::unique_ptr<CUploadFile> m_upload;
    CServerCipher m_contentCipher;
    std::uint64_t m_received = 0;

    std::string m_strAccount;
    std::string m_strPath;
    std::string m_strNote;
};

int StatusOf(StorageResult result);

} // namespace velmora_server
