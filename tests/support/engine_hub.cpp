// A recording host for engine tests.
#include "tests/support/engine_hub.h"

#include "app/service_site.h"
#include "platform/ascii.h"

#include <cstdio>
#include <stdexcept>
#include <utility>

namespace testsupport {

namespace {

// Only the two time-outs are copied; every other field keeps its SocketHttpOptions default.
platform::SocketHttpOptions HttpOptions(const EngineHub::Options& options) {
    platform::SocketHttpOptions http;
    http.connectTimeout = options.connectTimeout;
    http.idleTimeout = options.idleTimeout;
    return http; // no proxy: the test's server is on the loopback address
}

// The path returned is appended to kEngineHubSite by Remind; a value outside the listed cases
// gives "", so the bare site would be opened.
const char* PageOf(Reminder reminder) {
    switch (reminder) {
    case Reminder::OutOfDate:
        return kPageOutOfDate;
    case Reminder::InvalidAccount:
        return kPageInvalidAccount;
    case Reminder::InvalidDirectory:
        return kPageInvalidDirectory;
    case Reminder::SpaceExceeded:
        return kPageSpaceExceeded;
    }
    return "";
}

} // namespace

// Options{} gives both time-outs 3000 ms.
EngineHub::EngineHub(const std::string& server) : EngineHub(server, Options{}) {}

EngineHub::EngineHub(const std::string& server, Options options) : m_http(HttpOptions(options)) {
    // Tests always name a loopback literal and a port.
    const std::size_t colon = server.rfind(':');
    if (colon == std::string::npos)
        throw std::invalid_argument("the test server has no port: " + server);
    m_strServerHost = server.substr(0, colon);
    if (m_strServerHost.size() > 2 && m_strServerHost.front() == '[')
        m_strServerHost = m_strServerHost.substr(1, m_strServerHost.size() - 2);
    const std::optional<std::uint16_t> port = platform::ParsePort(server.substr(colon + 1));
    if (!port)
        throw std::invalid_argument("the test server's port is not a port: " + server);
    m_nServerPort = *port;
}

// The generation is left alone; a test calls BumpSettingsGeneration itself to act like the form.
void EngineHub::SetAccount(const std::string& username, const std::string& password) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_settings.username = username;
    m_settings.password = password;
}

void EngineHub::SetDirectory(const std::string& directory) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_settings.directory = directory;
}

void EngineHub::BumpSettingsGeneration() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_settings.generation;
}

std::vector<std::string> EngineHub::LogLines() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_logLines;
}

void EngineHub::ClearLog() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_logLines.clear();
}

std::vector<CycleState> EngineHub::CycleStates() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_cycleStates;
}

int EngineHub::Uploads() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nUploads;
}

int EngineHub::Downloads() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nDownloads;
}

std::string EngineHub::LastFile() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_strLastFile;
}

bool EngineHub::CloseRequested() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bCloseRequested;
}

SyncHost::Settings EngineHub::CopySettings() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_settings;
}

std::uint64_t EngineHub::SettingsGeneration() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_settings.generation;
}

// Printed to standard error before the lock is taken, so the message shows in the test's output
// even if the test later fails.
void EngineHub::Log(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::lock_guard<std::mutex> lock(m_mutex);
    m_logLines.push_back(message);
}

void EngineHub::SetCycleState(CycleState state) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cycleStates.push_back(state);
}

// Any kind other than Upload counts as a download, and path replaces the last file recorded.
void EngineHub::CountAttempt(TransferKind kind, const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++(kind == TransferKind::Upload ? m_nUploads : m_nDownloads);
    m_strLastFile = path;
}

// The schedule decides with the fake clock's current time, so a test moves that clock to make a
// reminder due again; only a due reminder reaches the recording shell.
void EngineHub::Remind(Reminder reminder) {
    if (m_reminders.Due(reminder, m_clock.Now()))
        m_shell.Open(std::string(kEngineHubSite) + PageOf(reminder));
}

void EngineHub::RequestExit() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bCloseRequested = true;
}

void EngineHub::SetPaused(bool paused) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bPaused = paused;
}

HeldDeletions EngineHub::Held() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_held;
}

void EngineHub::Decide(DeletionDecision decision) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_decision = decision;
}

std::vector<std::chrono::milliseconds> EngineHub::RequestedCycles() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requestedCycles;
}

std::vector<TransferProgress> EngineHub::ProgressReports() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_progress;
}

bool EngineHub::Paused() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bPaused;
}

// Replaces what was held, and Held returns a copy of it.
void EngineHub::HoldDeletions(const HeldDeletions& held) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_held = held;
}

// Hands out the decision once: the stored value goes back to None, so a second call without a new
// Decide gets None.
DeletionDecision EngineHub::TakeDeletionDecision() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::exchange(m_decision, DeletionDecision::None);
}

void EngineHub::RequestCycleAfter(std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requestedCycles.push_back(delay);
}

void EngineHub::ReportProgress(const TransferProgress& progress) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_progress.push_back(progress);
}

std::string EngineHub::SiteHost() const {
    return std::string(kEngineHubSite).substr(std::string("https://").size());
}

} // namespace testsupport
