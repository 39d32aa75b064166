// velmora: keeps one local folder in step with the user's storage on the Velmora synchronisation
// server. This file chooses the Linux implementations of the platform layer and wires the workers.
#include "app/client_app.h"
#include "app/client_dlg.h"
#include "app/service_site.h"
#include "config_server/config_server.h"
#include "platform/linux/browser_cookie_store.h"
#include "platform/linux/epoll_message_loop.h"
#include "platform/linux/file_registry.h"
#include "platform/linux/flock_instance_lock.h"
#include "platform/linux/inotify_folder_watcher.h"
#include "platform/linux/posix_file_system.h"
#include "platform/linux/process_environment.h"
#include "platform/linux/sni_notify_icon_shell.h"
#include "platform/linux/sock_diag_socket_owner.h"
#include "platform/linux/socket_http_client.h"
#include "platform/linux/spawn_shell.h"
#include "platform/linux/system_clock.h"
#include "platform/linux/user_folders.h"
#include "platform/memory.h"
#include "sync/sync_client.h"
#include "sync/sync_state.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

void PrintHelp() {
    std::printf("Usage: velmora [--help] [--version]\n"
                "\n"
                "Keeps one local folder in step with your storage on the Velmora synchronisation server.\n"
                "It runs in the background with an icon in the notification area; its status and\n"
                "preferences pages open in your browser.\n"
                "\n"
                "Environment:\n"
                "  VELMORA_SERVER   synchronisation server, host or host:port (default %s)\n"
                "  VELMORA_SITE     service web site, scheme and host (default %s)\n"
                "  VELMORA_OPENER   program that opens pages and folders (default xdg-open)\n"
                "  VELMORA_COOKIES  a cookies.txt file to take the account from at first start\n"
                "\n"
                "Settings are kept in $XDG_CONFIG_HOME/velmora/velmora.ini (default ~/.config).\n",
                VELMORA_DEFAULT_SERVER, VELMORA_DEFAULT_SITE);
}

// Where the page templates are looked for: the working directory first, then the installed data
// folder, then the data folder beside the binary's own prefix.
std::vector<std::string> TemplateFolders() {
    std::vector<std::string> folders{".", VELMORA_DATA_DIR};
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec)
        folders.push_back((self.parent_path().parent_path() / "share" / "velmora").string());
    return folders;
}

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            PrintHelp();
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("velmora build %s\n", kBuildNumber);
            return 0;
        }
        std::fprintf(stderr, "velmora: unknown option '%s' (try --help)\n", argv[i]);
        return 2;
    }

    // Before any thread exists, so that only the loop receives the signals that end the program.
    platform::BlockTerminationSignals();

    platform::ProcessEnvironment environment;
    const CServiceSite site = CServiceSite::FromEnvironment(environment);
    platform::EpollMessageLoop loop;
    platform::SystemClock clock;
    const std::optional<std::string> opener = environment.Get("VELMORA_OPENER");
    platform::SpawnShell shell(loop, opener && !opener->empty() ? *opener : "xdg-open");
    platform::FileRegistry registry(platform::ConfigFolder(environment).value_or(""));
    platform::BrowserCookieStore cookies(environment);
    platform::SocketHttpClient http;
    platform::FlockInstanceLock instanceLock(environment);

    platform::PosixFileSystem files;
    platform::SniNotifyIconShell::Options trayOptions;
    trayOptions.iconThemePath = platform::SniNotifyIconShell::InstalledIconThemePath();
    platform::SniNotifyIconShell trayShell(loop, trayOptions);

    platform::InotifyFolderWatcher folderWatcher(loop);
    const ClientServices services{loop, registry, environment, shell,      cookies,       clock,
                                  http, files,    site,        &trayShell, &folderWatcher};
    const std::vector<std::string> templateFolders = TemplateFolders();
    // What the engine keeps from one cycle to the next; only the synchronisation thread touches it.
    CSyncState syncState;

    CClientApp app(services, instanceLock, [&](CClientDlg& dlg) {
        dlg.SetWorkers(
            [&](CClientDlg& d) {
                {
                    CSyncClient client(syncState, files);
                    client.Synchronize(d);
                }
                platform::ReleaseFreeMemory();
            },
            [&](CClientDlg& d) {
                const platform::SockDiagSocketOwner socketOwner;
                CConfigServer server(templateFolders, socketOwner);
                server.Run(&d);
            });
    });
    app.InitInstance();

    // Detached workers may still be inside the hub: end the process without destroying anything.
    std::fflush(nullptr);
    std::_Exit(0);
}
