// The user's settings key kept in one INI file, replaced atomically on every save.
#include "platform/linux/file_registry.h"

#include "platform/ascii.h"
#include "platform/linux/small_file.h"
#include "platform/unique_fd.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// Only lines under a header with this name are read as values; lines in any other section are kept
// and written back unchanged.
constexpr std::string_view kSection = "VelMora";
// Temporary files for a save start with this prefix, which is also how RemoveStaleTemporaries
// finds leftovers of interrupted saves.
constexpr std::string_view kTempPrefix = ".velmora.ini.";

std::string_view TrimBlanks(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// A tab is not treated as a control byte, so Escape writes it as it is.
bool IsControl(unsigned char c) {
    return (c < 0x20 && c != '\t') || c == 0x7F;
}

// Bytes that cannot stand in a line are written as escapes; the value is otherwise verbatim.
std::string Escape(const std::string& value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\\') {
            // The backslash is doubled so that Unescape can tell it apart from the start of an
            // escape.
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (IsControl(c)) {
            out += "\\x";
            // The high nibble is written first, so byte 0x1B becomes "\x1B".
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

// A backslash that starts no known escape stands for itself, so hand-written paths survive.
std::string Unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A backslash that ends the text is kept as it is.
        if (c != '\\' || i + 1 == text.size()) {
            out.push_back(c);
            continue;
        }
        const char next = text[i + 1];
        if (next == '\\') {
            out.push_back('\\');
            ++i;
        } else if (next == 'n') {
            out.push_back('\n');
            ++i;
        } else if (next == 'r') {
            out.push_back('\r');
            ++i;
        } else if (next == 'x' && i + 3 < text.size() && HexDigitValue(text[i + 2]) >= 0 &&
                   HexDigitValue(text[i + 3]) >= 0) {
            out.push_back(static_cast<char>(HexDigitValue(text[i + 2]) * 16 + HexDigitValue(text[i + 3])));
            i += 3;
        } else {
            // Only the backslash is pushed here; the character after it is read as an ordinary
            // byte on the next iteration.
            out.push_back(c);
        }
    }
    return out;
}

// A name the file format can carry and read back as the same name.
bool IsValidName(const std::string& name) {
    if (name.empty() || name.size() > 255)
        return false;
    // Parse would read a name starting with these characters as a section header or a comment.
    if (name.front() == '[' || name.front() == '#' || name.front() == ';')
        return false;
    // Parse trims blanks from names, so a name with outer blanks would read back as a different
    // name.
    if (name.front() == ' ' || name.front() == '\t' || name.back() == ' ' || name.back() == '\t')
        return false;
    for (const char ch : name) {
        // An '=' would split the name at the first equals sign when the file is read.
        if (ch == '=' || IsControl(static_cast<unsigned char>(ch)))
            return false;
    }
    return true;
}

std::string ErrnoText(int error) {
    return std::strerror(error);
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

} // namespace

FileRegistry::FileRegistry(std::string configFolder)
    : m_strConfigFolder(std::move(configFolder)), m_strFolder(m_strConfigFolder + "/velmora") {}

// Each Open starts from this empty state, so a reopen discards values that were set but never
// saved by a Close.
void FileRegistry::Reset() {
    m_bOpen = false;
    m_bWriteOnClose = false;
    m_lines.clear();
    m_values.clear();
    m_sectionInsert.reset();
    m_staged.clear();
}

bool FileRegistry::Open(bool create) {
    std::lock_guard lock(m_lock);
    Reset();
    m_strLastError.clear();
    // Without a home folder there is no place of the user's own to keep settings in.
    if (m_strConfigFolder.empty() || m_strConfigFolder.front() != '/') {
        m_strLastError =
            "No configuration folder for the settings: neither XDG_CONFIG_HOME nor a home folder is known";
        return false;
    }
    if (create && !MakeFolders())
        return false;
    // Leftover temporaries are only removed when a later Open runs.
    RemoveStaleTemporaries();

    const std::string path = FilePath();
    const SmallFile file = ReadSmallFile(path, kMaxFileSize);
    switch (file.status) {
    case SmallFile::Status::Ok:
        // Malformed lines leave a note in LastError, but the open still succeeds.
        Parse(file.content);
        m_bOpen = true;
        return true;
    case SmallFile::Status::Missing:
        // No file is the first start, not a fault worth a log line.
        if (!create)
            return false;
        // The file is written on Close even if nothing is set, so the first start leaves a file
        // with the section header behind.
        m_bOpen = true;
        m_bWriteOnClose = true;
        return true;
    default:
        m_strLastError = "Settings file " + DescribeSmallFileFailure(path, file, kMaxFileSize);
        return false;
    }
}

// Every line is kept verbatim in m_lines, comments included, so Render can write the file back
// unchanged; values of the section remember the index of their line.
void FileRegistry::Parse(const std::string& content) {
    std::size_t malformed = 0;
    bool inSection = false;
    bool inFirstSection = false;
    std::size_t start = 0;
    while (start < content.size()) {
        auto end = content.find('\n', start);
        if (end == std::string::npos)
            end = content.size();
        // The copy still holds a trailing CR, so Render writes such a line back with it.
        m_lines.emplace_back(content, start, end - start);
        start = end + 1;

        const std::size_t index = m_lines.size() - 1;
        std::string_view line = m_lines.back();
        // A line end written as CRLF by an editor; a carriage return of our own is always escaped.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        const std::string_view trimmed = TrimBlanks(line);
        if (trimmed.empty() || trimmed.front() == '#' || trimmed.front() == ';')
            continue;
        if (trimmed.front() == '[') {
            if (trimmed.back() != ']') {
                ++malformed;
                continue;
            }
            inSection = TrimBlanks(trimmed.substr(1, trimmed.size() - 2)) == kSection;
            // When the section header appears again, m_sectionInsert is already set, so the later
            // occurrence is still read but new names never go there.
            inFirstSection = inSection && !m_sectionInsert;
            if (inFirstSection)
                m_sectionInsert = index + 1;
            continue;
        }
        // Only the name is trimmed; everything after the first '=' is the value, blanks included.
        // A line without '=' or with an empty name is malformed.
        const auto equals = line.find('=');
        const std::string_view name =
            equals == std::string_view::npos ? std::string_view() : TrimBlanks(line.substr(0, equals));
        if (name.empty()) {
            ++malformed;
            continue;
        }
        if (inFirstSection)
            m_sectionInsert = index + 1;
        if (inSection)
            m_values.emplace(std::string(name), Entry{Unescape(line.substr(equals + 1)), index});
    }
    if (malformed > 0) {
        m_strLastError = "Settings file " + FilePath() + ": skipped " + std::to_string(malformed) +
                         (malformed == 1 ? " malformed line" : " malformed lines");
    }
}

std::string FileRegistry::Render() const {
    std::map<std::size_t, std::string> replaced;
    std::string added;
    // Names already in the file keep their line and get the new text there; new names are gathered
    // for insertion at m_sectionInsert.
    for (const auto& [name, value] : m_staged) {
        std::string line = name + "=" + Escape(value);
        const auto it = m_values.find(name);
        if (it != m_values.end())
            replaced[it->second.line] = std::move(line);
        else
            added += line + "\n";
    }
    // With no section in the file, a new header and the new names are appended at the end of the
    // file.
    if (!m_sectionInsert)
        added = "[" + std::string(kSection) + "]\n" + added;
    const std::size_t insertAt = m_sectionInsert.value_or(m_lines.size());

    std::string out;
    // The loop runs one step past the last line so that an insertion at the end of the file is
    // also written.
    for (std::size_t i = 0; i <= m_lines.size(); ++i) {
        if (i == insertAt)
            out += added;
        if (i == m_lines.size())
            break;
        const auto it = replaced.find(i);
        out += it != replaced.end() ? it->second : m_lines[i];
        // Every line gets a '\n', so a file without a final newline gains one. With the lines
        // "[VelMora]", "a=1" and "# note", setting a=2 and b=3 gives "[VelMora]\na=2\nb=3\n#
        // note\n".
        out += '\n';
    }
    return out;
}

FileRegistry::QueryResult FileRegistry::Query(const std::string& name, char* buffer,
                                              std::uint32_t& size) const {
    std::lock_guard lock(m_lock);
    if (!m_bOpen)
        return QueryResult::Error;
    const std::string* value = nullptr;
    // Set keeps staged names unique, so at most one entry matches; a staged value takes precedence
    // over the one read from the file.
    for (const auto& [stagedName, stagedValue] : m_staged) {
        if (stagedName == name)
            value = &stagedValue;
    }
    if (!value) {
        const auto it = m_values.find(name);
        if (it == m_values.end())
            return QueryResult::NotFound;
        value = &it->second.value;
    }
    // Values are bounded by the file size limit, so the count always fits.
    const auto needed = static_cast<std::uint32_t>(value->size() + 1);
    // A missing or small buffer gets the needed size back, counting the terminator: for "abc" with
    // size 3, size becomes 4 and MoreData is returned.
    if (!buffer || needed > size) {
        size = needed;
        return QueryResult::MoreData;
    }
    std::memcpy(buffer, value->data(), value->size());
    buffer[value->size()] = '\0';
    size = needed;
    return QueryResult::Ok;
}

bool FileRegistry::Set(const std::string& name, const char* data, std::uint32_t size) {
    std::lock_guard lock(m_lock);
    // Null data with size 0 stores an empty value.
    if (!m_bOpen || !IsValidName(name) || (!data && size > 0))
        return false;
    // The value ends at the first NUL within size bytes.
    std::string value = data ? std::string(data, ::strnlen(data, size)) : std::string();
    if (value.size() + 1 > kMaxFileSize)
        return false;
    // Setting a name again replaces its staged value in place, keeping the position where it was
    // first staged.
    for (auto& [stagedName, stagedValue] : m_staged) {
        if (stagedName == name) {
            stagedValue = std::move(value);
            return true;
        }
    }
    m_staged.emplace_back(name, std::move(value));
    return true;
}

bool FileRegistry::Close() {
    std::lock_guard lock(m_lock);
    if (!m_bOpen) {
        m_strLastError = "Settings file " + FilePath() + ": closed without being open";
        return false;
    }
    bool ok = true;
    // With nothing staged and a file that already existed, Close leaves the file untouched.
    if (!m_staged.empty() || m_bWriteOnClose) {
        m_strLastError.clear();
        const std::string content = Render();
        // The whole rendered file must stay within the limit that Open reads with, not just the
        // value that was set.
        if (content.size() > kMaxFileSize) {
            m_strLastError = "Cannot save settings to " + FilePath() + ": they would exceed " +
                             std::to_string(kMaxFileSize) + " bytes";
            ok = false;
        } else {
            ok = Replace(content);
        }
    }
    // Reset runs whether or not the save worked, so the staged values of a failed save are gone.
    Reset();
    return ok;
}

std::string FileRegistry::LastError() const {
    std::lock_guard lock(m_lock);
    return m_strLastError;
}

bool FileRegistry::MakeFolders() {
    // Create each missing level private to the user; levels that exist are left as they are.
    std::size_t next = 1;
    while (next <= m_strFolder.size()) {
        next = m_strFolder.find('/', next);
        if (next == std::string::npos)
            next = m_strFolder.size();
        const std::string level = m_strFolder.substr(0, next);
        ++next;
        struct stat info {};
        if (::stat(level.c_str(), &info) == 0) {
            if (S_ISDIR(info.st_mode))
                continue;
            m_strLastError = "Cannot create settings folder " + level + ": it is not a folder";
            return false;
        }
        // EEXIST is accepted because the level may have been created between the stat and the
        // mkdir.
        if (::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) {
            m_strLastError = "Cannot create settings folder " + level + ": " + ErrnoText(errno);
            return false;
        }
    }
    return true;
}

void FileRegistry::RemoveStaleTemporaries() {
    std::unique_ptr<DIR, DirCloser> dir(::opendir(m_strFolder.c_str()));
    // When the folder does not exist yet, there is nothing to remove.
    if (!dir)
        return;
    const int folderFd = ::dirfd(dir.get());
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name.substr(0, kTempPrefix.size()) != kTempPrefix)
            continue;
        struct stat info {};
        // Only regular files are removed. With AT_SYMLINK_NOFOLLOW, a symbolic link with the
        // prefix is seen as a link and left alone.
        if (::fstatat(folderFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode))
            ::unlinkat(folderFd, entry->d_name, 0);
    }
}

bool FileRegistry::Replace(const std::string& content) {
    const std::string target = FilePath();
    // The temporary file is created in the same folder as the target, so the rename below replaces
    // the file within one filesystem.
    std::string temp = m_strFolder + "/" + std::string(kTempPrefix) + "XXXXXX";
    UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd.Valid()) {
        m_strLastError = "Cannot save settings in " + m_strFolder + ": " + ErrnoText(errno);
        return false;
    }
    // errno is read for the message before unlink runs, so the text names the failing step's
    // error.
    const auto fail = [&](const char* step) {
        m_strLastError =
            "Cannot save settings to " + target + ": " + step + " failed (" + ErrnoText(errno) + ")";
        ::unlink(temp.c_str());
        return false;
    };
    // The mode is set to 0600 explicitly on the open descriptor before any content is written.
    if (::fchmod(fd.Get(), 0600) != 0)
        return fail("fchmod");
    std::size_t written = 0;
    while (written < content.size()) {
        // A short write continues from where it stopped, and EINTR retries the write.
        const ssize_t n = ::write(fd.Get(), content.data() + written, content.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail("write");
        }
        written += static_cast<std::size_t>(n);
    }
    // The content is flushed before the rename, so the target name never points to unflushed data.
    if (::fsync(fd.Get()) != 0)
        return fail("fsync");
    // Release hands the descriptor to close, so UniqueFd does not close it a second time, and an
    // error from close is reported.
    if (::close(fd.Release()) != 0)
        return fail("close");
    if (::rename(temp.c_str(), target.c_str()) != 0)
        return fail("rename");
    // The rename is durable only once the folder itself is on disk.
    UniqueFd folder(::open(m_strFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.Valid() || ::fsync(folder.Get()) != 0) {
        // The file has already been replaced at this point, yet Close still reports failure.
        m_strLastError = "Settings saved to " + target + " but not flushed to disk: " + ErrnoText(errno);
        return false;
    }
    return true;
}

} // namespace platform
