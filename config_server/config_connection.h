// One browser connection of the configuration server: reads one request, answers it with a page or
// the outcome of the preferences form, and closes. Lives on its connection thread.
#pragma once

#include "config_server/prefs_form.h"
#include "platform/hresult.h"
#include "platform/unique_fd.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class ConfigHost;

// Every answer is this frame and then the page: no headers, the close marks the end of the body.
inline constexpr std::string_view kResponseFrame = "HTTP/1.0 200 OK\r\n\r\n\r\n";

// Where a connection tells its server how far it has come; any may be left empty.
struct ConnectionProgress {
    std::function<void()> onRequestRead; // the header is in
    // A post's header is in and its body still on its way; false when the server will not wait for it.
    std::function<bool()> onAwaitingBody;
    // The body is in; false when the connection gave way while it waited, so the post must not count.
    std::function<bool()> onBodyRead;
    std::function<void()> onAnswered; // the answer is sent, only the close remains
};

class CConfigConnection {
public:
    // templateFolders: where the page templates are looked for, in order. timeout: how long the
    // whole request may take to arrive, and any one send.
    CConfigConnection(const std::vector<std::string>& templateFolders, std::chrono::milliseconds timeout,
                      ConnectionProgress progress = {});
    CConfigConnection(const CConfigConnection&) = delete;
    CConfigConnection& operator=(const CConfigConnection&) = delete;
    virtual ~CConfigConnection();

    // Reads the header, checks where it comes from, routes it and answers or not. Anything
    // malformed, foreign or unknown is closed without an answer.
    void HandleRequest(ConfigHost* owner, platform::UniqueFd socket);

    // Receives until the blank line, at most kMaxRequestHeader bytes. header: the request line and
    // header lines; the body bytes that came with them stay buffered.
    HRESULT ReadHeader(std::string& header);
    // Receives exactly count bytes, fewer only if the peer closes first.
    HRESULT ReceiveExact(char* destination, std::size_t count, std::size_t& received);
    HRESULT SendAll(const char* data, std::size_t count, std::size_t& sent);

    HRESULT SendStatusPage();
    HRESULT SendPrefsPage();
    // length: the declared body length. Has the host store, check and save the form and restart
    // polling, then answers.
    HRESULT HandlePrefsPost(std::int32_t length);
    // The status page's buttons (pause, resume, and the word on held deletions): one "action=" field.
    HRESULT HandleStatusPost(std::int32_t length);

private:
    // Reads a form body of the declared length (at most kMaxFormBody) into body, NUL-terminated.
    HRESULT ReadFormBody(std::int32_t length, std::array<char, kMaxFormBody + 1>& body);
    // One receive that waits no longer than the request's deadline.
    HRESULT Receive(char* destination, std::size_t count, std::size_t& received);
    // Sends the frame and the page; E_FAIL unless every byte went out.
    HRESULT SendResponse(std::string_view page);
    // Ends our side and reads what the browser still sends until it closes, so that unread bytes
    // never turn the close into a reset that would cost the browser the answer.
    void CloseGracefully();

    const std::vector<std::string>& m_templateFolders;
    const std::chrono::milliseconds m_timeout;
    ConnectionProgress m_progress;

    ConfigHost* m_pOwner = nullptr;
    platform::UniqueFd m_socket;
    std::chrono::steady_clock::time_point m_deadline;
    std::size_t m_nBuffered = 0;       // after ReadHeader: body bytes that came with the header
    std::unique_ptr<char[]> m_pBuffer; // kMaxRequestHeader bytes and a NUL
    const char* m_pBody = nullptr;     // first buffered body byte
    bool m_bResponded = false;
};
