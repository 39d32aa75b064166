// Upload and download of one large file through velmora-server on loopback, beside our cipher alone on
// the same bytes; and the client's peak memory while it moves such a file, measured in a child process.
// Prints transfer/cipher throughput ratios and the peak resident sizes. Each run records wall time, the
// client's CPU time and the server's: on a shared machine wall time mostly measures waiting for a core,
// while the CPU times tell what each side costs, and so what the transfer reaches on two free cores.
#include "bench/bench_runner.h"
#include "bench/engine_bench_support.h"
#include "sync/sync_client.h"
#include "sync/sync_state.h"
#include "sync/transfer_cipher.h"
#include "tests/support/engine_hub.h"
#include "tests/support/seam_file_system.h"
#include "tests/support/server_fixture.h"
#include "tests/support/temp_dir.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// 256 MiB for the throughput runs; the 16 MiB and 1-byte files only feed the memory report.
constexpr std::uint64_t kLargeFile = 256ull << 20;
constexpr std::uint64_t kSmallFile = 16ull << 20;
constexpr const char* kUser = "bench";
constexpr const char* kPassword = "bench-secret";

// Reseeded with 42 on each call, so every file begins with the same bytes; writes 64 KiB pieces
// (8192 words × 8) and cuts the last one, so a 1-byte file gets the first byte of the first word.
void WriteFile(const std::string& path, std::uint64_t size) {
    std::mt19937_64 random(42);
    std::vector<std::uint64_t> piece(1 << 13);
    std::ofstream out(path, std::ios::binary);
    for (std::uint64_t written = 0; written < size; written += piece.size() * 8) {
        for (auto& word : piece)
            word = random();
        out.write(reinterpret_cast<const char*>(piece.data()),
                  static_cast<std::streamsize>(std::min<std::uint64_t>(piece.size() * 8, size - written)));
    }
}

// Reads the whole file into memory: 256 MiB for the large file.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One machine: a hub pointed at the server, a sync folder, and a client per transfer.
struct Machine {
    Machine(const std::string& server, const std::string& folder) : hub(server) {
        hub.SetAccount(kUser, kPassword);
        hub.SetDirectory(folder);
    }
    // A fresh client for each transfer, sharing the machine's hub, state and file system.
    HRESULT Upload(const std::string& name) {
        CSyncClient client(state, files);
        client.AttachHost(hub);
        return client.UploadFile(name);
    }
    HRESULT Download(const std::string& name) {
        CSyncClient client(state, files);
        client.AttachHost(hub);
        return client.DownloadFile(name);
    }
    testsupport::EngineHub hub;
    testsupport::SeamFileSystem files;
    CSyncState state;
};

struct World {
    World() : server(std::vector<testsupport::ServerAccount>{{kUser, kPassword}}) {
        WriteFile(source.Join("large.bin"), kLargeFile);
        WriteFile(source.Join("small.bin"), kSmallFile);
        WriteFile(source.Join("tiny.bin"), 1);
        // The cipher run works on this in-memory copy, so no disk read is timed.
        bytes = ReadAll(source.Join("large.bin"));
    }
    std::string ServerCopy(const std::string& name) const { return server.AccountDir(kUser) + "/" + name; }

    testsupport::ServerFixture server;
    testsupport::TempDir source;
    testsupport::TempDir target;
    std::string bytes;
};

// Function-local static, built on the first call only, so the benchmarks and ReportPeaks share one
// server and one set of files.
World& TheWorld() {
    static World world;
    return world;
}

void CipherOnly(benchmark::State& state) {
    World& world = TheWorld();
    CTransferCipher cipher(kTransferKeyBase);
    // The bytes are ciphered in place, so later runs work on already changed bytes; Reset gives
    // each run the same starting state.
    for (auto _ : state) {
        Stopwatch watch;
        cipher.Reset();
        for (std::size_t at = 0; at < world.bytes.size(); at += kTransferPieceSize) {
            // The last piece is shorter when the size is not a multiple of kTransferPieceSize.
            const std::size_t piece = std::min(kTransferPieceSize, world.bytes.size() - at);
            cipher.Apply(world.bytes.data() + at, static_cast<std::int32_t>(piece));
        }
        // Keeps the compiler from dropping the in-place writes as unused.
        benchmark::DoNotOptimize(world.bytes.data());
        watch.Stop(state);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLargeFile));
}

void Upload(benchmark::State& state) {
    World& world = TheWorld();
    Machine machine(world.server.Address(), world.source.Path());
    for (auto _ : state) {
        state.PauseTiming();
        // Removing the server's copy outside the timed part makes every run a fresh upload.
        std::filesystem::remove(world.ServerCopy("large.bin"));
        state.ResumeTiming();
        Stopwatch watch;
        if (Failed(machine.Upload("large.bin")))
            state.SkipWithError("upload failed");
        watch.Stop(state);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLargeFile));
}

void Download(benchmark::State& state) {
    World& world = TheWorld();
    // Download needs the file on the server; it is copied there directly when no upload has left
    // one.
    if (!std::filesystem::exists(world.ServerCopy("large.bin")))
        std::filesystem::copy_file(world.source.Join("large.bin"), world.ServerCopy("large.bin"));
    Machine machine(world.server.Address(), world.target.Path());
    for (auto _ : state) {
        state.PauseTiming();
        // Removing the local copy makes every run write the whole file again.
        std::filesystem::remove(world.target.Join("large.bin"));
        state.ResumeTiming();
        Stopwatch watch;
        if (Failed(machine.Download("large.bin")))
            state.SkipWithError("download failed");
        watch.Stop(state);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLargeFile));
}

BENCHMARK(CipherOnly)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Upload)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Download)->Iterations(1)->Unit(benchmark::kMillisecond);

// The child: one transfer, then its peak resident size from the kernel.
int RunChild(char** argv) {
    // argv is: --child, kind, server address, folder, file name.
    const std::string kind = argv[2];
    Machine machine(argv[3], argv[4]);
    const HRESULT result = kind == "upload" ? machine.Upload(argv[5]) : machine.Download(argv[5]);
    // PeakOfChild reads this one line: the verdict, then VmHWM in KiB.
    std::printf("%s %ld\n", Failed(result) ? "failed" : "ok", StatusKib("VmHWM"));
    return Failed(result) ? 1 : 0;
}

// Peak resident size in KiB of a child that makes one transfer; -1 when it failed.
long PeakOfChild(const char* self, const std::string& kind, const std::string& folder,
                 const std::string& name) {
    World& world = TheWorld();
    const std::string command = std::string(self) + " --child " + kind + " " + world.server.Address() + " " +
                                folder + " " + name + " 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return -1;
    char verdict[16] = {};
    long kib = -1;
    // %15s fits verdict[16] with its terminator; a missing field or any verdict but ok gives -1.
    if (std::fscanf(pipe, "%15s %ld", verdict, &kib) != 2 || std::strcmp(verdict, "ok") != 0)
        kib = -1;
    ::pclose(pipe);
    return kib;
}

void ReportPeaks(const char* self) {
    World& world = TheWorld();
    for (const char* name : {"tiny.bin", "small.bin", "large.bin"}) {
        if (!std::filesystem::exists(world.ServerCopy(name)))
            std::filesystem::copy_file(world.source.Join(name), world.ServerCopy(name));
        const long up = PeakOfChild(self, "upload", world.source.Path(), name);
        // Cleared so the download child fetches the whole file.
        std::filesystem::remove(world.target.Join(name));
        const long down = PeakOfChild(self, "download", world.target.Path(), name);
        const double size =
            static_cast<double>(std::filesystem::file_size(world.source.Join(name))) / (1 << 20);
        std::printf("peak resident size of the client moving %9.3f MiB: upload %6.1f MiB, download %6.1f MiB "
                    "(goal < 32 MiB: %s)\n",
                    size, up / 1024.0, down / 1024.0,
                    up > 0 && down > 0 && up < 32 * 1024 && down < 32 * 1024 ? "met" : "MISSED");
    }
}

} // namespace

int main(int argc, char** argv) {
    // Child mode is handled before the benchmark runner sees the arguments.
    if (argc >= 6 && std::strcmp(argv[1], "--child") == 0)
        return RunChild(argv);

    BenchReporter reporter;
    if (!RunBenchmarks(argc, argv, reporter, 3))
        return 1;

    const double mib = static_cast<double>(kLargeFile) / (1 << 20);
    const double cipherCpu = reporter.Least("CipherOnly", "client_cpu");
    const double cipherWall = reporter.Least("CipherOnly", "wall");
    std::printf("cipher alone on %.0f MiB: %.0f MiB/s of CPU time (%.0f MiB/s of wall time)\n", mib,
                mib / cipherCpu, mib / cipherWall);
    for (const char* transfer : {"Upload", "Download"}) {
        const double wall = reporter.Least(transfer, "wall");
        const double client = reporter.Least(transfer, "client_cpu");
        const double server = reporter.Least(transfer, "server_cpu");
        // Skipped when a needed measure is zero or negative, which also avoids a division by zero.
        if (cipherCpu <= 0 || wall <= 0 || client <= 0)
            continue;
        // The two processes work in parallel, so on two free cores the slower side sets the pace.
        const double twoCores = cipherCpu / std::max(client, server);
        std::printf("%-8s %.0f MiB: client CPU %.2f s, server CPU %.2f s, wall %.2f s\n", transfer, mib,
                    client, server, wall);
        std::printf(
            "         transfer/cipher: on two free cores (slower side's CPU) = %.2f (goal >= 0.70: %s); "
            "client side alone = %.2f; by wall time on this machine = %.2f\n",
            twoCores, twoCores >= 0.7 ? "met" : "MISSED", cipherCpu / client, cipherWall / wall);
    }
    // Runs after the benchmarks and reuses the same world, so server copies they left are reused.
    ReportPeaks(argv[0]);
    return reporter.ReportErrors();
}
