// The reference synchronisation server on a well-kept HTTP library, so that the client's own HTTP
// code is tested against an implementation that is not ours.
#include "tools/velmora_server/sync_server.h"

#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

namespace velmora_server {

namespace {

// Streams a download from disk: the plain frame header, then the file enciphered piece by piece.
struct DownloadStream {
    std::string frameHeader;
    platform::UniqueFd file;
    std::uint64_t fileSize = 0;
    CServerCipher cipher;
    std::vector<char> piece = std::vector<char>(65536);
    std::shared_ptr<void> activity;

    bool Provide(std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        if (offset < frameHeader.size()) {
            const std::size_t n = std::min(length, frameHeader.size() - offset);
            return sink.write(frameHeader.data() + offset, n);
        }
        const std::uint64_t position = offset - frameHeader.size();
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>({length, piece.size(), fileSize - position}));
        ssize_t got = 0;
        do {
            got = ::pread(file.Get(), piece.data(), want, static_cast<off_t>(position));
        } while (got < 0 && errno == EINTR);
        // A file that shrank while it was sent ends the reply short, which the client sees as a
        // failed download rather than as a file padded with something we made up.
        if (got <= 0)
            return false;
        cipher.Apply(piece.data(), static_cast<std::size_t>(got));
        return sink.write(piece.data(), static_cast<std::size_t>(got));
    }
};

// Whether a client writes the object with its leading slash, or in the absolute form a proxy would
// be sent, is its own affair.
constexpr const char* kDataObject = R"((?:https?://[^/]*/|/)?Data\.htm)";

// The same test as kDataObject, for the log.
bool IsDataObject(std::string_view path) {
    for (const std::string_view scheme : {"http://", "https://"}) {
        if (path.substr(0, scheme.size()) == scheme) {
            const std::size_t slash = path.find('/', scheme.size());
            path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
            break;
        }
    }
    if (!path.empty() && path.front() == '/')
        path.remove_prefix(1);
    return path == "Data.htm";
}

std::optional<std::uint64_t> ContentLengthOf(const httplib::Request& request) {
    if (!request.has_header("Content-Length"))
        return std::nullopt;
    const std::string text = request.get_header_value("Content-Length");
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

} // namespace

CSyncServer::CSyncServer(ServerConfig config)
    : m_config(std::move(config)), m_accounts(m_config.accounts, m_config.leaseTime),
      m_server(std::make_unique<httplib::Server>()) {
    std::error_code error;
    std::filesystem::create_directories(m_config.dataDir, error);
    if (error)
        throw std::runtime_error("cannot create " + m_config.dataDir + ": " + error.message());
    for (const Account& account : m_config.accounts) {
        auto storage = std::make_unique<CAccountStorage>(m_config.dataDir + "/" + account.name);
        // A server killed in the middle of an upload had no chance to remove its temporary.
        if (const std::size_t removed = storage->RemoveStaleUploads(); removed > 0)
            m_log.Message("account " + account.name + ": removed " + std::to_string(removed) +
                          (removed == 1 ? " unfinished upload" : " unfinished uploads") +
                          " of an earlier run");
        m_storages.emplace(account.name, std::move(storage));
    }

    // Uploads of large files may pause while the client reads its disk; a minute of silence is
    // generous and still frees a thread that a vanished client held.
    m_server->set_read_timeout(60, 0);
    m_server->set_write_timeout(60, 0);
    m_server->set_exception_handler(
        [this](const httplib::Request& request, httplib::Response& response, std::exception_ptr failure) {
            std::string what = "unknown exception";
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                what = e.what();
            } catch (...) {
            }
            response.status = 500;
            response.set_content("internal error\n", "text/plain");
            m_log.Write(request.remote_addr, "request", "", "", 500, what);
        });
    const auto handler = [this](const httplib::Request& request, httplib::Response& response,
                                const httplib::ContentReader& reader) {
        HandleData(request, response, reader);
    };
    m_server->Post(kDataObject, handler);
    // Requests for anything else get the library's answer and a line of their own.
    m_server->set_logger([this](const httplib::Request& request, const httplib::Response& response) {
        if (request.method != "POST" || !IsDataObject(request.path))
            m_log.Write(request.remote_addr, request.method, "", request.path, response.status, "not served");
    });
}

CSyncServer::~CSyncServer() = default;

int CSyncServer::Bind() {
    if (m_config.port == 0)
        return m_server->bind_to_any_port(m_config.host);
    return m_server->bind_to_port(m_config.host, m_config.port) ? m_config.port : -1;
}

bool CSyncServer::Run() {
    if (m_bStopRequested)
        return true;
    return m_server->listen_after_bind();
}

void CSyncServer::Stop() {
    m_bStopRequested = true;
    m_server->stop();
}

void CSyncServer::HandleData(const httplib::Request& request, httplib::Response& response,
                             const httplib::ContentReader& reader) {
    CDataExchange exchange(m_accounts, m_storages, request.remote_addr, ContentLengthOf(request),
                           m_config.minRevision);
    const bool complete = reader([&exchange](const char* data, std::size_t length) {
        exchange.Consume(data, length);
        return true;
    });
    ExchangeReply reply = exchange.Finish(complete);
    response.status = reply.status;
    if (reply.file.Valid()) {
        auto stream = std::make_shared<DownloadStream>();
        stream->frameHeader = std::move(reply.frameHeader);
        stream->file = std::move(reply.file);
        stream->fileSize = reply.fileSize;
        stream->activity = std::move(reply.activity);
        const std::size_t total = stream->frameHeader.size() + static_cast<std::size_t>(reply.fileSize);
        response.set_content_provider(
            total, reply.contentType,
            [stream](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                return stream->Provide(offset, length, sink);
            });
    } else {
        response.set_content(reply.body, reply.contentType);
    }
    m_log.Write(request.remote_addr, exchange.KindText(), exchange.AccountName(), exchange.Path(),
                reply.status, exchange.Note());
}

} // namespace velmora_server
