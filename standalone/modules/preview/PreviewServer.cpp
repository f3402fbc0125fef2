#include "standalone/modules/preview/PreviewServer.h"

#include <httplib.h>
#include <sys/random.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <new>

#include "standalone/modules/preview/PreviewPage.h"

namespace brevan::preview {

namespace {

constexpr size_t TokenBytes = 16;

// ---- JSON, written out ----

std::string JsonString(const std::string& text) {
    std::string json = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            json += '\\';
            json += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            json += escaped;
        } else {
            json += static_cast<char>(c);
        }
    }
    return json + "\"";
}

std::string JsonNumber(double value) {
    if (!std::isfinite(value)) return "null";
    char text[64];
    return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

std::string ParameterJson(const cli::ParameterOption& parameter) {
    const PF_ParamDefUnion& u = parameter.declared.u;
    std::string json = "{\"name\":" + JsonString(parameter.name) + ",\"option\":" + JsonString(parameter.option) +
                       ",\"help\":" + JsonString(cli::ValueHelp(parameter));
    switch (parameter.kind) {
        case cli::ParamKind::Point:
            // The default is in percent of the layer's size.
            json += ",\"kind\":\"point\",\"default\":[" + JsonNumber(u.td.x_dephault / 65536.0) + "," +
                    JsonNumber(u.td.y_dephault / 65536.0) + "]";
            break;
        case cli::ParamKind::Angle: json += ",\"kind\":\"angle\",\"default\":" + JsonNumber(u.ad.dephault / 65536.0); break;
        case cli::ParamKind::Slider:
            json += ",\"kind\":\"slider\",\"default\":" + JsonNumber(u.fs_d.dephault) +
                    ",\"min\":" + JsonNumber(u.fs_d.valid_min) + ",\"max\":" + JsonNumber(u.fs_d.valid_max) +
                    ",\"sliderMin\":" + JsonNumber(u.fs_d.slider_min) + ",\"sliderMax\":" + JsonNumber(u.fs_d.slider_max) +
                    ",\"precision\":" + std::to_string(u.fs_d.precision) +
                    ",\"percent\":" + ((u.fs_d.display_flags & PF_ValueDisplayFlag_PERCENT) ? "true" : "false");
            break;
        case cli::ParamKind::Colour: {
            char hex[8];
            std::snprintf(hex, sizeof hex, "#%02X%02X%02X", u.cd.dephault.red, u.cd.dephault.green, u.cd.dephault.blue);
            json += ",\"kind\":\"colour\",\"default\":" + JsonString(hex);
            break;
        }
        case cli::ParamKind::Popup: {
            json += ",\"kind\":\"popup\",\"default\":" + std::to_string(u.pd.dephault) + ",\"choices\":[";
            for (size_t c = 0; c < parameter.choices.size(); ++c) {
                if (c > 0) json += ',';
                json += JsonString(parameter.choices[c]);
            }
            json += "]";
            break;
        }
        case cli::ParamKind::Unsupported: break;
    }
    return json + "}";
}

std::string InfoJson(const RenderSession& session) {
    std::string json = "{\"input\":" + JsonString(session.input()) + ",\"output\":" + JsonString(session.output()) +
                       ",\"sequence\":" + (session.isSequence() ? "true" : "false") + ",\"frames\":[";
    for (size_t f = 0; f < session.frames().size(); ++f) {
        if (f > 0) json += ',';
        json += std::to_string(session.frames()[f]);
    }
    json += "],\"layer\":{\"width\":" + std::to_string(session.layerWidth()) +
            ",\"height\":" + std::to_string(session.layerHeight()) + "},\"parameters\":[";
    bool first = true;
    for (const cli::ParameterOption& parameter : session.parameters()) {
        if (parameter.kind == cli::ParamKind::Unsupported || parameter.option.empty()) continue;
        if (!first) json += ',';
        json += ParameterJson(parameter);
        first = false;
    }
    return json + "]}";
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

// ---- Requests ----

struct BadRequest : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void Answer(httplib::Response& response, int status, const std::string& message) {
    response.status = status;
    response.set_content(message + "\n", "text/plain; charset=utf-8");
}

void Harden(httplib::Response& response) {
    response.set_header("Cache-Control", "no-store");
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_header("Referrer-Policy", "no-referrer");
    response.set_header("X-Frame-Options", "DENY");
    response.set_header("Content-Security-Policy",
                        "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                        "img-src 'self' blob: data:; connect-src 'self'; frame-ancestors 'none'; form-action 'none'");
}

// The one value of a query parameter; "" when it is absent.
std::string Single(const httplib::Request& request, const std::string& name) {
    const size_t count = request.get_param_value_count(name);
    if (count > 1) throw BadRequest("\"" + name + "\" is given " + std::to_string(count) + " times");
    return count == 1 ? request.get_param_value(name) : std::string();
}

int64_t Integer(const httplib::Request& request, const std::string& name, int64_t low, int64_t high, int64_t absent) {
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
PreviewSettings Settings(const RenderSession& session, const httplib::Request& request,
                         std::initializer_list<const char*> others) {
    std::map<std::string, std::string> values;
    for (const auto& [name, value] : request.params) {
        if (name.rfind("p.", 0) == 0) {
            if (!values.emplace(name.substr(2), value).second) throw BadRequest("--" + name.substr(2) + " is given twice");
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
template <class Handler> void Guarded(httplib::Response& response, Handler&& handler) {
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

}  // namespace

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
    : session_(session), token_(std::move(token)), server_(std::make_unique<httplib::Server>()) {
    Routes();
}

PreviewServer::~PreviewServer() = default;

int PreviewServer::Bind(int port) {
    if (port == 0) {
        port_ = server_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw cli::ToolError(std::string("cannot listen on 127.0.0.1: ") + std::strerror(errno));
    } else {
        if (!server_->bind_to_port("127.0.0.1", port)) {
            throw cli::ToolError("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno));
        }
        port_ = port;
    }
    address_ = "127.0.0.1:" + std::to_string(port_);
    localName_ = "localhost:" + std::to_string(port_);
    return port_;
}

bool PreviewServer::Run() { return server_->listen_after_bind(); }

void PreviewServer::Stop() { server_->stop(); }

std::string PreviewServer::Address() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/?token=" + token_;
}

bool PreviewServer::NewestOf(const std::string& client, uint64_t sequence, bool arriving) {
    std::lock_guard<std::mutex> lock(newestMutex_);
    if (arriving && newest_.size() > 1024 && newest_.find(client) == newest_.end()) newest_.clear();
    uint64_t& newest = newest_[client];
    if (sequence < newest) return false;
    if (arriving) newest = sequence;
    return true;
}

void PreviewServer::Routes() {
    httplib::Server& server = *server_;
    server.set_payload_max_length(64 * 1024);
    // The library's default shares the port (SO_REUSEPORT) with any other server of the
    // same user there, which would then get half of this one's requests: address reuse
    // only, so a port in use is refused.
    server.set_socket_options([](socket_t socket) {
        int yes = 1;
        ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server.set_read_timeout(30, 0);

    // Before any route: the Host header must name this server (a page of another site
    // that makes its name resolve to 127.0.0.1 sends its own), and the token must match.
    server.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
        Harden(response);
        const std::string host = request.get_header_value("Host");
        std::string lowered = host;
        for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (request.get_header_value_count("Host") != 1 || (lowered != address_ && lowered != localName_)) {
            Answer(response, 403, "refused: this server answers only requests to " + address_);
            return httplib::Server::HandlerResponse::Handled;
        }
        if (request.get_param_value_count("token") != 1 || !SameToken(request.get_param_value("token"), token_)) {
            Answer(response, 403, "refused: the request lacks the access token printed when the preview started");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.set_error_handler([](const httplib::Request& request, httplib::Response& response) {
        if (response.body.empty()) {
            Answer(response, response.status,
                   response.status == 404 ? "no such page: " + request.path : "the request could not be served");
        }
    });

    server.Get("/", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(std::string(PreviewPageHtml()), "text/html; charset=utf-8");
    });
    server.Get("/api/info", [this](const httplib::Request&, httplib::Response& response) {
        Guarded(response, [&] { response.set_content(InfoJson(session_), "application/json"); });
    });
    server.Get("/api/command", [this](const httplib::Request& request, httplib::Response& response) {
        Guarded(response, [&] {
            response.set_content(session_.Command(Settings(session_, request, {})) + "\n", "text/plain; charset=utf-8");
        });
    });
    server.Get("/api/render", [this](const httplib::Request& request, httplib::Response& response) {
        Guarded(response, [&] {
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
            response.set_header("X-Brevan-Rect", std::to_string(picture->left) + "," + std::to_string(picture->top) +
                                                     "," + std::to_string(picture->width) + "," +
                                                     std::to_string(picture->height));
            response.set_header("X-Brevan-Command", PercentEncoded(command));
            response.set_content(picture->png, "image/png");
        });
    });
    server.Get("/api/download", [this](const httplib::Request& request, httplib::Response& response) {
        Guarded(response, [&] {
            const FullPicture picture = session_.RenderFull(Settings(session_, request, {}));
            std::string safeName;
            for (unsigned char c : picture.fileName) safeName += std::isalnum(c) || c == '.' || c == '-' || c == '_' ? static_cast<char>(c) : '_';
            std::string disposition = "attachment; filename=\"";
            disposition += safeName;
            disposition += "\"; filename*=UTF-8''";
            disposition += PercentEncoded(picture.fileName);
            response.set_header("Content-Disposition", disposition);
            response.set_content(picture.bytes, "application/octet-stream");
        });
    });
}

}  // namespace brevan::preview
