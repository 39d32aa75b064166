// The accounts the server knows, the check of the credentials a client sends, and the lease that
// keeps two machines of one account from running their cycles at the same time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora_server {

struct Account {
    std::string name; // as the user types it: plain text, not form-encoded
    std::string password;
};

class CAccountBook {
public:
    using Clock = std::chrono::steady_clock;

    using ClockFunction = std::function<Clock::time_point()>;

    // clock is the time source of the leases; tests pass a fake one.
    CAccountBook(std::vector<Account> accounts, Clock::duration leaseTime, ClockFunction clock = Clock::now);

    // The account's name when the credentials match one. The client keeps and sends them as a
    // browser form-encodes them, so both are decoded before they are compared.
    std::optional<std::string> Authenticate(std::string_view user, std::string_view password) const;

    // A login from address, which starts a cycle of the account: true when the address now holds
    // the account's lease, false ("Conflict") while another machine's cycle runs. A lease idles out
    // after the lease time without requests. A holder that logs in again has finished its previous
    // cycle; if another machine was turned away meanwhile, that machine gets the next turn, so that
    // two machines polling the same account take turns instead of one shutting the other out.
    bool TakeLease(const std::string& account, const std::string& address);
    // A request of the lease holder has started: the lease does not idle out while the returned
    // token lives, and is renewed when it goes. Requests of other addresses change nothing.
    std::shared_ptr<void> BeginRequest(const std::string& account, const std::string& address);

    // "%XX" becomes the byte XX and "+" a space; a "%" not followed by two hex digits stays as it is.
    static std::string FormDecode(std::string_view text);

private:
    struct Lease {
        std::string address;
        Clock::time_point lastSeen;
        int running = 0;              // requests of the holder in progress
        std::uint64_t generation = 0; // changes with every new holder
        bool claimed = false;         // false while a lease handed over waits for its holder's login
        std::string waiter;           // the last machine turned away
        Clock::time_point waiterSeen;
    };
    class Activity;

    void EndRequest(const std::string& account, std::uint64_t generation);
    bool IsLive(const Lease& lease, Clock::time_point now) const;

    std::vector<Account> m_accounts;
    Clock::duration m_leaseTime;
    ClockFunction m_clock;
    std::mutex m_csLeases;
    std::map<std::string, Lease> m_leases; // guarded by m_csLeases
};

} // namespace velmora_server
