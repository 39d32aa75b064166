// The sentences the status page shows about the cycle under way; the tray's tooltip shows the
// progress one too.
#pragma once

#include "sync/sync_host.h"

#include <string>

// "Uploading docs/a.bin: 1.5 MB of 200.0 MB at 35.2 MB/s, file 3 of 10", or "" when nothing moves.
std::string ProgressText(const TransferProgress& progress);

// "12 files deleted here would be deleted on the server: 8 in docs, 4 at the top of the folder.",
// or "" when nothing is held.
std::string HeldText(const HeldDeletions& held);
