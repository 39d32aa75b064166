// Starts the client in a private home, reads its standard error on a thread, and ends it with the test.
#include "tests/support/client_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

// Environment walks this null-terminated array of "NAME=value" strings and keeps only the entries
// IsPassedThrough accepts.
extern char** environ;

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// open.log has no change notification here, so WaitForOpened rereads it at this interval until its
// deadline.
constexpr auto kPollStep = std::chrono::milliseconds(10);
// The client is asked to stop first, so a run under the sanitizers can still report what it found.
constexpr auto kStopGrace = std::chrono::seconds(5);

// A final fragment without a newline still becomes a line, so "a\nb" gives {"a", "b"} and text
// still being written is seen; empty text gives no lines.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Counts lines, not occurrences: a line holding text twice adds one.
std::size_t CountContaining(const std::vector<std::string>& lines, const std::string& text) {
    std::size_t count = 0;
    for (const std::string& line : lines)
        count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
}

// Variables a sanitizer build or a proxy-free loopback needs from the test's own environment.
bool IsPassedThrough(const std::string& entry) {
    // Each prefix ends in '=', so "PATHX=..." does not match "PATH="; rfind at position 0 is a
    // starts-with test.
    static const char* const kPrefixes[] = {
        "PATH=", "TMPDIR=", "ASAN_OPTIONS=", "UBSAN_OPTIONS=", "LSAN_OPTIONS=", "TSAN_OPTIONS=", "TZ="};
    for (const char* prefix : kPrefixes) {
        if (entry.rfind(prefix, 0) == 0)
            return true;
    }
    return false;
}

} // namespace

// m_home already exists when the body runs, since members are built first; mkdir fails if "run" is
// already there, and chmod sets 0700 exactly, whatever the umask left.
ClientProcess::ClientProcess(ClientProcessOptions options) : m_options(std::move(options)) {
    std::filesystem::create_directories(m_home.Join(".config"));
    // The instance lock lives here; the client accepts only a folder private to its user.
    if (::mkdir(m_home.Join("run").c_str(), 0700) != 0 || ::chmod(m_home.Join("run").c_str(), 0700) != 0)
        throw std::runtime_error("cannot make the runtime folder");
}

// Runs whether or not Start was called: without a child, SendSignal is false and nothing is waited
// for.
ClientProcess::~ClientProcess() {
    // SendSignal is also false once the child was reaped; Kill follows only when it is still
    // running after kStopGrace.
    if (SendSignal(SIGTERM) && !WaitForExit(kStopGrace))
        m_child.Kill();
    // Only Start makes the reader; waking it through the eventfd and joining before Log is read
    // means the checks below see all the output it collected.
    if (m_reader.joinable()) {
        // An eventfd write must be 8 bytes; adding 1 makes m_stop readable, which is what the
        // reader's poll waits for.
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_stop.Get(), &one, sizeof one);
        m_reader.join();
    }
    // A sanitizer build reports on standard error; a report fails the test even when the program
    // went on to do what the test expected.
    const std::string output = Log();
    for (const char* report :
         {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "WARNING: ThreadSanitizer"}) {
        if (output.find(report) != std::string::npos)
            ADD_FAILURE() << "the client's sanitizers reported \"" << report << "\"";
    }
    // Also true for the sanitizer failures just added, so a report is printed together with the
    // log and the opened list.
    if (::testing::Test::HasFailure())
        std::fprintf(stderr, "--- velmora standard error ---\n%s--- end ---\n--- opened ---\n%s--- end ---\n",
                     Log().c_str(),
                     [this] {
                         std::string text;
                         for (const std::string& line : Opened())
                             text += line + "\n";
                         return text;
                     }()
                         .c_str());
}

// The folder is set to owner_all, replacing its mode (0700); the file gets 0600 only after it is
// written, and the values go in unescaped.
void ClientProcess::WriteSettings(const std::string& username, const std::string& password,
                                  const std::string& directory) const {
    const std::filesystem::path file = SettingsFile();
    std::filesystem::create_directories(file.parent_path());
    std::filesystem::permissions(file.parent_path(), std::filesystem::perms::owner_all);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << "[VelMora]\nUsername=" << username << "\nPassword=" << password << "\nDirectory=" << directory
        << "\n";
    out.close();
    // close sets failbit when the final flush fails, so this also catches errors that only show at
    // close.
    if (!out)
        throw std::runtime_error("cannot write " + file.string());
    std::filesystem::permissions(file,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Later values win: each name first removes every entry starting with "NAME=", then adds its own.
// For example, extraEnvironment {"PATH", "/x"} drops the inherited PATH and leaves "PATH=/x".
std::vector<std::string> ClientProcess::Environment() const {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry; ++entry) {
        if (IsPassedThrough(*entry))
            entries.emplace_back(*entry);
    }
    std::vector<std::pair<std::string, std::string>> values{
        {"HOME", m_home.Path()},
        {"XDG_CONFIG_HOME", m_home.Join(".config")},
        {"XDG_RUNTIME_DIR", m_home.Join("run")},
        {"VELMORA_SERVER", m_options.server},
        {"VELMORA_SITE", m_options.site},
        {"VELMORA_OPENER", std::string(VELMORA_SOURCE_DIR) + "/tests/support/record_opener.sh"},
        {"OPEN_LOG", m_home.Join("open.log")},
    };
    // With no bus address the variable stays unset, since IsPassedThrough never keeps it.
    if (m_options.busAddress)
        values.emplace_back("DBUS_SESSION_BUS_ADDRESS", *m_options.busAddress);
    values.insert(values.end(), m_options.extraEnvironment.begin(), m_options.extraEnvironment.end());
    for (const auto& [name, value] : values) {
        const std::string prefix = name + "=";
        std::erase_if(entries, [&prefix](const std::string& entry) { return entry.rfind(prefix, 0) == 0; });
        entries.push_back(prefix + value);
    }
    return entries;
}

void ClientProcess::Start() {
    if (m_child.Pid() > 0)
        throw std::runtime_error("the client runs already");
    const std::optional<unsigned> user = m_options.runAsUser;
    // lchown changes links themselves, not what they point to, and the recursive iterator does not
    // descend into linked folders by default.
    if (user) {
        // Everything the test prepared in the home becomes the user's, as it would be in a real one.
        if (::lchown(m_home.Path().c_str(), *user, *user) != 0)
            throw std::runtime_error("cannot give the home to the user");
        for (const auto& entry : std::filesystem::recursive_directory_iterator(m_home.Path())) {
            if (::lchown(entry.path().c_str(), *user, *user) != 0)
                throw std::runtime_error("cannot give " + entry.path().string() + " to the user");
        }
    }

    Pipe standardError = MakePipe();
    // The counter starts at 0, so m_stop is not readable until the destructor writes to it.
    m_stop.Reset(::eventfd(0, EFD_CLOEXEC));
    if (!m_stop.Valid())
        throw std::runtime_error("cannot make an eventfd");
    ChildProgram program;
    program.arguments = {m_options.binary};
    program.environment = Environment();
    program.standardError = standardError.writeEnd.Get();
    program.workingDirectory = m_options.workingDirectory;
    program.runAsUser = user;
    m_child = ChildProcess(program);
    // The parent's copy of the write end must close, or read would never see end of file: the pipe
    // stays open as long as any holder of the write end lives.
    standardError.writeEnd.Reset();
    m_stderr = std::move(standardError.readEnd);
    // Started last, once m_stderr and m_stop hold the descriptors the thread polls.
    m_reader = std::thread([this] { ReadStandardError(); });
}

// Blocks in poll with no timeout until output, end of file, the stop signal or a poll error, and
// only a signal interruption restarts it.
void ClientProcess::ReadStandardError() {
    for (;;) {
        pollfd watch[2] = {{m_stderr.Get(), POLLIN, 0}, {m_stop.Get(), POLLIN, 0}};
        const int ready = ::poll(watch, 2, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return;
        // Checked before the stop descriptor, so data already waiting is read even when both are
        // ready.
        if (watch[0].revents != 0) {
            char buffer[4096];
            const ssize_t n = ::read(m_stderr.Get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            // Notifying after the lock is released lets WaitForLogLine wake and recheck at once.
            if (n > 0) {
                {
                    std::lock_guard lock(m_mutex);
                    m_output.append(buffer, static_cast<std::size_t>(n));
                }
                m_changed.notify_all();
                continue;
            }
            // End of file: the program and whatever it started have closed their standard error.
            return;
        }
        if (watch[1].revents != 0) {
            // Stopping: take what the program wrote before it ended, but wait for no one else who may
            // still hold the pipe (a page opener it started).
            DrainStandardError();
            return;
        }
    }
}

// The zero timeout reads only what is already buffered: it stops at the first empty poll, end of
// file or read error.
void ClientProcess::DrainStandardError() {
    for (;;) {
        pollfd watch{m_stderr.Get(), POLLIN, 0};
        if (::poll(&watch, 1, 0) <= 0)
            return;
        char buffer[4096];
        const ssize_t n = ::read(m_stderr.Get(), buffer, sizeof buffer);
        if (n <= 0)
            return;
        std::lock_guard lock(m_mutex);
        m_output.append(buffer, static_cast<std::size_t>(n));
    }
}

std::string ClientProcess::Log() const {
    std::lock_guard lock(m_mutex);
    return m_output;
}

std::vector<std::string> ClientProcess::LogLines() const {
    return SplitLines(Log());
}

// wait_for tests the predicate before it waits, so text already logged returns true at once; each
// wake re-splits the whole output. With count 2, two separate lines must contain text.
bool ClientProcess::WaitForLogLine(const std::string& text, std::chrono::milliseconds timeout,
                                   std::size_t count) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout,
                              [&] { return CountContaining(SplitLines(m_output), text) >= count; });
}

// A missing open.log gives an empty list, because the stream fails before the first getline.
std::vector<std::string> ClientProcess::Opened() const {
    std::ifstream in(m_home.Join("open.log"), std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The file is checked at least once even with a zero timeout. With lines "a x", "b", "c x", text
// "x" and count 2, the answer is "c x"; a count of 0 never matches, so the wait runs to the
// deadline.
std::optional<std::string> ClientProcess::WaitForOpened(const std::string& text,
                                                        std::chrono::milliseconds timeout,
                                                        std::size_t count) const {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        std::size_t seen = 0;
        for (const std::string& line : Opened()) {
            if (line.find(text) != std::string::npos && ++seen == count)
                return line;
        }
        if (Clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(kPollStep);
    }
}

bool ClientProcess::SendSignal(int signal) const {
    return m_child.Signal(signal);
}

std::optional<int> ClientProcess::WaitForExit(std::chrono::milliseconds timeout) {
    return m_child.Wait(timeout);
}

} // namespace testsupport
