// Reads a small configuration file whole, with a size bound.
#include "platform/linux/small_file.h"

#include "platform/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

// Returns a SmallFile whose status gives the outcome: content is filled only on Ok, and error only
// when open, fstat or read fails.
SmallFile ReadSmallFile(const std::string& path, std::size_t limit) {
    SmallFile result;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.Valid()) {
        result.error = errno;
        // A missing file or a path component that is not a directory counts as Missing; any other
        // open error counts as Failed.
        result.status =
            (errno == ENOENT || errno == ENOTDIR) ? SmallFile::Status::Missing : SmallFile::Status::Failed;
        return result;
    }
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0) {
        // The status keeps its default, Failed.
        result.error = errno;
        return result;
    }
    if (!S_ISREG(info.st_mode)) {
        result.status = SmallFile::Status::NotRegular;
        return result;
    }
    // A negative size is also refused. For example, with a limit of 4096, a 5000-byte file is
    // refused here without a single read.
    if (info.st_size < 0 || static_cast<std::uintmax_t>(info.st_size) > limit) {
        result.status = SmallFile::Status::TooLarge;
        return result;
    }
    // Read up to one byte past the bound: the file may grow between fstat and read.
    std::string content;
    char chunk[16384];
    while (content.size() <= limit) {
        // For example, with a limit of 10 and 8 bytes held, want is min(16384, 3) = 3, so the
        // total stops at 11: just enough to notice growth.
        const std::size_t want = std::min(sizeof chunk, limit + 1 - content.size());
        const ssize_t n = ::read(fd.Get(), chunk, want);
        if (n < 0) {
            // An interrupted read is retried.
            if (errno == EINTR)
                continue;
            result.error = errno;
            return result;
        }
        if (n == 0)
            break;
        content.append(chunk, static_cast<std::size_t>(n));
    }
    // More than limit bytes can only mean the file grew after fstat.
    if (content.size() > limit) {
        result.status = SmallFile::Status::TooLarge;
        return result;
    }
    result.content = std::move(content);
    result.status = SmallFile::Status::Ok;
    return result;
}

// Failed has no case of its own: it falls out of the switch and reports the saved errno through
// strerror.
std::string DescribeSmallFileFailure(const std::string& path, const SmallFile& file, std::size_t limit) {
    switch (file.status) {
    case SmallFile::Status::Ok:
        return path + ": read";
    case SmallFile::Status::Missing:
        return path + ": does not exist";
    case SmallFile::Status::TooLarge:
        return path + ": larger than " + std::to_string(limit) + " bytes, ignored and left as it is";
    case SmallFile::Status::NotRegular:
        return path + ": not a regular file, ignored";
    case SmallFile::Status::Failed:
        break;
    }
    return path + ": cannot be read (" + std::strerror(file.error) + ")";
}

} // namespace platform
