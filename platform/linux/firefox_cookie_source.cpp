// The cookies of one Firefox profile, read from a private copy of its database.
#include "platform/linux/firefox_cookie_source.h"

#include "platform/unique_fd.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sqlite3.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace platform {

namespace {

// A cookie database beyond this is not copied: the copy must not fill the temporary folder.
constexpr std::uintmax_t kMaxDatabaseSize = 256ull * 1024 * 1024;
// Never wait long for a lock: a missing cookie only means the user types the credentials.
constexpr int kBusyTimeoutMs = 500;
// From this schema version on, expiry is stored in milliseconds.
constexpr int kMillisecondExpiryVersion = 16;

struct DbCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StatementFinalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using Database = std::unique_ptr<sqlite3, DbCloser>;
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// A 0700 folder of our own, removed with whatever SQLite left in it (the -shm file).
class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& base) {
        std::string pattern = (base.empty() ? std::string("/tmp") : base) + "/velmora-cookies-XXXXXX";
        if (::mkdtemp(pattern.data()))
            m_path = std::move(pattern);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    ~ScratchFolder() {
        if (m_path.empty())
            return;
        if (std::unique_ptr<DIR, DirCloser> dir{::opendir(m_path.c_str())}) {
            while (const dirent* entry = ::readdir(dir.get())) {
                const std::string_view name = entry->d_name;
                if (name != "." && name != "..")
                    ::unlinkat(::dirfd(dir.get()), entry->d_name, 0);
            }
        }
        ::rmdir(m_path.c_str());
    }
    bool Valid() const { return !m_path.empty(); }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

enum class CopyResult { Ok, Missing, Failed };

CopyResult CopyFile(const std::string& from, const std::string& to) {
    // Non-blocking open: a FIFO at the path must not hang the caller.
    UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!in.Valid())
        return errno == ENOENT ? CopyResult::Missing : CopyResult::Failed;
    struct stat info {};
    if (::fstat(in.Get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uintmax_t>(info.st_size) > kMaxDatabaseSize)
        return CopyResult::Failed;
    UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!out.Valid())
        return CopyResult::Failed;
    std::vector<char> buffer(64 * 1024);
    std::uintmax_t total = 0;
    for (;;) {
        const ssize_t n = ::read(in.Get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return CopyResult::Failed;
        }
        if (n == 0)
            break;
        total += static_cast<std::uintmax_t>(n);
        if (total > kMaxDatabaseSize)
            return CopyResult::Failed;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out.Get(), buffer.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                return CopyResult::Failed;
            }
            done += w;
        }
    }
    return ::close(out.Release()) == 0 ? CopyResult::Ok : CopyResult::Failed;
}

// SQLite takes a percent-encoded path in a file: URI.
std::string FileUri(const std::string& path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string uri = "file:";
    for (const char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            std::string_view("/-._~").find(ch) != std::string_view::npos) {
            uri.push_back(ch);
        } else {
            uri.push_back('%');
            uri.push_back(kHex[c >> 4]);
            uri.push_back(kHex[c & 0xF]);
        }
    }
    return uri;
}

struct Lookup {
    bool ok = false;      // the database answered, with or without the cookie
    bool corrupt = false; // a torn copy: worth copying again
    std::optional<std::string> value;
};

bool IsCorrupt(int code) {
    const int primary = code & 0xFF;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

Lookup Fail(sqlite3* db) {
    Lookup result;
    result.corrupt = db && IsCorrupt(sqlite3_extended_errcode(db));
    return result;
}

Lookup Query(sqlite3* db, const CookieUrl& url, const std::string& name, std::int64_t now) {
    sqlite3_busy_timeout(db, kBusyTimeoutMs);

    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &raw, nullptr) != SQLITE_OK)
        return Fail(db);
    Statement version(raw);
    if (sqlite3_step(version.get()) != SQLITE_ROW)
        return Fail(db);
    const bool expiryInMs = sqlite3_column_int64(version.get(), 0) >= kMillisecondExpiryVersion;

    // Cookies of containers, private windows and partitioned sites carry origin attributes; only
    // the plain ones are what the site set in an ordinary window. Schemas without that column have
    // only plain cookies.
    static constexpr const char* kQueries[] = {
        "SELECT host, path, expiry, isSecure, value FROM moz_cookies "
        "WHERE name = ?1 AND originAttributes = '' ORDER BY creationTime, id",
        "SELECT host, path, expiry, isSecure, value FROM moz_cookies WHERE name = ?1 ORDER BY creationTime, "
        "id",
    };
    Statement select;
    for (const char* sql : kQueries) {
        raw = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) == SQLITE_OK) {
            select.reset(raw);
            break;
        }
        if (IsCorrupt(sqlite3_extended_errcode(db)))
            return Fail(db);
    }
    if (!select)
        return Fail(db);
    if (sqlite3_bind_text(select.get(), 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT) !=
        SQLITE_OK)
        return Fail(db);

    Lookup result;
    for (;;) {
        const int rc = sqlite3_step(select.get());
        if (rc == SQLITE_DONE)
            break;
        if (rc != SQLITE_ROW)
            return Fail(db);
        const auto* host = reinterpret_cast<const char*>(sqlite3_column_text(select.get(), 0));
        const auto* path = reinterpret_cast<const char*>(sqlite3_column_text(select.get(), 1));
        if (!host || !path)
            continue;
        StoredCookie cookie;
        cookie.domain = host;
        cookie.includeSubdomains = cookie.domain.front() == '.';
        cookie.path = path;
        cookie.secure = sqlite3_column_int64(select.get(), 3) != 0;
        std::int64_t expiry = sqlite3_column_int64(select.get(), 2);
        if (expiryInMs)
            expiry = expiry / 1000 + (expiry % 1000 > 0 ? 1 : 0);
        cookie.expiry = expiry;
        if (!cookie.AppliesTo(url, now))
            continue;
        const auto* value = reinterpret_cast<const char*>(sqlite3_column_text(select.get(), 4));
        const int bytes = sqlite3_column_bytes(select.get(), 4);
        result.value = value ? std::string(value, static_cast<std::size_t>(bytes)) : std::string();
        break;
    }
    result.ok = true;
    return result;
}

Lookup OpenAndQuery(const std::string& target, int flags, const CookieUrl& url, const std::string& name,
                    std::int64_t now) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(target.c_str(), &raw, flags, nullptr);
    Database db(raw);
    if (rc != SQLITE_OK)
        return Fail(db.get());
    return Query(db.get(), url, name, now);
}

} // namespace

FirefoxCookieSource::FirefoxCookieSource(std::string profileFolder, std::string tempFolder)
    : m_strProfile(std::move(profileFolder)), m_strTemp(std::move(tempFolder)) {}

std::optional<std::string> FirefoxCookieSource::Find(const CookieUrl& url, const std::string& name,
                                                     std::int64_t now) {
    const std::string database = m_strProfile + "/cookies.sqlite";
    struct stat info {};
    if (::stat(database.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;

    // The browser may write while we copy; a torn copy is worth one more try.
    for (int attempt = 0; attempt < 2; ++attempt) {
        ScratchFolder scratch(m_strTemp);
        if (!scratch.Valid())
            break;
        const std::string copy = scratch.Path() + "/cookies.sqlite";
        // Never the -shm file: it maps the browser's live memory, and SQLite rebuilds it from the log.
        if (CopyFile(database, copy) != CopyResult::Ok ||
            CopyFile(database + "-wal", copy + "-wal") == CopyResult::Failed)
            break;
        const Lookup lookup = OpenAndQuery(copy, SQLITE_OPEN_READONLY, url, name, now);
        if (lookup.ok)
            return lookup.value;
        if (!lookup.corrupt)
            break;
    }
    // Last resort: the database file alone, read as it stands without taking any lock; rows that
    // are only in the log are missed.
    const Lookup lookup = OpenAndQuery(FileUri(database) + "?immutable=1",
                                       SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, url, name, now);
    return lookup.ok ? lookup.value : std::nullopt;
}

} // namespace platform
