// The preview server in-process, through the real module, spoken to over HTTP on the
// loopback interface: who is refused, what a bad request is told, what a render says,
// and that a download is the file the shown command writes.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "standalone/modules/preview/PreviewServer.h"
#include "standalone/modules/preview/RenderSession.h"
#include "tests/cli/CliTestSupport.h"

namespace brevan::preview {
namespace {

using cli::test::TempDir;

// Serves previews from inside the test process and checks the answers over HTTP. Module() loads
// the module once and shares it with each session; SetupFor() describes one input, and Served runs
// a server on a session in a thread of its own for as long as it lives. A test writes its layer
// first, then builds a Served and sends requests through get(), which adds the token, through
// client(), or through RawConnection for unfinished requests. Shown commands are run by a shell
// and their files compared with the download. The last test starts the tool as a process instead.
struct LoadedModule {
    std::unique_ptr<hostemu::PluginModule> module;
    std::vector<hostemu::DeclaredParameter> declared;
    std::vector<cli::ParameterOption> options;
};

// A local static is built on the first call, once even if threads race for it, and lives to the
// end of the process, so the module outlives the servers the tests make. If loading throws, the
// static stays unset and the next call tries again, so each test that needs it reports the reason.
const LoadedModule& Module() {
    static const LoadedModule loaded = [] {
        LoadedModule m;
        std::string why;
        m.module = hostemu::PluginModule::Load(BREVAN_MODULE_PATH, &why);
        if (!m.module) throw std::runtime_error("cannot load the module: " + why);
        hostemu::HostSession session(*m.module);
        // Global setup has to come before the parameters are asked for. The session ends with this
        // function; what is kept are the module and the declarations.
        session.globalSetup();
        m.declared = session.paramsSetup().params;
        std::vector<PF_ParamDef> defs;
        for (const auto& parameter : m.declared) defs.push_back(parameter.def);
        m.options = cli::MakeParameterOptions(defs, {});
        return m;
    }();
    return loaded;
}

// An opaque gradient layer with a transparent corner, so every pass has work.
void WriteLayer(const std::string& path, int width, int height, int shade = 0) {
    std::vector<uint8_t> values;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const bool corner = x < width / 4 && y < height / 4;
            // shade fills the blue channel, so two frames of one size differ: the sequence test
            // writes 0 and 200.
            values.insert(values.end(), {static_cast<uint8_t>(x * 255 / width), static_cast<uint8_t>(y * 255 / height),
                                         static_cast<uint8_t>(shade), static_cast<uint8_t>(corner ? 0 : 255)});
        }
    }
    cli::test::WriteStored(path, width, height, 4, OIIO::TypeDesc::UINT8, values, true);
}

// A server on a free port, serving in a thread of its own until the test ends.
class Served {
public:
    // Binds before the thread starts, so the port is known and clients can connect; then asks for
    // the page until an answer comes, so a test's first request doesn't meet a server that isn't
    // running yet. A request that fails altogether gives an empty result and another round.
    explicit Served(SessionSetup setup)
        : session_(*Module().module, Module().declared, Module().options, std::move(setup)),
          server_(session_, MakeAccessToken()) {
        // Port 0 lets the system pick a free one, and Bind returns which.
        port_ = server_.Bind(0);
        thread_ = std::thread([this] { server_.Run(); });
        while (!client().Get("/?token=" + token())) std::this_thread::yield();
    }
    // Stop comes first because it lets Run return; join on a running server would wait for good,
    // and a thread destroyed without join ends the process.
    ~Served() {
        server_.Stop();
        thread_.join();
    }
    int port() const { return port_; }
    std::string token() const { return server_.Address().substr(server_.Address().find("token=") + 6); }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    httplib::Client client() const { return httplib::Client("127.0.0.1", port_); }
    // GET path with the token appended to query (which starts with '?' or is empty).
    httplib::Result get(const std::string& path, const std::string& query = "") const {
        return client().Get(path + (query.empty() ? "?" : query + "&") + "token=" + token());
    }

private:
    // The order of these members counts: server_ is built on session_, and destruction runs the
    // other way, so the session is still there when the server goes.
    RenderSession session_;
    PreviewServer server_;
    int port_ = 0;
    std::thread thread_;
};

// Fields not set here keep their defaults; tests with limits or a depth fill them in afterwards.
// tool is the program the shown command starts with.
SessionSetup SetupFor(const TempDir& dir, const std::string& input) {
    SessionSetup setup;
    setup.input = dir.file(input);
    setup.tool = BREVAN_TOOL_PATH;
    return setup;
}

TEST(PreviewServer, RefusesRequestsWithoutTheTokenOrForAnotherHost) {
    TempDir dir;
    WriteLayer(dir.file("layer.png"), 24, 16);
    Served served(SetupFor(dir, "layer.png"));
    const std::string token = served.token();
    std::string other = token;
    // Another digit in the last place, so the length and the kind of characters stay right and
    // only the value differs.
    other.back() = other.back() == '0' ? '1' : '0';
    struct Case {
        const char* what;
        std::string target, host;
        int status;
        const char* says;
    };
    const std::string port = std::to_string(served.port());
    // Each refusal by 403 breaks one thing: token cases use the right host, host cases the right
    // token. A wrong token followed by the right one is still refused. For port 40000 the wrong
    // port reads 140000. The host name is accepted in mixed case, and the unknown page carries
    // both in order, so its 404 comes from the path.
    const Case cases[] = {
        {"no token", "/", served.host(), 403, "access token"},
        {"no token for the api", "/api/info", served.host(), 403, "access token"},
        {"a token one digit off", "/?token=" + other, served.host(), 403, "access token"},
        {"the token cut short", "/?token=" + token.substr(0, token.size() - 1), served.host(), 403, "access token"},
        {"the token and more", "/?token=" + token + "0", served.host(), 403, "access token"},
        {"another token beside it", "/?token=" + other + "&token=" + token, served.host(), 403, "access token"},
        {"an empty token", "/?token=", served.host(), 403, "access token"},
        {"another site's name", "/?token=" + token, "attacker.example:" + port, 403, "127.0.0.1"},
        {"a name resolving here", "/?token=" + token, "rebind.attacker.example", 403, "127.0.0.1"},
        {"another port", "/?token=" + token, "127.0.0.1:1" + port, 403, "127.0.0.1"},
        {"no port", "/?token=" + token, "127.0.0.1", 403, "127.0.0.1"},
        {"the address", "/?token=" + token, served.host(), 200, "<!DOCTYPE html>"},
        {"localhost", "/?token=" + token, "LocalHost:" + port, 200, "<!DOCTYPE html>"},
        {"an unknown page", "/nothing?token=" + token, served.host(), 404, "no such page"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The Host header is set by hand, in place of the one the client would derive from where
        // it connects.
        const auto result = served.client().Get(c.target, {{"Host", c.host}});
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, c.status);
        EXPECT_NE(result->body.find(c.says), std::string::npos) << result->body;
        EXPECT_EQ(result->get_header_value("Cache-Control"), "no-store");
    }
}

TEST(PreviewServer, TellsWhatIsWrongWithARequestAndCarriesOn) {
    TempDir dir;
    WriteLayer(dir.file("layer.png"), 24, 16);
    Served served(SetupFor(dir, "layer.png"));
    struct Case {
        std::string query;
        int status;
        const char* says;
    };
    // %23 and %25 are # and %. A repeated parameter is refused rather than one of the two chosen,
    // a list of keys must give each key its frame, and the layer is a still, so even frame 1 is no
    // frame of it. 80 is past the skew's 70. An unknown name is an error and not passed over,
    // which is what input meets here.
    const Case cases[] = {
        {"?p.skew=80", 400, "--skew 80: \"Skew\" must lie between -70 and 70"},
        {"?p.skew=much", 400, "\"Skew\" takes a number"},
        {"?p.tint=%23GG0000", 400, "\"Tint\" takes a colour"},
        {"?p.blur-type=sideways", 400, "is one of: directional, falloff"},
        {"?p.reflection-angle=0@1,30", 400, "the key \"30\" has no @FRAME"},
        {"?p.floor-position=1e6%25,0", 400, "outside -32767 to 32767"},
        {"?p.no-such=1", 400, "no parameter --no-such"},
        {"?p.skew=1&p.skew=2", 400, "given twice"},
        {"?frame=1", 400, "frame \"1\" is not a frame of"},
        {"?frame=zero", 400, "is not a frame of"},
        {"?width=huge", 400, "\"width\" must be a whole number from 16 to 16384"},
        {"?height=2", 400, "\"height\" must be a whole number"},
        {"?client=no%20spaces&seq=1", 400, "\"client\" must be"},
        {"?seq=-1", 400, "\"seq\" must be"},
        {"?input=/etc/passwd", 400, "unknown query parameter \"input\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const auto result = served.get("/api/render", c.query);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, c.status);
        EXPECT_NE(result->body.find(c.says), std::string::npos) << result->body;
    }
    // The download checks its query too: 101 is one past the end of the range.
    const auto download = served.get("/api/download", "?p.opacity=101");
    ASSERT_TRUE(download);
    EXPECT_EQ(download->status, 400);
    EXPECT_NE(download->body.find("\"Opacity\" must lie between 0 and 100"), std::string::npos) << download->body;

    const auto good = served.get("/api/render", "?p.skew=20");
    ASSERT_TRUE(good);
    EXPECT_EQ(good->status, 200);
    EXPECT_EQ(good->get_header_value("Content-Type"), "image/png");
}

TEST(PreviewServer, RendersAtASizeThatFitsAndSaysWhereThePictureLies) {
    TempDir dir;
    WriteLayer(dir.file("layer.png"), 200, 100);
    Served served(SetupFor(dir, "layer.png"));
    struct Case {
        const char* query;
        // Upper bounds only: the picture must fit the space asked for but needn't fill it in both
        // directions. A width of 100 halves the 200 x 200 result to about 100 x 100.
        int maxWidth, maxHeight;
        bool scaled;
    };
    // At the defaults the result is the layer and its reflection below: 200 x 200.
    const Case cases[] = {
        {"?width=1000&height=1000", 200, 200, false},
        {"?width=100&height=1000", 100, 1000, true},
        {"?width=1000&height=50&p.reflection-angle=90&p.floor-position=0,50", 1000, 50, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const auto result = served.get("/api/render", c.query);
        ASSERT_TRUE(result);
        ASSERT_EQ(result->status, 200) << result->body;
        int left = 0, top = 0, width = 0, height = 0;
        ASSERT_EQ(std::sscanf(result->get_header_value("X-Brevan-Rect").c_str(), "%d,%d,%d,%d", &left, &top, &width,
                              &height),
                  4);
        EXPECT_LE(width, c.maxWidth);
        EXPECT_LE(height, c.maxHeight);
        double scaleX = 0, scaleY = 0;
        ASSERT_EQ(std::sscanf(result->get_header_value("X-Brevan-Scale").c_str(), "%lf,%lf", &scaleX, &scaleY), 2);
        // With 1000 x 1000 to fill, the 200 x 200 result stays at full size: there is room, but
        // the picture is not enlarged.
        EXPECT_EQ(scaleX < 1.0, c.scaled);
        // Sides are whole pixels, so rounding can make the two scales differ a little.
        EXPECT_NEAR(scaleX, scaleY, 0.02);
        // The layer's own size, not the one it was scaled to for the preview.
        EXPECT_EQ(result->get_header_value("X-Brevan-Layer"), "200,100");
        // The PNG's own header holds the same size.
        ASSERT_GT(result->body.size(), 24u);
        // PNG stores numbers with the high byte first: 0, 0, 0, 200 is 200. The signature takes 8
        // bytes, the first chunk's length and name 8 more, so the width starts at 16 and the
        // height at 20; the last byte read is 23, which the size check above covers.
        const auto be32 = [&](size_t at) {
            const auto* b = reinterpret_cast<const unsigned char*>(result->body.data() + at);
            return (b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
        };
        EXPECT_EQ(result->body.substr(1, 3), "PNG");
        EXPECT_EQ(be32(16), width);
        EXPECT_EQ(be32(20), height);
    }
    // At 90 degrees with the floor at the left edge the reflection lies left of the layer.
    const auto sideways = served.get("/api/render", "?p.reflection-angle=90&p.floor-position=0,50");
    ASSERT_TRUE(sideways);
    // The left edge is at -200, one layer width to the left of the layer's own.
    EXPECT_EQ(sideways->get_header_value("X-Brevan-Rect").substr(0, 5), "-200,");
}

TEST(PreviewServer, APortInUseIsRefused) {
    TempDir dir;
    WriteLayer(dir.file("layer.png"), 24, 16);
    Served served(SetupFor(dir, "layer.png"));
    RenderSession session(*Module().module, Module().declared, Module().options, SetupFor(dir, "layer.png"));
    PreviewServer second(session, MakeAccessToken());
    try {
        second.Bind(served.port());
        ADD_FAILURE() << "a second server listens on port " << served.port();
    } catch (const cli::ToolError& error) {
        EXPECT_NE(std::string(error.what()).find("cannot listen on 127.0.0.1:" + std::to_string(served.port())),
                  std::string::npos)
            << error.what();
    }
}

TEST(PreviewServer, AnInputWrittenAgainIsReadAgain) {
    TempDir dir;
    WriteLayer(dir.file("layer.png"), 24, 16);
    Served served(SetupFor(dir, "layer.png"));
    const auto before = served.get("/api/render");
    ASSERT_TRUE(before);
    EXPECT_EQ(before->get_header_value("X-Brevan-Layer"), "24,16");
    // Another size, so the layer header tells which version was read; a kept copy would still say
    // 24,16.
    WriteLayer(dir.file("layer.png"), 40, 10);
    const auto after = served.get("/api/render");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->get_header_value("X-Brevan-Layer"), "40,10");
    std::remove(dir.file("layer.png").c_str());
    const auto gone = served.get("/api/render");
    ASSERT_TRUE(gone);
    // 500, not 400: the request is in order, the input on the server's side is not.
    EXPECT_EQ(gone->status, 500);
    EXPECT_NE(gone->body.find("layer.png"), std::string::npos) << gone->body;
}

TEST(PreviewServer, OnlyTheNewestRequestOfAPageIsRendered) {
    TempDir dir;
    WriteLayer(dir.file("layer.png"), 24, 16);
    Served served(SetupFor(dir, "layer.png"));
    struct Step {
        const char* query;
        int status;
    };
    // A number is refused only when lower than the highest its page has sent: after 5, 3 gets 409
    // but a second 5 is rendered, and after 6, 4 gets 409.
    const Step steps[] = {
        {"?client=page-a&seq=5", 200}, {"?client=page-a&seq=3", 409},  // older than one already seen
        {"?client=page-b&seq=3", 200},                                 // pages are apart
        {"?client=page-a&seq=5", 200}, {"?client=page-a&seq=6", 200},
        {"?client=page-a&seq=4", 409}, {"", 200},  // no page named: always rendered
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.query);
        const auto result = served.get("/api/render", step.query);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, step.status) << result->body;
    }
}

// What the page shows as the command, run by a shell, writes the file the download gives.
// A linear light layer is shown as a viewer shows it (through the sRGB display: a flat
// 0.214 is 128), while its download keeps the values as `brevan render` writes them.
TEST(PreviewServer, ShowsColourThroughTheDisplayAndDownloadsItExactly) {
    TempDir dir;
    std::vector<float> grey;
    for (int i = 0; i < 40 * 30; ++i) grey.insert(grey.end(), {0.214f, 0.214f, 0.214f, 1.0f});
    cli::test::WriteStored(dir.file("grey.exr"), 40, 30, 4, OIIO::TypeDesc::FLOAT, grey, false);
    Served served(SetupFor(dir, "grey.exr"));
    const auto shown = served.get("/api/render", "?width=1000&height=1000");
    ASSERT_TRUE(shown);
    ASSERT_EQ(shown->status, 200) << shown->body;
    { std::ofstream(dir.file("shown.png"), std::ios::binary) << shown->body; }
    const auto picture = cli::test::ReadStored<uint8_t>(dir.file("shown.png"));
    ASSERT_EQ(picture.width, 40);
    // Rows 0 to 29 are the layer; its reflection lies below them. 0.214 becomes about 0.5 under
    // the sRGB curve, and 0.5 x 255 is 127.5, within 2 of 128.
    for (int y = 0; y < 30; ++y)
        for (int c = 0; c < 3; ++c) ASSERT_NEAR(picture.at(20, y, c), 128, 2) << y;
    const auto download = served.get("/api/download");
    ASSERT_TRUE(download);
    ASSERT_EQ(download->status, 200) << download->body;
    { std::ofstream(dir.file("download.exr"), std::ios::binary) << download->body; }
    const auto kept = cli::test::ReadStored<float>(dir.file("download.exr"));
    ASSERT_GT(kept.values.size(), 0u);
    // Exact equality, with no tolerance: the value must come through as the same float.
    EXPECT_EQ(kept.values[0], 0.214f);
}

TEST(PreviewServer, TheShownCommandWritesWhatTheDownloadGives) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, int>> inputs;  // file, shade
        const char* input;
        std::string query;
        const char* written;  // the command's output for the frame
        const char* disposition;
    };
    // The first name holds a space and an apostrophe: the command must quote them for the shell,
    // while the download's file name has underscores in their place. In the second case the floor
    // position decodes to 50%,100%@1,10,12@2, keys that mix percentages and plain numbers, and
    // frame 2 has a shade of its own, so a render of the wrong frame gives other bytes.
    const Case cases[] = {
        {"a still with every kind of value",
         {{"my layer's.png", 0}},
         "my layer's.png",
         "?p.floor-position=12.5,14&p.reflection-angle=-7.25&p.skew=-20&p.tint=%23ff8040&p.blur-type=2"
         "&p.blur-amount=1.5&p.blend-style=behind-original&p.reflection-falloff=0.3",
         "my layer's-reflected.png",
         "attachment; filename=\"my_layer_s-reflected.png\";"},
        {"a sequence with keys, at its second frame",
         {{"shot.0001.png", 0}, {"shot.0002.png", 200}},
         "shot.%04d.png",
         "?frame=2&p.reflection-angle=0@1,20@3&p.floor-position=50%25,100%25@1,10,12@2&p.opacity=40@1,90@2",
         "shot-reflected.0002.png",
         "attachment; filename=\"shot-reflected.0002.png\";"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        for (const auto& [file, shade] : c.inputs) WriteLayer(dir.file(file), 30, 20, shade);
        Served served(SetupFor(dir, c.input));
        const auto rendered = served.get("/api/render", c.query);
        ASSERT_TRUE(rendered);
        ASSERT_EQ(rendered->status, 200) << rendered->body;
        const auto shown = served.get("/api/command", c.query);
        ASSERT_TRUE(shown);
        ASSERT_EQ(shown->status, 200) << shown->body;
        // The last character of the body is not part of the command: the header carries the
        // command without it, and below more shell text follows on the same line.
        const std::string command = shown->body.substr(0, shown->body.size() - 1);
        // The client reads the header percent-decoded.
        EXPECT_EQ(rendered->get_header_value("X-Brevan-Command"), command);
        const auto download = served.get("/api/download", c.query);
        ASSERT_TRUE(download);
        ASSERT_EQ(download->status, 200) << download->body;
        EXPECT_EQ(download->get_header_value("Content-Disposition").rfind(c.disposition, 0), 0u)
            << download->get_header_value("Content-Disposition");

        const std::string run = "cd " + cli::test::Quote(dir.file("")) + " && " + command + " >/dev/null";
        ASSERT_EQ(std::system(run.c_str()), 0) << command;
        const std::string written = cli::test::Slurp(dir.file(c.written));
        ASSERT_FALSE(written.empty()) << command;
        EXPECT_TRUE(written == download->body) << command;
    }
}

}  // namespace
}  // namespace brevan::preview

namespace brevan::preview {
namespace {

// A video's frames are the frame slider's; a download is the frame as the render
// command writes it to an image.
TEST(PreviewServer, PreviewsTheFramesOfAVideo) {
    TempDir dir;
    WriteLayer(dir.file("layer.png"), 32, 16);
    // The opacity goes from 20 at frame 1 to 100 at frame 3, so the frames differ and a wrong one
    // can be noticed.
    const cli::test::ToolRun made = cli::test::RunTool(
        {"render", dir.file("layer.png"), "--frames", "1-3", "-o", dir.file("clip.mkv"), "--opacity", "20@1,100@3"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    Served served(SetupFor(dir, "clip.mkv"));
    const auto info = served.get("/api/info");
    ASSERT_TRUE(info);
    EXPECT_NE(info->body.find("\"sequence\":true,\"frames\":[1,2,3]"), std::string::npos) << info->body;
    const auto beyond = served.get("/api/render", "?frame=4");
    ASSERT_TRUE(beyond);
    EXPECT_EQ(beyond->status, 400);
    const auto rendered = served.get("/api/render", "?frame=3&p.skew=10");
    ASSERT_TRUE(rendered);
    EXPECT_EQ(rendered->status, 200) << rendered->body;
    // The command is for the whole clip: frame=3 leaves no trace in it, and neither do parameters
    // at their defaults. The paths are expected without quotes, which holds as long as the
    // temporary folder's path has only characters the shell takes as they are.
    EXPECT_EQ(rendered->get_header_value("X-Brevan-Command"), std::string(BREVAN_TOOL_PATH) + " render " +
                                                                  dir.file("clip.mkv") + " -o " +
                                                                  dir.file("clip-reflected.mkv") + " --skew=10");

    const auto download = served.get("/api/download", "?frame=2&p.skew=10");
    ASSERT_TRUE(download);
    ASSERT_EQ(download->status, 200) << download->body;
    const cli::test::ToolRun frame = cli::test::RunTool(
        {"render", dir.file("clip.mkv"), "--frames", "2", "-o", dir.file("frame.png"), "--skew=10"});
    ASSERT_EQ(frame.exitCode, 0) << frame.err;
    EXPECT_TRUE(cli::test::Slurp(dir.file("frame.png")) == download->body);
}

// The page's renders and downloads are held to the limits on the command line, as a
// frame of `brevan render` is.
TEST(PreviewServer, RendersOnlyWithinTheLimitsItWasGiven) {
    struct Case {
        const char* what;
        // 0 sets no limit: the cases on pixels leave the memory open, and the other way round.
        uint64_t maxPixels, maxMemory;
        int status;
        // An empty text is found in any body, so the cases that succeed are checked by status
        // alone.
        const char* says;
    };
    // A 30 x 20 layer: at the defaults the result is 30 x 40, and the frame needs
    // 2 x 600 x 4 bytes for the layer, 1200 x (8 + 36) for the result: 57600.
    const Case cases[] = {
        {"a result of more pixels than allowed", 1199, 0, 500,
         "the result, 30 x 40 pixels, is more than the limit of 1199 pixels (--max-pixels)"},
        {"a result of just the pixels allowed", 1200, 0, 200, ""},
        {"a frame needing more memory than allowed", 0, 57599, 500, "a frame may use (--max-memory)"},
        {"a frame needing just the memory allowed", 0, 57600, 200, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        WriteLayer(dir.file("layer.png"), 30, 20);
        SessionSetup setup = SetupFor(dir, "layer.png");
        setup.maxPixels = c.maxPixels;
        setup.maxMemory = c.maxMemory;
        Served served(std::move(setup));
        for (const char* path : {"/api/render", "/api/download"}) {
            SCOPED_TRACE(path);
            const auto result = served.get(path);
            ASSERT_TRUE(result);
            EXPECT_EQ(result->status, c.status) << result->body;
            EXPECT_NE(result->body.find(c.says), std::string::npos) << result->body;
        }
    }
}

TEST(PreviewServer, TheShownCommandRepeatsTheLimitsAndTheDepth) {
    TempDir dir;
    WriteLayer(dir.file("layer.png"), 30, 20);
    SessionSetup setup = SetupFor(dir, "layer.png");
    setup.maxPixels = 100000;
    setup.maxMemory = uint64_t{1} << 30;
    setup.jobs = 3;
    setup.depthBits = 16;
    Served served(std::move(setup));
    const auto shown = served.get("/api/command", "?p.blur-amount=2");
    ASSERT_TRUE(shown);
    ASSERT_EQ(shown->status, 200) << shown->body;
    const std::string command = shown->body.substr(0, shown->body.size() - 1);
    // One string, so the order of the options and the single spaces count too. 1 << 30 is
    // 1073741824 bytes, written out in full.
    EXPECT_NE(command.find(" --max-pixels=100000 --max-memory=1073741824 --jobs=3 --depth=16 "), std::string::npos)
        << command;
    const auto download = served.get("/api/download", "?p.blur-amount=2");
    ASSERT_TRUE(download);
    ASSERT_EQ(download->status, 200) << download->body;

    const std::string run = "cd " + cli::test::Quote(dir.file("")) + " && " + command + " >/dev/null";
    ASSERT_EQ(std::system(run.c_str()), 0) << command;
    const std::string written = dir.file("layer-reflected.png");
    EXPECT_TRUE(cli::test::Slurp(written) == download->body) << command;
    // The layer on disk has 8 bits a channel, so 16 here comes from the depth set above.
    EXPECT_EQ(cli::test::ReadStored<uint16_t>(written).format, OIIO::TypeDesc::UINT16) << "rendered at 16 bits";
}

}  // namespace
}  // namespace brevan::preview

namespace brevan::preview {
namespace {

// A connection of the test's own, for what no well-behaved client sends.
class RawConnection {
public:
    // If no socket could be made, connect fails on -1 as well, so connected_ covers both.
    explicit RawConnection(int port) : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawConnection() { ::close(socket_); }
    bool connected() const { return connected_; }
    // False once the server has stopped taking what is sent.
    bool send(const std::string& bytes) {
        for (size_t sent = 0; sent < bytes.size();) {
            pollfd ready{socket_, POLLOUT, 0};
            // A server that no longer reads lets the buffers between the two fill up; then the
            // socket isn't ready for writing within a second, and that counts as a refusal.
            if (::poll(&ready, 1, 1000) != 1 || (ready.revents & POLLOUT) == 0) return false;
            // MSG_NOSIGNAL makes writing to a closed connection an error; without it SIGPIPE would
            // end the test process.
            const ssize_t n = ::send(socket_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }
    // What the server answered, until it closes or goes quiet for a second.
    std::string answer() {
        std::string got;
        char buffer[4096];
        for (;;) {
            pollfd ready{socket_, POLLIN, 0};
            // Nothing for a second ends the wait, since a server may leave the connection open
            // after its answer.
            if (::poll(&ready, 1, 1000) != 1) break;
            const ssize_t n = ::recv(socket_, buffer, sizeof buffer, 0);
            // 0 is a closed connection, less than 0 an error such as a reset; what arrived before
            // is still returned.
            if (n <= 0) break;
            got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    }

private:
    int socket_;
    bool connected_ = false;
};

TEST(PreviewServer, AFloodOfHeadersIsCutOffAtAFixedSize) {
    TempDir dir;
    WriteLayer(dir.file("layer.png"), 24, 16);
    Served served(SetupFor(dir, "layer.png"));
    struct Case {
        const char* what;
        std::string line;  // sent over and over after the request line
    };
    // The first line is 111 bytes, about 604,000 of them in 64 MB; each is a whole header, so it
    // is their total that has to be bounded. The second has no line end, so it grows a single
    // header, 4096 bytes at a time.
    const Case cases[] = {
        {"many short headers", "X-Flood: " + std::string(100, 'a') + "\r\n"},
        {"one endless header", std::string(4096, 'b')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawConnection flood(served.port());
        ASSERT_TRUE(flood.connected());
        // The blank line that would end the headers is never sent, so the request stays unfinished
        // and an ordinary answer to it isn't due.
        bool refused = !flood.send("GET /api/info HTTP/1.1\r\nHost: " + served.host() + "\r\n");
        // 64 MB, far past any limit: the server stops reading long before.
        for (int i = 0; i < 64 * 1024 * 1024 / static_cast<int>(c.line.size()) && !refused; ++i)
            refused = !flood.send(c.line);
        const std::string answer = flood.answer();
        const std::string status = answer.substr(0, 12);
        // Either it stopped reading, or it read on only to say the request was too large.
        EXPECT_TRUE(refused || status == "HTTP/1.1 431" || status == "HTTP/1.1 413" || status == "HTTP/1.1 414")
            << answer.substr(0, 200);
    }
    const auto after = served.get("/api/info");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
}

TEST(PreviewServer, ClientsThatSendSlowlyHoldUpNoOneElse) {
    TempDir dir;
    WriteLayer(dir.file("layer.png"), 24, 16);
    Served served(SetupFor(dir, "layer.png"));
    // More than any pool of workers a machine would start: each sends half a request
    // line and waits.
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < 48; ++i) {
        // Held by pointer: a copy of a RawConnection would share the socket and close it when
        // destroyed. The vector is declared after served, so the connections close before the
        // server stops.
        slow.push_back(std::make_unique<RawConnection>(served.port()));
        ASSERT_TRUE(slow.back()->connected());
        ASSERT_TRUE(slow.back()->send("GET /api/in"));
    }
    httplib::Client client = served.client();
    // The limits turn waiting behind the slow clients into a failure after 5 seconds instead of a
    // hang.
    client.set_connection_timeout(5);
    client.set_read_timeout(5);
    for (int i = 0; i < 3; ++i) {
        const auto answered = client.Get("/api/info?token=" + served.token());
        ASSERT_TRUE(answered) << "request " << i << " was not answered beside the slow clients";
        EXPECT_EQ(answered->status, 200);
    }
}

}  // namespace
}  // namespace brevan::preview

namespace brevan::preview {
namespace {

// --open hands the browser a page that leads on to the address: the token is on no
// command line, where every local user could read it.
TEST(PreviewServer, OpeningTheBrowserKeepsTheTokenOffItsCommandLine) {
    TempDir dir;
    WriteLayer(dir.file("layer.png"), 24, 16);
    // An xdg-open of the test's own, which notes its arguments and the page they name.
    const std::string opener = dir.file("xdg-open");
    {
        std::ofstream script(opener);
        // The arguments are noted first, and the page is copied under another name and then
        // renamed. So once a file named page exists, it is whole and the arguments are there as
        // well. The expansion in the cat line cuts the scheme off the first argument to leave a
        // path.
        script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << cli::test::Quote(dir.file("arguments")) << "\n"
               << "cat \"${1#file://}\" > " << cli::test::Quote(dir.file("page.tmp")) << "\n"
               << "mv " << cli::test::Quote(dir.file("page.tmp")) << " " << cli::test::Quote(dir.file("page")) << "\n";
    }
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    // The temporary folder goes first in PATH, so its xdg-open is found before one the system has.
    // Standard error joins the pipe, so an error message appears in printed too.
    const std::string command = "PATH=" + cli::test::Quote(dir.file("") + ":" + std::getenv("PATH")) + " exec " +
                                cli::test::Quote(BREVAN_TOOL_PATH) + " preview --open " +
                                cli::test::Quote(dir.file("layer.png")) + " 2>&1";
    FILE* tool = ::popen(command.c_str(), "r");
    ASSERT_NE(tool, nullptr);
    std::string printed;
    char line[512];
    while (printed.find("token=") == std::string::npos && std::fgets(line, sizeof line, tool) != nullptr)
        printed += line;
    // The opener runs in its own time; this waits at most 200 x 50 ms, 10 seconds.
    for (int wait = 0; wait < 200 && !std::filesystem::exists(dir.file("page")); ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string arguments = cli::test::Slurp(dir.file("arguments"));
    const std::string page = cli::test::Slurp(dir.file("page"));
    // popen gives no process id, so the tool is looked up by its command line, which holds the
    // temporary path. It has to stop before pclose, which waits for it to end.
    std::system(("pkill -TERM -f " + cli::test::Quote("preview --open " + dir.file("layer.png"))).c_str());
    ::pclose(tool);

    const size_t at = printed.find("token=");
    ASSERT_NE(at, std::string::npos) << printed;
    const std::string token = printed.substr(at + 6, 32);
    EXPECT_EQ(arguments.find(token), std::string::npos) << arguments;
    EXPECT_EQ(arguments.rfind("file:///", 0), 0u) << arguments;
    EXPECT_NE(page.find("token=" + token), std::string::npos) << page;
}

}  // namespace
}  // namespace brevan::preview
