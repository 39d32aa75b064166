// One account's files below the server's data folder. Relative paths arrive from the network with
// backslashes; every path is checked and every step is taken below the account's folder without
// following symbolic links, so no request can reach a file outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"

namespace velmora_server {

class CUploadFile;

enum class StorageResult { Ok, NotFound, BadPath, Conflict, Failed };

// Uploads in progress live under names with this prefix and kUploadDigits lower-case hex digits; they
// never appear in the index and no request may name them.
inline constexpr std::string_view kUploadPrefix = ".velmora-upload-";
inline constexpr std::size_t kUploadDigits = 16;

class CAccountStorage {
public:
    // Opens the folder, creating it when missing; throws std::runtime_error when it cannot.
    explicit CAccountStorage(std::string folder);
    CAccountStorage(const CAccountStorage&) = delete;
    CAccountStorage& operator=(const CAccountStorage&) = delete;

    const std::string& Folder() const { return m_strFolder; }

    // Splits a client's relative path at its backslashes; false when a component is empty, "." or
    // "..", too long, reserved, or holds a character the index could not carry back.
    static bool SplitRelativePath(std::string_view path, std::vector<std::string>& components);

    // One line per file, `"rel\path";<mtime>,<size>` and a line feed, in name order. Files whose
    // names the index cannot carry are left out and named in skipped.
    StorageResult BuildIndex(std::string& index, std::vector<std::string>& skipped) const;
    // A regular file, opened for reading, and its size.
    StorageResult OpenForDownload(std::string_view path, platform::UniqueFd& file, std::uint64_t& size) const;
    // Creates the missing folders and a temporary file beside the target.
    StorageResult BeginUpload(std::string_view path, std::unique_ptr<CUploadFile>& upload);
    // Removes the file and the folders it leaves empty; a file that is already gone is no error.
    StorageResult Delete(std::string_view path);
    // Removes the temporaries of uploads that a killed server left, in every folder an upload can
    // use; returns how many. Only regular files named exactly as BeginUpload names them go, and no
    // link is followed. For the start, before requests are served.
    std::size_t RemoveStaleUploads();

private:
    friend class CUploadFile;

    // chain[0] is the account folder, chain[k] the folder named by folders[k - 1]. firstCreated is
    // the index into folders of the first folder this call created, or folders.size().
    StorageResult OpenChain(const std::vector<std::string>& folders, bool create,
                            std::vector<platform::UniqueFd>& chain, std::size_t& firstCreated) const;
    // Removes folders[k] for k from the deepest down to fromDepth while they are empty.
    // Caller holds m_csTree.
    static void PruneEmptyFolders(const std::vector<std::string>& folders,
                                  const std::vector<platform::UniqueFd>& chain, std::size_t fromDepth);
    void ListFolder(int folder, const std::string& prefix, std::string& index,
                    std::vector<std::string>& skipped) const;
    static std::size_t RemoveStaleUploadsIn(int folder);

    std::string m_strFolder;
    platform::UniqueFd m_root;
    // Serialises the steps that add or remove folders and names, so that pruning an empty folder
    // never races with an upload that is about to use it.
    std::mutex m_csTree;
    std::mt19937_64 m_random; // guarded by m_csTree
};

} // namespace velmora_server
