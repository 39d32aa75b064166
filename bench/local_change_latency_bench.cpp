// How long a file written into the folder takes to reach the server: the real client and velmora-server,
// twenty files each closed at a different point of the 10-second polling period, timed from the close to
// the file's arrival in the server's storage. Prints the median and the worst beside the 4-second goal.
#include "tests/support/client_process.h"
#include "tests/support/server_fixture.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

bool WaitFor(const std::string& path, Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!std::filesystem::exists(path)) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace

int main() {
    constexpr int kFiles = 20;
    testsupport::ServerFixture server;
    testsupport::ClientProcessOptions options;
    options.binary = VELMORA_CLIENT_PATH;
    options.workingDirectory = std::string(VELMORA_SOURCE_DIR) + "/templates";
    options.server = server.Address();
    testsupport::ClientProcess client(options);
    const std::string folder = client.Home() + "/Folder";
    std::filesystem::create_directories(folder);
    client.WriteSettings("user", "secret", folder);
    client.Start();
    if (!client.WaitForLogLine("Starting polling thread", std::chrono::seconds(30))) {
        std::printf("the client did not start polling\n");
        return 1;
    }

    // Each file is closed at a random point of the polling period, never in step with it.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> pause(300, 9700);
    std::vector<double> seconds;
    for (int n = 0; n < kFiles; ++n) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
        const std::string name = "file" + std::to_string(n) + ".txt";
        {
            std::ofstream out(folder + "/" + name, std::ios::binary);
            out << "written at a random point of the period " << n << "\n";
        }
        const auto closed = Clock::now();
        if (!WaitFor(server.AccountDir("user") + "/" + name, std::chrono::seconds(30))) {
            std::printf("%s never reached the server\n", name.c_str());
            return 1;
        }
        seconds.push_back(std::chrono::duration<double>(Clock::now() - closed).count());
    }
    std::sort(seconds.begin(), seconds.end());
    const double median = (seconds[kFiles / 2 - 1] + seconds[kFiles / 2]) / 2;
    const double worst = seconds.back();
    std::printf("a file closed in the folder reaches the server: median %.2f s, worst %.2f s of %d files "
                "(goal: within 4 s: %s; polling alone would take up to 10 s)\n",
                median, worst, kFiles, worst <= 4.0 ? "met" : "MISSED");
    return 0;
}
