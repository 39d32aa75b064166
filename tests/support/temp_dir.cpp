// A private temporary folder for one test, removed with everything in it when the test ends.
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace testsupport {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // TMPDIR is used when it is set and non-empty. mkdtemp rewrites XXXXXX in place, so the
    // pattern is copied into a writable, NUL-terminated buffer.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/velmora-test-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data()))
        throw std::runtime_error("mkdtemp failed");
    m_path = buffer.data();
}

TempDir::~TempDir() {
    // Every step reports through ec, so the destructor never throws. A failed walk still goes on
    // to the removal attempt.
    std::error_code ec;
    // Folders a test made unreadable must become readable again before they can be removed.
    for (auto it = std::filesystem::recursive_directory_iterator(
             m_path, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Symlinks are skipped so that folders outside the temporary folder keep their
        // permissions. perm_options::add only sets owner bits and leaves the others as they are.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    // The walk does not visit the root itself, so the root is made accessible here.
    std::filesystem::permissions(m_path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(m_path, ec);
}

void TempDir::WriteFile(const std::string& relative, const std::string& content) const {
    const std::filesystem::path path = Join(relative);
    // This throws when the folders cannot be made. The parent is at least m_path, which already
    // exists.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Checking after the write catches both a failed open and a failed write.
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

std::string TempDir::ReadFile(const std::string& relative) const {
    std::ifstream in(Join(relative), std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + Join(relative));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace testsupport
