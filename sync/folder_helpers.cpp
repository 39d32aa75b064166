// Small file-system helpers that the settings, the main window, the engine and the pages share.
#include "sync/folder_helpers.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

bool DirectoryExists(const std::string& path) {
    if (path.empty())
        return false;
    std::error_code ec;
    return fs::is_directory(path, ec);
}

namespace {

std::uint64_t SumFolder(const fs::path& folder) {
    std::uint64_t total = 0;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code entryError;
        const fs::file_status own = it->symlink_status(entryError);
        if (entryError)
            continue;
        if (fs::is_directory(own)) {
            total += SumFolder(it->path());
        } else if (fs::is_symlink(own)) {
            // A link counts as the file it names; a link to a folder is not entered.
            if (fs::is_regular_file(it->status(entryError)) && !entryError) {
                const std::uintmax_t size = fs::file_size(it->path(), entryError);
                if (!entryError)
                    total += size;
            }
        } else if (fs::is_regular_file(own)) {
            const std::uintmax_t size = it->file_size(entryError);
            if (!entryError)
                total += size;
        }
    }
    return total;
}

void Trace(const char* prefix, const std::string& path, int error) {
    std::printf("%s%s failed: %d", prefix, path.c_str(), error);
    std::fflush(stdout);
}

} // namespace

std::uint64_t GetFolderSize(const std::string& path) {
    if (!DirectoryExists(path))
        return kUnknownFolderSize;
    return SumFolder(path);
}

bool CreateDirectoryPath(const std::string& pathIn) {
    std::string path = pathIn;
    // "/" is the root itself, not a name with a trailing separator.
    if (path.size() > 1 && path.back() == '/')
        path.pop_back();

    std::error_code ec;
    const fs::file_status existing = fs::status(path, ec);
    if (!ec && fs::exists(existing)) {
        if (fs::is_directory(existing))
            return true;
        errno = EEXIST;
        return false;
    }

    bool parentCreated = true;
    const std::string::size_type slash = path.rfind('/');
    if (slash != std::string::npos && slash >= 1)
        parentCreated = CreateDirectoryPath(path.substr(0, slash));

    std::error_code createError;
    const bool created = fs::create_directory(path, createError);
    const int error = createError ? createError.value() : 0;
    Trace("\nCreate directory ", path, error);
    if (!parentCreated || (!created && !DirectoryExists(path))) {
        Trace("\nBAAH Create directory ", path, error);
        errno = error;
        return false;
    }
    return true;
}
