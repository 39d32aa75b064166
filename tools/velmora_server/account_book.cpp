// Credentials and per-account leases of the reference server.
#include "tools/velmora_server/account_book.h"

#include <utility>

namespace velmora_server {

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Compares without stopping at the first difference, so the time taken does not tell how much of
// a guessed password was right.
bool SameText(std::string_view a, std::string_view b) {
    unsigned char difference = a.size() == b.size() ? 0 : 1;
    for (std::size_t n = 0; n < a.size(); ++n)
        difference |= static_cast<unsigned char>(a[n] ^ (n < b.size() ? b[n] : 0));
    return difference == 0;
}

} // namespace

CAccountBook::CAccountBook(std::vector<Account> accounts, Clock::duration leaseTime)
    : m_accounts(std::move(accounts)), m_leaseTime(leaseTime) {}

std::string CAccountBook::FormDecode(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t n = 0; n < text.size(); ++n) {
        if (text[n] == '+') {
            decoded += ' ';
        } else if (text[n] == '%' && n + 2 < text.size() && HexValue(text[n + 1]) >= 0 &&
                   HexValue(text[n + 2]) >= 0) {
            decoded += static_cast<char>(HexValue(text[n + 1]) * 16 + HexValue(text[n + 2]));
            n += 2;
        } else {
            decoded += text[n];
        }
    }
    return decoded;
}

std::optional<std::string> CAccountBook::Authenticate(std::string_view user,
                                                      std::string_view password) const {
    const std::string name = FormDecode(user);
    const std::string secret = FormDecode(password);
    for (const Account& account : m_accounts) {
        if (account.name == name)
            return SameText(account.password, secret) ? std::optional<std::string>(account.name)
                                                      : std::nullopt;
    }
    return std::nullopt;
}

bool CAccountBook::TakeLease(const std::string& account, const std::string& address, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(m_csLeases);
    auto it = m_leases.find(account);
    if (it != m_leases.end() && it->second.address != address && now - it->second.lastSeen < m_leaseTime)
        return false;
    m_leases[account] = Lease{address, now};
    return true;
}

void CAccountBook::RenewLease(const std::string& account, const std::string& address, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(m_csLeases);
    auto it = m_leases.find(account);
    if (it != m_leases.end() && it->second.address == address)
        it->second.lastSeen = now;
}

} // namespace velmora_server
