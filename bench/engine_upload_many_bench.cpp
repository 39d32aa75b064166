// The first cycle's uploads of many small files through velmora-server (the folder listed and compared
// with an empty index, then every upload), with the folder size limit checked as the engine checks it
// (against the size its own listing counted) beside the same cycle with no check at all. Prints the
// ratios.
#include "bench/bench_runner.h"
#include "bench/engine_bench_support.h"
#include "sync/sync_client.h"
#include "sync/sync_state.h"
#include "tests/support/engine_hub.h"
#include "tests/support/seam_file_system.h"
#include "tests/support/server_fixture.h"
#include "tests/support/temp_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char* kUser = "bench";
constexpr const char* kPassword = "bench-secret";

enum Check : std::int64_t { kNone = 0, kLimit = 1 };

// A folder of count files of 100 bytes, 100 to a subfolder.
struct Folder {
    explicit Folder(int count) {
        for (int i = 0; i < count; ++i) {
            const std::string relative = "d" + std::to_string(i / 100) + "/file" + std::to_string(i) + ".txt";
            temp.WriteFile(relative, std::string(100, static_cast<char>('a' + i % 26)));
        }
    }
    testsupport::TempDir temp;
};

struct World {
    World() : server(std::vector<testsupport::ServerAccount>{{kUser, kPassword}}), hub(server.Address()) {
        hub.SetAccount(kUser, kPassword);
    }
    Folder& FolderOf(int count) {
        auto& folder = folders[count];
        if (!folder)
            folder = std::make_unique<Folder>(count);
        return *folder;
    }
    testsupport::ServerFixture server;
    testsupport::EngineHub hub;
    testsupport::SeamFileSystem files;
    CSyncState state;
    std::map<int, std::unique_ptr<Folder>> folders;
};

void EmptyFolder(const std::string& path) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(path, error))
        std::filesystem::remove_all(entry.path(), error);
}

World& TheWorld() {
    static World world;
    return world;
}

void FirstUpload(benchmark::State& state) {
    World& world = TheWorld();
    const int count = static_cast<int>(state.range(0));
    const auto check = static_cast<Check>(state.range(1));
    Folder& folder = world.FolderOf(count);
    world.hub.SetDirectory(folder.temp.Path());
    for (auto _ : state) {
        CSyncClient client(world.state, world.files);
        client.AttachHost(world.hub);
        client.SetFolderLimit({.bEnabled = check == kLimit});
        ActionList actions;
        const std::int32_t before = world.hub.Uploads();
        // Every run a first upload: the server creating files costs it less than replacing them, and
        // the run that found the account empty would otherwise look the fastest whatever it checked.
        EmptyFolder(world.server.AccountDir(kUser));
        Stopwatch watch;
        if (!client.ParseIndexFile(folder.temp.Path(), "", actions))
            state.SkipWithError("the folder could not be listed");
        client.PerformIndexActions(actions);
        watch.Stop(state);
        if (world.hub.Uploads() - before != count)
            state.SkipWithError("not every upload was attempted");
    }
    for (const std::string& line : world.hub.LogLines()) {
        if (line.starts_with("Uploading failed:")) {
            state.SkipWithError(line.c_str());
            break;
        }
    }
    world.hub.ClearLog();
    state.SetItemsProcessed(state.iterations() * count);
}

BENCHMARK(FirstUpload)
    ->Args({10000, kLimit})
    ->Args({10000, kNone})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void PrintRatio(const BenchReporter& reporter, int count, Check check, const char* what) {
    const std::string base = "FirstUpload/" + std::to_string(count) + "/";
    const std::string checked = base + std::to_string(check);
    const std::string unchecked = base + std::to_string(kNone);
    const double checkedCpu = reporter.Least(checked, "client_cpu");
    const double uncheckedCpu = reporter.Least(unchecked, "client_cpu");
    const double checkedWall = reporter.Least(checked, "wall");
    const double uncheckedWall = reporter.Least(unchecked, "wall");
    if (checkedCpu <= 0 || uncheckedCpu <= 0)
        return;
    const double cpuRatio = checkedCpu / uncheckedCpu;
    const double wallRatio = checkedWall / uncheckedWall;
    std::printf(
        "first upload of %5d files, %s: client CPU %.2f s against %.2f s without the check = %.2f "
        "(goal <= 1.10: %s); wall %.2f s against %.2f s = %.2f (goal <= 1.10: %s); server CPU %.2f s\n",
        count, what, checkedCpu, uncheckedCpu, cpuRatio, cpuRatio <= 1.10 ? "met" : "MISSED", checkedWall,
        uncheckedWall, wallRatio, wallRatio <= 1.10 ? "met" : "MISSED",
        reporter.Least(checked, "server_cpu"));
}

} // namespace

int main(int argc, char** argv) {
    // Each upload writes two lines to the activity log, which also goes to standard error.
    const int devNull = ::open("/dev/null", O_WRONLY);
    if (devNull >= 0) {
        ::dup2(devNull, STDERR_FILENO);
        ::close(devNull);
    }
    BenchReporter reporter;
    if (!RunBenchmarks(argc, argv, reporter, 2))
        return 1;
    PrintRatio(reporter, 10000, kLimit, "with the 1 GiB limit");
    return reporter.ReportErrors();
}
