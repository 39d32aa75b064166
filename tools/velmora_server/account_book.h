// The accounts the server knows, the check of the credentials a client sends, and the lease that
// keeps two machines of one account from running their cycles at the same time.
#pragma once

#include <chrono>
#include <map>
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

    CAccountBook(std::vector<Account> accounts, Clock::duration leaseTime);

    // The account's name when the credentials match one. The client keeps and sends them as a
    // browser form-encodes them, so both are decoded before they are compared.
    std::optional<std::string> Authenticate(std::string_view user, std::string_view password) const;

    // A login from address: true when the account's lease was free, expired or already held by
    // that address, which now holds it; false while another address holds it.
    bool TakeLease(const std::string& account, const std::string& address, Clock::time_point now);
    // Any request of the lease holder keeps its lease alive; other addresses change nothing.
    void RenewLease(const std::string& account, const std::string& address, Clock::time_point now);

    // "%XX" becomes the byte XX and "+" a space; a "%" not followed by two hex digits stays as it is.
    static std::string FormDecode(std::string_view text);

private:
    struct Lease {
        std::string address;
        Clock::time_point lastSeen;
    };

    std::vector<Account> m_accounts;
    Clock::duration m_leaseTime;
    std::mutex m_csLeases;
    std::map<std::string, Lease> m_leases; // guarded by m_csLeases
};

} // namespace velmora_server
