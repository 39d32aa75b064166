// The server's request log on standard error.
#include "tools/velmora_server/request_log.h"

#include <cstdio>
#include <ctime>

namespace velmora_server {

namespace {

// UTC time in the form year-month-dayThh:mm:ssZ, which is 20 characters plus the NUL inside the
// 32-byte buffer.
std::string Now() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

} // namespace

std::string CRequestLog::Escape(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Escaping newlines and quotes keeps a client value from ending the line or closing its
        // quoted field. A newline becomes \x0A, and UTF-8 is escaped byte by byte.
        if (byte < 0x20 || byte >= 0x7f || c == '"') {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", byte);
            escaped += hex;
        } else {
            escaped += c;
        }
    }
    return escaped;
}

void CRequestLog::Write(std::string_view address, std::string_view kind, std::string_view account,
                        std::string_view path, int status, std::string_view note) {
    // The kind is written as given, without escaping.
    std::string line = Now() + " " + Escape(address) + " " + std::string(kind) + " account=\"" +
                       Escape(account) + "\" path=\"" + Escape(path) + "\" status=" + std::to_string(status);
    if (!note.empty())
        line += " " + Escape(note);
    line += "\n";
    // The line is built before locking. The lock covers only the write and the flush, so lines
    // from different threads never interleave.
    std::lock_guard<std::mutex> lock(m_csLog);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void CRequestLog::Message(std::string_view text) {
    const std::string line = Now() + " " + Escape(text) + "\n";
    std::lock_guard<std::mutex> lock(m_csLog);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

} // namespace velmora_server
