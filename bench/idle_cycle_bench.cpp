// The cost of a cycle with nothing to do: CPU time of one synchronisation cycle (login, index, listing,
// comparison) over a folder and index of 10,000 and 100,000 files, beside `find` listing the same tree
// with the same file times. The ratio says what the cycle costs beyond walking the folder at all.
#include "platform/linux/posix_file_system.h"
#include "sync/sync_client.h"
#include "sync/sync_state.h"
#include "tests/support/engine_hub.h"
#include "tests/support/server_fixture.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

double Seconds(const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6;
}

double ThreadCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

// The CPU time of one `find` listing every file with its time, as the cycle's listing does.
double FindCpuSeconds(const std::string& folder) {
    std::fflush(stdout); // the child must not repeat what is still buffered
    const pid_t pid = fork();
    if (pid == 0) {
        freopen("/dev/null", "w", stdout);
        execlp("find", "find", folder.c_str(), "-type", "f", "-printf", "\"%P\";%T@,\n",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

void MakeTree(const std::string& root, int files) {
    constexpr int kPerFolder = 1000;
    for (int i = 0; i < files; ++i) {
        const std::string folder = root + "/folder" + std::to_string(i / kPerFolder);
        if (i % kPerFolder == 0)
            std::filesystem::create_directories(folder);
        std::ofstream(folder + "/document-" + std::to_string(i) + ".txt");
    }
}

void Measure(int files) {
    testsupport::ServerFixtureOptions options;
    options.accounts = {{"bench", "pw"}};
    testsupport::ServerFixture server(options);
    // The client's folder is the server's own copy of the account: both sides hold the same files.
    const std::string folder = server.AccountDir("bench");
    MakeTree(folder, files);

    testsupport::EngineHub hub(server.Address());
    hub.SetAccount("bench", "pw");
    hub.SetDirectory(folder);
    CSyncState state;
    platform::PosixFileSystem fileSystem;

    auto cycle = [&] {
        CSyncClient client(state, fileSystem);
        const double before = ThreadCpuSeconds();
        client.Synchronize(hub);
        return ThreadCpuSeconds() - before;
    };
    cycle(); // the first cycle has no listing of a cycle before; it decides the same, but warm up
    double cycleBest = 1e9;
    double findBest = 1e9;
    for (int round = 0; round < 5; ++round) {
        cycleBest = std::min(cycleBest, cycle());
        findBest = std::min(findBest, FindCpuSeconds(folder));
    }
    bool idle = true;
    for (const std::string& line : hub.LogLines())
        idle = idle && line.find("ing: ") == std::string::npos; // no Uploading/Downloading/Deleting
    std::printf("idle cycle, %6d files: cycle %.3f s CPU, find %.3f s CPU, ratio %.2f%s\n", files, cycleBest,
                findBest, cycleBest / findBest, idle ? "" : " (NOT IDLE: transfers happened)");
}

} // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes{10000, 100000};
    if (argc > 1)
        sizes = {std::atoi(argv[1])};
    for (int files : sizes)
        Measure(files);
    return 0;
}
