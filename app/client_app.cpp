// The process entry: the single-instance guard and the modal run of the hub on the main thread.
#include "app/client_app.h"

#include "platform/instance_lock.h"
#include "platform/shell.h"

#include <cstdio>
#include <utility>

CClientApp::CClientApp(const ClientServices& services, platform::InstanceLock& instanceLock,
                       std::function<void(CClientDlg&)> configure)
    : m_services(services), m_instanceLock(instanceLock), m_fnConfigure(std::move(configure)) {}

bool CClientApp::InitInstance() {
    std::string error;
    switch (m_instanceLock.TryAcquire(&error)) {
    case platform::InstanceLock::Result::Acquired:
        break;
    case platform::InstanceLock::Result::Busy:
        // Another copy runs for this user: show the explanation and leave it undisturbed.
        m_services.shell.Open(m_services.site.PageUrl(kPageAlreadyRunning));
        return false;
    case platform::InstanceLock::Result::Error:
        std::fprintf(stderr, "velmora: cannot take the single-instance lock: %s\n", error.c_str());
        return false;
    }

    m_pMainWnd = std::make_unique<CClientDlg>(m_services);
    if (m_fnConfigure)
        m_fnConfigure(*m_pMainWnd);
    m_pMainWnd->DoModal();
    m_pMainWnd->OnDestroy();
    return false;
}
