// Settings files and the tool's JSON: a file's parameters render as the same options
// would, options given beside it win, a bad file is refused naming the file, the key
// and why; `params --json` and `render --json` parse and say what they should.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "renderer/EffectParameters.h"
#include "tests/cli/CliTestSupport.h"

namespace brevan::cli::test {
namespace {

using OIIO::TypeDesc;
using Json = nlohmann::json;

// Writes a small RGBA test layer whose red grows with x and green with y, so a shift or flip of
// the picture shows in the pixels. The 4 by 4 corner at the top left has alpha 0 and the rest is
// opaque. At the default 24 by 16 the largest values are 23 * 10 = 230 and 15 * 15 = 225; from a
// width of 27 or a height of 19 they would pass 255 and wrap in the cast.
void WriteLayer(const std::string& path, int width = 24, int height = 16) {
    std::vector<uint8_t> values;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            values.insert(values.end(), {static_cast<uint8_t>(x * 10), static_cast<uint8_t>(y * 15), 90,
                                         static_cast<uint8_t>(x < 4 && y < 4 ? 0 : 255)});
    WriteStored(path, width, height, 4, TypeDesc::UINT8, values, true);
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the
// file, so a tool started on the next line reads the whole text. Binary mode keeps the bytes as
// given on every platform.
void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Renders each case twice, once with the settings file and once with the same values spelled as
// options, and demands byte-identical files. That covers the conversion of the file's forms too:
// its "angle" has to act as --reflection-angle, and its list of frame and value objects as
// "50%,100%@1,10,12@4".
TEST(SettingsFile, OptionsGivenBesideTheFileOverrideIt) {
    TempDir dir;
    const std::string layer = dir.file("layer.png");
    WriteLayer(layer);
    WriteText(dir.file("look.json"), R"({"brevan-settings": 1, "parameters": {
        "blur-amount": 3, "tint": "#FF8040", "angle": "0@1,20@4",
        "floor-position": [{"frame": 1, "value": "50%,100%"}, {"frame": 4, "value": "10,12"}]}})");
    struct Case {
        const char* what;
        std::vector<std::string> fromFile, asOptions;
        // Names come in pairs, the file run's output and then the option run's, so the list must
        // have an even length.
        std::vector<std::string> written;
    };
    // The option beside the file wins in both cases: blur 1 over the file's 3 in the sequence,
    // tint #00FF00 over #FF8040 in the sheet. The sequence compares frames 1 and 4, where the
    // floor position has its keys, and frame 3 between them, so interpolation is compared as well.
    const Case cases[] = {
        {"a sequence, one option overriding the file",
         {"render", layer, "-o", dir.file("a.%04d.png"), "--frames", "1-4", "--settings", dir.file("look.json"),
          "--blur-amount", "1"},
         {"render", layer, "-o", dir.file("b.%04d.png"), "--frames", "1-4", "--blur-amount", "1", "--tint", "#FF8040",
          "--reflection-angle", "0@1,20@4", "--floor-position", "50%,100%@1,10,12@4"},
         {"a.0001.png", "b.0001.png", "a.0003.png", "b.0003.png", "a.0004.png", "b.0004.png"}},
        {"a sheet",
         {"sheet", layer, "-o", dir.file("a.png"), "--vary", "opacity=100,50", "--settings", dir.file("look.json"),
          "--tint", "#00FF00"},
         {"sheet", layer, "-o", dir.file("b.png"), "--vary", "opacity=100,50", "--blur-amount", "3", "--tint",
          "#00FF00", "--reflection-angle", "0@1,20@4", "--floor-position", "50%,100%@1,10,12@4"},
         {"a.png", "b.png"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ToolRun fromFile = RunTool(c.fromFile);
        ASSERT_EQ(fromFile.exitCode, 0) << fromFile.err;
        const ToolRun asOptions = RunTool(c.asOptions);
        ASSERT_EQ(asOptions.exitCode, 0) << asOptions.err;
        for (size_t f = 0; f < c.written.size(); f += 2) {
            const std::string a = Slurp(dir.file(c.written[f])), b = Slurp(dir.file(c.written[f + 1]));
            // Two empty reads would compare equal, so the first must hold something before the
            // comparison means anything.
            ASSERT_FALSE(a.empty()) << c.written[f];
            // Compared inside EXPECT_TRUE because EXPECT_EQ would print both PNGs' raw bytes on a
            // mismatch.
            EXPECT_TRUE(a == b) << c.written[f] << " differs from " << c.written[f + 1];
        }
    }
    // The file's values are not the defaults: without it the frame differs.
    ASSERT_EQ(
        RunTool({"render", layer, "-o", dir.file("plain.%04d.png"), "--frames", "1", "--blur-amount", "1"}).exitCode,
        0);
    // Both runs blur by 1, so the difference has to come from the file's tint, angle or floor
    // position.
    EXPECT_FALSE(Slurp(dir.file("plain.0001.png")) == Slurp(dir.file("a.0001.png")));
}

// Gives each bad file to render, sheet and preview, which must all refuse it with exit code 2 and
// the same message.
TEST(SettingsFile, ABadFileIsRefusedNamingTheFileTheKeyAndWhy) {
    TempDir dir;
    const std::string layer = dir.file("layer.png");
    WriteLayer(layer);
    struct Case {
        const char* text;  // null: no file
        const char* said;
    };
    // Runs from the file as a whole, through its top-level keys, to single parameters and their
    // keyframes. A keyframe fault is named by its position in the list, such as
    // parameters.skew[0].frame for 1.5. In the last case "floor-position" and "floor" are
    // different JSON keys that reach one parameter, so they count as a duplicate.
    const Case cases[] = {
        {nullptr, "cannot be read: No such file or directory"},
        {"{\"brevan-settings\": 1,", "is not JSON: parse error at line 1"},
        {"[1, 2]", "holds array, not a settings object"},
        {R"({"parameters": {}})", "lacks \"brevan-settings\": 1"},
        {R"({"brevan-settings": 2})", "brevan-settings: this tool reads version 1, not 2"},
        {R"({"brevan-settings": 1, "params": {}})", "params: is not a key of a settings file"},
        {R"({"brevan-settings": 1, "parameters": [1]})", "parameters: takes an object"},
        {R"({"brevan-settings": 1, "parameters": {"blurr-amount": 2}})",
         "parameters.blurr-amount: the effect has no such parameter (did you mean blur-amount?)"},
        {R"({"brevan-settings": 1, "parameters": {"blur-amount": 200}})",
         "parameters.blur-amount: 200: \"Blur Amount\" must lie between 0 and 100"},
        {R"({"brevan-settings": 1, "parameters": {"blur-amount": true}})",
         "parameters.blur-amount: takes a number or a text such as the option takes, not true"},
        {R"({"brevan-settings": 1, "parameters": {"blend-style": "sideways"}})",
         "parameters.blend-style: sideways: \"Blend Style\" is one of: composite, behind-original, reflection-only"},
        {R"({"brevan-settings": 1, "parameters": {"skew": []}})", "parameters.skew: a list of keys needs at least one"},
        {R"({"brevan-settings": 1, "parameters": {"skew": [{"frame": 1}]}})",
         "parameters.skew[0]: a key is {\"frame\": FRAME, \"value\": VALUE}"},
        {R"({"brevan-settings": 1, "parameters": {"skew": [{"frame": 1.5, "value": 0}]}})",
         "parameters.skew[0].frame: takes a whole number of frames, not 1.5"},
        {R"({"brevan-settings": 1, "parameters": {"skew": [{"frame": 1, "value": "1@2"}]}})",
         "parameters.skew[0].value: a key's value is not keyframed itself"},
        {R"({"brevan-settings": 1, "parameters": {"skew": [{"frame": 3, "value": 1}, {"frame": 3, "value": 2}]}})",
         "parameters.skew: two keys at frame 3"},
        {R"({"brevan-settings": 1, "parameters": {"floor-position": "1,2", "floor": "3,4"}})",
         "parameters.floor: is given twice"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        // The space in the name checks that the path comes through whole in the message.
        const std::string file = dir.file("bad settings.json");
        // The cases share one file name, so the previous text has to go or a case with null text
        // would find it. Removing a file that isn't there is not an error.
        std::filesystem::remove(file);
        std::filesystem::remove(dir.file("out.png"));
        if (c.text != nullptr) WriteText(file, c.text);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"render", layer, "-o", dir.file("out.png"), "--settings", file},
              std::vector<std::string>{"sheet", layer, "-o", dir.file("out.png"), "--vary", "skew=0,5", "--settings",
                                       file},
              std::vector<std::string>{"preview", layer, "--settings", file}}) {
            const ToolRun run = RunTool(args, 0, 60);
            EXPECT_EQ(run.exitCode, 2) << args[0] << ": " << run.err;
            EXPECT_NE(run.err.find("brevan: " + file + ": " + c.said), std::string::npos) << args[0] << ": " << run.err;
        }
        // One check serves both render and sheet, which were given the same output path; preview
        // was given none.
        EXPECT_FALSE(std::filesystem::exists(dir.file("out.png")));
    }
}

// Walks the JSON list and the effect's own table by the same index, so the tool must list
// parameters in the table's order.
TEST(ToolJson, ParamsNamesEveryParameterWithItsOptionRangeAndDefault) {
    const ToolRun run = RunTool({"params", "--json"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const Json table = Json::parse(run.out);
    const Json& parameters = table.at("parameters");
    // Stops the test on a mismatch, since the loop below uses the JSON list's length to index
    // EffectParameters and a longer list would run past its end.
    ASSERT_EQ(parameters.size(), std::size(EffectParameters));
    const ToolRun help = RunTool({"render", "--help"});
    for (size_t p = 0; p < parameters.size(); ++p) {
        const Json& parameter = parameters[p];
        const EffectParameter& declared = EffectParameters[p];
        SCOPED_TRACE(declared.name);
        EXPECT_EQ(parameter.at("name"), declared.name);
        EXPECT_EQ(parameter.at("index"), declared.index);
        EXPECT_FALSE(parameter.at("option").get<std::string>().empty());
        EXPECT_NE(parameter.at("help").get<std::string>().find(declared.name), std::string::npos);
        EXPECT_FALSE(parameter.at("type").get<std::string>().empty());
        EXPECT_FALSE(parameter.at("range").get<std::string>().empty());
        EXPECT_TRUE(parameter.contains("default"));
        // Only a slider's default is compared by value; for other types its presence is enough.
        // The equality is exact, so the printed numbers must read back as the declared ones.
        if (declared.type == ControlType::Slider) {
            EXPECT_EQ(parameter.at("min").get<double>(), declared.valid.min);
            EXPECT_EQ(parameter.at("max").get<double>(), declared.valid.max);
            EXPECT_EQ(parameter.at("default").get<double>(), declared.defaultValue);
        }
        if (declared.type == ControlType::Popup) EXPECT_GE(parameter.at("choices").size(), 2u);
        // The JSON holds the option without its dashes, and the render help must mention it with
        // them.
        const std::string option = "--" + parameter.at("option").get<std::string>();
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    }
}

// Checks the summary against the request, against itself and against the files on disk: frame
// times, how the result, written and canvas rectangles fit together, and the stored image sizes.
TEST(ToolJson, RenderSaysEveryFramesTimeAndRectangles) {
    TempDir dir;
    const std::string layer = dir.file("layer.png");
    WriteLayer(layer);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<int64_t> frames;
        std::string file;  // of frame 1, or of all for a video
        // Whether the summary holds a canvas shared by the frames. Here the untrimmed sequence and
        // the video do, while the still and the trimmed sequence have null there.
        bool canvas;
    };
    const Case cases[] = {
        {"a still", {"-o", dir.file("still.png")}, {0}, dir.file("still.png"), false},
        {"a trimmed sequence with keys",
         {"-o", dir.file("seq.%04d.png"), "--frames", "1-3", "--trim", "--reflection-angle", "0@1,40@3", "--jobs", "2"},
         {1, 2, 3},
         dir.file("seq.0001.png"),
         false},
        {"a keyed sequence on its canvas",
         {"-o", dir.file("canvas.%04d.png"), "--frames", "1-3", "--reflection-angle", "0@1,40@3"},
         {1, 2, 3},
         dir.file("canvas.0001.png"),
         true},
        {"a video",
         {"-o", dir.file("clip.mkv"), "--frames", "1-2", "--skew", "0@1,30@2"},
         {1, 2},
         dir.file("clip.mkv"),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"render", layer, "--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolRun run = RunTool(args);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const Json summary = Json::parse(run.out);  // nothing but the JSON
        EXPECT_EQ(summary.at("input"), layer);
        const Json& frames = summary.at("frames");
        // Must hold before the loop, which indexes c.frames by the summary's length; it also
        // ensures that frames[0] exists after it.
        ASSERT_EQ(frames.size(), c.frames.size());
        for (size_t f = 0; f < frames.size(); ++f) {
            const Json& frame = frames[f];
            EXPECT_EQ(frame.at("frame"), c.frames[f]);
            EXPECT_EQ(frame.at("time").at("current_time"), c.frames[f]);
            EXPECT_EQ(frame.at("time").at("time_scale"), 24);
            // Frame 3 at 24 per second is 3 / 24.0 = 0.125 s. The divisor is a double because
            // integer division would give 0 for these frames.
            EXPECT_DOUBLE_EQ(frame.at("time").at("seconds").get<double>(), c.frames[f] / 24.0);
            EXPECT_TRUE(std::filesystem::exists(frame.at("file").get<std::string>()));
            const Json& result = frame.at("result");
            // The limit of 16 is the default height from WriteLayer and must follow it if that
            // changes.
            const Json& written = frame.at("written");
            // The reflection lies below the layer: the result reaches past its bottom.
            EXPECT_GT(result.at("bottom").get<int>(), 16);
            // On a canvas each frame is written at the canvas's full width, and the canvas must
            // enclose that frame's result. Written rectangles carry a width and height while
            // canvas and result carry edges, hence the subtractions: edges of -4 and 30 would mean
            // a width of 34.
            if (c.canvas) {
                const Json& canvas = summary.at("canvas");
                EXPECT_EQ(written.at("left"), canvas.at("left"));
                EXPECT_EQ(written.at("width").get<int>(), canvas.at("right").get<int>() - canvas.at("left").get<int>());
                EXPECT_LE(canvas.at("left").get<int>(), result.at("left").get<int>());
                EXPECT_GE(canvas.at("bottom").get<int>(), result.at("bottom").get<int>());
                // The video is a single file for its frames and not a still image, so its stored
                // size is not read here.
                if (frame.at("file") != dir.file("clip.mkv")) {
                    const StoredImage<uint8_t> image = ReadStored<uint8_t>(frame.at("file").get<std::string>());
                    EXPECT_EQ(image.width, canvas.at("right").get<int>() - canvas.at("left").get<int>());
                    EXPECT_EQ(image.height, canvas.at("bottom").get<int>() - canvas.at("top").get<int>());
                }
            } else {
                EXPECT_TRUE(summary.at("canvas").is_null());
                // Without a canvas the written rectangle may be smaller than the result but must
                // not reach past its left, right or bottom edge.
                EXPECT_GE(written.at("left").get<int>(), result.at("left").get<int>());
                EXPECT_LE(written.at("left").get<int>() + written.at("width").get<int>(),
                          result.at("right").get<int>());
                EXPECT_LE(written.at("top").get<int>() + written.at("height").get<int>(),
                          result.at("bottom").get<int>());
                const StoredImage<uint8_t> image = ReadStored<uint8_t>(frame.at("file").get<std::string>());
                EXPECT_EQ(image.width, written.at("width").get<int>());
                EXPECT_EQ(image.height, written.at("height").get<int>());
            }
        }
        // For a sequence this shows the %04d pattern filled with the first frame number, 1 giving
        // 0001; the video reports its one path unchanged.
        EXPECT_EQ(frames[0].at("file"), c.file);
    }
}

}  // namespace
}  // namespace brevan::cli::test
