// The options the subcommands share are declared once: render, sheet and preview refuse
// the same bad limits with the same message before doing anything (the preview before
// it serves), hold a frame to the same limits, read colours alike, and leave the names
// of their options to no parameter.
#include <gtest/gtest.h>

#include <cstdio>

#include "standalone/cli/CommonOptions.h"
#include "standalone/cli/PreviewCommand.h"
#include "standalone/cli/RenderCommand.h"
#include "standalone/cli/SheetCommand.h"
#include "standalone/frames/ColourText.h"
#include "tests/cli/CliTestSupport.h"

namespace brevan::cli::test {
namespace {

using OIIO::TypeDesc;

// Kills a preview that starts serving instead of refusing.
constexpr int PreviewTimeoutSeconds = 60;

std::vector<uint8_t> Opaque(int width, int height) {
    std::vector<uint8_t> values;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            values.insert(values.end(), {static_cast<uint8_t>(x * 2), static_cast<uint8_t>(y * 2), 90, 255});
    return values;
}

// The subcommand's words before its options, for an input and an output.
std::vector<std::string> Command(const std::string& name, const std::string& input, const std::string& output) {
    std::vector<std::string> words = {name, input, "-o", output};
    if (name == "sheet") words.insert(words.end(), {"--vary", "opacity=100,50"});
    return words;
}

TEST(CommonOptions, EverySubcommandRefusesABadLimitWithTheSameMessage) {
    struct Case {
        std::vector<std::string> option;
        const char* message;
    };
    const Case cases[] = {
        {{"--max-pixels", "99999999999999999999999"},
         "--max-pixels: \"99999999999999999999999\" is not a whole number from 1 to 18446744073709551615"},
        {{"--max-pixels", "0"}, "--max-pixels: \"0\" is not a whole number from 1 to 18446744073709551615"},
        {{"--max-memory", "nonsense"}, "--max-memory: takes a size such as 512M, 4G or 2GiB, not \"nonsense\""},
        {{"--max-memory", "18446744073709551616"},
         "--max-memory: takes a size such as 512M, 4G or 2GiB, not \"18446744073709551616\""},
        {{"--max-memory", "0"}, "--max-memory: takes a size such as 512M, 4G or 2GiB, not \"0\""},
        {{"--max-memory", "12Q"}, "--max-memory: takes a size such as 512M, 4G or 2GiB, not \"12Q\""},
        {{"--jobs", "0"}, "--jobs: takes a whole number from 1 to 1024, not \"0\""},
        {{"--jobs", "1025"}, "--jobs: takes a whole number from 1 to 1024, not \"1025\""},
        {{"--depth", "10"}, "--depth: takes 8, 16 or 32 bits per channel, not \"10\""},
    };
    TempDir dir;
    WriteStored(dir.file("in.png"), 8, 8, 4, TypeDesc::UINT8, Opaque(8, 8), true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option[0] + " " + c.option[1]);
        std::vector<std::string> messages;
        for (const char* name : {"render", "sheet", "preview"}) {
            SCOPED_TRACE(name);
            std::vector<std::string> args = Command(name, dir.file("in.png"), dir.file("out.png"));
            args.insert(args.end(), c.option.begin(), c.option.end());
            const ToolRun run = RunTool(args, 0, PreviewTimeoutSeconds);
            EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
            // In the tool's voice, then where to read what the subcommand takes.
            EXPECT_EQ(run.err.rfind(std::string("brevan: ") + c.message + "\n", 0), 0u) << run.err;
            EXPECT_NE(run.err.find(std::string("Run `brevan ") + name + " --help`"), std::string::npos) << run.err;
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(dir.names(), std::vector<std::string>{"in.png"});
            messages.push_back(run.err.substr(0, run.err.find('\n')));
        }
        EXPECT_EQ(messages[1], messages[0]) << "sheet and render";
        EXPECT_EQ(messages[2], messages[0]) << "preview and render";
    }
}

// Render and sheet refuse alike a frame over the limits: its layer as its header is
// read, its result once the plug-in has said how large it is.
TEST(CommonOptions, TheSheetHoldsEachRenderToTheLimitsOfAFrame) {
    struct Case {
        const char* label;
        const char* layer;
        std::vector<std::string> options;
        std::string message;  // after the frame's label (the render's file, the sheet's cell)
        bool read;            // refused as the layer is read: named by its file for both
    };
    TempDir dir;
    WriteStored(dir.file("layer.png"), 100, 100, 4, TypeDesc::UINT8, Opaque(100, 100), true);
    WritePngHeaderClaiming(dir.file("claims.png"), 16000, 16000);
    const std::vector<Case> cases = {
        {"a result needing more than --max-memory",
         "layer.png",
         {"--floor-position", "50,30000", "--depth", "32", "--max-memory", "256M"},
         "the result, 100 x 60000 pixels at 32-bit float, needs 389.4 MiB, more than the 256.0 MiB a frame may use "
         "(--max-memory)",
         false},
        {"a result of more than --max-pixels",
         "layer.png",
         {"--max-pixels", "15000"},
         "the result, 100 x 200 pixels, is more than the limit of 15000 pixels (--max-pixels)",
         false},
        {"a header claiming more than --max-memory holds",
         "claims.png",
         {"--max-memory", "1G"},
         "cannot read " + dir.file("claims.png") +
             ": 16000 x 16000 pixels need 1.9 GiB, more than the 1.0 GiB a frame may use (--max-memory)",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string layer = dir.file(c.layer);
        for (const char* name : {"render", "sheet"}) {
            SCOPED_TRACE(name);
            std::vector<std::string> args = Command(name, layer, dir.file("out.png"));
            args.insert(args.end(), c.options.begin(), c.options.end());
            const ToolRun run = RunTool(args);
            EXPECT_EQ(run.exitCode, 1) << run.err;
            const std::string label = c.read ? "" : std::string(name) == "render" ? layer + ": " : "opacity=100: ";
            EXPECT_NE(run.err.find("brevan: " + label + c.message), std::string::npos) << run.err;
            EXPECT_EQ(dir.names(), (std::vector<std::string>{"claims.png", "layer.png"}));
        }
    }
}

TEST(CommonOptions, ColoursAreReadAlikeWhereverTheyAreGiven) {
    struct Colour {
        const char* text;
        std::optional<std::array<uint8_t, 3>> value;
    };
    const Colour colours[] = {
        {"#FF8040", std::array<uint8_t, 3>{255, 128, 64}},
        {"0a0B0c", std::array<uint8_t, 3>{10, 11, 12}},
        {"#000000", std::array<uint8_t, 3>{0, 0, 0}},
        {"", std::nullopt},
        {"#", std::nullopt},
        {"#FFF", std::nullopt},
        {"#FF80401", std::nullopt},
        {"##FF8040", std::nullopt},
        {"#GG0000", std::nullopt},
        {"0x1234", std::nullopt},  // hexadecimal as C writes it
        {"+12345", std::nullopt},  // a sign
        {" 12345", std::nullopt},  // a blank before five digits
        {"#12 345", std::nullopt},
        {"0xFF8040", std::array<uint8_t, 3>{255, 128, 64}},
        {"255,128,0", std::array<uint8_t, 3>{255, 128, 0}},
        {"Red", std::array<uint8_t, 3>{255, 0, 0}},
        {"lightgray", std::array<uint8_t, 3>{211, 211, 211}},
        {"aliceblue", std::array<uint8_t, 3>{240, 248, 255}},   // the first name
        {"yellowgreen", std::array<uint8_t, 3>{154, 205, 50}},  // and the last
        {"256,0,0", std::nullopt},
        {"1,2", std::nullopt},
        {"1,2,3,4", std::nullopt},
        {"reddish", std::nullopt},
    };
    for (const Colour& colour : colours) {
        SCOPED_TRACE(colour.text);
        EXPECT_EQ(ParseColourText(colour.text), colour.value);
    }

    // Each option that takes a colour refuses those the text does not read.
    TempDir dir;
    WriteStored(dir.file("in.png"), 8, 8, 4, TypeDesc::UINT8, Opaque(8, 8), true);
    const std::vector<std::pair<std::string, std::vector<std::string>>> options = {
        {"render", {"--background"}}, {"sheet", {"--background"}}, {"render", {"--tint"}}, {"sheet", {"--tint"}}};
    for (const auto& [name, option] : options) {
        for (const char* text : {"0x1234", "+12345", "#12345", "reddish"}) {
            SCOPED_TRACE(name + " " + option[0] + " " + text);
            std::vector<std::string> args = Command(name, dir.file("in.png"), dir.file("out.png"));
            args.insert(args.end(), {option[0], text});
            const ToolRun run = RunTool(args);
            EXPECT_EQ(run.exitCode, 2) << run.err;
            EXPECT_NE(run.err.find("takes a colour: #RRGGBB"), std::string::npos) << run.err;
            EXPECT_EQ(dir.names(), std::vector<std::string>{"in.png"});
        }
    }
}

// A parameter whose first word is the name of one of the tool's own options would take
// that word as its alias; the tool's names are kept from it, whichever subcommand
// declares them.
TEST(CommonOptions, NoParameterTakesTheNameOfAnOptionOfTheTool) {
    CLI::App app;
    const std::unique_ptr<RenderCommand> render = AddRenderCommand(app, "");
    const std::unique_ptr<SheetCommand> sheet = AddSheetCommand(app);
    const std::unique_ptr<preview::PreviewCommand> preview = preview::AddPreviewCommand(app);
    const std::set<std::string> names = OptionNames(app);
    const std::pair<const char*, const char*> parameters[] = {
        {"Trim Margin", "trim"},   {"Depth Cue", "depth"},
        {"Jobs Share", "jobs"},    {"Background Level", "background"},
        {"Vary Range", "vary"},    {"Port Side", "port"},
        {"Output Gain", "output"}, {"Keep Edges", ""},  // no option is called keep
    };
    for (const auto& [name, word] : parameters) {
        SCOPED_TRACE(name);
        PF_ParamDef def{};
        std::snprintf(def.name, sizeof def.name, "%s", name);
        def.param_type = PF_Param_FLOAT_SLIDER;
        def.u.fs_d.valid_max = 1;
        const std::string firstWord = OptionName(name).substr(0, OptionName(name).find('-'));
        ASSERT_EQ(MakeParameterOptions({def}, {}).front().alias, firstWord) << "the alias it would take";
        EXPECT_EQ(MakeParameterOptions({def}, names).front().alias, *word ? "" : firstWord);
    }
}

// The sheet's renders made at once land where those made one after another do.
TEST(CommonOptions, TheSheetIsTheSameWhateverItsJobs) {
    TempDir dir;
    WriteStored(dir.file("in.png"), 24, 16, 4, TypeDesc::UINT8, Opaque(24, 16), true);
    std::vector<std::string> sheets;
    for (const char* jobs : {"1", "4"}) {
        SCOPED_TRACE(jobs);
        const std::string out = dir.file(std::string("sheet-") + jobs + ".png");
        const ToolRun run = RunTool({"sheet", dir.file("in.png"), "-o", out, "--vary", "angle=0,40,90,180", "--vary",
                                     "blur-amount=0,3", "--skew", "15", "--jobs", jobs});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        sheets.push_back(Slurp(out));
    }
    EXPECT_FALSE(sheets[0].empty());
    EXPECT_TRUE(sheets[0] == sheets[1]) << "the sheets differ";
}

}  // namespace
}  // namespace brevan::cli::test
