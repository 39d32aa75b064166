// Mounting a small tmpfs for tests that put another volume where a folder was.
#include "tests/support/tmpfs_mount.h"

#include "tests/support/temp_dir.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testsupport {

std::string TmpfsMountUnavailable() {
    if (::geteuid() != 0)
        return "mounting a volume needs root; this test runs as uid " + std::to_string(::geteuid());
    TempDir probe;
    if (!MountTmpfs(probe.Path()))
        return std::string("this machine does not let the test mount a tmpfs: ") + std::strerror(errno);
    UnmountTmpfs(probe.Path());
    return {};
}

bool MountTmpfs(const std::string& path) {
    return ::mount("velmora-test", path.c_str(), "tmpfs", 0, "size=4m") == 0;
}

bool UnmountTmpfs(const std::string& path) {
    return ::umount2(path.c_str(), MNT_DETACH) == 0;
}

} // namespace testsupport
