// An upload in progress: a temporary file beside the target that becomes the target only when all
// of the announced content has arrived. Destroyed before that, it leaves nothing behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "tools/velmora_server/account_storage.h"

namespace velmora_server {

class CUploadFile {
public:
    CUploadFile(CAccountStorage& storage, std::vector<std::string> folders,
                std::vector<platform::UniqueFd> chain, std::size_t firstCreated, std::string leaf,
                std::string tempName, platform::UniqueFd file);
    ~CUploadFile();
    CUploadFile(const CUploadFile&) = delete;
    CUploadFile& operator=(const CUploadFile&) = delete;

    // Appends deciphered content; false when the disk refuses it.
    bool Write(const void* data, std::size_t length);
    // Gives the file its time (100-ns intervals since 1601-01-01 UTC) and moves it into place,
    // replacing an older file of that name. timeSet is false when the file system refused the time.
    StorageResult Commit(std::uint64_t fileTime, bool& timeSet);

    // The time as seconds and nanoseconds since 1970, the nanoseconds always within [0, 1 s).
    static void FileTimeToUnix(std::uint64_t fileTime, std::int64_t& seconds, std::int64_t& nanoseconds);

private:
    CAccountStorage& m_storage;
    std::vector<std::string> m_folders;
    std::vector<platform::UniqueFd> m_chain;
    std::size_t m_firstCreated;
    std::string m_strLeaf;
    std::string m_strTempName;
    platform::UniqueFd m_file;
    bool m_bCommitted = false;
};

} // namespace velmora_server
