// `brevan preview` started as `brevan render` is: it opens with the values given, the
// command it shows opens it again with the same values, and the settings it saves
// render, through `brevan render --settings`, what its download gives.
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "tests/cli/CliTestSupport.h"

// Runs the built tool as a separate process and talks to the preview it serves over HTTP.
// RunningPreview starts it through a shell, reads its output up to the address and takes the port
// and token from there; get() and info() then send requests with that token. The tests check that
// the same values come back by different ways: in the page's information, in the shown command
// when it is run, and in the saved settings when they are rendered and compared with the download.
// The input layer has to be written before the tool starts.
extern char** environ;

namespace brevan::preview {
namespace {

using cli::test::Quote;
using cli::test::TempDir;
using Json = nlohmann::json;

// Red grows with x and green with y, so a shifted or flipped picture has other bytes. For 30 x 20
// the transparent corner is 7 x 5 pixels, as 30 / 4 rounds down to 7.
void WriteLayer(const std::string& path, int width, int height) {
    std::vector<uint8_t> values;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            values.insert(values.end(), {static_cast<uint8_t>(x * 255 / width), static_cast<uint8_t>(y * 255 / height),
                                         40, static_cast<uint8_t>(x < width / 4 && y < height / 4 ? 0 : 255)});
    cli::test::WriteStored(path, width, height, 4, OIIO::TypeDesc::UINT8, values, true);
}

// The tool serving a preview, started from a shell command line, stopped by its
// process id when the test is done with it.
class RunningPreview {
public:
    // Returns once a line with the token has been printed, or once the output ends because the
    // tool gave up. In the second case port_ stays 0 and printed() holds what the tool said.
    explicit RunningPreview(const std::string& commandLine) {
        int pipe[2];
        // O_CLOEXEC keeps both pipe ends out of the started program; the copies that dup2 makes on
        // the standard streams don't carry the flag and stay open.
        if (::pipe2(pipe, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, pipe[1], STDERR_FILENO);
        // exec replaces the shell with the tool, so pid_ is the tool's own and SIGTERM reaches it
        // rather than a shell waiting for it.
        std::string shell = "/bin/sh", dashC = "-c", line = "exec " + commandLine;
        std::vector<char*> argv = {shell.data(), dashC.data(), line.data(), nullptr};
        // pid_ is unspecified after a failed spawn, so it is set back to -1 for the destructor.
        if (posix_spawn(&pid_, shell.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe[1]);
        // The parent's write end is closed by now; with it open, fgets would not see the end of
        // the output when the tool exits early.
        output_ = ::fdopen(pipe[0], "r");
        char text[1024];
        while (printed_.find("token=") == std::string::npos && output_ != nullptr &&
               std::fgets(text, sizeof text, output_) != nullptr) {
            printed_ += text;
        }
        const size_t at = printed_.find("http://127.0.0.1:");
        if (at == std::string::npos) return;
        // 17 is the length of the text searched for, so the port's digits start there; stoi stops
        // at the first character after them.
        port_ = std::stoi(printed_.substr(at + 17));
        token_ = printed_.substr(printed_.find("token=") + 6, 32);
    }
    ~RunningPreview() {
        // Nothing is signalled unless a process was started: kill with -1 would reach every
        // process the user may signal. The pipe is closed only after waitpid, so the tool can
        // still print while it shuts down.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (output_ != nullptr) std::fclose(output_);
    }
    // A copy would signal the same process and close the same stream a second time.
    RunningPreview(const RunningPreview&) = delete;
    RunningPreview& operator=(const RunningPreview&) = delete;

    bool serving() const { return port_ != 0; }
    const std::string& printed() const { return printed_; }
    httplib::Result get(const std::string& path, const std::string& query = "") const {
        httplib::Client client("127.0.0.1", port_);
        // An empty query gives ?token=..., and ?p.skew=10 gives ?p.skew=10&token=..., so a query
        // that isn't empty must bring its own question mark.
        return client.Get(path + (query.empty() ? "?" : query + "&") + "token=" + token_);
    }
    // A failed request gives a null value, for which is_object() is false.
    Json info() const {
        const auto answer = get("/api/info");
        return answer && answer->status == 200 ? Json::parse(answer->body) : Json();
    }

private:
    pid_t pid_ = -1;
    FILE* output_ = nullptr;
    std::string printed_, token_;
    int port_ = 0;
};

// Each parameter's value at the start, by option; absent for those at their defaults.
std::map<std::string, Json> Starts(const Json& info) {
    std::map<std::string, Json> starts;
    for (const Json& parameter : info.at("parameters")) {
        if (parameter.contains("start")) starts[parameter.at("option")] = parameter.at("start");
    }
    return starts;
}

TEST(PreviewOptions, OpensWithTheValuesItWasGivenAndItsCommandOpensItAgain) {
    TempDir dir;
    WriteLayer(dir.file("layer.png"), 30, 20);
    // blur-amount is also given as an option, which must win; skew is only here, so it shows that
    // the file was read.
    std::ofstream(dir.file("look.json")) << R"({"brevan-settings": 1, "parameters": {"skew": 12, "blur-amount": 5}})";
    const RunningPreview first(Quote(BREVAN_TOOL_PATH) + " preview " + Quote(dir.file("layer.png")) + " -o " +
                               Quote(dir.file("out.png")) + " --settings " + Quote(dir.file("look.json")) +
                               " --blur-amount 2 --reflection-angle 0@1,30@20 --floor-position 50%,90%"
                               " --blend-style behind-original --tint '#FF8040' --max-pixels 1000000 --jobs 2");
    ASSERT_TRUE(first.serving()) << first.printed();
    const Json info = first.info();
    ASSERT_TRUE(info.is_object());
    // Values are the text written, not numbers; keys pair a frame with such a text. The choice is
    // given by its number, 2 for behind-original, while the command below uses its name. As the
    // maps are compared whole, a parameter left at its default must be missing.
    const std::map<std::string, Json> expected = {
        {"floor-position", {{"value", {"50%", "90%"}}}},
        {"reflection-angle", {{"keys", {{1, "0"}, {20, "30"}}}}},
        {"skew", {{"value", "12"}}},
        {"tint", {{"value", "#FF8040"}}},
        {"blur-amount", {{"value", "2"}}},  // the option over the file
        {"blend-style", {{"value", "2"}}},
    };
    EXPECT_EQ(Starts(info), expected) << info.dump();
    const std::string command = info.at("command");
    for (const char* word : {" render ", " --max-pixels=1000000", " --jobs=2", " --floor-position=50%,90%",
                             " --reflection-angle=0@1,30@20", " --skew=12", " --tint=#FF8040", " --blur-amount=2",
                             " --blend-style=behind-original"}) {
        EXPECT_NE(command.find(word), std::string::npos) << word << " in " << command;
    }

    // The command, run as a preview, opens it again as it was.
    std::string again = command;
    // 8 is the length of the word with its two spaces. If it were missing, replace would throw and
    // fail the test.
    again.replace(again.find(" render "), 8, " preview ");
    const RunningPreview second(again);
    ASSERT_TRUE(second.serving()) << second.printed();
    const Json reopened = second.info();
    EXPECT_EQ(reopened.at("command"), command);
    EXPECT_EQ(Starts(reopened), expected);
}

TEST(PreviewOptions, SavedSettingsRenderWhatTheDownloadGives) {
    TempDir dir;
    WriteLayer(dir.file("layer.png"), 30, 20);
    const RunningPreview served(Quote(BREVAN_TOOL_PATH) + " preview " + Quote(dir.file("layer.png")));
    ASSERT_TRUE(served.serving()) << served.printed();
    // %25 and %23 stand for % and #, so the floor position is 40%,18. A bare # would end the
    // query.
    const std::string query =
        "?p.floor-position=40%25,18&p.reflection-angle=-7.25@0,20@5&p.tint=%23ff8040&p.blur-amount=1.5"
        "&p.blend-style=behind-original&p.blur-type=2";
    const auto saved = served.get("/api/settings", query);
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->status, 200) << saved->body;
    EXPECT_EQ(saved->get_header_value("Content-Disposition").rfind("attachment; filename=\"layer-settings.json\"", 0),
              0u);
    // Every parameter the page shows is in the file.
    const Json file = Json::parse(saved->body);
    EXPECT_EQ(file.at("brevan-settings"), 1);
    EXPECT_EQ(file.at("parameters").size(), served.info().at("parameters").size());
    EXPECT_EQ(file.at("parameters").at("blend-style"), "behind-original");

    const auto download = served.get("/api/download", query);
    ASSERT_TRUE(download);
    ASSERT_EQ(download->status, 200) << download->body;
    std::ofstream(dir.file("look.json"), std::ios::binary) << saved->body;
    const cli::test::ToolRun run = cli::test::RunTool(
        {"render", dir.file("layer.png"), "-o", dir.file("out.png"), "--settings", dir.file("look.json")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // Compared inside EXPECT_TRUE, so a mismatch doesn't print two whole images.
    EXPECT_TRUE(cli::test::Slurp(dir.file("out.png")) == download->body);

    // The client names no file the server would write.
    const auto elsewhere = served.get("/api/settings", "?path=" + dir.file("written.json"));
    ASSERT_TRUE(elsewhere);
    EXPECT_EQ(elsewhere->status, 400);
    EXPECT_FALSE(std::filesystem::exists(dir.file("written.json")));
}

TEST(PreviewOptions, ColourSpacesGivenRenderAsTheShownCommandWrites) {
    struct Case {
        const char* options;
        std::vector<std::string> words;  // in the shown command
    };
    const Case cases[] = {
        {" --colorspace sRGB --working-space linear", {" --colorspace=sRGB", " --working-space=linear"}},
        {" --working-space linear --output-colorspace raw", {" --working-space=linear", " --output-colorspace=raw"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        TempDir dir;
        WriteLayer(dir.file("layer.png"), 30, 20);
        const RunningPreview served(Quote(BREVAN_TOOL_PATH) + " preview " + Quote(dir.file("layer.png")) + " -o " +
                                    Quote(dir.file("out.png")) + c.options);
        ASSERT_TRUE(served.serving()) << served.printed();
        const std::string query = "?p.blur-amount=2&p.skew=10";
        const auto shown = served.get("/api/command", query);
        ASSERT_TRUE(shown);
        ASSERT_EQ(shown->status, 200) << shown->body;
        const std::string& command = shown->body;
        for (const std::string& word : c.words) {
            EXPECT_NE(command.find(word), std::string::npos) << word << " in " << command;
        }
        const auto download = served.get("/api/download", query);
        ASSERT_TRUE(download);
        ASSERT_EQ(download->status, 200) << download->body;
        // Writes out.png in the temporary folder, from the same query as the download, so the two
        // can be compared byte for byte.
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        const std::string written = cli::test::Slurp(dir.file("out.png"));
        EXPECT_FALSE(written.empty());
        EXPECT_TRUE(written == download->body);
        // The spaces change what is written: the same settings without them write other bytes.
        ASSERT_EQ(cli::test::RunTool(
                      {"render", dir.file("layer.png"), "-o", dir.file("plain.png"), "--blur-amount=2", "--skew=10"})
                      .exitCode,
                  0);
        EXPECT_FALSE(cli::test::Slurp(dir.file("plain.png")) == written);
    }
}

}  // namespace
}  // namespace brevan::preview
