// The process entry: the single-instance guard and the modal run of the hub on the main thread.
#pragma once

#include "app/client_dlg.h"

#include <functional>
#include <memory>

namespace platform {
class InstanceLock;
}

class CClientApp {
public:
    // configure is called with the new hub before it runs, to give it its workers.
    CClientApp(const ClientServices& services, platform::InstanceLock& instanceLock,
               std::function<void(CClientDlg&)> configure);

    // Runs the client until its main window closes. Always false, as the process then ends. The hub
    // is not destroyed here: detached workers may still hold it, so the caller ends the process.
    bool InitInstance();

    CClientDlg* MainWindow() const { return m_pMainWnd.get(); }

private:
    ClientServices m_services;
    platform::InstanceLock& m_instanceLock;
    std::function<void(CClientDlg&)> m_fnConfigure;
    std::unique_ptr<CClientDlg> m_pMainWnd;
};
