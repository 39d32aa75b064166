// Credentials and per-account leases of the reference server.
#include "tools/velmora_server/account_book.h"

#include "platform/ascii.h"

#include <utility>

namespace velmora_server {

using platform::HexDigitValue;

namespace {

// Compares without stopping at the first difference, so the time taken does not tell how much of
// a guessed password was right.
bool SameText(std::string_view a, std::string_view b) {
    // Starting at 1 when the lengths differ makes any length mismatch fail even if every compared
    // byte agrees: "abc" against "abcd" matches three bytes and still returns false.
    unsigned char difference = a.size() == b.size() ? 0 : 1;
    for (std::size_t n = 0; n < a.size(); ++n)
        difference |= static_cast<unsigned char>(a[n] ^ (n < b.size() ? b[n] : 0));
    return difference == 0;
}

} // namespace

// leaseTime bounds two things: how long an idle lease stays live, and how long a turned-away
// machine keeps its claim to the next turn.
CAccountBook::CAccountBook(std::vector<Account> accounts, Clock::duration leaseTime, ClockFunction clock)
    : m_accounts(std::move(accounts)), m_leaseTime(leaseTime), m_clock(std::move(clock)) {}

std::string CAccountBook::FormDecode(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t n = 0; n < text.size(); ++n) {
        // "+" becomes a space before any "%" is looked at, so a literal plus arrives as "%2B".
        if (text[n] == '+') {
            decoded += ' ';
        } else if (text[n] == '%' && n + 2 < text.size() && HexDigitValue(text[n + 1]) >= 0 &&
                   HexDigitValue(text[n + 2]) >= 0) {
            // The two hex digits form one byte, high digit first: "%4a" gives 4 * 16 + 10 = 74.
            decoded += static_cast<char>(HexDigitValue(text[n + 1]) * 16 + HexDigitValue(text[n + 2]));
            // This skips the two digits just consumed, together with the loop's own increment.
            n += 2;
        } else {
            decoded += text[n];
        }
    }
    return decoded;
}

std::optional<std::string> CAccountBook::Authenticate(std::string_view user,
                                                      std::string_view password) const {
    // The name is decoded as well, so "a%20b" matches an account stored as "a b".
    const std::string name = FormDecode(user);
    const std::string secret = FormDecode(password);
    for (const Account& account : m_accounts) {
        // The first account with this name decides: a later duplicate name is never tried, and a
        // wrong password ends the search with nullopt.
        if (account.name == name)
            return SameText(account.password, secret) ? std::optional<std::string>(account.name)
                                                      : std::nullopt;
    }
    return std::nullopt;
}

// Ends its request's share in the lease when the request is over, however it ended.
class CAccountBook::Activity {
public:
    Activity(CAccountBook& book, std::string account, std::uint64_t generation)
        : m_book(book), m_strAccount(std::move(account)), m_generation(generation) {}
    // The generation is the one taken when the request began, so a request of a replaced holder
    // cannot lower the new holder's count.
    ~Activity() { m_book.EndRequest(m_strAccount, m_generation); }
    // Copying is deleted so that each Activity ends its request exactly once.
    Activity(const Activity&) = delete;
    Activity& operator=(const Activity&) = delete;

private:
    CAccountBook& m_book;
    std::string m_strAccount;
    std::uint64_t m_generation;
};

bool CAccountBook::IsLive(const Lease& lease, Clock::time_point now) const {
    // An empty address means the lease has never been taken. A running request keeps the lease
    // live whatever lastSeen says; otherwise it lives for leaseTime after the last activity.
    return !lease.address.empty() && (lease.running > 0 || now - lease.lastSeen < m_leaseTime);
}

bool CAccountBook::TakeLease(const std::string& account, const std::string& address) {
    const Clock::time_point now = m_clock();
    std::lock_guard<std::mutex> lock(m_csLeases);
    // operator[] makes an empty Lease on an account's first login, and IsLive treats that as free.
    Lease& lease = m_leases[account];
    if (IsLive(lease, now) && lease.address != address) {
        // Only a machine turned away during the holder's cycle is owed the next turn.
        if (lease.claimed) {
            // Only the latest refused machine is remembered; it overwrites an earlier waiter.
            lease.waiter = address;
            lease.waiterSeen = now;
        }
        return false;
    }
    // The waiter counts only if it is another machine and was refused within leaseTime; a stale
    // waiter is ignored and then cleared below.
    const bool waiterPending =
        !lease.waiter.empty() && lease.waiter != address && now - lease.waiterSeen < m_leaseTime;
    // This point is reached only by the holder itself or on a lease that is not live, so only a
    // live holder's login gives way to a waiter.
    if (IsLive(lease, now) && waiterPending) {
        // The holder's previous cycle is over and another machine has been waiting: its turn.
        lease.address = lease.waiter;
        lease.lastSeen = now;
        lease.running = 0;
        // The new generation detaches the old holder's running requests from the count.
        ++lease.generation;
        // Until the new holder logs in, claimed stays false, so machines refused meanwhile are not
        // recorded as waiters.
        lease.claimed = false;
        lease.waiter.clear();
        return false;
    }
    // An idle or fresh lease goes to this address. The old holder's running count is dropped. The
    // same address logging in again keeps its generation.
    if (lease.address != address) {
        lease.address = address;
        lease.running = 0;
        ++lease.generation;
    }
    lease.lastSeen = now;
    lease.claimed = true;
    lease.waiter.clear();
    return true;
}

std::shared_ptr<void> CAccountBook::BeginRequest(const std::string& account, const std::string& address) {
    const Clock::time_point now = m_clock();
    std::lock_guard<std::mutex> lock(m_csLeases);
    auto it = m_leases.find(account);
    // Only the current holder is counted; any other address gets an empty token.
    if (it == m_leases.end() || it->second.address != address)
        return nullptr;
    ++it->second.running;
    it->second.lastSeen = now;
    // The token's deleter ends the request, and the Activity refers to the book, so the book must
    // outlive every token.
    return std::make_shared<Activity>(*this, account, it->second.generation);
}

void CAccountBook::EndRequest(const std::string& account, std::uint64_t generation) {
    const Clock::time_point now = m_clock();
    std::lock_guard<std::mutex> lock(m_csLeases);
    auto it = m_leases.find(account);
    // Ends under a stale generation, or beyond zero, change nothing.
    if (it == m_leases.end() || it->second.generation != generation || it->second.running == 0)
        return;
    --it->second.running;
    // Refreshing lastSeen here starts the idle period from the request's end, not its start.
    it->second.lastSeen = now;
}

} // namespace velmora_server
