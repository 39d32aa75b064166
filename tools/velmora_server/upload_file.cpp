// An upload in progress, written to a temporary file beside its target and moved into place whole.
#include "tools/velmora_server/upload_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

namespace velmora_server {

namespace {

// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr std::uint64_t kUnixEpochTicks = 116444736000000000ULL;
// 10,000,000 ticks of 100 ns make one second.
constexpr std::uint64_t kTicksPerSecond = 10000000ULL;

} // namespace

CUploadFile::CUploadFile(CAccountStorage& storage, std::vector<std::string> folders,
                         std::vector<platform::UniqueFd> chain, std::size_t firstCreated, std::string leaf,
                         std::string tempName, platform::UniqueFd file)
    : m_storage(storage), m_folders(std::move(folders)), m_chain(std::move(chain)),
      m_firstCreated(firstCreated), m_strLeaf(std::move(leaf)), m_strTempName(std::move(tempName)),
      m_file(std::move(file)) {}

// Without a commit, the temporary is closed and then, under the tree lock, unlinked from the
// innermost folder of the chain. The folders are then passed to PruneEmptyFolders from
// m_firstCreated on.
CUploadFile::~CUploadFile() {
    if (m_bCommitted)
        return;
    m_file.Reset();
    std::lock_guard<std::mutex> lock(m_storage.m_csTree);
    ::unlinkat(m_chain.back().Get(), m_strTempName.c_str(), 0);
    CAccountStorage::PruneEmptyFolders(m_folders, m_chain, m_firstCreated);
}

bool CUploadFile::Write(const void* data, std::size_t length) {
    const auto* bytes = static_cast<const char*>(data);
    while (length > 0) {
        // write may take fewer bytes than asked. The loop advances by what was written and retries
        // on EINTR, so true means every byte reached the file.
        const ssize_t written = ::write(m_file.Get(), bytes, length);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

void CUploadFile::FileTimeToUnix(std::uint64_t fileTime, std::int64_t& seconds, std::int64_t& nanoseconds) {
    // For example, kUnixEpochTicks + 15,000,000 gives 1 s, and the remaining 5,000,000 ticks times
    // 100 give 500,000,000 ns.
    if (fileTime >= kUnixEpochTicks) {
        const std::uint64_t ticks = fileTime - kUnixEpochTicks;
        seconds = static_cast<std::int64_t>(ticks / kTicksPerSecond);
        nanoseconds = static_cast<std::int64_t>(ticks % kTicksPerSecond) * 100;
        return;
    }
    // Before 1970: round towards the past so that the nanoseconds stay within [0, 1 s).
    const std::uint64_t before = kUnixEpochTicks - fileTime;
    // For example, 5,000,000 ticks before 1970 rounds up to whole = 1. That gives seconds = -1 and
    // nanoseconds = 5,000,000 × 100 = 500,000,000, which together make -0.5 s.
    const std::uint64_t whole = (before + kTicksPerSecond - 1) / kTicksPerSecond;
    seconds = -static_cast<std::int64_t>(whole);
    nanoseconds = static_cast<std::int64_t>(whole * kTicksPerSecond - before) * 100;
}

StorageResult CUploadFile::Commit(std::uint64_t fileTime, bool& timeSet) {
    timeSet = false;
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
    FileTimeToUnix(fileTime, seconds, nanoseconds);
    // A time the file system cannot hold leaves the time of writing; the content matters more.
    const struct timespec times[2] = {{0, UTIME_NOW},
                                      {static_cast<time_t>(seconds), static_cast<long>(nanoseconds)}};
    timeSet = ::futimens(m_file.Get(), times) == 0;
    // If close fails, the commit fails and m_bCommitted stays false, so the destructor still
    // removes the temporary.
    if (::close(m_file.Release()) != 0)
        return StorageResult::Failed;

    std::lock_guard<std::mutex> lock(m_storage.m_csTree);
    const int folder = m_chain.back().Get();
    // The rename stays within one folder and replaces an existing file of the leaf name in one
    // step. A folder standing in the way is reported as Conflict.
    if (::renameat(folder, m_strTempName.c_str(), folder, m_strLeaf.c_str()) != 0) {
        const int error = errno;
        return error == EISDIR || error == ENOTEMPTY || error == ENOTDIR ? StorageResult::Conflict
                                                                         : StorageResult::Failed;
    }
    // Set only after the rename succeeds, so from here on the destructor leaves the file in place.
    m_bCommitted = true;
    return StorageResult::Ok;
}

} // namespace velmora_server
