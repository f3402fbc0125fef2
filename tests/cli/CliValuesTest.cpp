// The tool's value handling: 16-bit mapping, frame patterns and lists, and the options,
// values and keyframes made from the parameters the real module declares.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/cli/CliTestSupport.h"
#include "standalone/frames/FramePattern.h"
#include "standalone/hostemu/HostEmulation.h"
#include "standalone/media/image/ImageFile.h"
#include "standalone/frames/ParameterOptions.h"

namespace brevan::cli {
namespace {

using test::TempDir;

// Calls the tool's value functions directly, without running the tool. The first tests cover the
// 16-bit scales, the file names made from a pattern and lists of frames. The rest share
// ModuleOptions, which loads the built module once, has it declare its parameters and turns them
// into options. Its helper At parses a text into a track and writes the value at a frame into a
// parameter definition, whose fields the tests then read. Text that cannot be accepted is refused
// while parsing; a value that depends on the layer's size can be refused only when written.
TEST(SixteenBitMapping, EveryHostValueSurvivesTheFileAndBack) {
    for (uint32_t host = 0; host <= 32768; ++host) {
        ASSERT_EQ(FileToHost16(HostToFile16(host)), host) << host;
    }
    EXPECT_EQ(HostToFile16(0), 0);
    EXPECT_EQ(HostToFile16(32768), 65535);
    EXPECT_EQ(HostToFile16(40000), 65535);  // above white: clamped
    EXPECT_EQ(FileToHost16(65535), 32768);
    EXPECT_EQ(FileToHost16(1), 1);  // 0.50001 rounds up
    EXPECT_EQ(FileToHost16(32767), 16384);
    EXPECT_EQ(HostToFile16(1), 2);          // 1.99997 rounds up
    EXPECT_EQ(HostToFile16(16384), 32768);  // 32767.5 rounds up
}

TEST(FramePatternTest, PlaceholdersInTheFileName) {
    struct Case {
        const char* pattern;
        bool sequence;
        // Has no effect where the pattern has no placeholder: those rows expect the pattern back
        // unchanged.
        int64_t frame;
        const char* file;
    };
    const Case cases[] = {
        {"shot.%04d.exr", true, 7, "shot.0007.exr"},
        {"out/b.####.png", true, 12, "out/b.0012.png"},
        {"x%d.tif", true, 123, "x123.tif"},
        {"shot.##.png", true, 1234, "shot.1234.png"},  // more digits than the padding
        {"dir%04d/x.png", false, 3, "dir%04d/x.png"},  // only the file name is searched
        {"shot.%4d.png", false, 3, "shot.%4d.png"},    // space padding is not a frame number
        {"plain.png", false, 3, "plain.png"},
    };
    for (const Case& c : cases) {
        const FramePattern pattern(c.pattern);
        EXPECT_EQ(pattern.isSequence(), c.sequence) << c.pattern;
        EXPECT_EQ(pattern.fileFor(c.frame), c.file) << c.pattern;
    }
}

TEST(FramePatternTest, FindsOnlyTheFramesThePatternWouldName) {
    TempDir dir;
    // The contents do not matter, only the names. The second pattern's frame 12 is too short for
    // the padded one, and shot.00005.png has a digit too many, as frame 5 would be shot.0005.png.
    for (const char* name : {"shot.0001.png", "shot.0003.png", "shot.12.png", "shot.0002.jpg", "other.0004.png",
                             "shot.00005.png", "shot.000x.png"}) {
        std::ofstream(dir.file(name)) << "x";
    }
    EXPECT_EQ(FramePattern(dir.file("shot.####.png")).framesOnDisk(), (std::vector<int64_t>{1, 3}));
    // Without padding, frame 1 would be named shot.1.png, so shot.0001.png does not belong to this
    // pattern.
    EXPECT_EQ(FramePattern(dir.file("shot.%d.png")).framesOnDisk(), (std::vector<int64_t>{12}));
    EXPECT_TRUE(FramePattern(dir.file("none.####.png")).framesOnDisk().empty());
}

TEST(FrameListTest, RangesAndLists) {
    // The result is sorted and free of duplicates: 2 is given by the range and again by itself,
    // but appears once.
    EXPECT_EQ(ParseFrameList("1-3,7,5,2"), (std::vector<int64_t>{1, 2, 3, 5, 7}));
    EXPECT_EQ(ParseFrameList("4"), (std::vector<int64_t>{4}));
    EXPECT_EQ(ParseFrameList("0-0"), (std::vector<int64_t>{0}));
    // Besides malformed text, this refuses a range that runs backwards and a number that is too
    // large although it would fit a 32-bit int.
    for (const char* bad : {"", "3-1", "a", "1-", "-2", "1,,2", "1-2-3", "2000000000"}) {
        EXPECT_THROW(ParseFrameList(bad), UsageError) << bad;
    }
}

// The options of the real module's parameters.
class ModuleOptions : public ::testing::Test {
protected:
    // Runs once for the whole suite, so the tests share one module and one list of options and
    // must not change either.
    static void SetUpTestSuite() {
        std::string error;
        // Ownership passes to the raw static pointer, which TearDownTestSuite deletes.
        module_ = hostemu::PluginModule::Load(BREVAN_MODULE_PATH, &error).release();
        ASSERT_NE(module_, nullptr) << error;
        hostemu::HostSession session(*module_);
        // Global setup has to come before the parameters are asked for, as in a real host.
        ASSERT_EQ(session.globalSetup().error, PF_Err_NONE);
        hostemu::ParamsSetupResult params = session.paramsSetup();
        ASSERT_EQ(params.error, PF_Err_NONE);
        // The definitions are copied out because the session and its result end with this
        // function.
        std::vector<PF_ParamDef> defs;
        for (const auto& parameter : params.params) defs.push_back(parameter.def);
        // The names in braces are taken by the tool itself, so no alias may use them. None of them
        // meets an alias here; a later test passes names that do.
        options_ = new std::vector<ParameterOption>(MakeParameterOptions(defs, {"help", "output", "frames"}));
    }
    static void TearDownTestSuite() {
        // Undone in reverse order of creation. Deleting a null pointer does nothing, so this also
        // holds when the setup stopped early.
        delete options_;
        delete module_;
    }
    // Looks up full names, not aliases. Throwing on an unknown name makes a misspelt one fail its
    // test, since there is no option to return a reference to.
    static const ParameterOption& Option(const std::string& name) {
        for (const ParameterOption& option : *options_) {
            if (option.option == name) return option;
        }
        throw std::runtime_error("no option " + name);
    }
    // The value a checkout at frame gives, for a 320 x 240 layer.
    static PF_ParamDef At(const std::string& option, const std::string& text, double frame) {
        const ParameterTrack track = ParseTrack(Option(option), text);
        // A copy, so the declared definition in the shared options stays as the module gave it for
        // the next test.
        PF_ParamDef def = Option(option).declared;
        WriteValueAt(track, frame, 320, 240, def);
        return def;
    }

    static hostemu::PluginModule* module_;
    static std::vector<ParameterOption>* options_;
};
hostemu::PluginModule* ModuleOptions::module_ = nullptr;
std::vector<ParameterOption>* ModuleOptions::options_ = nullptr;

TEST_F(ModuleOptions, NamesAndAliasesFollowTheDeclaredNames) {
    // The word falloff alone would fit both reflection-falloff and blur-falloff, and neither has
    // an alias.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"floor-position", "floor"},
        {"reflection-angle", "angle"},
        {"reflection-distance", "distance"},
        {"reflection-falloff", ""},
        {"skew", ""},
        {"tint", ""},
        {"opacity", ""},
        {"blur-type", "type"},
        {"blur-amount", "amount"},
        {"blur-offset", "offset"},
        {"blur-falloff", ""},
        {"blend-style", "blend"},
    };
    ASSERT_EQ(options_->size(), expected.size());
    for (size_t p = 0; p < expected.size(); ++p) {
        EXPECT_EQ((*options_)[p].option, expected[p].first);
        EXPECT_EQ((*options_)[p].alias, expected[p].second) << expected[p].first;
        // Indices start at 1 because parameter 0 of an effect is its input layer.
        EXPECT_EQ((*options_)[p].index, static_cast<PF_ParamIndex>(p + 1));
    }
    EXPECT_EQ(Option("blend-style").choices,
              (std::vector<std::string>{"Composite", "Behind Original", "Reflection Only"}));
    // Labels show choices in the form typed on the command line, in lower case with hyphens, while
    // choices above keeps the declared spelling.
    EXPECT_EQ(ChoicesLabel(Option("blur-type")), "directional, falloff");
    EXPECT_EQ(RangeLabel(Option("opacity")), "0 to 100 %");
    EXPECT_EQ(RangeLabel(Option("blur-amount")), "0 to 100");  // the valid range, not the slider's 0 to 10
    EXPECT_EQ(DefaultLabel(Option("floor-position")), "50%,100%");
    EXPECT_EQ(DefaultLabel(Option("tint")), "#FFFFFF");
    EXPECT_EQ(DefaultLabel(Option("blend-style")), "composite");
}

TEST_F(ModuleOptions, AnAliasThatClashesWithAToolOptionIsDropped) {
    std::vector<PF_ParamDef> defs;
    for (const ParameterOption& option : *options_) defs.push_back(option.declared);
    // The same definitions with other reserved names: floor and type are now taken, so entries 0
    // (floor-position) and 7 (blur-type) lose their aliases, and entry 8 (blur-amount) keeps its
    // own.
    const std::vector<ParameterOption> options = MakeParameterOptions(defs, {"floor", "type"});
    EXPECT_EQ(options[0].alias, "");
    EXPECT_EQ(options[7].alias, "");
    EXPECT_EQ(options[8].alias, "amount");
}

TEST_F(ModuleOptions, SlidersAreLinearBetweenKeysAndHoldOutside) {
    struct Case {
        double frame, value;
    };
    // Between the keys at 1 and 5, frame 2 is a quarter of the way, so 100 * (2 - 1) / (5 - 1) =
    // 25. Frames 0 and 9 lie outside and take the nearest key's value.
    for (const Case c : {Case{0, 0}, Case{1, 0}, Case{2, 25}, Case{3, 50}, Case{5, 100}, Case{9, 100}}) {
        EXPECT_EQ(At("opacity", "0@1,100@5", c.frame).u.fs_d.value, c.value) << c.frame;
        EXPECT_EQ(At("opacity", "100@5, 0@1", c.frame).u.fs_d.value, c.value) << "keys out of order";
    }
    // A value without @FRAME holds at any frame.
    EXPECT_EQ(At("opacity", "37.5", 1000).u.fs_d.value, 37.5);
    // The percent sign is accepted as a unit and does not scale the number.
    EXPECT_EQ(At("opacity", "12%", 0).u.fs_d.value, 12.0);
    EXPECT_EQ(At("skew", "-10@0,10@4", 1).u.fs_d.value, -5.0);
}

TEST_F(ModuleOptions, PointsAnglesColoursAndChoices) {
    // Points: pixels, or percent of the 320 x 240 layer, interpolated in pixels.
    PF_ParamDef point = At("floor-position", "0,0@1,50%,100%@3", 2);
    // The commas separate both coordinates and keys: this text is two keys of two numbers each.
    // The second is 160, 240 in pixels, and frame 2 is halfway from 0, 0, which gives 80, 120.
    // Points are stored as 16.16 fixed point, hence the factor 65536.
    EXPECT_EQ(point.u.td.x_value, 80 * 65536);
    EXPECT_EQ(point.u.td.y_value, 120 * 65536);
    point = At("floor-position", "160.5, 240", 0);
    // Half a pixel is 32768 in 16.16 fixed point.
    EXPECT_EQ(point.u.td.x_value, 160 * 65536 + 32768);
    EXPECT_EQ(point.u.td.y_value, 240 * 65536);

    EXPECT_EQ(At("reflection-angle", "-30@0,30@10", 5).u.ad.value, 0);
    EXPECT_EQ(At("reflection-angle", "-30@0,30@10", 0).u.ad.value, -30 * 65536);
    EXPECT_EQ(At("reflection-angle", "22.5", 0).u.ad.value, 22 * 65536 + 32768);

    const PF_Pixel tint = At("tint", "#000000@0,FF8002@2", 1).u.cd.value;
    // Halfway from black to FF8002, which is 255, 128 and 2, gives 127.5, 64 and 1. The second key
    // also shows that the '#' may be left out.
    EXPECT_EQ(tint.red, 128);  // 127.5 rounds up
    EXPECT_EQ(tint.green, 64);
    EXPECT_EQ(tint.blue, 1);
    EXPECT_EQ(At("tint", "#1a2B3c", 0).u.cd.value.green, 0x2B);

    // Choices hold until the next key.
    for (const auto& [frame, value] :
         std::vector<std::pair<double, A_long>>{{0, 1}, {1, 1}, {2.99, 1}, {3, 3}, {8, 3}}) {
        // Choices count from 1. Blending 1 and 3 would pass through 2, a different choice, so
        // frame 2.99 still gives 1.
        EXPECT_EQ(At("blend-style", "composite@1,reflection-only@3", frame).u.pd.value, value) << frame;
    }
    for (const char* written : {"behind original", "Behind-Original", "BEHIND_ORIGINAL", " behind  original ", "2"}) {
        EXPECT_EQ(At("blend-style", written, 0).u.pd.value, 2) << written;
    }
}

TEST_F(ModuleOptions, RefusedValuesNameTheParameterAndWhatItTakes) {
    struct Case {
        const char* option;
        const char* text;
        const char* message;
    };
    // A point's key is reported as its whole pair, "200,240", although it holds a comma. The pixel
    // and degree limits match what the whole part of a signed 16.16 number can hold.
    const Case cases[] = {
        {"opacity", "150", "--opacity 150: \"Opacity\" must lie between 0 and 100"},
        {"skew", "-70.5", "\"Skew\" must lie between -70 and 70"},
        {"blur-amount", "0@1,101@2", "\"Blur Amount\" must lie between 0 and 100"},
        {"reflection-falloff", "nan", "\"Reflection Falloff\" takes a number"},
        {"blend-style", "sideways", "\"Blend Style\" is one of: composite, behind-original, reflection-only"},
        {"blend-style", "4", "is one of"},
        {"tint", "#12345", "\"Tint\" takes a colour: #RRGGBB, R,G,B (0 to 255 each) or a name"},
        {"floor-position", "10", "\"Floor Position\" takes X,Y"},
        {"floor-position", "40000,0", "must lie between -32767 and 32767 pixels"},
        {"reflection-angle", "40000", "\"Reflection Angle\" must lie between -32767 and 32767 degrees"},
        {"opacity", "5@x", "\"x\" is not a frame number"},
        {"reflection-angle", "10@1,20", "--reflection-angle 10@1,20: the key \"20\" has no @FRAME"},
        {"floor-position", "160,240@1,200,240", "the key \"200,240\" has no @FRAME"},
        {"opacity", "1@2,3@2", "two keys at frame 2"},
        {"opacity", "1@2 3@4", "keys are VALUE@FRAME separated by commas"},
    };
    for (const Case& c : cases) {
        try {
            ParseTrack(Option(c.option), c.text);
            // Reached only if nothing was thrown, so a text that is wrongly accepted fails the
            // test as well.
            ADD_FAILURE() << c.option << " " << c.text << " was accepted";
        } catch (const UsageError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos)
                << error.what() << "\n  expected: " << c.message;
        }
    }
}

TEST_F(ModuleOptions, APercentPointThatLeavesTheFixedRangeIsRefusedAtItsFrame) {
    // Parsing accepts the percentage because the layer's size is not known yet. At frame 10 it
    // becomes 50000 * 320 = 16,000,000 pixels, far beyond the fixed-point range, while frame 0
    // gives 160, 240.
    const ParameterTrack track = ParseTrack(Option("floor-position"), "50%,100%@0,5000000%,100%@10");
    PF_ParamDef def = Option("floor-position").declared;
    EXPECT_NO_THROW(WriteValueAt(track, 0, 320, 240, def));
    EXPECT_THROW(WriteValueAt(track, 10, 320, 240, def), ToolError);
}

}  // namespace
}  // namespace brevan::cli
