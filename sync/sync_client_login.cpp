// The login that opens every cycle: request kind 0 with the account, answered by a plain-text verdict.
#include "sync/sync_client.h"

#include "sync/request_blocks.h"
#include "sync/sync_host.h"

#include <array>
#include <cstring>
#include <string_view>

// Sends one login request and reads the verdict. message starts as "Login Failed" and is replaced
// only for overlong credentials, an out-of-date version or a conflict. A refused account ("Nay")
// or an unrecognised reply keeps the generic text. Success is returned only when "Yay" is found.
HRESULT CSyncClient::Login(std::string& message) {
    message = "Login Failed";

    RequestBlock block;
    const Credentials credentials = CopyCredentials();
    if (!FillRequestBlock(block, 0, RequestKind::Login, credentials.username, credentials.password)) {
        message = "Login Failed: the user name or the password is longer than 55 characters";
        return E_FAIL;
    }
    // Reset comes before Apply so that the login body is enciphered from the start of the
    // keystream.
    m_cipher.Reset();
    m_cipher.Apply(block.bytes.data(), static_cast<std::int32_t>(block.bytes.size()));

    HRESULT hr = PostRequest(block.bytes.data(), block.bytes.size());
    if (Failed(hr)) {
        CloseRequest();
        return hr;
    }
    std::array<char, 1024> reply{};
    // One byte of the zero-filled array is left unread, so a NUL always follows whatever arrives.
    std::size_t count = reply.size() - 1;
    hr = ReadReply(reply.data(), count);
    // The request is closed whether or not the read succeeded, and before the reply is parsed.
    CloseRequest();
    if (Failed(hr))
        return hr;

    // Matched as text: a NUL in the reply hides what follows it.
    const std::string_view verdict(reply.data(), ::strnlen(reply.data(), count));
    // The checks run in this order. For example, a reply holding both "Upg" and "Yay" counts as
    // out of date and ends the program.
    if (verdict.find("Upg") != std::string_view::npos) {
        m_pHost->Remind(Reminder::OutOfDate);
        m_pHost->RequestExit();
        message = "This version is out of date, please upgrade from " + m_pHost->SiteHost();
        return E_FAIL;
    }
    if (verdict.find("Conflict") != std::string_view::npos) {
        message = "Another machine is synchronizing, will retry";
        return E_FAIL;
    }
    if (verdict.find("Nay") != std::string_view::npos) {
        m_pHost->Remind(Reminder::InvalidAccount);
        return E_FAIL;
    }
    if (verdict.find("Yay") != std::string_view::npos)
        return hr;
    return E_FAIL;
}
