// The user's settings key kept in one INI file, "velmora/velmora.ini" below the configuration folder:
// private to the user and replaced atomically, so a crash never leaves a half-written setting.
#pragma once

#include "platform/registry.h"

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

class FileRegistry final : public Registry {
public:
    // A settings file larger than this is not ours to parse or to replace.
    static constexpr std::size_t kMaxFileSize = 1024 * 1024;

    // configFolder: the user's configuration folder (see ConfigFolder); the file lives in its
    // "velmora" folder.
    explicit FileRegistry(std::string configFolder);

    // Reads the file. Missing file: false, unless create is set, which makes the missing folders
    // (0700) and lets Close write the file. A file that cannot be read, is not a regular file or is
    // over kMaxFileSize fails either way and is left untouched. Removes temporary files that an
    // interrupted save left behind.
    bool Open(bool create) override;
    QueryResult Query(const std::string& name, char* buffer, std::uint32_t& size) const override;
    // Staged values are seen by Query at once and written by Close.
    bool Set(const std::string& name, const char* data, std::uint32_t size) override;
    // Writes every staged value in one atomic replace; on failure the previous file stays as it was.
    bool Close() override;

    // What went wrong in the last Open or Close, as a line for the activity log; after a successful
    // Open it tells of lines that were skipped as malformed. Empty when there is nothing to say,
    // which includes a file that does not exist yet.
    std::string LastError() const override;

    std::string FilePath() const { return m_strFolder + "/velmora.ini"; }

private:
    struct Entry {
        std::string value;
        std::size_t line; // index into m_lines
    };

    void Reset();
    void Parse(const std::string& content);
    std::string Render() const;
    bool MakeFolders();
    void RemoveStaleTemporaries();
    bool Replace(const std::string& content);

    const std::string m_strConfigFolder;
    const std::string m_strFolder;
    mutable std::mutex m_lock; // guards everything below; each call is one step of the caller's sequence
    bool m_bOpen = false;
    bool m_bWriteOnClose = false;
    std::vector<std::string> m_lines;           // the file as read, one entry per line, without line ends
    std::map<std::string, Entry> m_values;      // the settings section, first occurrence of a name
    std::optional<std::size_t> m_sectionInsert; // where new names go: after the section's last entry
    std::vector<std::pair<std::string, std::string>> m_staged; // in the order first set
    std::string m_strLastError;
};

} // namespace platform
