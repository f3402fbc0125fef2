// The mistakes a user makes on the command line, each answered by a message that says
// what is wrong and names the file, and nothing written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "tests/cli/CliTestSupport.h"
#include "renderer/Version.h"

namespace brevan::cli::test {
namespace {

using OIIO::TypeDesc;

// RGBA rows with red telling the column and green the row. At the 6 by 4 used here they reach 45
// and 21, so no value wraps round in its byte.
std::vector<uint8_t> Opaque(int width, int height) {
    std::vector<uint8_t> values;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            values.insert(values.end(), {static_cast<uint8_t>(x * 9), static_cast<uint8_t>(y * 7), 90, 255});
    return values;
}

// "@/" in an argument stands for the test's directory.
std::string Expand(const TempDir& dir, const std::string& text) {
    // Walks the text once: with a directory /t/, "@/sub/../layer.png" becomes
    // "/t/sub/../layer.png". Text without "@/" comes back as it was, so options and numbers can go
    // through here too.
    std::string result;
    for (size_t i = 0; i < text.size(); ++i) {
        // At the last character compare sees one character, not two, so a lone "@" at the end is
        // kept as it is.
        if (text.compare(i, 2, "@/") == 0) {
            result += dir.file("");
            // Skips the slash of "@/" as well. The directory's text takes its place, so that text
            // has to end in a slash.
            ++i;
        } else {
            result += text[i];
        }
    }
    return result;
}

// Writing over an input is refused before anything is read or written, however the
// output reaches the input's file.
TEST(Mistakes, AnOutputThatIsAnInputIsRefusedAndTheInputKept) {
    // The paths in input and output are written with "@/" like the arguments, and are expanded
    // before they are compared with the message.
    struct Case {
        const char* label;
        std::vector<std::string> args;
        const char* input;   // named in the message
        const char* output;  // named in the message
    };
    // In the case with two patterns, %04d and #### both stand for a frame number of four digits,
    // so frame 1 is shot.0001.png on either side. In the last case frames 1 to 3 would write
    // l1.png, l2.png and l3.png; the second is the input, and the render must be refused before
    // l1.png exists.
    const std::vector<Case> cases = {
        {"the same name", {"render", "@/layer.png", "-o", "@/layer.png"}, "@/layer.png", "@/layer.png"},
        {"another spelling",
         {"render", "@/layer.png", "-o", "@/sub/../layer.png"},
         "@/layer.png",
         "@/sub/../layer.png"},
        {"a symbolic link to it", {"render", "@/layer.png", "-o", "@/link.png"}, "@/layer.png", "@/link.png"},
        {"a hard link to it", {"render", "@/layer.png", "-o", "@/hard.png"}, "@/layer.png", "@/hard.png"},
        {"the input through a link", {"render", "@/link.png", "-o", "@/layer.png"}, "@/link.png", "@/layer.png"},
        {"the same pattern written otherwise",
         {"render", "@/shot.%04d.png", "-o", "@/shot.####.png"},
         "@/shot.0001.png",
         "@/shot.####.png"},
        {"one frame of an output pattern",
         {"render", "@/l2.png", "-o", "@/l%d.png", "--frames", "1-3"},
         "@/l2.png",
         "@/l2.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A new directory for each case, so one case's files cannot show up in the next one's
        // listing.
        TempDir dir;
        WriteStored(dir.file("layer.png"), 6, 4, 4, TypeDesc::UINT8, Opaque(6, 4), true);
        // The directory has to exist for "@/sub/../layer.png" to lead anywhere.
        fs::create_directory(dir.file("sub"));
        fs::create_symlink(dir.file("layer.png"), dir.file("link.png"));
        // A hard link is a second name of equal standing for the same file, with no target to
        // follow, so comparing resolved paths does not reveal it.
        fs::create_hard_link(dir.file("layer.png"), dir.file("hard.png"));
        // Copies hold the same bytes but are separate files. The shot pattern thus has two frames,
        // neither of which is layer.png itself.
        fs::copy_file(dir.file("layer.png"), dir.file("shot.0001.png"));
        fs::copy_file(dir.file("layer.png"), dir.file("shot.0002.png"));
        fs::copy_file(dir.file("layer.png"), dir.file("l2.png"));
        const std::string original = Slurp(dir.file("layer.png"));
        // Taken after the set-up and before the run, so that a difference later is the tool's
        // doing.
        const std::vector<std::string> before = dir.names();

        std::vector<std::string> args;
        for (const std::string& arg : c.args) args.push_back(Expand(dir, arg));
        const ToolRun run = RunTool(args);
        EXPECT_EQ(run.exitCode, 2) << run.err;
        const std::string output = Expand(dir, c.output), input = Expand(dir, c.input);
        std::string message;
        // For the output pattern the test takes just the end of the message, from "is the same
        // file" on, and leaves open how the output is named. The input must be named by its frame
        // and not by its pattern.
        if (std::string(c.output).find('#') != std::string::npos) {
            message = "is the same file as the input " + input;
            EXPECT_NE(run.err.find("shot.0001.png"), std::string::npos) << run.err;
        } else {
            // Where the output is the l%d.png pattern, the message is expected to name the frame
            // that collides, l2.png.
            message = "the output " + output + " is the same file as the input " + input;
        }
        EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
        EXPECT_EQ(dir.names(), before) << "a file was written";
        // The listing alone would miss an overwrite, since the names stay the same. A write
        // through either link would change these bytes.
        EXPECT_EQ(Slurp(dir.file("layer.png")), original);
        // l2.png was copied from layer.png, so the same original serves for both.
        EXPECT_EQ(Slurp(dir.file("l2.png")), original);
    }
}

// Each mistake gets a message saying what is wrong, and leaves nothing behind.
TEST(Mistakes, EachIsExplainedWithWhatWouldBeRight) {
    struct Case {
        const char* label;
        std::vector<std::string> args;
        // 2 for a command line the tool does not accept, 1 for an input it cannot read, 0 for the
        // version and the help.
        int exitCode;
        std::vector<const char*> said;  // in its standard error, or output for exit code 0
    };
    // In the case with --skew -20 the negative number must be taken as the value of --skew. If it
    // were read as an option, the message would be about -20 and not about --opactiy.
    const std::vector<Case> cases = {
        {"a mistyped command",
         {"rendr", "@/layer.png", "-o", "@/out.png"},
         2,
         {"unknown command rendr: did you mean render?", "the commands are render, params, about"}},
        {"an option cut short",
         {"render", "@/layer.png", "-o", "@/out.png", "--blur", "3"},
         2,
         {"render: unknown option --blur: did you mean", "--blur-amount", "(see brevan render --help)"}},
        {"a letter missing",
         {"render", "@/layer.png", "-o", "@/out.png", "--blur-amout", "3"},
         2,
         {"unknown option --blur-amout: did you mean --blur-amount?"}},
        {"two letters swapped, after a negative value",
         {"render", "@/layer.png", "-o", "@/out.png", "--skew", "-20", "--opactiy", "50"},
         2,
         {"unknown option --opactiy: did you mean --opacity?"}},
        {"a choice misspelt",
         {"render", "@/layer.png", "-o", "@/out.png", "--blend-style", "behind-orignal"},
         2,
         {"\"Blend Style\" is one of: composite, behind-original, reflection-only (did you mean behind-original?)"}},
        {"a choice cut short",
         {"render", "@/layer.png", "-o", "@/out.png", "--blur-type", "fall"},
         2,
         {"(did you mean falloff?)"}},
        {"an option like none",
         {"render", "@/layer.png", "-o", "@/out.png", "--zzzz"},
         2,
         {"unknown option --zzzz (see brevan render --help)"}},
        {"a directory as the output",
         {"render", "@/layer.png", "-o", "@/sub"},
         2,
         {"cannot write @/sub: it is a directory (give the output a file name, e.g. @/sub/result.png)"}},
        {"a directory's name as the output",
         {"render", "@/layer.png", "-o", "@/none/"},
         2,
         {"cannot write @/none/: that is the name of a directory"}},
        {"a PNG cut short",
         {"render", "@/cut.png", "-o", "@/out.png"},
         1,
         {"cannot read @/cut.png: the file ends before its image does: it is cut short"}},
        {"a PNG with a damaged header",
         {"render", "@/crc.png", "-o", "@/out.png"},
         1,
         {"cannot read @/crc.png: the PNG file is damaged (libpng: IHDR: CRC error)"}},
        {"the version",
         {"--version"},
         0,
         {"brevan " BREVAN_VERSION_STRING "\nplug-in module: Brevan " BREVAN_VERSION_STRING " ("}},
        {"help in words",
         {"render", "--help"},
         0,
         {"--max-memory SIZE ", "--jobs N ", "--depth 8|16|32 ", "-o,--output FILE "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        WriteStored(dir.file("layer.png"), 6, 4, 4, TypeDesc::UINT8, Opaque(6, 4), true);
        const std::string whole = Slurp(dir.file("layer.png"));
        // A PNG ends with the IEND chunk of 12 bytes. Taking off 20 removes it and the last 8
        // bytes of the chunk before it, so the header stays whole and the end is missing.
        std::ofstream(dir.file("cut.png"), std::ios::binary) << whole.substr(0, whole.size() - 20);
        std::string crc = whole;
        // The signature is 8 bytes, then IHDR has 4 for its length, 4 for its type and 13 of data:
        // 8 + 4 + 4 + 13 = 29, the first byte of its checksum. An exclusive or with a value other
        // than zero changes the byte whatever it was.
        crc[29] = static_cast<char>(crc[29] ^ 0x5a);  // in the header's checksum
        std::ofstream(dir.file("crc.png"), std::ios::binary) << crc;
        // The output of the case "a directory as the output". The directory in "@/none/" is
        // deliberately absent: there the slash at the end is what gives it away.
        fs::create_directory(dir.file("sub"));
        const std::vector<std::string> before = dir.names();

        std::vector<std::string> args;
        for (const std::string& arg : c.args) args.push_back(Expand(dir, arg));
        const ToolRun run = RunTool(args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        // Chosen by the code the case expects, not by the one the tool returned, so the version
        // and the help must come on standard output and the mistakes on standard error.
        const std::string& text = c.exitCode == 0 ? run.out : run.err;
        // The expected texts hold "@/" too, where a message names a file.
        for (const char* said : c.said) EXPECT_NE(text.find(Expand(dir, said)), std::string::npos) << text;
        EXPECT_EQ(dir.names(), before) << "a file was written";
    }
}

// --help speaks in words: no parser type names or validator ranges.
TEST(Mistakes, HelpShowsNoRawTypes) {
    const ToolRun help = RunTool({"render", "--help"});
    ASSERT_EQ(help.exitCode, 0);
    // The search minds upper and lower case, so ordinary words such as "text" may appear. The long
    // number is the largest unsigned 64-bit value, 2^64 - 1, as it would show in a range without a
    // real upper limit.
    for (const char* raw : {"UINT", "INT:", "TEXT", "18446744073709551615", "kb(=1024b)", "POSITIVE"}) {
        EXPECT_EQ(help.out.find(raw), std::string::npos) << raw << "\n" << help.out;
    }
}

}  // namespace
}  // namespace brevan::cli::test
