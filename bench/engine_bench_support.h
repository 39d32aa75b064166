// Measuring the engine's transfers on a shared machine: wall time, the client's CPU time and the CPU
// time of the velmora-server child, recorded per run as counters, and the least of each over the runs.
#pragma once

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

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

// The console output, plus the least of each counter over the repetitions of every benchmark.
class CounterReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration)
                continue;
            std::string benchmark = run.run_name.function_name;
            if (!run.run_name.args.empty())
                benchmark += "/" + run.run_name.args;
            if (run.error_occurred) {
                m_errors.push_back(benchmark + ": " + run.error_message);
                continue;
            }
            for (const auto& [name, counter] : run.counters) {
                const auto [it, inserted] = m_least.emplace(benchmark + "." + name, counter.value);
                if (!inserted)
                    it->second = std::min(it->second, counter.value);
            }
        }
    }
    // The least value of a counter of "Function" or "Function/arguments"; 0 when it did not run.
    double Least(const std::string& benchmark, const std::string& counter) const {
        const auto it = m_least.find(benchmark + "." + counter);
        return it == m_least.end() ? 0.0 : it->second;
    }
    const std::vector<std::string>& Errors() const { return m_errors; }

private:
    std::map<std::string, double> m_least;
    std::vector<std::string> m_errors;
};

// Runs the registered benchmarks with interleaved repetitions unless the command line says otherwise.
inline bool RunWithCounters(int argc, char** argv, CounterReporter& reporter, int repetitions) {
    std::string repeat = "--benchmark_repetitions=" + std::to_string(repetitions);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    std::vector<char*> args{argv[0], repeat.data(), interleave.data()};
    args.insert(args.end(), argv + 1, argv + argc); // later flags win
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return false;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return true;
}
