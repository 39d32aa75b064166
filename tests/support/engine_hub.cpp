// A hub for engine tests: a CClientDlg on fakes with a real HTTP client on short time-outs.
#include "tests/support/engine_hub.h"

#include <mutex>

namespace testsupport {

namespace {

platform::SocketHttpOptions HttpOptions(const EngineHub::Options& options) {
    platform::SocketHttpOptions http;
    http.connectTimeout = options.connectTimeout;
    http.idleTimeout = options.idleTimeout;
    return http; // no proxy: the test's server is on the loopback address
}

} // namespace

EngineHub::EngineHub(const std::string& server) : EngineHub(server, Options{}) {}

EngineHub::EngineHub(const std::string& server, Options options)
    : m_http(HttpOptions(options)), m_site(kEngineHubSite, server) {
    const ClientServices services{m_loop,    m_registry, m_environment, m_shell,
                                  m_cookies, m_clock,    m_http,        m_site};
    m_pDlg = std::make_unique<CClientDlg>(services);
}

void EngineHub::SetAccount(const std::string& username, const std::string& password) {
    std::lock_guard<std::mutex> lock(m_pDlg->m_csSettings);
    m_pDlg->m_strUsername = username;
    m_pDlg->m_strPassword = password;
}

void EngineHub::SetDirectory(const std::string& directory) {
    std::lock_guard<std::mutex> lock(m_pDlg->m_csSettings);
    m_pDlg->m_strDirectory = directory;
}

std::vector<std::string> EngineHub::LogLines() {
    std::lock_guard<std::mutex> lock(m_pDlg->m_csLog);
    std::vector<std::string> lines;
    for (const std::string& line : m_pDlg->m_logLines)
        lines.push_back(line.size() >= 10 && line[0] == '<' && line[9] == '>' ? line.substr(10) : line);
    return lines;
}

void EngineHub::ClearLog() {
    std::lock_guard<std::mutex> lock(m_pDlg->m_csLog);
    m_pDlg->m_logLines.clear();
}

bool EngineHub::CloseRequested() {
    m_loop.RunPending();
    return m_loop.QuitCode().has_value();
}

} // namespace testsupport
