// The command the page shows: each value written back reads as the same value at every
// frame, and every word survives the shell.
#include <gtest/gtest.h>

#include <cstdio>

#include "standalone/frames/ParameterOptions.h"
#include "standalone/modules/preview/RenderSession.h"

namespace brevan::preview {
namespace {

// Declarations of each kind, as a module makes them.
std::vector<cli::ParameterOption> Options() {
    // The vector starts each definition zeroed, so fields not set below are zero. The cases refer
    // to these five by index, 0 to 4.
    std::vector<PF_ParamDef> defs(5);
    std::snprintf(defs[0].name, sizeof defs[0].name, "Floor Position");
    defs[0].param_type = PF_Param_POINT;
    std::snprintf(defs[1].name, sizeof defs[1].name, "Reflection Angle");
    defs[1].param_type = PF_Param_ANGLE;
    std::snprintf(defs[2].name, sizeof defs[2].name, "Blur Amount");
    defs[2].param_type = PF_Param_FLOAT_SLIDER;
    defs[2].u.fs_d.valid_min = -100;
    defs[2].u.fs_d.valid_max = 100;
    std::snprintf(defs[3].name, sizeof defs[3].name, "Tint");
    defs[3].param_type = PF_Param_COLOR;
    // Static, because namesptr is only a pointer and the definitions are still in use after this
    // function returns.
    static const char choices[] = "Composite|Behind Original|Reflection Only";
    std::snprintf(defs[4].name, sizeof defs[4].name, "Blend Style");
    defs[4].param_type = PF_Param_POPUP;
    // Must equal the number of names between the bars. Choices count from 1, so 3 is Reflection
    // Only.
    defs[4].u.pd.num_choices = 3;
    defs[4].u.pd.namesptr = choices;
    return cli::MakeParameterOptions(defs, {});
}

// Compares the whole union byte for byte, which works because both sides start as copies of the
// same declaration: bytes that no value is written to are equal.
bool SameDefinition(const PF_ParamDef& a, const PF_ParamDef& b) { return std::memcmp(&a.u, &b.u, sizeof a.u) == 0; }

TEST(PreviewCommand, ValuesWrittenBackReadTheSameAtEveryFrame) {
    const std::vector<cli::ParameterOption> options = Options();
    struct Case {
        size_t parameter;
        const char* written;
        const char* formatted;
    };
    // The formatted text is a normal form: keys sorted by frame, colours as upper-case hex with #,
    // choices by name in lower case with hyphens, numbers with as many digits as reading them back
    // needs. So +12.50 loses its sign and its last digit.
    const Case cases[] = {
        {0, "160,240", "160,240"},
        {0, " 50% , 100% ", "50%,100%"},
        {0, "0.1,-3.3333333333333335", "0.1,-3.3333333333333335"},
        {0, "10,20@1,30%,40@5", "10,20@1,30%,40@5"},
        {1, "-0", "-0"},
        {1, "+12.50", "12.5"},
        {1, "0.30000000000000004", "0.30000000000000004"},
        {1, "1e-7", "1e-07"},
        {1, "30@48,0@1", "0@1,30@48"},
        {2, "99.99999999999999", "99.99999999999999"},
        {2, "7@3", "7"},  // a single key holds everywhere
        {3, "ff8040", "#FF8040"},
        {3, "#000000@0,#FFFFFF@10", "#000000@0,#FFFFFF@10"},
        {4, "BEHIND_original", "behind-original"},
        {4, "3", "reflection-only"},
        {4, "composite@1,reflection only@9", "composite@1,reflection-only@9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        const cli::ParameterTrack track = cli::ParseTrack(options[c.parameter], c.written);
        const std::string formatted = cli::FormatTrack(track);
        EXPECT_EQ(formatted, c.formatted);
        const cli::ParameterTrack again = cli::ParseTrack(options[c.parameter], formatted);
        // Frames before the first key, on keys, between them and past the last.
        for (double frame : {-5.0, 0.0, 1.0, 2.5, 3.0, 4.75, 5.0, 9.0, 48.0, 100.0}) {
            PF_ParamDef first = options[c.parameter].declared, second = first;
            // Both sides get the same 640 by 480, so a difference can only come from the text.
            cli::WriteValueAt(track, frame, 640, 480, first);
            cli::WriteValueAt(again, frame, 640, 480, second);
            EXPECT_TRUE(SameDefinition(first, second)) << "at frame " << frame;
        }
    }
}

TEST(PreviewCommand, WordsSurviveTheShell) {
    const char* words[] = {
        "plain/path.png", "with space.png", "it's.png",  "$HOME",       "`id`",       "a;b",   "--tint=#FF8040",
        "#start",         "shot.%04d.png",  "tab\there", "back\\slash", "\"quoted\"", "*.png", "~"};
    for (const char* word : words) {
        SCOPED_TRACE(word);
        // printf %s prints its argument with no newline. A word split in two would show: with
        // space.png unquoted comes back as withspace.png, since printf repeats its format for each
        // argument.
        const std::string command = "printf %s " + ShellWord(word);
        FILE* shell = ::popen(command.c_str(), "r");
        ASSERT_NE(shell, nullptr);
        std::string out;
        char buffer[256];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, shell)) > 0;) out.append(buffer, n);
        // The loop above has read to the end of the output, so the shell isn't blocked on a full
        // pipe while pclose waits for it.
        EXPECT_EQ(::pclose(shell), 0);
        EXPECT_EQ(out, word);
    }
}

}  // namespace
}  // namespace brevan::preview
