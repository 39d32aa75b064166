// One account's files below the server's data folder, reached only through folder descriptors
// opened without following symbolic links.
#include "tools/velmora_server/account_storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "tools/velmora_server/upload_file.h"

namespace velmora_server {

namespace {

// This is the longest single name, in bytes, that a path may carry.
constexpr std::size_t kMaxNameLength = 255;
// This is the longest whole relative path, in bytes, with backslashes as separators.
constexpr std::size_t kMaxRelativePath = 1023;

// A name the index can carry and a later request can name again.
bool IsCarriableName(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.size() > kMaxNameLength)
        return false;
    // Names with the upload prefix are reserved for temporaries, so no request can name, read or
    // overwrite one.
    if (name.substr(0, kUploadPrefix.size()) == kUploadPrefix)
        return false;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        // A backslash would split the name and a quote would break the index, which wraps each
        // path in double quotes. Control bytes and DEL are excluded too.
        if (byte < 0x20 || byte == 0x7f || c == '"' || c == '\\' || c == '/')
            return false;
    }
    return true;
}

// Exactly the names BeginUpload gives its temporaries.
bool IsUploadName(std::string_view name) {
    // This needs the prefix plus exactly kUploadDigits lowercase hex digits, the form "%016llx"
    // produces.
    if (name.size() != kUploadPrefix.size() + kUploadDigits ||
        name.substr(0, kUploadPrefix.size()) != kUploadPrefix)
        return false;
    for (const char c : name.substr(kUploadPrefix.size())) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

StorageResult ResultOfOpenError(int error, bool create) {
    switch (error) {
    case ENOENT:
        return StorageResult::NotFound;
    case ENOTDIR:
    case ELOOP:
        // These mean a component is a file or a symbolic link. When creating, that clashes with
        // the wanted folder; when reading, nothing is there.
        return create ? StorageResult::Conflict : StorageResult::NotFound;
    case ENAMETOOLONG:
        return StorageResult::BadPath;
    default:
        return StorageResult::Failed;
    }
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

} // namespace

CAccountStorage::CAccountStorage(std::string folder)
    : m_strFolder(std::move(folder)), m_random(std::random_device{}()) {
    // An existing folder is accepted. A new one is made 0700.
    if (::mkdir(m_strFolder.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot create " + m_strFolder + ": " + std::strerror(errno));
    // Every later access goes through this descriptor, so a rename of the folder's path afterwards
    // does not redirect it.
    m_root.Reset(::open(m_strFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!m_root.Valid())
        throw std::runtime_error("cannot open " + m_strFolder + ": " + std::strerror(errno));
}

// "docs\a.txt" becomes {"docs", "a.txt"}. An empty component, as in "a\\b" or a trailing
// backslash, fails the name check.
bool CAccountStorage::SplitRelativePath(std::string_view path, std::vector<std::string>& components) {
    components.clear();
    if (path.empty() || path.size() > kMaxRelativePath)
        return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = path.find('\\', start);
        const std::string_view name =
            path.substr(start, end == std::string_view::npos ? path.npos : end - start);
        if (!IsCarriableName(name))
            return false;
        components.emplace_back(name);
        if (end == std::string_view::npos)
            return true;
        start = end + 1;
    }
}

StorageResult CAccountStorage::OpenChain(const std::vector<std::string>& folders, bool create,
                                         std::vector<platform::UniqueFd>& chain,
                                         std::size_t& firstCreated) const {
    chain.clear();
    // A value of folders.size() means this call created no folder.
    firstCreated = folders.size();
    // chain[0] is a duplicate of the root and chain[k + 1] is folders[k], so each level's parent
    // is at hand for pruning.
    chain.emplace_back(::fcntl(m_root.Get(), F_DUPFD_CLOEXEC, 0));
    if (!chain.back().Valid())
        return StorageResult::Failed;
    for (std::size_t k = 0; k < folders.size(); ++k) {
        const int parent = chain.back().Get();
        const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        // With O_NOFOLLOW a symbolic link in place of a folder fails with ELOOP instead of leading
        // outside the tree.
        platform::UniqueFd next(::openat(parent, folders[k].c_str(), flags));
        if (!next.Valid() && errno == ENOENT && create) {
            // firstCreated is the shallowest folder this call made: for {a, b, c} with only a
            // existing, it is 1. EEXIST means the folder appeared in between, and it is simply
            // opened.
            if (::mkdirat(parent, folders[k].c_str(), 0700) == 0)
                firstCreated = std::min(firstCreated, k);
            else if (errno != EEXIST)
                return ResultOfOpenError(errno, create);
            next.Reset(::openat(parent, folders[k].c_str(), flags));
        }
        if (!next.Valid())
            return ResultOfOpenError(errno, create);
        // On an early return the chain keeps the levels opened so far, which callers hand to
        // PruneEmptyFolders.
        chain.push_back(std::move(next));
    }
    return StorageResult::Ok;
}

void CAccountStorage::PruneEmptyFolders(const std::vector<std::string>& folders,
                                        const std::vector<platform::UniqueFd>& chain, std::size_t fromDepth) {
    // This walks from the deepest opened level up to fromDepth, removing folders[k] from its
    // parent chain[k]. It stops at the first failure, such as a non-empty folder, so everything
    // above that folder stays.
    for (std::size_t k = std::min(folders.size(), chain.size() - 1); k-- > fromDepth;) {
        if (::unlinkat(chain[k].Get(), folders[k].c_str(), AT_REMOVEDIR) != 0)
            return;
    }
}

void CAccountStorage::ListFolder(int folder, const std::string& prefix, std::string& index,
                                 std::vector<std::string>& skipped) const {
    // A fresh open of the folder, not a duplicate: a duplicate would share its read position with
    // every other listing of the same folder.
    const int copy = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0)
        return;
    // On success the DIR owns the descriptor. On failure it must be closed here.
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(copy));
    if (!dir) {
        ::close(copy);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    // Sorting makes the index order independent of the order the filesystem returns entries in.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        struct stat info {};
        // Entries that vanished are skipped. Symbolic links are neither folder nor regular file,
        // so they are left out below.
        if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        // Upload temporaries are never listed.
        if (std::string_view(name).substr(0, kUploadPrefix.size()) == kUploadPrefix)
            continue;
        const std::string relative = prefix + name;
        if (S_ISDIR(info.st_mode)) {
            // A bad folder is reported with a trailing "/" and not descended into. A folder whose
            // path already reaches the limit can hold no listable child.
            if (!IsCarriableName(name) || relative.size() >= kMaxRelativePath) {
                skipped.push_back(relative + "/");
                continue;
            }
            platform::UniqueFd child(
                ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (child.Valid())
                ListFolder(child.Get(), relative + "\\", index, skipped);
        } else if (S_ISREG(info.st_mode)) {
            if (!IsCarriableName(name) || relative.size() > kMaxRelativePath) {
                skipped.push_back(relative);
                continue;
            }
            const long long seconds =
                info.st_mtim.tv_sec > 0 ? static_cast<long long>(info.st_mtim.tv_sec) : 0;
            char numbers[64];
            // Each line reads "path";seconds,size, for example "docs\a.txt";100,42.
            std::snprintf(numbers, sizeof numbers, "%lld,%lld\n", seconds,
                          static_cast<long long>(info.st_size));
            index += '"';
            index += relative;
            index += "\";";
            index += numbers;
        }
    }
}

StorageResult CAccountStorage::BuildIndex(std::string& index, std::vector<std::string>& skipped) const {
    index.clear();
    skipped.clear();
    // The result is always Ok; folders that cannot be opened simply contribute nothing.
    ListFolder(m_root.Get(), "", index, skipped);
    return StorageResult::Ok;
}

StorageResult CAccountStorage::OpenForDownload(std::string_view path, platform::UniqueFd& file,
                                               std::uint64_t& size) const {
    std::vector<std::string> folders;
    if (!SplitRelativePath(path, folders))
        return StorageResult::BadPath;
    // SplitRelativePath succeeded, so there is at least one component; the last one is the file.
    const std::string leaf = std::move(folders.back());
    folders.pop_back();
    std::vector<platform::UniqueFd> chain;
    std::size_t firstCreated = 0;
    if (const StorageResult result = OpenChain(folders, false, chain, firstCreated);
        result != StorageResult::Ok)
        return result;
    // O_NONBLOCK keeps a FIFO from blocking the open, and fstat then rejects anything that is not
    // a regular file. O_NOFOLLOW rejects a linked leaf.
    file.Reset(::openat(chain.back().Get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!file.Valid())
        return ResultOfOpenError(errno, false);
    struct stat info {};
    if (::fstat(file.Get(), &info) != 0)
        return StorageResult::Failed;
    if (!S_ISREG(info.st_mode)) {
        file.Reset();
        return StorageResult::NotFound;
    }
    size = static_cast<std::uint64_t>(info.st_size);
    return StorageResult::Ok;
}

StorageResult CAccountStorage::BeginUpload(std::string_view path, std::unique_ptr<CUploadFile>& upload) {
    std::vector<std::string> folders;
    if (!SplitRelativePath(path, folders))
        return StorageResult::BadPath;
    std::string leaf = std::move(folders.back());
    folders.pop_back();

    // m_csTree serialises creating and pruning folders, so one call cannot prune a folder that
    // another call has just made for its file.
    std::lock_guard<std::mutex> lock(m_csTree);
    std::vector<platform::UniqueFd> chain;
    std::size_t firstCreated = 0;
    const StorageResult result = OpenChain(folders, true, chain, firstCreated);
    if (result != StorageResult::Ok) {
        // The chain is empty only when duplicating the root failed, and then there is nothing to
        // prune.
        if (!chain.empty())
            PruneEmptyFolders(folders, chain, firstCreated);
        return result;
    }
    // A random 64-bit suffix with O_EXCL is retried only on a name collision, at most 16 times.
    for (int attempt = 0; attempt < 16; ++attempt) {
        static_assert(kUploadDigits == 16, "the suffix is one 64-bit number in hex");
        char suffix[kUploadDigits + 1];
        std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(m_random()));
        std::string tempName = std::string(kUploadPrefix) + suffix;
        platform::UniqueFd file(::openat(chain.back().Get(), tempName.c_str(),
                                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (file.Valid()) {
            // The descriptor, the folder chain, firstCreated and both names all pass to
            // CUploadFile.
            upload = std::make_unique<CUploadFile>(*this, std::move(folders), std::move(chain), firstCreated,
                                                   std::move(leaf), std::move(tempName), std::move(file));
            return StorageResult::Ok;
        }
        if (errno != EEXIST)
            break;
    }
    // Folders made for this upload are removed again if no temporary could be created.
    PruneEmptyFolders(folders, chain, firstCreated);
    return StorageResult::Failed;
}

StorageResult CAccountStorage::Delete(std::string_view path) {
    std::vector<std::string> folders;
    if (!SplitRelativePath(path, folders))
        return StorageResult::BadPath;
    const std::string leaf = std::move(folders.back());
    folders.pop_back();

    std::lock_guard<std::mutex> lock(m_csTree);
    std::vector<platform::UniqueFd> chain;
    std::size_t firstCreated = 0;
    const StorageResult result = OpenChain(folders, false, chain, firstCreated);
    // A missing folder means the file is already gone, so deleting twice succeeds.
    if (result == StorageResult::NotFound)
        return StorageResult::Ok;
    if (result != StorageResult::Ok)
        return result;
    struct stat info {};
    if (::fstatat(chain.back().Get(), leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? StorageResult::Ok : StorageResult::Failed;
    // Folders are never removed as targets; only empty ones are pruned below.
    if (S_ISDIR(info.st_mode))
        return StorageResult::Conflict;
    if (::unlinkat(chain.back().Get(), leaf.c_str(), 0) != 0 && errno != ENOENT)
        return StorageResult::Failed;
    // Pruning from depth 0 removes every folder on the path that is now empty, not just those made
    // by one upload. The root is never among them.
    PruneEmptyFolders(folders, chain, 0);
    return StorageResult::Ok;
}

std::size_t CAccountStorage::RemoveStaleUploads() {
    std::lock_guard<std::mutex> lock(m_csTree);
    return RemoveStaleUploadsIn(m_root.Get());
}

std::size_t CAccountStorage::RemoveStaleUploadsIn(int folder) {
    std::vector<std::string> names;
    {
        const int copy = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (copy < 0)
            return 0;
        std::unique_ptr<DIR, DirCloser> dir(::fdopendir(copy));
        if (!dir) {
            ::close(copy);
            return 0;
        }
        while (const dirent* entry = ::readdir(dir.get())) {
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..")
                names.emplace_back(name);
        }
    } // closed before going deeper, so a deep tree holds one descriptor per level
    std::size_t removed = 0;
    for (const std::string& name : names) {
        struct stat info {};
        if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        // Only names of exactly the temporary form are removed; other files are left alone.
        if (S_ISREG(info.st_mode) && IsUploadName(name)) {
            if (::unlinkat(folder, name.c_str(), 0) == 0)
                ++removed;
        } else if (S_ISDIR(info.st_mode) && IsCarriableName(name)) {
            // Uploads only ever go into folders that a request can name.
            platform::UniqueFd child(
                ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (child.Valid())
                removed += RemoveStaleUploadsIn(child.Get());
        }
    }
    return removed;
}

} // namespace velmora_server
