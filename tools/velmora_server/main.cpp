// velmora-server: the reference synchronisation server for tests, benchmarks and the demo.
#include <csignal>
#include <cstdio>
#include <exception>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "tools/velmora_server/command_line.h"
#include "tools/velmora_server/sync_server.h"

int main(int argc, char** argv) {
    using velmora_server::CCommandLine;
    const CCommandLine line = CCommandLine::Parse(std::vector<std::string>(argv + 1, argv + argc));
    switch (line.GetAction()) {
    case CCommandLine::Action::Help:
        std::fputs(CCommandLine::Usage().c_str(), stdout);
        return 0;
    case CCommandLine::Action::Version:
        std::printf("velmora-server %s\n", VELMORA_SERVER_VERSION);
        return 0;
    case CCommandLine::Action::Error:
        std::fprintf(stderr, "velmora-server: %s\nTry 'velmora-server --help'.\n", line.Error().c_str());
        return 2;
    case CCommandLine::Action::Run:
        break;
    }

    // The signals are taken by one waiting thread; every thread made later inherits the mask, so
    // none of the library's workers is interrupted by them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    try {
        velmora_server::CSyncServer server(line.Config());
        const int port = server.Bind();
        if (port < 0) {
            std::fprintf(stderr, "velmora-server: cannot listen on %s:%d\n", line.Config().host.c_str(),
                         line.Config().port);
            return 1;
        }
        std::printf("%d\n", port);
        std::fflush(stdout);

        std::promise<void> served;
        std::shared_future<void> servedFuture = served.get_future().share();
        std::thread waiter([&server, &stopSignals, servedFuture] {
            int signal = 0;
            sigwait(&stopSignals, &signal);
            // A signal that comes before the listener runs must still stop it, so ask until it has.
            do {
                server.Stop();
            } while (servedFuture.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready);
        });
        const bool ok = server.Run();
        served.set_value();
        // Wakes the waiter when the listener ended on its own; otherwise it has already returned.
        ::kill(::getpid(), SIGTERM);
        waiter.join();
        return ok ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velmora-server: %s\n", e.what());
        return 1;
    }
}
