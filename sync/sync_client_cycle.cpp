// One synchronisation cycle: log in, fetch the index, list and compare the folder, carry out the
// transfers, and tell the host how the cycle stands so that it can show it.
#include "sync/folder_helpers.h"
#include "sync/sync_client.h"
#include "sync/sync_host.h"

void CSyncClient::Synchronize(SyncHost& host) {
    AttachHost(host);

    ActionList actions;
    std::string message;
    bool succeeded = false;
    if (Failed(Login(message))) {
        host.Log(message);
    } else {
        host.SetCycleState(CycleState::Busy);

        std::string index;
        if (Failed(GetIndexFile(index))) {
            host.Log("GetIndexFile Failed");
        } else {
            const std::string directory = CopyDirectory();
            if (!DirectoryExists(m_files, directory))
                host.Remind(Reminder::InvalidDirectory);
            if (!ParseIndexFile(directory, index, actions))
                host.Log("ParseIndexFile Failed");
            else if (Failed(PerformIndexActions(actions)))
                host.Log("PerformIndexActions Failed");
            else
                succeeded = true;
        }
    }
    host.SetCycleState(succeeded ? CycleState::Idle : CycleState::Error);
}
