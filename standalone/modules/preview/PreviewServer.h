// The preview's web server: the page, the effect's parameters, preview pictures and
// full-size downloads, on the loopback interface only. Every request must carry the
// access token and name this server in its Host header; anything else is refused.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "standalone/modules/preview/RenderSession.h"

struct MHD_Connection;

namespace brevan::preview {

// A request as the handlers read it, and the answer they fill in.
struct HttpRequest;
struct HttpReply;

// 128 bits from the kernel's random source, as 32 hexadecimal digits. Throws
// cli::ToolError when no random bytes can be had.
std::string MakeAccessToken();

// Compares in time that depends on expected's length only, so a guess learns nothing
// from how long the answer took.
bool SameToken(std::string_view given, std::string_view expected);

class PreviewServer {
public:
    PreviewServer(RenderSession& session, std::string token);
    ~PreviewServer();
    PreviewServer(const PreviewServer&) = delete;
    PreviewServer& operator=(const PreviewServer&) = delete;

    // Listens on 127.0.0.1 at port, or at a free port when it is 0; returns the port.
    // Throws cli::ToolError when the port cannot be had.
    int Bind(int port);
    // Serves until Stop(); false when the server failed.
    bool Run();
    void Stop();

    int port() const { return port_; }
    // The page's address, token included.
    std::string Address() const;

private:
    struct Daemon;

    bool Handle(MHD_Connection* connection, const char* url, const char* method);
    bool Refuse(MHD_Connection* connection, int status, const std::string& message);
    bool Send(MHD_Connection* connection, const HttpReply& reply);
    void Respond(const HttpRequest& request, HttpReply& response);
    void RenderPreview(const HttpRequest& request, HttpReply& response);
    bool NewestOf(const std::string& client, uint64_t sequence, bool arriving);

    RenderSession& session_;
    const std::string token_;
    std::unique_ptr<Daemon> daemon_;
    int port_ = 0;
    std::string address_, localName_;  // the Host headers answered: 127.0.0.1:PORT, localhost:PORT
    std::mutex newestMutex_;
    std::map<std::string, uint64_t> newest_;  // the newest render request of each page
};

}  // namespace brevan::preview
