// One synchronisation cycle's client of the synchronisation server: login, index, folder listing and
// comparison, upload, download, server deletion, and the request transport under them.
#pragma once

#include "platform/hresult.h"
#include "sync/action_list.h"
#include "sync/folder_size_gauge.h"
#include "sync/framed_reply.h"
#include "sync/request_blocks.h"
#include "sync/sync_host.h"
#include "sync/transfer_cipher.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class CSyncState;
class SyncHost;

namespace platform {
class FileSystem;
class HttpConnection;
class HttpFile;
class InternetSession;
} // namespace platform

inline constexpr const char* kUserAgent = "Mozilla/4.0";
// The server's one object: every request is a POST to it.
inline constexpr const char* kServerObject = "Data.htm";
inline constexpr std::uint64_t kMaxIndexLength = 52'428'800;
inline constexpr std::uint64_t kFolderSizeLimit = 1'073'741'824;
// The FileBlock's size field was designed for 32-bit sizes; larger files are refused.
inline constexpr std::uint64_t kMaxUploadSize = std::uint64_t{1} << 32;
// File content moves in pieces of this size: the memory a transfer needs does not grow with the file.
inline constexpr std::size_t kTransferPieceSize = 64 * 1024;
// A file is uploaded only once nothing has changed it for this long: it may still be being written.
inline constexpr std::int64_t kSettleTimeNs = 2'000'000'000;

// Made for one cycle on the synchronisation thread and used only there. It borrows the state that
// outlives cycles and the file system for its whole life, and the host from AttachHost on; the HTTP
// session, the server's address and the clock come from the host. Every operation but the
// constructor, AttachHost and CloseRequest needs the host attached.
class CSyncClient {
public:
    CSyncClient(CSyncState& state, platform::FileSystem& files);
    CSyncClient(const CSyncClient&) = delete;
    CSyncClient& operator=(const CSyncClient&) = delete;
    virtual ~CSyncClient();

    // One cycle: login, index, listing, transfers; reports through the host's log and cycle state.
    void Synchronize(SyncHost& host);

    // Stores the host, and the settings generation the cycle starts under.
    void AttachHost(SyncHost& host);

    // The login verdict. message receives the line to log when the result is negative.
    HRESULT Login(std::string& message);
    // The server's index text, deciphered.
    HRESULT GetIndexFile(std::string& index);
    // Lists the folder and queues the cycle's work at the tail of actions. False when directory is
    // not an existing directory.
    bool ParseIndexFile(const std::string& directory, const std::string& index, ActionList& actions);
    // What ListFolder finds below the sync folder.
    struct FolderListing {
        // One line per file (relative paths with '\'), depth first, in the order the file system
        // returns entries.
        std::string text;
        // The quoted relative prefix (e.g. "\"locked\\") of each folder that cannot be read; "\""
        // when the root cannot.
        std::vector<std::string> unreadable;
        // The relative paths of listed files that changed too recently to be uploaded (IsSettled).
        std::vector<std::string> unsettled;
        // The sizes of all files found, whether or not their names can be synchronised.
        std::uint64_t bytes = 0;
        // When the last of the unsettled files will have settled, nanoseconds since 1970; 0 if none.
        std::int64_t settledAtNs = 0;
    };
    // Lists the folder into listing (which starts empty). Links to folders are not followed; names
    // the listing cannot carry are skipped and reported once.
    void ListFolder(const std::string& folder, FolderListing& listing);
    // Whether a file whose last change was at changedNs may be uploaded at nowNs (both nanoseconds
    // since 1970): nothing has changed it for kSettleTimeNs.
    static bool IsSettled(std::int64_t changedNs, std::int64_t nowNs);
    // Whether a cycle that would ask the server to delete deletions of its indexFiles files must hold
    // them back for the user's word: all of them (at least 5), or more than half of 10 or more.
    static bool IsMassDeletion(std::size_t deletions, std::size_t indexFiles);
    // Carries out and removes every item, logging each; always S_OK.
    HRESULT PerformIndexActions(ActionList& actions);

    HRESULT UploadFile(std::string name);
    HRESULT DownloadFile(std::string name);
    HRESULT DeleteRemoteFile(std::string path);

    // Closes the open request, then the open connection; never fails.
    void CloseRequest();
    // Posts the whole body; success only on status 200, with the request left open for ReadReply.
    HRESULT PostRequest(const void* body, std::size_t length);
    // Reads reply body bytes until count (in: capacity) bytes came or the reply ended; count: bytes read.
    HRESULT ReadReply(void* buffer, std::size_t& count);

    // Whether uploads keep the folder within its size limit, measured by the cycle's own listing (or,
    // for an upload without one, a walk) plus what the cycle downloaded.
    struct FolderLimit {
        bool bEnabled = true;
    };
    void SetFolderLimit(const FolderLimit& limit) { m_folderLimit = limit; }

private:
    struct Credentials {
        std::string username;
        std::string password;
    };
    Credentials CopyCredentials() const;
    std::string CopyDirectory() const;

    // Opens a POST request for the server's object on a new connection; throws InternetException.
    void OpenRequest();
    // Streamed request: opens it with the total body length, then enciphers the request block and
    // the parameter block as one keystream run and writes them. Throws InternetException.
    void BeginStreamedRequest(std::uint8_t* requestBlock, std::uint8_t* parameterBlock,
                              std::size_t parameterLength, std::uint64_t totalLength);
    // Ends the streamed request; S_OK on status 200. Throws InternetException.
    HRESULT EndStreamedRequest();
    // What an upload's FileBlock carries besides the path.
    struct FileStamp {
        std::uint64_t lastWriteTime = 0; // 100-nanosecond intervals since 1601-01-01 UTC
        std::uint64_t size = 0;          // the body's length
    };
    // A request about the file at path: the account's RequestBlock of kind, then the path's PathBlock,
    // or for an upload (with stamp) its FileBlock. nullopt, with nothing sent, when a block refuses its
    // value or ready (asked last, when given) says no. Otherwise the request is streamed: one without a
    // stamp is ended here, S_OK on status 200; one with a stamp is left open for the caller to write
    // stamp->size bytes and end it. E_FAIL when the connection fails; the request is not closed.
    std::optional<HRESULT> SendFileRequest(RequestKind kind, std::string_view path,
                                           const std::optional<FileStamp>& stamp = std::nullopt,
                                           const std::function<bool()>& ready = {});
    bool StatusIsOk() const;
    // Reads and parses the head of a framed reply; received holds the bytes of the first read.
    HRESULT ReadFramedReplyHead(std::size_t& received, FramedReplyHead& head);

    // The folder size the upload limit is checked against (see FolderLimit).
    std::uint64_t FolderSizeForUpload(const std::string& directory);
    // Holds back this cycle's server deletions when there are too many, unless the user confirmed
    // them; old is the previous listing. Returns the old listing's lines of the held files, which stay
    // in the next previous listing so that they keep reading as deleted here.
    std::string HoldMassDeletions(ActionList& actions, std::string_view index, std::string_view old,
                                  DeletionDecision decision);
    // Progress of the file being moved: reported at its start, a few times a second, and at its end.
    void BeginProgress(TransferKind kind, const std::string& path, std::uint64_t size);
    void AdvanceProgress(std::uint64_t done);
    // Logs, once per name for the whole run, that a local file is not synchronized and why.
    void ReportSkippedName(const std::string& relative, const char* reason);
    // The folder this cycle listed, links resolved; the settings' folder before it was listed.
    std::string CycleFolder() const;

    CSyncState& m_state;
    platform::FileSystem& m_files;
    SyncHost* m_pHost = nullptr;
    std::uint64_t m_nGeneration = 0;
    std::string m_strCycleFolder;
    CTransferCipher m_cipher;

    std::unique_ptr<platform::InternetSession> m_pSession;
    std::unique_ptr<platform::HttpConnection> m_pConnection;
    std::unique_ptr<platform::HttpFile> m_pRequest;

    std::array<char, kFramedReplyHeadCapacity + 1> m_replyHead{};
    std::vector<std::uint8_t> m_transferBuffer;

    FolderLimit m_folderLimit;
    CFolderSizeGauge m_folderSize;

    TransferProgress m_progress;
    std::chrono::steady_clock::time_point m_tTransferStart;
    std::chrono::steady_clock::time_point m_tLastReport;
};
