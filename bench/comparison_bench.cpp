// The listing and index comparison at 1,000, 10,000 and 100,000 files with a few hundred changes,
// beside the literal rule (every key searched in the whole other text). The literal rule runs up to
// 30,000 files and is scaled quadratically beyond; where both run, their decisions must agree.
#include "bench/bench_runner.h"
#include "platform/unique_fd.h"
#include "sync/index_comparison.h"
#include "tests/support/naive_comparison.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kChangesPerKind = 100;   // new local files, new server files, files deleted locally
constexpr int kLargestLiteral = 30000; // beyond this the literal rule takes minutes
constexpr int kGoalFiles = 100000;
constexpr double kGoalSpeedUp = 500;

struct Folder {
    std::string current; // this cycle's listing, in enumeration order
    std::string index;   // the server's index, in its own (sorted) order
    std::string old;     // the previous cycle's listing
};

std::string PathOf(int n) {
    static const char* const kExtensions[] = {".txt", ".jpg", ".docx", ".pdf", ".mp3"};
    return "Folder " + std::to_string(n % 97) + "\\Sub " + std::to_string(n % 13) + "\\file_" +
           std::to_string(n) + kExtensions[n % 5];
}

// A quoted path, a semicolon and the rest of the line. (Built by appending: GCC 12 at -O3 warns
// falsely about operator+ on a literal and a string.)
std::string Line(const std::string& path, const std::string& rest) {
    std::string line;
    line.reserve(path.size() + rest.size() + 3);
    line += '"';
    line += path;
    line += "\";";
    line += rest;
    return line;
}

// files files on each side. Files 0..99 were deleted locally since the last cycle, files..files+99
// are new on the server, files+100..files+199 are new locally.
const Folder& FolderOf(int files) {
    static std::map<int, Folder> cache;
    const auto found = cache.find(files);
    if (found != cache.end())
        return found->second;
    Folder folder;
    const int total = files + 2 * kChangesPerKind;
    for (int n = 0; n < files + kChangesPerKind; ++n)
        folder.index += Line(PathOf(n), std::to_string(n * 37 % 100000) + ",1700000000\n");
    std::vector<int> order(static_cast<std::size_t>(total));
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), std::mt19937(414));
    for (const int n : order) {
        const bool deletedLocally = n < kChangesPerKind;
        const bool newOnServer = n >= files && n < files + kChangesPerKind;
        const bool newLocally = n >= files + kChangesPerKind;
        const std::string line = Line(PathOf(n), std::to_string(1700000000 + n) + ",\n");
        if (!deletedLocally && !newOnServer)
            folder.current += line;
        if (!newOnServer && !newLocally)
            folder.old += line;
    }
    return cache.emplace(files, std::move(folder)).first->second;
}

// The comparison traces every item on standard output; the benchmark's own report must stay readable.
class QuietStdout {
public:
    QuietStdout() : m_saved(::dup(STDOUT_FILENO)) {
        std::fflush(stdout);
        const platform::UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        if (null.Valid())
            ::dup2(null.Get(), STDOUT_FILENO);
    }
    ~QuietStdout() {
        std::fflush(stdout);
        if (m_saved.Valid())
            ::dup2(m_saved.Get(), STDOUT_FILENO);
    }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

private:
    platform::UniqueFd m_saved;
};

ActionList FastDecisions(const Folder& folder) {
    QuietStdout quiet;
    ActionList actions;
    CIndexComparison::Compare(folder.current, folder.index, folder.old, {}, actions);
    return actions;
}

bool Same(const ActionList& a, const ActionList& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const ActionItem& x, const ActionItem& y) {
        return x.kind == y.kind && x.path == y.path;
    });
}

void Fast(benchmark::State& state) {
    const Folder& folder = FolderOf(static_cast<int>(state.range(0)));
    const ActionList expected = FastDecisions(folder);
    const auto count = [&expected](ActionKind kind) {
        return std::count_if(expected.begin(), expected.end(),
                             [kind](const ActionItem& a) { return a.kind == kind; });
    };
    if (count(ActionKind::Upload) != kChangesPerKind || count(ActionKind::Download) != kChangesPerKind ||
        count(ActionKind::DeleteServerFile) != kChangesPerKind) {
        state.SkipWithError("unexpected decisions");
        return;
    }
    QuietStdout quiet;
    for (auto _ : state) {
        ActionList actions;
        CIndexComparison::Compare(folder.current, folder.index, folder.old, {}, actions);
        benchmark::DoNotOptimize(actions);
    }
}

void Literal(benchmark::State& state) {
    const Folder& folder = FolderOf(static_cast<int>(state.range(0)));
    const ActionList expected = FastDecisions(folder);
    ActionList actions;
    for (auto _ : state) {
        actions.clear();
        testsupport::NaiveComparison::Compare(folder.current, folder.index, folder.old, {}, actions);
        benchmark::DoNotOptimize(actions);
    }
    if (!Same(actions, expected))
        state.SkipWithError("the literal rule and the fast comparison disagree");
}

} // namespace

BENCHMARK(Fast)->Arg(1000)->Arg(10000)->Arg(kGoalFiles)->Unit(benchmark::kMillisecond)->MinTime(0.2);
BENCHMARK(Literal)->Arg(1000)->Unit(benchmark::kMillisecond)->MinTime(0.2);
BENCHMARK(Literal)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(Literal)->Arg(kLargestLiteral)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(2);

int main(int argc, char** argv) {
    BenchReporter reporter;
    if (!RunBenchmarks(argc, argv, reporter, 10))
        return 1;
    for (const int files : {1000, 10000, kGoalFiles}) {
        const std::string fastName = "Fast/" + std::to_string(files);
        const int measuredAt = std::min(files, kLargestLiteral);
        const std::string literalName = "Literal/" + std::to_string(measuredAt);
        const double fast = reporter.Best(fastName);
        const double measured = reporter.Best(literalName);
        if (fast <= 0 || measured <= 0)
            continue;
        // The literal rule searches the whole other text for every key: its cost grows with the square.
        const double scale = static_cast<double>(files) / measuredAt;
        const double literal = measured * scale * scale;
        const double speedUp = literal / fast;
        const double medianSpeedUp = reporter.Median(literalName) * scale * scale / reporter.Median(fastName);
        std::printf("comparison %6d files, %d changes: fast %.2f ms, literal %.1f ms", files,
                    3 * kChangesPerKind, fast * 1e3, literal * 1e3);
        if (measuredAt != files)
            std::printf(" (%.1f ms measured at %d files, times (%d/%d)^2)", measured * 1e3, measuredAt, files,
                        measuredAt);
        std::printf(" (best CPU times); speed-up %.0fx, by medians %.0fx", speedUp, medianSpeedUp);
        if (files == kGoalFiles)
            std::printf(" (goal >= %.0fx: %s)", kGoalSpeedUp,
                        std::min(speedUp, medianSpeedUp) >= kGoalSpeedUp ? "met" : "MISSED");
        std::printf("\n");
    }
    return reporter.ReportErrors();
}
