// Load on the configuration server over loopback. First 50 clients ask for the status page as fast as
// they can for 10 seconds (requests per second, latency percentiles, every response complete?). Then
// 500 idle connections are held open and one normal request is timed: is it still served? Last, 200
// posts send their header and hold back the body, left alone and then opened again whenever the server
// closes them, and normal requests are timed meanwhile (median and worst).
#include "app/client_dlg.h"
#include "app/service_site.h"
#include "config_server/config_server.h"
#include "platform/cookie_store.h"
#include "platform/environment.h"
#include "platform/http.h"
#include "platform/linux/posix_file_system.h"
#include "platform/linux/sock_diag_socket_owner.h"
#include "platform/linux/system_clock.h"
#include "platform/message_loop.h"
#include "platform/registry.h"
#include "platform/shell.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The pages reach none of these; they only make the hub whole.
class NullLoop final : public platform::MessageLoop {
public:
    // Accepts every call and drops it: posted tasks and timers never run and Run returns 0 at
    // once, so nothing the hub schedules through this loop ever fires during the benchmark.
    void Post(Task) override {}
    void SetTimer(unsigned, std::chrono::milliseconds, Task) override {}
    bool KillTimer(unsigned) override { return false; }
    void WatchFd(int, std::uint32_t, FdCallback) override {}
    void ModifyFd(int, std::uint32_t) override {}
    void UnwatchFd(int) override {}
    void AddPrepareHook(PrepareHook) override {}
    void SetTerminationHandler(Task) override {}
    int Run() override { return 0; }
    void Quit(int) override {}
};
// Open and Set fail and Query answers NotFound, so the preferences applied below are never stored
// anywhere.
class NullRegistry final : public platform::Registry {
public:
    bool Open(bool) override { return false; }
    QueryResult Query(const std::string&, char*, std::uint32_t&) const override {
        return QueryResult::NotFound;
    }
    bool Set(const std::string&, const char*, std::uint32_t) override { return false; }
    bool Close() override { return false; }
};
class NullEnvironment final : public platform::Environment {
public:
    std::optional<std::string> Get(const std::string&) const override { return std::nullopt; }
    std::optional<std::string> DesktopDirectory() const override { return std::nullopt; }
};
class NullShell final : public platform::Shell {
public:
    bool Open(const std::string&) override { return false; }
};
class NullCookies final : public platform::CookieStore {
public:
    bool GetCookie(const std::string&, const std::string&, char*, std::uint32_t&) override { return false; }
};
// OpenSession throws, so any attempt to open an HTTP session ends the run through the exception
// instead of touching the network.
class NullHttp final : public platform::HttpClient {
public:
    std::unique_ptr<platform::InternetSession> OpenSession(const std::string&) override {
        throw std::logic_error("not used");
    }
};

int Connect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

// One request on a new connection; the whole answer, or nullopt on any failure or after 30 s.
std::optional<std::string> Fetch(int port, const std::string& request) {
    const int fd = Connect(port);
    if (fd < 0)
        return std::nullopt;
    std::optional<std::string> answer;
    // MSG_NOSIGNAL turns a send to a connection the server already closed into an EPIPE error
    // instead of a SIGPIPE that would end the process; a partial send counts as failure too.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        std::string received;
        char buffer[16384];
        // One deadline for the whole exchange, not one per recv: each poll waits only for the time
        // still left, so a server that trickles bytes is still cut off at 30 s.
        const auto deadline = Clock::now() + 30s;
        for (;;) {
            pollfd ready{fd, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // A poll timeout (0) or error (-1) leaves answer unset, so a stalled read returns
            // nullopt even when some bytes already arrived.
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
                break;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n < 0)
                break;
            // Only an orderly close by the server completes the answer, so the comparisons below
            // depend on the server closing after each reply despite the keep-alive header.
            if (n == 0) {
                answer = std::move(received);
                break;
            }
            received.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return answer;
}

// Fractional milliseconds, e.g. 1500 µs gives 1.5.
double Millis(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

} // namespace

int main() {
    // 500 idle client sockets, their accepted ends and the table's duplicates live in this process.
    rlimit descriptors{};
    // Only a soft limit below 4096 is raised, capped by the hard limit: soft 1024 with hard 524288
    // becomes 4096, while hard 2048 gives 2048; a failing setrlimit is ignored.
    if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur < 4096) {
        descriptors.rlim_cur = std::min<rlim_t>(descriptors.rlim_max, 4096);
        ::setrlimit(RLIMIT_NOFILE, &descriptors);
    }

    NullLoop loop;
    NullRegistry registry;
    NullEnvironment environment;
    NullShell shell;
    NullCookies cookies;
    platform::SystemClock clock;
    NullHttp http;
    platform::PosixFileSystem files;
    const CServiceSite site("https://site.velmora.test", "127.0.0.1");
    // The hub gets the inert services above plus a real clock and a real file system, so only time
    // and file access behave as in the application.
    CClientDlg dlg(ClientServices{loop, registry, environment, shell, cookies, clock, http, files, site});

    // A realistic page: the shipped template, a full 500-line log and a folder of 200 small files.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("velmora-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    // Sizes 1000 to 1199 bytes, one per index, so each file in the listing has its own size.
    for (int i = 0; i < 200; ++i)
        std::ofstream(folder / ("file" + std::to_string(i) + ".txt")) << std::string(1000 + i, 'x');
    // The hub's own ways in: the preferences form for the folder, a cycle's attempt for the last file and
    // its end for the status text. Nothing is saved: the registry refuses.
    dlg.ApplyPreferences(PrefsFormValues{"bench", "bench", folder.string()});
    dlg.CountAttempt(TransferKind::Upload, "Documents/report final.pdf");
    dlg.SetCycleState(CycleState::Idle);
    for (int i = 0; i < 500; ++i)
        dlg.Log("Uploading: Documents/folder " + std::to_string(i) + "/a file with a longer name.txt");

    const platform::SockDiagSocketOwner socketOwner;
    CConfigServer server({std::string(VELMORA_SOURCE_DIR) + "/templates"}, socketOwner);
    // Run blocks on its own thread; main learns the port only through the hub, so this loop spins
    // until Run has set a non-zero port there.
    std::thread serverThread([&] { server.Run(&dlg); });
    while (dlg.Port() == 0)
        std::this_thread::sleep_for(1ms);
    const int port = dlg.Port();
    const std::string request = "GET /Status.htm HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                                "\r\nUser-Agent: load\r\nAccept: text/html\r\nConnection: keep-alive\r\n\r\n";
    // Fetched once and then compared byte for byte with every later answer, so any page that
    // differs between requests is counted as incomplete.
    const std::optional<std::string> reference = Fetch(port, request);
    if (!reference || !reference->starts_with("HTTP/1.0 200 OK\r\n\r\n\r\n") ||
        !reference->ends_with("</html>\n")) {
        std::fprintf(stderr, "the status page could not be fetched; is templates/status.htm there?\n");
        return 1;
    }

    // Phase 1: 50 concurrent clients for 10 seconds.
    constexpr int kClients = 50;
    constexpr auto kDuration = 10s;
    // One latency vector per client, so each thread appends only to its own and needs no lock; the
    // counters shared across threads are atomics.
    std::vector<std::vector<Clock::duration>> latencies(kClients);
    std::atomic<long> incomplete{0};
    std::atomic<long> unanswered{0};
    const auto start = Clock::now();
    const auto stop = start + kDuration;
    {
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c) {
            // c is captured by value because the loop variable changes before the thread reads it.
            clients.emplace_back([&, c] {
                // A request started just before stop runs to completion and is counted, which is
                // why seconds is measured after the joins rather than taken as 10.
                while (Clock::now() < stop) {
                    const auto begin = Clock::now();
                    const std::optional<std::string> answer = Fetch(port, request);
                    latencies[c].push_back(Clock::now() - begin);
                    // nullopt or an empty answer counts as unanswered, any other differing answer
                    // as incomplete; the latency of a failure, up to the 30 s timeout, is recorded
                    // as well.
                    if (!answer || answer->empty())
                        ++unanswered;
                    else if (*answer != *reference)
                        ++incomplete;
                }
            });
        }
        for (std::thread& client : clients)
            client.join();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<Clock::duration> all;
    for (const auto& list : latencies)
        all.insert(all.end(), list.begin(), list.end());
    std::sort(all.begin(), all.end());
    const auto percentile = [&](double p) {
        // Index floor(p × (n − 1)) into the sorted list: with 1001 samples p50 reads index 500 and
        // p99 reads index 990.
        return Millis(all[static_cast<std::size_t>(p * (all.size() - 1))]);
    };
    std::printf("status page, %d concurrent clients, %.1f s, page of %zu bytes\n", kClients, seconds,
                reference->size());
    std::printf("  requests: %zu (%.0f per second)\n", all.size(), static_cast<double>(all.size()) / seconds);
    std::printf("  latency: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", percentile(0.5), percentile(0.99),
                Millis(all.back()));
    std::printf("  complete and identical responses: %zu of %zu (%ld unanswered, %ld incomplete)\n",
                all.size() - static_cast<std::size_t>(incomplete.load() + unanswered.load()), all.size(),
                unanswered.load(), incomplete.load());

    // Phase 2: 500 idle connections, then one normal request.
    server.WaitForConnections(10s);
    constexpr int kIdle = 500;
    std::vector<int> idle;
    // Failed connects are dropped, so fewer than 500 sockets may be held; the printed count is the
    // real one.
    for (int i = 0; i < kIdle; ++i) {
        const int fd = Connect(port);
        if (fd >= 0)
            idle.push_back(fd);
    }
    // Once while the idle connections are fresh, then after they have sat idle for a while.
    std::printf("%zu idle connections held open\n", idle.size());
    // Prints NOT served for a failure, a timeout or any answer that differs from the reference.
    const auto timed = [&](const char* when) {
        const auto begin = Clock::now();
        const std::optional<std::string> answer = Fetch(port, request);
        const auto took = Clock::now() - begin;
        std::printf("  normal request %s: %s in %.2f ms\n", when,
                    answer && *answer == *reference ? "served" : "NOT served", Millis(took));
    };
    timed("at once");
    std::this_thread::sleep_for(500ms);
    timed("0.5 s later");
    int closedByServer = 0;
    // Non-blocking one-byte recv: 0 is an orderly close and an error other than EAGAIN/EWOULDBLOCK
    // (such as a reset) is also a close; EAGAIN means still open and silent, and a received byte
    // counts as open.
    for (const int fd : idle) {
        char byte;
        const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
            ++closedByServer;
    }
    std::printf("  idle connections the server closed: %d; still open: %zu\n", closedByServer,
                idle.size() - static_cast<std::size_t>(closedByServer));

    // All idle sockets are closed before phase 3, which frees their descriptors for the held
    // posts.
    for (const int fd : idle)
        ::close(fd);

    // Phase 3: posts that hold back their body.
    server.WaitForConnections(10s);
    constexpr int kHeld = 200;
    constexpr int kTimed = 20;
    const std::string host = "localhost:" + std::to_string(port);
    // The header promises a 120-byte body that is never sent, so the server is left waiting for
    // it; Origin names the same host as Host.
    const std::string heldPost = "POST /PrefsPost.htm HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" +
                                 host +
                                 "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                 "Content-Length: 120\r\n\r\n";
    // -1 when the connect fails or the header goes out only in part, with the socket closed in the
    // latter case.
    const auto openHeld = [&] {
        const int fd = Connect(port);
        if (fd >= 0 && ::send(fd, heldPost.data(), heldPost.size(), MSG_NOSIGNAL) !=
                           static_cast<ssize_t>(heldPost.size())) {
            ::close(fd);
            return -1;
        }
        return fd;
    };
    // 20 requests 50 ms apart, about one second in all; median is took[10] of the sorted 20, worst
    // the last.
    const auto timeRequests = [&](const char* label) {
        std::vector<double> took;
        int failed = 0;
        for (int i = 0; i < kTimed; ++i) {
            const auto begin = Clock::now();
            const std::optional<std::string> answer = Fetch(port, request);
            took.push_back(Millis(Clock::now() - begin));
            failed += answer && *answer == *reference ? 0 : 1;
            std::this_thread::sleep_for(50ms);
        }
        std::sort(took.begin(), took.end());
        std::printf("  %s: normal request median %.2f ms, worst %.2f ms; %d of %d not served\n", label,
                    took[took.size() / 2], took.back(), failed, kTimed);
    };
    // The same close test as in phase 2.
    const auto serverClosed = [](int fd) {
        char byte;
        const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    };

    std::vector<int> held;
    for (int i = 0; i < kHeld; ++i) {
        if (const int fd = openHeld(); fd >= 0)
            held.push_back(fd);
    }
    std::printf("%zu posts holding back their body\n", held.size());
    timed("at once");
    std::this_thread::sleep_for(1s);
    timeRequests("held, left alone");
    std::printf("  held posts the server closed: %ld\n",
                static_cast<long>(std::count_if(held.begin(), held.end(), serverClosed)));

    // An attacker that opens a new one for each the server closes.
    std::atomic<bool> stopReopening{false};
    std::atomic<long> reopened{0};
    // Polls every held socket with a 10 ms timeout, so stopReopening is rechecked at least that
    // often when nothing happens; a closed socket is replaced in place, keeping held[i] matched to
    // ready[i].
    std::thread reopener([&] {
        while (!stopReopening) {
            std::vector<pollfd> ready;
            for (const int fd : held)
                ready.push_back({fd, POLLIN, 0});
            // An entry left at -1 by a failed openHeld is ignored by poll, since poll skips
            // negative descriptors, so it is never reopened.
            if (::poll(ready.data(), ready.size(), 10) <= 0)
                continue;
            for (std::size_t i = 0; i < ready.size(); ++i) {
                // POLLIN also fires when the server sends data, so serverClosed confirms the close
                // before the socket is replaced.
                if (ready[i].revents == 0 || !serverClosed(held[i]))
                    continue;
                ::close(held[i]);
                held[i] = openHeld();
                ++reopened;
            }
        }
    });
    std::this_thread::sleep_for(1s);
    // Main leaves held alone while the reopener runs; only after the join below does it read held
    // again.
    timeRequests("held, opened again whenever closed");
    stopReopening = true;
    reopener.join();
    std::printf("  held posts opened again: %ld\n", reopened.load());
    for (const int fd : held) {
        if (fd >= 0)
            ::close(fd);
    }

    // The server thread is joined before the folder that its pages list is removed.
    server.Stop();
    serverThread.join();
    server.WaitForConnections(30s);
    std::filesystem::remove_all(folder);
    return 0;
}
