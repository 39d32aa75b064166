// Owners for sd-bus objects: every connection, slot and message we create is released by one.
#pragma once

#include <systemd/sd-bus.h>

#include <memory>

namespace platform {

struct SdBusCloser {
    // Flushes first, so a reply or signal queued just before the end still reaches the bus.
    void operator()(sd_bus* bus) const noexcept { sd_bus_flush_close_unref(bus); }
};
struct SdBusSlotReleaser {
    void operator()(sd_bus_slot* slot) const noexcept { sd_bus_slot_unref(slot); }
};
struct SdBusMessageReleaser {
    void operator()(sd_bus_message* message) const noexcept { sd_bus_message_unref(message); }
};

using SdBusPtr = std::unique_ptr<sd_bus, SdBusCloser>;
// Dropping a slot cancels what it stands for: a pending call's callback, a match, an object vtable.
using SdBusSlotPtr = std::unique_ptr<sd_bus_slot, SdBusSlotReleaser>;
using SdBusMessagePtr = std::unique_ptr<sd_bus_message, SdBusMessageReleaser>;

// An sd_bus_error that frees itself.
class SdBusError {
public:
    SdBusError() = default;
    SdBusError(const SdBusError&) = delete;
    SdBusError& operator=(const SdBusError&) = delete;
    ~SdBusError() { sd_bus_error_free(&m_error); }

    sd_bus_error* Get() { return &m_error; }
    const char* Message() const {
        return m_error.message ? m_error.message : m_error.name ? m_error.name : "";
    }

private:
    sd_bus_error m_error = SD_BUS_ERROR_NULL;
};

} // namespace platform
