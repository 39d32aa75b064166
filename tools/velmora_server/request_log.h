// One line per request on standard error: time, client address, kind, account, path, status and a
// note. Passwords never reach it; names and paths are escaped so a client cannot forge lines.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace velmora_server {

class CRequestLog {
public:
    // Any thread.
    void Write(std::string_view address, std::string_view kind, std::string_view account,
               std::string_view path, int status, std::string_view note);
    void Message(std::string_view text);

    // Bytes outside printable ASCII and the double quote become \xNN.
    static std::string Escape(std::string_view text);

private:
    std::mutex m_csLog;
};

} // namespace velmora_server
