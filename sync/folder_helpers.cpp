// Small file-system helpers that the settings, the main window, the engine and the pages share.
#include "sync/folder_helpers.h"

#include "platform/file_system.h"

#include <cerrno>
#include <cstdio>
#include <vector>

bool DirectoryExists(platform::FileSystem& files, const std::string& path) {
    std::string resolved;
    platform::FolderIdentity identity;
    return !path.empty() && files.IdentifyFolder(path, resolved, identity);
}

std::uint64_t GetFolderSize(platform::FileSystem& files, const std::string& path) {
    if (!DirectoryExists(files, path))
        return kUnknownFolderSize;
    std::uint64_t total = 0;
    // Folders wait their turn on a list: the depth of the tree must not decide the depth of the stack.
    std::vector<std::string> pending{path};
    std::vector<platform::DirectoryEntry> entries;
    while (!pending.empty()) {
        const std::string folder = std::move(pending.back());
        pending.pop_back();
        if (!files.ListDirectory(folder, entries))
            continue;
        for (const platform::DirectoryEntry& entry : entries) {
            if (entry.type == platform::EntryType::File)
                total += entry.size;
            else if (entry.type == platform::EntryType::Directory)
                pending.push_back((folder == "/" ? "" : folder) + "/" + entry.name);
        }
    }
    return total;
}

namespace {

void Trace(const char* prefix, const std::string& path, int error) {
    std::printf("%s%s failed: %d", prefix, path.c_str(), error);
    std::fflush(stdout);
}

} // namespace

bool CreateDirectoryPath(platform::FileSystem& files, const std::string& pathIn) {
    std::string path = pathIn;
    // "/" is the root itself, not a name with a trailing separator.
    if (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (DirectoryExists(files, path))
        return true;
    if (files.Exists(path)) {
        errno = EEXIST;
        return false;
    }

    bool parentCreated = true;
    const std::string::size_type slash = path.rfind('/');
    if (slash != std::string::npos && slash >= 1)
        parentCreated = CreateDirectoryPath(files, path.substr(0, slash));

    const bool created = files.MakeDirectory(path);
    const int error = created ? 0 : errno;
    Trace("\nCreate directory ", path, error);
    if (!parentCreated || (!created && !DirectoryExists(files, path))) {
        Trace("\nBAAH Create directory ", path, error);
        errno = error;
        return false;
    }
    return true;
}
