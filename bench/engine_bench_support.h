// Measuring the engine on a shared machine: wall time, the client's CPU time and the CPU time of the
// velmora-server child, recorded per run as counters (bench_runner.h keeps the least of each over the
// runs); and the resident size of a process, for the children that measure the client's memory.
#pragma once

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

// A resident-size line of /proc/self/status ("VmHWM" for the peak, "VmRSS" for now) in KiB; -1 when absent.
inline long StatusKib(const char* field) {
    std::ifstream status("/proc/self/status");
    const std::string prefix = std::string(field) + ":";
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(prefix))
            return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    }
    return -1;
}

inline double ProcessCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// CPU seconds used so far by our child process named velmora-server; 0 when there is none.
inline double ServerCpuSeconds() {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream children(task.path() / "children");
        long pid = 0;
        while (children >> pid) {
            const std::string proc = "/proc/" + std::to_string(pid);
            std::string comm;
            std::getline(std::ifstream(proc + "/comm") >> std::ws, comm);
            if (comm != "velmora-server")
                continue;
            std::ifstream stat(proc + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            const std::size_t close = text.rfind(')');
            if (close == std::string::npos)
                return 0;
            // After the name: state, then fields 4 to 13; utime and stime are fields 14 and 15.
            std::istringstream fields(text.substr(close + 2));
            std::string field;
            for (int i = 3; i <= 13; ++i)
                fields >> field;
            double user = 0, system = 0;
            fields >> user >> system;
            return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
        }
    }
    return 0;
}

// Records wall, client CPU and server CPU seconds of the code between construction and Stop.
class Stopwatch {
public:
    Stopwatch()
        : m_wall(std::chrono::steady_clock::now()), m_client(ProcessCpuSeconds()),
          m_server(ServerCpuSeconds()) {}
    void Stop(benchmark::State& state) {
        state.counters["wall"] =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - m_wall).count();
        state.counters["client_cpu"] = ProcessCpuSeconds() - m_client;
        state.counters["server_cpu"] = ServerCpuSeconds() - m_server;
    }

private:
    std::chrono::steady_clock::time_point m_wall;
    double m_client;
    double m_server;
};
