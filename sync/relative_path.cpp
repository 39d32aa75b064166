// Relative paths below the sync folder: which names the index can carry, and which server paths stay
// inside the folder.
#include "sync/relative_path.h"

#include "sync/request_blocks.h"

#include <cstdio>

namespace {

bool IsControl(char c) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes below 0x20 and 0x7F count as control; bytes from 0x80 up pass.
    return byte < 0x20 || byte == 0x7F;
}

} // namespace

bool IsTransferableName(std::string_view name) {
    if (name.empty())
        return false;
    for (const char c : name) {
        if (c == '\\' || c == '"' || c == ';' || IsControl(c))
            return false;
    }
    return true;
}

bool SplitRelativePath(std::string_view path, std::vector<std::string>& names) {
    names.clear();
    if (path.empty())
        return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = path.find('\\', start);
        // With no further backslash the length is npos, which takes the rest of the path; a
        // leading, trailing or doubled backslash yields an empty name, which IsTransferableName
        // refuses.
        const std::string_view name = path.substr(start, end == std::string_view::npos ? end : end - start);
        if (name == "." || name == ".." || name.find('/') != std::string_view::npos ||
            !IsTransferableName(name)) {
            // Cleared so a refused path leaves no partial list of names.
            names.clear();
            return false;
        }
        names.emplace_back(name);
        if (end == std::string_view::npos)
            return true;
        start = end + 1;
    }
}

bool IsUsableRelativePath(std::string_view path) {
    std::vector<std::string> names;
    // The length test runs first, so an over-long path is refused before any name is copied.
    return path.size() <= kMaxPathLength && SplitRelativePath(path, names);
}

std::string ToDiskPath(std::string_view relative) {
    std::string path(relative);
    for (char& c : path) {
        if (c == '\\')
            c = '/';
    }
    return path;
}

// Backslashes are kept as they are, so a path's separators stay readable in the log.
std::string PrintableText(std::string_view text) {
    std::string printable;
    printable.reserve(text.size());
    for (const char c : text) {
        if (IsControl(c)) {
            char escaped[8];
            // Four characters plus the terminator fit the 8-byte buffer; e.g. a line feed becomes
            // \x0A.
            std::snprintf(escaped, sizeof escaped, "\\x%02X",
                          static_cast<unsigned>(static_cast<unsigned char>(c)));
            printable += escaped;
        } else {
            printable += c;
        }
    }
    return printable;
}
