// Reads a small configuration file whole, with a size bound, so that a huge, special or growing
// file can neither exhaust memory nor block the caller.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

struct SmallFile {
    enum class Status { Ok, Missing, TooLarge, NotRegular, Failed };
    Status status = Status::Failed;
    std::string content; // the whole file when status is Ok
    int error = 0;       // errno of the failed call when status is Failed
};

// Reads path when it is a regular file of at most limit bytes. Opens without blocking, so a FIFO
// planted at the path is refused instead of waiting for a writer.
SmallFile ReadSmallFile(const std::string& path, std::size_t limit);

// "path: reason", a line fit for the activity log, for a read that did not succeed.
std::string DescribeSmallFileFailure(const std::string& path, const SmallFile& file, std::size_t limit);

} // namespace platform
