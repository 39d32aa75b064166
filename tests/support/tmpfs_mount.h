// Mounting a small tmpfs for tests that put another volume where a folder was; only root may, and
// some containers forbid it even then.
#pragma once

#include <string>

namespace testsupport {

// Empty when this process can mount a tmpfs; otherwise why not, for GTEST_SKIP.
std::string TmpfsMountUnavailable();

// Mounts a fresh, empty tmpfs of 4 MiB at path; false when that fails.
bool MountTmpfs(const std::string& path);
// Detaches whatever is mounted at path, even while something inside is still open.
bool UnmountTmpfs(const std::string& path);

} // namespace testsupport
