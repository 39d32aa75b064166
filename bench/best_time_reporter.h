// Console output of Google Benchmark plus the best CPU time per iteration of every benchmark, so that
// a program can print the ratio of two measurements made in the same run. On a shared machine the
// CPU time of a single-threaded loop, best of several interleaved repetitions, is the figure least
// disturbed by other work; wall time there mostly measures waiting for a core.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <string>
#include <vector>

class BestTimeReporter : public benchmark::ConsoleReporter {
public:
    // Plain text: the report is often kept in a file or pasted into a review.
    BestTimeReporter() : ConsoleReporter(OO_None) {}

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
    const std::vector<std::string>& Errors() const { return m_errors; }

private:
    std::map<std::string, std::vector<double>> m_times;
    std::vector<std::string> m_errors;
};

// Runs the registered benchmarks with interleaved repetitions unless the command line says otherwise.
// Returns false when the command line holds an unknown argument.
inline bool RunBenchmarks(int argc, char** argv, BestTimeReporter& reporter, int repetitions) {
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
