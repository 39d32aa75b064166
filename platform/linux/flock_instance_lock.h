// The single-instance guard: flock on "velmora.lock" in the user's runtime folder, or in a private
// fallback folder under the temporary folder.
#pragma once

#include "platform/instance_lock.h"
#include "platform/unique_fd.h"

#include <optional>
#include <string>

namespace platform {

class Environment;

class FlockInstanceLock final : public InstanceLock {
public:
    // Reads XDG_RUNTIME_DIR and TMPDIR.
    explicit FlockInstanceLock(const Environment& environment);
    // The two values as the environment would give them; tests point them at temporary folders.
    FlockInstanceLock(std::optional<std::string> runtimeDir, std::optional<std::string> tempDir);

    // Acquired also covers a lock whose holder died: the kernel drops a flock with its last fd.
    // Once acquired the fd stays open until this object goes, which for the client is the process's
    // end; the file is never removed, since unlinking a held lock lets a second instance lock a new
    // file of the same name.
    Result TryAcquire(std::string* error) override;

private:
    // The folder for the lock file, or nullopt with *error set.
    std::optional<std::string> ChooseDirectory(std::string* error) const;

    std::optional<std::string> m_runtimeDir;
    std::optional<std::string> m_tempDir;
    std::string m_lockPath;
    UniqueFd m_fd;
};

} // namespace platform
