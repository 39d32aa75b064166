// The worker threads the hub starts: one synchronisation cycle per timer tick (at most one working) and
// the configuration server for the whole run.
#include "app/worker_threads.h"

#include "app/client_dlg.h"

#include <chrono>
#include <mutex>
#include <thread>

std::timed_mutex g_syncMutex;

unsigned SyncThreadProc(CClientDlg* pDlg) {
    std::unique_lock<std::timed_mutex> lock(g_syncMutex, std::defer_lock);
    if (!lock.try_lock_for(std::chrono::milliseconds(1)))
        return 1;
    try {
        if (pDlg->m_fnSyncCycle)
            pDlg->m_fnSyncCycle(*pDlg);
    } catch (...) {
        pDlg->Log("Sync thread threw exception");
    }
    return 1;
}

unsigned ConfigServerThreadProc(CClientDlg* pDlg) {
    try {
        if (pDlg->m_fnConfigServer)
            pDlg->m_fnConfigServer(*pDlg);
    } catch (...) {
        pDlg->Log("Config server thread threw exception");
    }
    return 1;
}

void StartSyncThread(CClientDlg* pDlg) {
    std::thread(SyncThreadProc, pDlg).detach();
}

void StartConfigServerThread(CClientDlg* pDlg) {
    std::thread(ConfigServerThreadProc, pDlg).detach();
}
