#include "standalone/modules/preview/PreviewServer.h"

#include <microhttpd.h>
#include <nlohmann/json.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <condition_variable>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <new>

#include "standalone/frames/SettingsFile.h"
#include "standalone/modules/preview/PreviewPage.h"

namespace brevan::preview {

// A request as the handlers see it: the query's values percent-decoded, header names
// in lower case, each name with every value it was given.
struct HttpRequest {
    std::string method, path;
    std::multimap<std::string, std::string> params, headers;

    size_t paramCount(const std::string& name) const { return params.count(name); }
    std::string param(const std::string& name) const {
        const auto found = params.find(name);
        return found == params.end() ? std::string() : found->second;
    }
    size_t headerCount(const std::string& name) const { return headers.count(name); }
    std::string header(const std::string& name) const {
        const auto found = headers.find(name);
        return found == headers.end() ? std::string() : found->second;
    }
};

struct HttpReply {
    int status = 200;
    std::string body, type = "text/plain; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers;

    void set_header(const std::string& name, const std::string& value) { headers.emplace_back(name, value); }
    void set_content(std::string content, const std::string& contentType) {
        body = std::move(content);
        type = contentType;
    }
};

namespace {

constexpr size_t TokenBytes = 16;

// ---- JSON, written out ----

using Json = nlohmann::ordered_json;

std::string JsonNumber(double value) {
    if (!std::isfinite(value)) return "null";
    char text[64];
    return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

// A key's value as the page holds it: the option's text; a point as its two texts; a
// choice as its number.
Json PageValue(const cli::ParameterOption& parameter, const cli::ParameterValue& value) {
    if (parameter.kind == cli::ParamKind::Popup) return std::to_string(static_cast<int>(value.component[0]));
    const std::string text = cli::FormatParameterValue(parameter, value);
    if (parameter.kind != cli::ParamKind::Point) return text;
    const size_t comma = text.find(',');
    return Json::array({text.substr(0, comma), text.substr(comma + 1)});
}

// The parameters as the table gives them, each with the value the page opens with
// ("start": {"value": V} or {"keys": [[FRAME, V], ...]}) when the command line set it.
std::string InfoJson(const RenderSession& session) {
    Json parameters = Json::array();
    for (const cli::ParameterOption& parameter : session.parameters()) {
        if (parameter.kind == cli::ParamKind::Unsupported || parameter.option.empty()) continue;
        Json entry = cli::ParameterJson(parameter);
        for (const cli::ParameterTrack& track : session.start().tracks) {
            if (track.parameter != &parameter) continue;
            if (track.keys.size() == 1) {
                entry["start"] = {{"value", PageValue(parameter, track.keys[0].value)}};
                continue;
            }
            Json keys = Json::array();
            for (const cli::Keyframe& key : track.keys) keys.push_back({key.frame, PageValue(parameter, key.value)});
            entry["start"] = {{"keys", keys}};
        }
        parameters.push_back(std::move(entry));
    }
    const Json info = {{"input", session.input()},
                       {"output", session.output()},
                       {"sequence", session.isSequence()},
                       {"frames", session.frames()},
                       {"layer", {{"width", session.layerWidth()}, {"height", session.layerHeight()}}},
                       {"command", session.Command(session.start())},
                       {"parameters", parameters}};
    return info.dump();
}

// For a header: every byte but the unreserved ones as %XX, as decodeURIComponent reads it.
std::string PercentEncoded(const std::string& text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string encoded;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += digits[c >> 4];
            encoded += digits[c & 15];
        }
    }
    return encoded;
}

// Content-Disposition for a download under name: a plain name for every browser, the
// exact one for those that read RFC 6266's filename*.
void OfferAsFile(HttpReply& response, const std::string& name) {
    std::string safeName;
    for (unsigned char c : name)
        safeName += std::isalnum(c) || c == '.' || c == '-' || c == '_' ? static_cast<char>(c) : '_';
    response.set_header("Content-Disposition",
                        "attachment; filename=\"" + safeName + "\"; filename*=UTF-8''" + PercentEncoded(name));
}

// ---- Requests ----

struct BadRequest : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void Answer(HttpReply& response, int status, const std::string& message) {
    response.status = status;
    response.set_content(message + "\n", "text/plain; charset=utf-8");
}

void Harden(HttpReply& response) {
    response.set_header("Cache-Control", "no-store");
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_header("Referrer-Policy", "no-referrer");
    response.set_header("X-Frame-Options", "DENY");
    response.set_header("Content-Security-Policy",
                        "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                        "img-src 'self' blob: data:; connect-src 'self'; frame-ancestors 'none'; form-action 'none'");
}

// The one value of a query parameter; "" when it is absent.
std::string Single(const HttpRequest& request, const std::string& name) {
    const size_t count = request.paramCount(name);
    if (count > 1) throw BadRequest("\"" + name + "\" is given " + std::to_string(count) + " times");
    return count == 1 ? request.param(name) : std::string();
}

int64_t Integer(const HttpRequest& request, const std::string& name, int64_t low, int64_t high, int64_t absent) {
    const std::string text = Single(request, name);
    if (text.empty()) return absent;
    int64_t value = 0;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
    if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size() || value < low || value > high) {
        throw BadRequest("\"" + name + "\" must be a whole number from " + std::to_string(low) + " to " +
                         std::to_string(high) + ", not \"" + text + "\"");
    }
    return value;
}

// The settings of a render or download request: p.OPTION=VALUE for each parameter set.
PreviewSettings Settings(const RenderSession& session, const HttpRequest& request,
                         std::initializer_list<const char*> others) {
    std::map<std::string, std::string> values;
    for (const auto& [name, value] : request.params) {
        if (name.rfind("p.", 0) == 0) {
            if (!values.emplace(name.substr(2), value).second)
                throw BadRequest("--" + name.substr(2) + " is given twice");
            continue;
        }
        bool known = name == "token" || name == "frame";
        for (const char* other : others) known = known || name == other;
        if (!known) throw BadRequest("unknown query parameter \"" + name + "\"");
    }
    return session.Parse(Single(request, "frame"), values);
}

bool ValidClient(const std::string& client) {
    if (client.empty() || client.size() > 64) return false;
    for (unsigned char c : client) {
        if (!std::isalnum(c) && c != '-' && c != '_') return false;
    }
    return true;
}

// Runs a handler, turning its failures into answers: the server carries on.
template <class Handler> void Guarded(HttpReply& response, Handler&& handler) {
    try {
        handler();
    } catch (const BadRequest& error) {
        Answer(response, 400, error.what());
    } catch (const cli::UsageError& error) {
        Answer(response, 400, error.what());
    } catch (const cli::ToolError& error) {
        Answer(response, 500, error.what());
    } catch (const std::bad_alloc&) {
        Answer(response, 500, "not enough memory for this render");
    } catch (const std::exception& error) {
        Answer(response, 500, error.what());
    }
}

// ---- The connection limits ----

// Each connection has a thread of its own, so a render in one never holds up another,
// and a client that sends slowly holds up only itself. A request's line and headers
// must fit in the connection's memory (MHD answers 431 or 414 beyond it), and a
// connection that sends nothing for ConnectionIdleSeconds is closed.
constexpr unsigned MaxConnections = 256;
constexpr size_t ConnectionMemory = 64 * 1024;
constexpr unsigned ConnectionIdleSeconds = 10;
constexpr size_t MaxBody = 64 * 1024;

MHD_Result Collect(void* into, MHD_ValueKind, const char* key, const char* value) {
    auto& values = *static_cast<std::multimap<std::string, std::string>*>(into);
    values.emplace(key != nullptr ? key : "", value != nullptr ? value : "");
    return MHD_YES;
}

MHD_Result CollectHeader(void* into, MHD_ValueKind, const char* key, const char* value) {
    std::string name = key != nullptr ? key : "";
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static_cast<std::multimap<std::string, std::string>*>(into)->emplace(name, value != nullptr ? value : "");
    return MHD_YES;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// As a form's query is written: %XX is a byte and + a space. MHD's own keeps the +.
size_t Unescape(void*, MHD_Connection*, char* text) {
    char* out = text;
    for (const char* in = text; *in != '\0'; ++in) {
        if (*in == '+') {
            *out++ = ' ';
        } else if (*in == '%' && HexDigit(in[1]) >= 0 && HexDigit(in[2]) >= 0) {
            *out++ = static_cast<char>(HexDigit(in[1]) * 16 + HexDigit(in[2]));
            in += 2;
        } else {
            *out++ = *in;
        }
    }
    *out = '\0';
    return static_cast<size_t>(out - text);
}

}  // namespace

struct PreviewServer::Daemon {
    MHD_Daemon* daemon = nullptr;
    int listening = -1;  // ours until the daemon takes it
    std::mutex mutex;
    std::condition_variable stopped;
    bool stopping = false;

    ~Daemon() {
        if (daemon != nullptr) MHD_stop_daemon(daemon);
        else if (listening >= 0)
            ::close(listening);
    }
};

std::string MakeAccessToken() {
    unsigned char bytes[TokenBytes];
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw cli::ToolError(std::string("no random bytes for the access token: ") + std::strerror(errno));
        got += static_cast<size_t>(n);
    }
    static const char digits[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        token += digits[b >> 4];
        token += digits[b & 15];
    }
    return token;
}

bool SameToken(std::string_view given, std::string_view expected) {
    unsigned difference = given.size() == expected.size() ? 0u : 1u;
    for (size_t i = 0; i < expected.size(); ++i) {
        const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        difference |= g ^ static_cast<unsigned char>(expected[i]);
    }
    return difference == 0;
}

PreviewServer::PreviewServer(RenderSession& session, std::string token)
    : session_(session), token_(std::move(token)), daemon_(std::make_unique<Daemon>()) {}

PreviewServer::~PreviewServer() = default;

int PreviewServer::Bind(int port) {
    const std::string where = port == 0 ? "127.0.0.1" : "127.0.0.1:" + std::to_string(port);
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) throw cli::ToolError("cannot listen on " + where + ": " + std::strerror(errno));
    // Address reuse only: sharing the port (SO_REUSEPORT) with another server of the same
    // user would hand it half of this one's requests, so a port in use is refused.
    int yes = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(socket, 64) != 0 ||
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        const int error = errno;
        ::close(socket);
        throw cli::ToolError("cannot listen on " + where + ": " + std::strerror(error));
    }
    if (daemon_->listening >= 0) ::close(daemon_->listening);
    daemon_->listening = socket;
    port_ = ntohs(address.sin_port);
    address_ = "127.0.0.1:" + std::to_string(port_);
    localName_ = "localhost:" + std::to_string(port_);
    return port_;
}

bool PreviewServer::Run() {
    Daemon& d = *daemon_;
    if (d.listening < 0) return false;
    // MHD calls this once the headers are in, again for each part of a body, and once
    // more at its end. Answering only at the end keeps the connection open for the next
    // request; the page sends no bodies, so a body past MaxBody is refused at once.
    auto handler = [](void* self, MHD_Connection* connection, const char* url, const char* method, const char*,
                      const char*, size_t* bodyBytes, void** state) -> MHD_Result {
        auto* server = static_cast<PreviewServer*>(self);
        if (*state == nullptr) {
            *state = new size_t(0);
            return MHD_YES;
        }
        // The count is freed by the completion callback, whichever way the request ends.
        auto* received = static_cast<size_t*>(*state);
        if (*bodyBytes != 0) {
            *received += *bodyBytes;
            *bodyBytes = 0;
            if (*received <= MaxBody) return MHD_YES;
            return server->Refuse(connection, 413, "refused: requests here carry no body") ? MHD_YES : MHD_NO;
        }
        return server->Handle(connection, url, method) ? MHD_YES : MHD_NO;
    };
    auto completed = [](void*, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
        delete static_cast<size_t*>(*state);
        *state = nullptr;
    };
    d.daemon = MHD_start_daemon(MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD, 0, nullptr, nullptr,
                                static_cast<MHD_AccessHandlerCallback>(handler), this, MHD_OPTION_LISTEN_SOCKET,
                                d.listening, MHD_OPTION_CONNECTION_LIMIT, MaxConnections,
                                MHD_OPTION_CONNECTION_MEMORY_LIMIT, ConnectionMemory, MHD_OPTION_CONNECTION_TIMEOUT,
                                ConnectionIdleSeconds, MHD_OPTION_UNESCAPE_CALLBACK, Unescape, nullptr,
                                MHD_OPTION_NOTIFY_COMPLETED, static_cast<MHD_RequestCompletedCallback>(completed),
                                nullptr, MHD_OPTION_END);
    if (d.daemon == nullptr) return false;
    d.listening = -1;  // the daemon's now, closed when it stops
    std::unique_lock<std::mutex> lock(d.mutex);
    d.stopped.wait(lock, [&] { return d.stopping; });
    return true;
}

void PreviewServer::Stop() {
    std::lock_guard<std::mutex> lock(daemon_->mutex);
    daemon_->stopping = true;
    daemon_->stopped.notify_all();
}

std::string PreviewServer::Address() const { return "http://127.0.0.1:" + std::to_string(port_) + "/?token=" + token_; }

bool PreviewServer::NewestOf(const std::string& client, uint64_t sequence, bool arriving) {
    std::lock_guard<std::mutex> lock(newestMutex_);
    if (arriving && newest_.size() > 1024 && newest_.find(client) == newest_.end()) newest_.clear();
    uint64_t& newest = newest_[client];
    if (sequence < newest) return false;
    if (arriving) newest = sequence;
    return true;
}

bool PreviewServer::Handle(MHD_Connection* connection, const char* url, const char* method) {
    HttpRequest request;
    request.method = method != nullptr ? method : "";
    request.path = url != nullptr ? url : "";
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, Collect, &request.params);
    MHD_get_connection_values(connection, MHD_HEADER_KIND, CollectHeader, &request.headers);
    HttpReply reply;
    Respond(request, reply);
    return Send(connection, reply);
}

bool PreviewServer::Refuse(MHD_Connection* connection, int status, const std::string& message) {
    HttpReply reply;
    Harden(reply);
    Answer(reply, status, message);
    return Send(connection, reply);
}

bool PreviewServer::Send(MHD_Connection* connection, const HttpReply& reply) {
    // MUST_COPY: MHD copies the bytes at once and never writes through the pointer.
    MHD_Response* response = MHD_create_response_from_buffer(reply.body.size(), const_cast<char*>(reply.body.data()),
                                                             MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return false;
    MHD_add_response_header(response, "Content-Type", reply.type.c_str());
    for (const auto& [name, value] : reply.headers) MHD_add_response_header(response, name.c_str(), value.c_str());
    const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
    MHD_destroy_response(response);
    return queued == MHD_YES;
}

void PreviewServer::Respond(const HttpRequest& request, HttpReply& response) {
    Harden(response);
    // The Host header must name this server (a page of another site that makes its
    // name resolve to 127.0.0.1 sends its own), and the token must match.
    std::string lowered = request.header("host");
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (request.headerCount("host") != 1 || (lowered != address_ && lowered != localName_)) {
        Answer(response, 403, "refused: this server answers only requests to " + address_);
        return;
    }
    if (request.paramCount("token") != 1 || !SameToken(request.param("token"), token_)) {
        Answer(response, 403, "refused: the request lacks the access token printed when the preview started");
        return;
    }
    if (request.method != "GET" && request.method != "HEAD") {
        Answer(response, 405, "only GET is answered here");
        response.set_header("Allow", "GET, HEAD");
        return;
    }
    if (request.path == "/") {
        response.set_content(std::string(PreviewPageHtml()), "text/html; charset=utf-8");
    } else if (request.path == "/api/info") {
        Guarded(response, [&] { response.set_content(InfoJson(session_), "application/json"); });
    } else if (request.path == "/api/command") {
        Guarded(response, [&] {
            response.set_content(session_.Command(Settings(session_, request, {})) + "\n", "text/plain; charset=utf-8");
        });
    } else if (request.path == "/api/render") {
        Guarded(response, [&] { RenderPreview(request, response); });
    } else if (request.path == "/api/download") {
        Guarded(response, [&] {
            const FullPicture picture = session_.RenderFull(Settings(session_, request, {}));
            OfferAsFile(response, picture.fileName);
            response.set_content(picture.bytes, "application/octet-stream");
        });
    } else if (request.path == "/api/settings") {
        // A download the browser saves where its user says: the server writes no file.
        Guarded(response, [&] {
            const std::string text = session_.SettingsFile(Settings(session_, request, {}));
            OfferAsFile(response, session_.SettingsFileName());
            response.set_content(text, "application/json");
        });
    } else {
        Answer(response, 404, "no such page: " + request.path);
    }
}

void PreviewServer::RenderPreview(const HttpRequest& request, HttpReply& response) {
    const PreviewSettings settings = Settings(session_, request, {"width", "height", "client", "seq"});
    const int32_t width = static_cast<int32_t>(Integer(request, "width", 16, 16384, 1024));
    const int32_t height = static_cast<int32_t>(Integer(request, "height", 16, 16384, 768));
    const std::string client = Single(request, "client");
    const uint64_t sequence = static_cast<uint64_t>(Integer(request, "seq", 0, INT64_MAX, 0));
    if (!client.empty() && !ValidClient(client)) {
        throw BadRequest("\"client\" must be 1 to 64 letters, digits, dashes or underscores");
    }
    // While a control moves only the newest request of a page counts: an older
    // one still waiting for its turn is answered without a render.
    std::function<bool()> wanted;
    if (!client.empty()) {
        if (!NewestOf(client, sequence, true)) {
            Answer(response, 409, "superseded by a newer request");
            return;
        }
        wanted = [this, client, sequence] { return NewestOf(client, sequence, false); };
    }
    const std::string command = session_.Command(settings);
    const std::optional<PreviewPicture> picture = session_.RenderPreview(settings, width, height, wanted);
    if (!picture) {
        Answer(response, 409, "superseded by a newer request");
        return;
    }
    response.set_header("X-Brevan-Render-Ms", JsonNumber(picture->renderMilliseconds));
    response.set_header("X-Brevan-Layer",
                        std::to_string(picture->layerWidth) + "," + std::to_string(picture->layerHeight));
    response.set_header("X-Brevan-Scale", JsonNumber(picture->scaleX) + "," + JsonNumber(picture->scaleY));
    response.set_header("X-Brevan-Rect", std::to_string(picture->left) + "," + std::to_string(picture->top) + "," +
                                             std::to_string(picture->width) + "," + std::to_string(picture->height));
    response.set_header("X-Brevan-Command", PercentEncoded(command));
    response.set_content(picture->png, "image/png");
}

}  // namespace brevan::preview
