// The client's memory over cycles against a hostile server's index: four records with 12 MB names, and
// 50 MiB of some 3.3 million records that no folder can hold. Each scenario runs the engine's real cycles
// in a child process (the scripted server, which holds the reply, stays in this one) and prints the
// child's peak resident size and its resident size after the cycle, beside the goals.
#include "bench/engine_bench_support.h"
#include "platform/memory.h"
#include "sync/sync_client.h"
#include "sync/sync_state.h"
#include "sync/transfer_cipher.h"
#include "tests/support/engine_hub.h"
#include "tests/support/scripted_server.h"
#include "tests/support/seam_file_system.h"
#include "tests/support/temp_dir.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

using testsupport::ScriptedServer;

std::string IndexReply(std::string payload) {
    CTransferCipher cipher(kTransferKeyBase);
    cipher.Apply(payload.data(), static_cast<std::int32_t>(payload.size()));
    return ScriptedServer::Response(200, "Content-Length: " + std::to_string(payload.size()) + "\r\n\r\n" +
                                             payload);
}

std::string HugeNames() {
    std::string index;
    for (const char c : {'a', 'b', 'c', 'd'})
        index += "\"" + std::string(12'000'000, c) + "\";1,1\n";
    return index;
}

// 16-byte records naming a parent folder: none may be written, all are refused.
std::string ManyRefusedRecords() {
    constexpr std::size_t kTarget = 50u << 20;
    std::string index;
    index.reserve(kTarget);
    char record[32];
    for (unsigned n = 0; index.size() + 16 <= kTarget; ++n) {
        std::snprintf(record, sizeof record, "\"..\\%06x\";1,1\n", n & 0xFFFFFF);
        index += record;
    }
    return index;
}

// The child: cycles against the server, then peak and current resident size in KiB on one line.
int RunChild(const char* server, int cycles) {
    testsupport::TempDir folder;
    testsupport::EngineHub hub(server);
    hub.SetAccount("bench", "bench-secret");
    hub.SetDirectory(folder.Path());
    testsupport::SeamFileSystem files;
    CSyncState state;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        {
            CSyncClient client(state, files);
            client.Synchronize(hub);
        }
        // As the program does after every cycle.
        platform::ReleaseFreeMemory();
    }
    const std::vector<std::string> lines = hub.LogLines();
    std::size_t logBytes = 0;
    for (const std::string& line : lines)
        logBytes += line.size();
    std::printf("%ld %ld %zu\n", StatusKib("VmHWM"), StatusKib("VmRSS"), logBytes);
    return 0;
}

struct Measured {
    long peakKib = -1;
    long afterKib = -1;
    std::size_t logBytes = 0;
};

Measured Measure(const char* self, const std::string& index, int cycles) {
    ScriptedServer server;
    const std::string reply = IndexReply(index);
    for (int cycle = 0; cycle < cycles; ++cycle) {
        server.AddScript(ScriptedServer::Script::Reply(ScriptedServer::Response(200, "Yay")));
        server.AddScript(ScriptedServer::Script::Reply(reply));
    }
    const std::string command =
        std::string(self) + " --child " + server.Address() + " " + std::to_string(cycles) + " 2>/dev/null";
    Measured measured;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        if (std::fscanf(pipe, "%ld %ld %zu", &measured.peakKib, &measured.afterKib, &measured.logBytes) != 3)
            measured = Measured{};
        ::pclose(pipe);
    }
    return measured;
}

const char* Verdict(bool met) {
    return met ? "met" : "MISSED";
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--child") == 0)
        return RunChild(argv[2], std::atoi(argv[3]));

    const std::string huge = HugeNames();
    const Measured names = Measure(argv[0], huge, 10);
    std::printf("4 names of 12 MB (%.1f MiB index), 10 cycles: peak %.1f MiB (goal < 64 MiB: %s), after "
                "the last cycle %.1f MiB, activity log %zu bytes\n",
                static_cast<double>(huge.size()) / (1 << 20), names.peakKib / 1024.0,
                Verdict(names.peakKib > 0 && names.peakKib < 64 * 1024), names.afterKib / 1024.0,
                names.logBytes);

    const std::string many = ManyRefusedRecords();
    const double indexMib = static_cast<double>(many.size()) / (1 << 20);
    const Measured refused = Measure(argv[0], many, 1);
    std::printf("%zu refused records (%.1f MiB index), 1 cycle: peak %.1f MiB (goal < %.0f MiB: %s), after "
                "the cycle %.1f MiB (goal < 16 MiB: %s), activity log %zu bytes\n",
                static_cast<std::size_t>(std::count(many.begin(), many.end(), '\n')), indexMib,
                refused.peakKib / 1024.0, 3 * indexMib,
                Verdict(refused.peakKib > 0 && refused.peakKib / 1024.0 < 3 * indexMib),
                refused.afterKib / 1024.0, Verdict(refused.afterKib > 0 && refused.afterKib < 16 * 1024),
                refused.logBytes);
    return names.peakKib > 0 && refused.peakKib > 0 ? 0 : 1;
}
