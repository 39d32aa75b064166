// The user's settings key (three string values), with the query contract of a registry: the caller
// offers a buffer and learns the stored byte count, terminating NUL included.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

class Registry {
public:
    enum class QueryResult { Ok, NotFound, MoreData, Error };

    virtual ~Registry() = default;

    // Opens the existing key (create = false) or opens it, creating it when missing (create = true).
    virtual bool Open(bool create) = 0;
    // Copies the value with its terminating NUL into buffer. In: size is the buffer's capacity; out:
    // the stored byte count including the NUL. MoreData when the value does not fit.
    virtual QueryResult Query(const std::string& name, char* buffer, std::uint32_t& size) const = 0;
    // Stages a value of size bytes (its NUL included); the text is taken up to the first NUL.
    virtual bool Set(const std::string& name, const char* data, std::uint32_t size) = 0;
    // Closes the key. Staged values are written in one atomic replace; false if that failed.
    virtual bool Close() = 0;
    // Why the last Open or Close failed (or which lines of the store were skipped as damaged), as a
    // line for the activity log; empty when there is nothing to tell.
    virtual std::string LastError() const { return {}; }
};

} // namespace platform
