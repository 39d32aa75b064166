// One browser connection of the configuration server: one request, one answer or none, then close.
#include "config_server/config_connection.h"

#include "config_server/config_host.h"
#include "config_server/page_template.h"
#include "config_server/prefs_form.h"
#include "config_server/request_header.h"
#include "config_server/status_texts.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace {

constexpr const char* kStatusTemplate = "status.htm";
constexpr const char* kPrefsTemplate = "preferences.htm";
// Each error text below is sent as the entire page body after the frame, with no HTML around it.
constexpr const char* kMissingValues = "ERROR: Please specify a username, password and directory";
constexpr const char* kMissingDirectory = "ERROR: Directory does not exist";
constexpr const char* kRelativeDirectory = "ERROR: Directory must be a full path, starting with /";
constexpr const char* kLongDirectory = "ERROR: Directory path is too long (at most 259 bytes)";
// The settings read takes the folder into a 260-byte buffer with its NUL; a longer one would be read
// back as no folder at all.
constexpr std::size_t kMaxDirectory = 259;

// How long the browser gets to close its side after our answer, and how much it may still send.
constexpr std::chrono::milliseconds kLingerTime{1000};
constexpr std::size_t kLingerBytes = 64 * 1024;

// A refresh of 0 seconds sends the browser to url at once. The url is HTML-escaped so a quote in
// it cannot end the content attribute early.
std::string RedirectPage(const std::string& url) {
    return std::string("<html><head><title>Velmora preferences</title><meta http-equiv=") + "\"REFRESH\"" +
           " content=\"" + "0;url=" + CPageTemplate::HtmlEscape(url) + "\"" + "></HEAD><BODY></BODY></HTML>";
}

// Rounds the time left up to whole milliseconds: 0.3 ms left gives 1, not 0, which callers read as
// the deadline having passed. A past deadline gives 0. The result is capped at one hour so it fits
// poll's int timeout.
int MillisecondsUntil(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 60 * 60 * 1000));
}

} // namespace

// The buffer has one byte more than the largest header, so ReadHeader can always put a NUL after
// what it holds, even when the buffer is full.
CConfigConnection::CConfigConnection(const std::vector<std::string>& templateFolders,
                                     std::chrono::milliseconds timeout, ConnectionProgress progress)
    : m_templateFolders(templateFolders), m_timeout(timeout), m_progress(std::move(progress)),
      m_pBuffer(std::make_unique<char[]>(kMaxRequestHeader + 1)) {}

CConfigConnection::~CConfigConnection() = default;

void CConfigConnection::HandleRequest(ConfigHost* owner, platform::UniqueFd socket) {
    m_pOwner = owner;
    m_socket = std::move(socket);
    // The deadline is set once, so header and body together must arrive within m_timeout, not each
    // receive separately.
    m_deadline = std::chrono::steady_clock::now() + m_timeout;

    // A browser that stops reading must not hold this thread for ever either.
    timeval sendTimeout{};
    // Splits the timeout into seconds and microseconds, for example 2500 ms into 2 s and 500000
    // µs.
    sendTimeout.tv_sec = static_cast<time_t>(m_timeout.count() / 1000);
    sendTimeout.tv_usec = static_cast<suseconds_t>((m_timeout.count() % 1000) * 1000);
    ::setsockopt(m_socket.Get(), SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);

    std::string headerText;
    // A header that fails to arrive, is malformed or is too long ends the connection with no
    // answer and without CloseGracefully.
    if (Failed(ReadHeader(headerText)))
        return;
    if (m_progress.onRequestRead)
        m_progress.onRequestRead();

    const CRequestHeader header(headerText);
    // This check comes before routing, so a request naming any other host gets no answer on any
    // route.
    if (!header.HostIsLocal())
        return;
    switch (header.Route()) {
    case ConfigRoute::PrefsPost: {
        // A post must also pass PostAllowed for the owner's port and carry a Content-Length;
        // otherwise it ends unanswered.
        if (!header.PostAllowed(m_pOwner->Port()))
            return;
        const std::optional<std::int32_t> length = header.ContentLength();
        if (!length)
            return;
        HandlePrefsPost(*length);
        break;
    }
    case ConfigRoute::StatusPost: {
        if (!header.PostAllowed(m_pOwner->Port()))
            return;
        const std::optional<std::int32_t> length = header.ContentLength();
        if (!length)
            return;
        HandleStatusPost(*length);
        break;
    }
    case ConfigRoute::Prefs:
        SendPrefsPage();
        break;
    case ConfigRoute::Status:
        SendStatusPage();
        break;
    case ConfigRoute::None:
        return;
    }
    // SendResponse sets m_bResponded before it sends, so any attempted answer ends in the graceful
    // close. Routes that failed before sending, such as a missing template or a bad body, return
    // without it.
    if (m_bResponded) {
        if (m_progress.onAnswered)
            m_progress.onAnswered();
        CloseGracefully();
    }
}

// Each poll waits only for what is left of the request's deadline. EINTR from poll or recv, and
// EAGAIN from recv, retry with the wait worked out again. S_OK with received 0 means the peer
// closed.
HRESULT CConfigConnection::Receive(char* destination, std::size_t count, std::size_t& received) {
    received = 0;
    for (;;) {
        const int wait = MillisecondsUntil(m_deadline);
        if (wait == 0)
            return HresultFromErrno(ETIMEDOUT);
        pollfd ready{m_socket.Get(), POLLIN, 0};
        const int polled = ::poll(&ready, 1, wait);
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled < 0)
            return HresultFromErrno(errno);
        if (polled == 0)
            return HresultFromErrno(ETIMEDOUT);
        const ssize_t n = ::recv(m_socket.Get(), destination, count, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < 0)
            return HresultFromErrno(errno);
        received = static_cast<std::size_t>(n);
        return S_OK;
    }
}

// Each receive is appended after the bytes already held, then FindEnd scans the whole buffer
// again. Example: 600 bytes in with a 520-byte header gives header = the first 520, m_pBody =
// buffer + 520 and m_nBuffered = 80.
HRESULT CConfigConnection::ReadHeader(std::string& header) {
    m_nBuffered = 0;
    m_pBody = nullptr;
    char* buffer = m_pBuffer.get();
    for (;;) {
        std::size_t received = 0;
        const HRESULT hr = Receive(buffer + m_nBuffered, kMaxRequestHeader - m_nBuffered, received);
        if (Failed(hr))
            return hr;
        // The peer closed before the blank line, so there is no request to answer.
        if (received == 0)
            return E_FAIL;
        m_nBuffered += received;
        buffer[m_nBuffered] = '\0';

        std::size_t length = 0;
        switch (CRequestHeader::FindEnd(std::string_view(buffer, m_nBuffered), length)) {
        case CRequestHeader::Scan::Complete:
            header.assign(buffer, length);
            m_pBody = buffer + length;
            m_nBuffered -= length;
            return S_OK;
        case CRequestHeader::Scan::Malformed:
            return E_FAIL;
        case CRequestHeader::Scan::NeedMore:
            // The buffer is full with no end of header in it; reading more is impossible, so the
            // request is refused.
            if (m_nBuffered == kMaxRequestHeader)
                return E_FAIL;
            break;
        }
    }
}

// Returns S_OK with received below count when the peer closes early, so callers must compare the
// two.
HRESULT CConfigConnection::ReceiveExact(char* destination, std::size_t count, std::size_t& received) {
    received = 0;
    while (received < count) {
        std::size_t n = 0;
        const HRESULT hr = Receive(destination + received, count - received, n);
        if (Failed(hr))
            return hr;
        if (n == 0)
            break;
        received += n;
    }
    return S_OK;
}

// MSG_NOSIGNAL makes a browser that has closed show up as an EPIPE error instead of a SIGPIPE to
// the process. A send that outlasts SO_SNDTIMEO returns an error, which ends the loop as a
// failure.
HRESULT CConfigConnection::SendAll(const char* data, std::size_t count, std::size_t& sent) {
    sent = 0;
    while (sent < count) {
        const ssize_t n = ::send(m_socket.Get(), data + sent, count - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return HresultFromErrno(errno);
        if (n == 0)
            break;
        sent += static_cast<std::size_t>(n);
    }
    return S_OK;
}

HRESULT CConfigConnection::SendResponse(std::string_view page) {
    std::string response;
    response.reserve(kResponseFrame.size() + page.size());
    response += kResponseFrame;
    response += page;
    m_bResponded = true;
    std::size_t sent = 0;
    const HRESULT hr = SendAll(response.data(), response.size(), sent);
    return Failed(hr) || sent != response.size() ? E_FAIL : S_OK;
}

// If our side cannot be shut down, it returns at once. Otherwise it drains for at most
// min(m_timeout, 1 s) and 64 KiB, stopping early at the browser's close (recv 0) or at any error.
void CConfigConnection::CloseGracefully() {
    if (::shutdown(m_socket.Get(), SHUT_WR) != 0)
        return;
    const auto until = std::chrono::steady_clock::now() + std::min(m_timeout, kLingerTime);
    std::array<char, 4096> scratch;
    std::size_t drained = 0;
    while (drained < kLingerBytes) {
        const int wait = MillisecondsUntil(until);
        if (wait == 0)
            return;
        pollfd ready{m_socket.Get(), POLLIN, 0};
        const int polled = ::poll(&ready, 1, wait);
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0)
            return;
        const ssize_t n = ::recv(m_socket.Get(), scratch.data(), scratch.size(), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        drained += static_cast<std::size_t>(n);
    }
}

HRESULT CConfigConnection::SendStatusPage() {
    CPageTemplate page;
    if (!page.Load(m_templateFolders, kStatusTemplate))
        return E_FAIL;

    const ConfigHost::StatusSnapshot status = m_pOwner->Status();
    // ID:009 is empty while deletions are held and "hidden" otherwise. ID:011 carries "pause" or
    // "resume", the same words HandleStatusPost accepts after "action=".
    page.Fill({{"ID:001", status.status},
               {"ID:002", std::to_string(status.downloads)},
               {"ID:003", std::to_string(status.uploads)},
               {"ID:004", status.lastFile},
               {"ID:005", CPageTemplate::FolderSizeText(status.folderSize)},
               {"ID:006", status.log},
               {"ID:007", ProgressText(status.progress)},
               {"ID:008", HeldText(status.held)},
               {"ID:009", status.held.count > 0 ? "" : "hidden"},
               {"ID:010", status.paused ? "Resume synchronization" : "Pause synchronization"},
               {"ID:011", status.paused ? "resume" : "pause"}});
    return SendResponse(page.Text());
}

HRESULT CConfigConnection::SendPrefsPage() {
    CPageTemplate page;
    if (!page.Load(m_templateFolders, kPrefsTemplate))
        return E_FAIL;
    // The form posts back to this server's own port, the one PostAllowed later checks.
    const std::string postUrl = m_pOwner->LocalUrl("/PrefsPost.htm");
    const ConfigHost::PrefsSnapshot prefs = m_pOwner->Preferences();
    // The account is stored as the form sent it; shown decoded, so that saving the form again
    // unchanged sends back exactly the stored text instead of encoding it a second time.
    page.Fill({{"ID:000", postUrl},
               {"ID:003", prefs.directory},
               {"ID:001", CPrefsForm::DecodeValue(prefs.username)},
               {"ID:002", CPrefsForm::DecodeValue(prefs.password)}});
    return SendResponse(page.Text());
}

// A negative length or one over kMaxFormBody is refused before anything is read. Body bytes that
// came with the header are used first, then the rest is received. Example: length 100 with 80
// buffered copies 80 and receives 20.
HRESULT CConfigConnection::ReadFormBody(std::int32_t length, std::array<char, kMaxFormBody + 1>& body) {
    if (length < 0 || static_cast<std::size_t>(length) > kMaxFormBody)
        return E_FAIL;
    const auto declared = static_cast<std::size_t>(length);
    // Zero-filling means callers that read body.data() as a C string stop at the declared length,
    // or sooner at any NUL inside the body.
    body.fill('\0');
    const std::size_t early = std::min(declared, m_nBuffered);
    if (early > 0)
        std::memcpy(body.data(), m_pBody, early);
    m_pBody += early;
    m_nBuffered -= early;
    // Buffered bytes beyond the declared length are left in the buffer and never read here.
    if (declared > early) {
        // Waiting for the rest may cost this connection its slot when others need it.
        if (m_progress.onAwaitingBody && !m_progress.onAwaitingBody())
            return E_FAIL;
        std::size_t received = 0;
        const HRESULT hr = ReceiveExact(body.data() + early, declared - early, received);
        if (Failed(hr) || received != declared - early)
            return E_FAIL;
        // The server took the connection's slot while the body was on its way, so the post is
        // dropped without an answer.
        if (m_progress.onBodyRead && !m_progress.onBodyRead())
            return E_FAIL;
    }
    body[declared] = '\0';
    return S_OK;
}

HRESULT CConfigConnection::HandleStatusPost(std::int32_t length) {
    std::array<char, kMaxFormBody + 1> body{};
    if (Failed(ReadFormBody(length, body)))
        return E_FAIL;
    // The whole body must be exactly one of these four texts. Extra fields or a trailing newline
    // match none of them and get no answer.
    const std::string_view action(body.data());
    if (action == "action=pause")
        m_pOwner->SetPaused(true);
    else if (action == "action=resume")
        m_pOwner->SetPaused(false);
    else if (action == "action=delete")
        m_pOwner->DecideHeldDeletions(DeletionDecision::Delete);
    else if (action == "action=keep")
        m_pOwner->DecideHeldDeletions(DeletionDecision::Keep);
    else
        return E_FAIL;
    // After the change the browser is sent straight back to the status page, which shows the new
    // state.
    return SendResponse(RedirectPage(m_pOwner->LocalUrl("/Status.htm")));
}

HRESULT CConfigConnection::HandlePrefsPost(std::int32_t length) {
    std::array<char, kMaxFormBody + 1> body{};
    if (Failed(ReadFormBody(length, body)))
        return E_FAIL;

    // A form that does not parse gets no answer at all.
    const std::optional<PrefsFormValues> form = CPrefsForm::Parse(std::string_view(body.data()));
    if (!form)
        return E_FAIL;
    // A relative folder would follow whatever working directory the client started in, and one the
    // settings cannot hold would be read back as none: refused, and nothing is stored.
    if (!form->directory.starts_with('/'))
        return SendResponse(kRelativeDirectory);
    if (form->directory.size() > kMaxDirectory)
        return SendResponse(kLongDirectory);

    // The verdict only chooses the answer. The two missing-value cases get bare error text, and an
    // accepted form gets a redirect.
    switch (m_pOwner->ApplyPreferences(*form)) {
    case ConfigHost::FormVerdict::MissingAccount:
        return SendResponse(kMissingValues);
    case ConfigHost::FormVerdict::MissingFolder:
        return SendResponse(kMissingDirectory);
    case ConfigHost::FormVerdict::Accepted:
        break;
    }
    return SendResponse(RedirectPage(m_pOwner->AcceptedPageUrl()));
}
