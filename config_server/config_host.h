// What the configuration server needs from the program around it: what the status and preferences
// pages show, applying a posted form, the activity log, and the port it listens on. The server knows
// the program only through this.
#pragma once

#include "config_server/prefs_form.h"
#include "sync/sync_host.h"

#include <cstdint>
#include <string>

// Every method may be called from any thread.
class ConfigHost {
public:
    // What the status page shows, copied at one moment.
    struct StatusSnapshot {
        std::string status;
        std::int32_t downloads = 0;
        std::int32_t uploads = 0;
        std::string lastFile;
        std::uint64_t folderSize = 0; // kUnknownFolderSize when the folder is not there
        std::string log;              // the activity log, one line each, oldest first
        bool paused = false;
        HeldDeletions held;        // server deletions waiting for the user's word
        TransferProgress progress; // the file being moved, if any
    };
    // What the preferences form shows: the account as it was posted (form-encoded), the folder decoded.
    struct PrefsSnapshot {
        std::string username;
        std::string password;
        std::string directory;
    };
    // How a posted form turned out; it is stored, saved and polling restarts in every case.
    enum class FormVerdict {
        Accepted,       // the answer sends the browser to the demo page
        MissingAccount, // no user name or no password
        MissingFolder,  // the folder does not exist
    };

    virtual ~ConfigHost() = default;

    virtual StatusSnapshot Status() const = 0;
    virtual PrefsSnapshot Preferences() const = 0;
    // Stores the form's values (a new folder or account starts a fresh listing), checks them, opens the
    // page that explains a missing value, lets the reminder pages open again, saves the settings and
    // restarts polling.
    virtual FormVerdict ApplyPreferences(const PrefsFormValues& form) = 0;
    // The service web site's page the browser is sent to after an accepted form.
    virtual std::string AcceptedPageUrl() const = 0;
    // The status page's buttons: pause or resume synchronisation, and the word on held deletions.
    virtual void SetPaused(bool paused) = 0;
    virtual void DecideHeldDeletions(DeletionDecision decision) = 0;

    virtual void Log(const std::string& message) = 0;
    // The port the server listens on, once it does; 0 before.
    virtual void PublishPort(std::uint16_t port) = 0;
    virtual std::uint16_t Port() const = 0;
    // "http://localhost:<port>" followed by page.
    virtual std::string LocalUrl(const char* page) const = 0;
};
