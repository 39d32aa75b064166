// The one way our benchmark programs run Google Benchmark: interleaved repetitions, the console report,
// and per benchmark the best and median CPU time per iteration and the least of each counter, so a
// program can print the ratio of two measurements made in the same run. On a shared machine the CPU time
// of a single-threaded loop, best of several interleaved repetitions, is the figure least disturbed by
// other work; wall time there mostly measures waiting for a core.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <vector>

class BenchReporter : public benchmark::ConsoleReporter {
public:
    // Plain text: the report is often kept in a file or pasted into a review.
    BenchReporter() : ConsoleReporter(OO_None) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration)
                continue;
            std::string name = run.run_name.function_name;
            if (!run.run_name.args.empty())
                name += "/" + run.run_name.args;
            if (run.error_occurred) {
                m_errors.push_back(name + ": " + run.error_message);
                continue;
            }
            m_times[name].push_back(run.GetAdjustedCPUTime() /
                                    benchmark::GetTimeUnitMultiplier(run.time_unit));
            for (const auto& [counter, value] : run.counters) {
                const auto [it, inserted] = m_least.emplace(name + "." + counter, value.value);
                if (!inserted)
                    it->second = std::min(it->second, value.value);
            }
        }
    }

    // Best CPU seconds per iteration of "Function/arguments"; 0 when it did not run or failed.
    double Best(const std::string& name) const {
        const auto it = m_times.find(name);
        return it == m_times.end() ? 0.0 : *std::min_element(it->second.begin(), it->second.end());
    }
    // The median over the repetitions, the figure to quote beside the best.
    double Median(const std::string& name) const {
        const auto it = m_times.find(name);
        if (it == m_times.end())
            return 0.0;
        std::vector<double> times = it->second;
        std::sort(times.begin(), times.end());
        const std::size_t half = times.size() / 2;
        return times.size() % 2 ? times[half] : (times[half - 1] + times[half]) / 2;
    }
    // The least value over the repetitions of a counter of "Function" or "Function/arguments"; 0 when it
    // did not run.
    double Least(const std::string& name, const std::string& counter) const {
        const auto it = m_least.find(name + "." + counter);
        return it == m_least.end() ? 0.0 : it->second;
    }

    // Prints the benchmarks that failed; the program's exit code: 0, or 2 when one failed.
    int ReportErrors() const {
        for (const std::string& error : m_errors)
            std::printf("error: %s\n", error.c_str());
        return m_errors.empty() ? 0 : 2;
    }

private:
    std::map<std::string, std::vector<double>> m_times;
    std::map<std::string, double> m_least;
    std::vector<std::string> m_errors;
};

// Runs the registered benchmarks with interleaved repetitions unless the command line says otherwise.
// Returns false when the command line holds an unknown argument.
inline bool RunBenchmarks(int argc, char** argv, BenchReporter& reporter, int repetitions) {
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
    // The summary that follows starts on a line of its own, after the report.
    reporter.GetOutputStream() << std::endl;
    return true;
}
