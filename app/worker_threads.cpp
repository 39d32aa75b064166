// The worker threads the hub starts: one synchronisation cycle per timer tick (at most one working) and
// the configuration server for the whole run.
#include "app/worker_threads.h"

#include "app/client_dlg.h"

#include <chrono>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

std::timed_mutex g_syncMutex;

unsigned SyncThreadProc(CClientDlg* pDlg) {
    std::unique_lock<std::timed_mutex> lock(g_syncMutex, std::defer_lock);
    // System clock: try_lock_for waits in pthread_mutex_clocklock, which ThreadSanitizer does not intercept.
    if (!lock.try_lock_until(std::chrono::system_clock::now() + std::chrono::milliseconds(1)))
        return 1;
    try {
        pDlg->RunSyncCycle();
    } catch (...) {
        pDlg->Log("Sync thread threw exception");
    }
    return 1;
}

unsigned ConfigServerThreadProc(CClientDlg* pDlg) {
    try {
        pDlg->RunConfigServer();
    } catch (...) {
        pDlg->Log("Config server thread threw exception");
    }
    return 1;
}

// A thread the system refuses (out of processes or memory) must not end the program from the message loop:
// the refusal is logged, a missed tick is made up by the next one, and without the configuration server
// the synchronisation still runs.
void StartSyncThread(CClientDlg* pDlg) {
    try {
        std::thread(SyncThreadProc, pDlg).detach();
    } catch (const std::exception& e) {
        pDlg->Log(std::string("Could not start the synchronization thread: ") + e.what());
    }
}

void StartConfigServerThread(CClientDlg* pDlg) {
    try {
        std::thread(ConfigServerThreadProc, pDlg).detach();
    } catch (const std::exception& e) {
        pDlg->Log(std::string("Could not start the configuration server thread: ") + e.what());
    }
}
