// The local file operations the engine needs beyond the standard library: walking a folder without
// following links to folders, reading a file with its times, and creating a downloaded file so that it
// never replaces anything and never shows up half-written under its name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

enum class EntryType {
    File,      // a regular file, or a link to one
    Directory, // a real folder; a link to a folder is Other, so walks never follow one
    Other,     // links to folders, dangling links, devices, pipes, sockets
};

struct DirectoryEntry {
    std::string name;
    EntryType type = EntryType::Other;
    std::int64_t modified = 0; // last write, seconds since 1970-01-01 UTC
    // Last change of content or attributes (ctime), nanoseconds since 1970-01-01 UTC. Every write and
    // every change of the write time moves it, and no program can set it, so it tells whether a file
    // is still being written.
    std::int64_t changedNs = 0;
    std::uint64_t size = 0;
};

// What tells one folder from another that later appears at the same path: a folder removed and made
// again, a link pointed elsewhere, a volume mounted over it. Fields a file system cannot report are 0.
struct FolderIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t mountId = 0;
    std::int64_t bornNs = 0; // creation time: an inode number can be reused at once, its birth not
    bool operator==(const FolderIdentity&) const = default;
};

// A file opened for reading; the size and time are those at opening.
class ReadableFile {
public:
    virtual ~ReadableFile() = default;
    virtual std::uint64_t Size() const = 0;
    // Last write time in 100-nanosecond intervals since 1601-01-01 UTC.
    virtual std::uint64_t LastWriteFileTime() const = 0;
    // Bytes read, 0 at the end of the file, -1 on an error.
    virtual std::int64_t Read(void* buffer, std::size_t count) = 0;
    // True when the file's size, write time or change time differ from those at opening, or they can
    // no longer be read: someone is still writing it.
    virtual bool ChangedSinceOpen() const = 0;
};

enum class CreateResult { Created, AlreadyExists, Failed };
enum class CommitResult { Done, NameTaken, Failed };

// A file being written that has no name yet, or (where the file system cannot hold a nameless file) one
// under a hidden temporary name beside its target. Destroying it uncommitted leaves nothing behind; a
// process killed while writing leaves at most the hidden temporary, never a file under the target's name.
class NewFile {
public:
    virtual ~NewFile() = default;
    // False on a write error (disk full, I/O error).
    virtual bool Write(const void* data, std::size_t length) = 0;
    // Makes the content durable and gives the file its name. NameTaken when something took the name
    // since the file was created; the existing entry is left as it is.
    virtual CommitResult Commit() = 0;
};

// Thread-safe: it keeps no state between calls.
class FileSystem {
public:
    virtual ~FileSystem() = default;

    // Resolves every link in path once, so that a cycle works on one folder even if a link is changed
    // meanwhile, and identifies the folder found there. False when the path is not a directory.
    virtual bool IdentifyFolder(const std::string& path, std::string& resolved, FolderIdentity& identity) = 0;

    // The entries of a folder except "." and ".." and our own download temporaries, in the order the
    // file system returns them. False when the folder cannot be opened, read to its end, or any entry
    // examined (an entry gone since it was enumerated is simply left out); entries is then empty. A
    // folder that can be read but not entered is therefore unreadable, not empty.
    virtual bool ListDirectory(const std::string& path, std::vector<DirectoryEntry>& entries) = 0;

    // Opens a regular file (a link to one is followed); null when that fails or it is anything else.
    virtual std::unique_ptr<ReadableFile> OpenForReading(const std::string& path) = 0;

    // Below root, enters each of folders in turn, creating the ones that are missing and refusing any
    // that is a link, then prepares a new file called name in the last of them. AlreadyExists when
    // anything (a file, a folder, a link) already has that name. The names must not be empty, ".",
    // ".." or contain '/'; the caller checks them.
    virtual CreateResult CreateNewFile(const std::string& root, const std::vector<std::string>& folders,
                                       const std::string& name, std::unique_ptr<NewFile>& file) = 0;

    // Whether anything is at path, following a link there (a dangling link is nothing).
    virtual bool Exists(const std::string& path) = 0;

    // Creates one folder (its parent must exist). False with errno set, EEXIST when anything already
    // has that name.
    virtual bool MakeDirectory(const std::string& path) = 0;

    // Removes the download temporaries a killed process left anywhere below root (links to folders are
    // not followed), and nothing else: only regular files named exactly as CreateNewFile names them.
    // Call it only while no download runs. Returns how many were removed.
    virtual std::size_t RemoveStaleTemporaries(const std::string& root) = 0;
};

} // namespace platform
