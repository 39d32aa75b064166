// The transfer cipher's throughput beside OpenSSL's RC4 (its assembly implementation) on the buffer
// sizes the transfers use; prints ours/OpenSSL for each size.
#include "bench/bench_runner.h"
#include "sync/transfer_cipher.h"

// The low-level RC4 interface is deprecated in OpenSSL 3 but is its fastest path, the fair reference.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/rc4.h>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr int kSizes[] = {1024, 64 * 1024};

void Ours(benchmark::State& state) {
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(state.range(0)), 0x5A);
    CTransferCipher cipher(kTransferKeyBase);
    for (auto _ : state) {
        cipher.Apply(buffer.data(), static_cast<std::int32_t>(buffer.size()));
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void OpenSsl(benchmark::State& state) {
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(state.range(0)), 0x5A);
    const unsigned char key[5] = {'D', 'P', 'P', 'X', 'v'}; // the key the cipher derives from its base
    RC4_KEY rc4;
    RC4_set_key(&rc4, sizeof key, key);
    for (auto _ : state) {
        RC4(&rc4, buffer.size(), buffer.data(), buffer.data());
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Both produce one keystream, so the comparison is only meaningful if they agree.
bool SameKeystream() {
    std::vector<std::uint8_t> ours(70000, 0), theirs(70000, 0);
    CTransferCipher cipher(kTransferKeyBase);
    cipher.Apply(ours.data(), static_cast<std::int32_t>(ours.size()));
    const unsigned char key[5] = {'D', 'P', 'P', 'X', 'v'};
    RC4_KEY rc4;
    RC4_set_key(&rc4, sizeof key, key);
    RC4(&rc4, theirs.size(), theirs.data(), theirs.data());
    return ours == theirs;
}

} // namespace
#pragma GCC diagnostic pop

BENCHMARK(Ours)->Arg(kSizes[0])->Arg(kSizes[1])->MinTime(0.05);
BENCHMARK(OpenSsl)->Arg(kSizes[0])->Arg(kSizes[1])->MinTime(0.05);

int main(int argc, char** argv) {
    if (!SameKeystream()) {
        std::fprintf(stderr, "the transfer cipher and OpenSSL's RC4 disagree\n");
        return 1;
    }
    BenchReporter reporter;
    if (!RunBenchmarks(argc, argv, reporter, 30))
        return 1;
    for (const int size : kSizes) {
        const std::string ours = "Ours/" + std::to_string(size);
        const std::string theirs = "OpenSsl/" + std::to_string(size);
        if (reporter.Best(ours) <= 0 || reporter.Best(theirs) <= 0)
            continue;
        // Same bytes per iteration, so the throughput ratio is the inverse time ratio.
        const double ratio = reporter.Best(theirs) / reporter.Best(ours);
        const double medianRatio = reporter.Median(theirs) / reporter.Median(ours);
        std::printf(
            "cipher %6d bytes: ours %.0f MB/s, OpenSSL RC4 %.0f MB/s (best CPU time of the repetitions); "
            "ours/OpenSSL = %.2f, by medians %.2f (goal >= 0.90: %s)\n",
            size, size / reporter.Best(ours) / 1e6, size / reporter.Best(theirs) / 1e6, ratio, medianRatio,
            std::min(ratio, medianRatio) >= 0.9 ? "met" : "MISSED");
    }
    return reporter.ReportErrors();
}
