// A recording host for configuration-server tests.
#include "tests/support/config_hub.h"

namespace testsupport {

// Each setter and getter here takes m_mutex, so a test may read or change the state while the
// server calls the overrides.
void ConfigHub::SetStatus(const StatusSnapshot& status) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_status = status;
}

void ConfigHub::SetPreferences(const PrefsSnapshot& prefs) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_prefs = prefs;
}

void ConfigHub::SetVerdict(FormVerdict verdict) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_verdict = verdict;
}

// Returns copies, so the test can look at them while more entries are appended.
std::vector<PrefsFormValues> ConfigHub::AppliedForms() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_forms;
}

std::vector<bool> ConfigHub::PauseRequests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pauses;
}

std::vector<DeletionDecision> ConfigHub::Decisions() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_decisions;
}

std::vector<std::string> ConfigHub::LogLines() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_logLines;
}

ConfigHost::StatusSnapshot ConfigHub::Status() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_status;
}

ConfigHost::PrefsSnapshot ConfigHub::Preferences() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_prefs;
}

// The form is recorded whatever the verdict, so rejected forms also appear in AppliedForms.
ConfigHost::FormVerdict ConfigHub::ApplyPreferences(const PrefsFormValues& form) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_forms.push_back(form);
    return m_verdict;
}

// Every call is appended, even a repeat, so true, true records two requests.
void ConfigHub::SetPaused(bool paused) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pauses.push_back(paused);
}

void ConfigHub::DecideHeldDeletions(DeletionDecision decision) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_decisions.push_back(decision);
}

void ConfigHub::Log(const std::string& message) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_logLines.push_back(message);
}

std::string ConfigHub::LocalUrl(const char* page) const {
    return "http://localhost:" + std::to_string(Port()) + page;
}

} // namespace testsupport
