// The worker threads the hub starts: one synchronisation cycle per timer tick (at most one working) and
// the configuration server for the whole run. Both are detached; the process ends without joining them.
#pragma once

#include <mutex>

class CClientDlg;

// The right to run a synchronisation cycle: held by one synchronisation thread for the whole cycle.
extern std::timed_mutex g_syncMutex;

// Tries g_syncMutex for 1 ms; a tick that finds a cycle running ends at once.
unsigned SyncThreadProc(CClientDlg* pDlg);
unsigned ConfigServerThreadProc(CClientDlg* pDlg);

// Start the procedures above on detached threads. When the system refuses the thread, the refusal is
// logged and nothing is thrown. Main thread.
void StartSyncThread(CClientDlg* pDlg);
void StartConfigServerThread(CClientDlg* pDlg);
