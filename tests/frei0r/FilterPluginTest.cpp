// The built filter as a frei0r host sees it: loaded with dlopen and driven through
// its exported entry points only.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/frei0r/FrameReference.h"
#include "tests/frei0r/Frei0rModule.h"

namespace brevan::frei0r::test {
namespace {

// Loads the built module once for the whole suite and checks three things through its entry
// points: how it describes itself, what values an instance keeps, and what frames it renders.
// Every test shares the one module handle, which is initialised before the first test and shut
// down after the last, while instances are made inside each test. Parameters go in by index as
// fractions, and Render then runs one frame into a fresh buffer. The result is held against bytes
// worked out by hand, a reference render, or another render of the same input.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

class FilterPlugin : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite. The raw pointer takes ownership from Load
    // through release(), so TearDownTestSuite has to delete it. A failed load leaves the pointer
    // null and reports the loader's own message.
    static void SetUpTestSuite() {
        std::string error;
        module_ = Frei0rModule::Load(BREVAN_FREI0R_MODULE, &error).release();
        ASSERT_NE(module_, nullptr) << error;
        ASSERT_EQ(module_->init(), 1);
    }
    static void TearDownTestSuite() {
        // deinit is called through the module object, so it has to come before the delete. The
        // null check covers a failed load; the delete itself accepts null.
        if (module_ != nullptr) module_->deinit();
        delete module_;
        module_ = nullptr;
    }
    // A fatal failure here keeps gtest from running the test body, so the bodies can use module_
    // without checking it.
    void SetUp() override { ASSERT_NE(module_, nullptr); }

    static Frei0rModule* module_;
};
Frei0rModule* FilterPlugin::module_ = nullptr;

// update is handed no size: it goes by the one given at construct, so input must hold exactly that
// instance's width x height pixels.
RgbaFrame Render(const Frei0rModule& module, const Frei0rInstance& instance, const RgbaFrame& input) {
    // The output starts out as a pattern instead of zeros, so a pixel the filter fails to write
    // does not pass for transparent black.
    RgbaFrame output(input.size(), 0xDEADBEEF);
    module.update(instance.get(), 0.0, input.data(), output.data());
    return output;
}

// ---- Description ----

TEST_F(FilterPlugin, DeclaresAnRgbaFilterWithFourteenParameters) {
    f0r_plugin_info_t info{};
    module_->getPluginInfo(&info);
    EXPECT_STREQ(info.name, "Brevan");
    EXPECT_EQ(info.plugin_type, F0R_PLUGIN_TYPE_FILTER);
    EXPECT_EQ(info.color_model, F0R_COLOR_MODEL_RGBA8888);
    EXPECT_EQ(info.frei0r_version, FREI0R_MAJOR_VERSION);
    EXPECT_EQ(info.num_params, 14);
    ASSERT_NE(info.author, nullptr);
    ASSERT_NE(info.explanation, nullptr);
}

TEST_F(FilterPlugin, ParametersKeepTheEffectsNamesAndOrder) {
    struct Expected {
        const char* name;
        int type;
    };
    // The effect's twelve, then the floor point again as two numbers.
    const Expected expected[14] = {
        {"Floor Position", F0R_PARAM_POSITION},
        {"Reflection Angle", F0R_PARAM_DOUBLE},
        {"Reflection Distance", F0R_PARAM_DOUBLE},
        {"Reflection Falloff", F0R_PARAM_DOUBLE},
        {"Skew", F0R_PARAM_DOUBLE},
        {"Tint", F0R_PARAM_COLOR},
        {"Opacity", F0R_PARAM_DOUBLE},
        {"Blur Type", F0R_PARAM_DOUBLE},
        {"Blur Amount", F0R_PARAM_DOUBLE},
        {"Blur Offset", F0R_PARAM_DOUBLE},
        {"Blur Falloff", F0R_PARAM_DOUBLE},
        {"Blend Style", F0R_PARAM_DOUBLE},
        {"Floor X", F0R_PARAM_DOUBLE},
        {"Floor Y", F0R_PARAM_DOUBLE},
    };
    // Hosts address parameters by index, so a name that moves to another place in the list is as
    // much a failure as a changed name.
    for (int i = 0; i < 14; ++i) {
        // A null name and type -1 match no expected entry, so a call that leaves the record
        // unfilled fails the checks below.
        f0r_param_info_t info{nullptr, -1, nullptr};
        module_->getParamInfo(&info, i);
        EXPECT_STREQ(info.name, expected[i].name) << "param " << i;
        EXPECT_EQ(info.type, expected[i].type) << "param " << i;
        ASSERT_NE(info.explanation, nullptr) << "param " << i;
        // The longest name, "Reflection Distance", has 19 characters, so an explanation that
        // merely repeats the name is too short to pass.
        EXPECT_GT(std::string(info.explanation).size(), 20u) << "param " << i;
    }
    // Indices outside the list leave the record alone.
    for (int index : {-1, 14, 1000}) {
        f0r_param_info_t info{"untouched", 99, nullptr};
        module_->getParamInfo(&info, index);
        EXPECT_STREQ(info.name, "untouched");
        EXPECT_EQ(info.type, 99);
    }
}

TEST_F(FilterPlugin, ExportsOnlyTheFrei0rEntryPoints) {
    // nm -D lists the dynamic symbols, and --defined-only drops those the module merely imports,
    // such as the C library's. The quotes keep a path with spaces in one piece.
    const std::string command = std::string("nm -D --defined-only '") + BREVAN_FREI0R_MODULE + "'";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> exported;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        char address[64], type[8], name[400];
        // A defined symbol prints as address, type and name; a line with fewer fields is skipped.
        // Each width is one less than its array, which leaves room for the terminating null.
        if (std::sscanf(line, "%63s %7s %399s", address, type, name) == 3) exported.insert(name);
    }
    // pclose returns the command's exit status, so a missing or failing nm is reported as such and
    // not as a module without exports.
    ASSERT_EQ(pclose(pipe), 0) << command;
    const std::set<std::string> expected = {
        "f0r_init",     "f0r_deinit",          "f0r_get_plugin_info", "f0r_get_param_info", "f0r_construct",
        "f0r_destruct", "f0r_set_param_value", "f0r_get_param_value", "f0r_update"};
    // Comparing whole sets catches both a missing entry point and an extra symbol, whatever order
    // nm lists them in.
    EXPECT_EQ(exported, expected);
}

// ---- Values ----

TEST_F(FilterPlugin, NewInstancesHoldTheEffectsDefaults) {
    const Frei0rInstance instance(*module_, 64, 48);
    ASSERT_NE(instance.get(), nullptr);
    const f0r_param_position_t floor = instance.getPosition(0);
    EXPECT_EQ(floor.x, 0.5);  // 50 % of the width
    EXPECT_EQ(floor.y, 1.0);  // 100 % of the height: the bottom edge
    const f0r_param_color_t tint = instance.getColor(5);
    EXPECT_EQ(tint.r, 1.0f);
    EXPECT_EQ(tint.g, 1.0f);
    EXPECT_EQ(tint.b, 1.0f);
    // Fractions of each range: angle 0 of -180..180, distance 100 of 0..100, falloff 0.5,
    // skew 0 of -70..70, opacity 100 %, Directional, no blur, blur falloff 0.5, Composite.
    // Floor X and Floor Y repeat the floor point's default.
    const std::pair<int, double> doubles[] = {{1, 0.5}, {2, 1.0}, {3, 0.5},  {4, 0.5},  {6, 1.0},  {7, 0.0},
                                              {8, 0.0}, {9, 0.0}, {10, 0.5}, {11, 0.0}, {12, 0.5}, {13, 1.0}};
    // Indices 0 and 5 are absent because the position and the colour are read with their own
    // getters above. Exact comparison works since 0, 0.5 and 1 have exact binary values; skew 0,
    // for example, is (0 + 70) / 140 = 0.5.
    for (const auto& [index, expected] : doubles) EXPECT_EQ(instance.getDouble(index), expected) << "param " << index;
}

TEST_F(FilterPlugin, OutOfRangeValuesAreClampedAndNaNIsIgnored) {
    const Frei0rInstance instance(*module_, 16, 8);
    struct Case {
        double value;
        double expected;
    };
    for (int index : {1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13}) {
        // Some parameters default to 1.0, so starting from 0.3 makes sure the first case, 1.5
        // clamped to 1.0, has really changed the value.
        instance.set(index, 0.3);
        // The order of the cases matters: each NaN expects the value left by the case before it,
        // so it is tried after the upper end, the lower end and a value in between.
        for (const Case& c : {Case{1.5, 1.0}, Case{NaN, 1.0}, Case{-0.25, 0.0}, Case{NaN, 0.0}, Case{Inf, 1.0},
                              Case{-Inf, 0.0}, Case{-1e300, 0.0}, Case{0.75, 0.75}, Case{NaN, 0.75}}) {
            instance.set(index, c.value);
            EXPECT_EQ(instance.getDouble(index), c.expected) << "param " << index << " set to " << c.value;
        }
    }

    instance.set(0, f0r_param_position_t{-3.0, 2.0});
    EXPECT_EQ(instance.getPosition(0).x, 0.0);
    EXPECT_EQ(instance.getPosition(0).y, 1.0);
    // Coordinates are judged one by one: the NaN leaves x at the 0.0 it was clamped to, while y
    // still moves from 1.0 to 0.25.
    instance.set(0, f0r_param_position_t{NaN, 0.25});
    EXPECT_EQ(instance.getPosition(0).x, 0.0);
    EXPECT_EQ(instance.getPosition(0).y, 0.25);

    const float nanf = std::numeric_limits<float>::quiet_NaN();
    // This first colour is stored as 0, 1, 0.5. In the second, red is replaced by 0.25, the NaN
    // leaves green at 1, and infinity clamps blue to 1.
    instance.set(5, f0r_param_color_t{-1.0f, 2.0f, 0.5f});
    instance.set(5, f0r_param_color_t{0.25f, nanf, std::numeric_limits<float>::infinity()});
    EXPECT_EQ(instance.getColor(5).r, 0.25f);
    EXPECT_EQ(instance.getColor(5).g, 1.0f);
    EXPECT_EQ(instance.getColor(5).b, 1.0f);
}

TEST_F(FilterPlugin, UnknownIndicesAndNullsAreIgnored) {
    const Frei0rInstance instance(*module_, 16, 8);
    // Valid indices are 0 to 13, so -1 and 14 test both edges and 4096 a value far outside.
    for (int index : {-1, 14, 4096}) {
        double value = 0.25;
        module_->setParamValue(instance.get(), &value, index);
        // 7.0 lies outside 0..1, so no stored fraction could be mistaken for it if the call did
        // write.
        double read = 7.0;
        module_->getParamValue(instance.get(), &read, index);
        EXPECT_EQ(read, 7.0);
    }
    module_->setParamValue(instance.get(), nullptr, 2);
    module_->getParamValue(instance.get(), nullptr, 2);
    // Still the default of Reflection Distance: neither the null value nor the refused indices
    // changed it.
    EXPECT_EQ(instance.getDouble(2), 1.0);
    module_->setParamValue(nullptr, nullptr, 2);
    RgbaFrame frame(16 * 8, 0);
    module_->update(nullptr, 0.0, frame.data(), frame.data());
    module_->update(instance.get(), 0.0, nullptr, frame.data());
    module_->update(instance.get(), 0.0, frame.data(), nullptr);
    module_->destruct(nullptr);
    EXPECT_EQ(module_->construct(0, 8), nullptr);
    EXPECT_EQ(module_->construct(16, 0), nullptr);
    // A row of 2^30 RGBA pixels takes 2^32 bytes, which wraps to 0 in 32-bit arithmetic.
    EXPECT_EQ(module_->construct(1u << 30, 8), nullptr);
}

// Pixels are addressed as 16.16 fixed point, so a side past 32767 pixels cannot be
// rendered: such a frame is refused, where the floor point and the samples would
// otherwise stop at 32767 pixels without a word. Up to that the floor reaches
// everywhere: a floor line standing upright near the far edge of the widest frame
// reflects as it does near the near edge of a narrow one.
TEST_F(FilterPlugin, FramesUpToTheFixedPointRangeAreRenderedAndWiderOnesRefused) {
    // One pixel too many in width alone, then in height alone, then both sides well past the
    // limit.
    for (const auto& [width, height] : {std::pair{32768u, 2u}, std::pair{2u, 32768u}, std::pair{40000u, 40000u}}) {
        EXPECT_EQ(module_->construct(width, height), nullptr) << width << " x " << height;
    }
    // Shift is 32767 - 1535 = 31232, so column x of the narrow frame lines up with column x +
    // 31232 of the wide one, and both frames end on the same column.
    constexpr int Wide = 32767, Narrow = 1535, H = 2, Shift = Wide - Narrow;
    // Opaque columns from the floor line to the right edge, transparent to its left.
    const auto picture = [](int width, int floorColumn) {
        RgbaFrame frame(static_cast<size_t>(width) * H, 0);
        for (int y = 0; y < H; ++y) {
            for (int x = floorColumn; x < width; ++x) {
                uint8_t* p = Bytes(frame) + (static_cast<size_t>(y) * width + x) * 4;
                // Colours depend on the distance from the floor column, not on x, so both frames
                // hold the same picture there. The casts wrap at 256, and the 50 * y in green
                // tells the two rows apart.
                p[0] = static_cast<uint8_t>(3 * (x - floorColumn));
                p[1] = static_cast<uint8_t>(7 * (x - floorColumn) + 50 * y);
                p[2] = 200;
                p[3] = 255;
            }
        }
        return frame;
    };
    // The narrow floor falls on 32000 - 31232 = 768, which leaves 767 columns from the floor to
    // the right edge in both frames. As 16.16 fixed point, 32000 is 2097152000, just inside the
    // 2147483647 of an int32_t.
    const int wideFloor = 32000, narrowFloor = wideFloor - Shift;
    const Frei0rInstance wide(*module_, Wide, H), narrow(*module_, Narrow, H);
    ASSERT_NE(wide.get(), nullptr);
    // At 90 degrees the floor line stands upright and the right side is reflected onto the left.
    for (const auto& [instance, width, floor] :
         {std::tuple{&wide, Wide, wideFloor}, std::tuple{&narrow, Narrow, narrowFloor}}) {
        // Floor X is a fraction of the width, so dividing by each frame's own width gives back the
        // whole pixel column. The angle below is 0.75 x 360 - 180 = 90 degrees.
        instance->set(12, static_cast<double>(floor) / width);
        instance->set(1, 0.75);
        instance->set(11, 1.0);  // Reflection Only
    }
    const RgbaFrame wideOut = Render(*module_, wide, picture(Wide, wideFloor));
    const RgbaFrame narrowOut = Render(*module_, narrow, picture(Narrow, narrowFloor));
    int covered = 0;
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < Narrow; ++x) {
            const size_t at = static_cast<size_t>(y) * Narrow + x;
            const uint32_t expected = narrowOut[at];
            covered += Bytes(narrowOut)[4 * at + 3] != 0;
            ASSERT_EQ(wideOut[static_cast<size_t>(y) * Wide + x + Shift], expected) << "column " << x + Shift;
        }
    }
    // Two empty frames would also match, so more than 1400 of the narrow frame's 3070 pixels must
    // have some alpha.
    EXPECT_GT(covered, 2 * 700);
}

// ---- Rendering ----

TEST_F(FilterPlugin, ReflectsTheUpperHalfAcrossAFloorAtMidHeight) {
    constexpr int W = 32, H = 24;
    const Frei0rInstance instance(*module_, W, H);
    instance.set(0, f0r_param_position_t{0.5, 0.5});
    const RgbaFrame input = UpperHalfPicture(W, H);
    const RgbaFrame output = Render(*module_, instance, input);

    // 0.5 names the edge between the picture and the pad; the renderer's floor lies a row
    // back, on row 11, the picture's last. Rows 0 to 10 are the layer unchanged.
    for (int i = 0; i < W * 11; ++i) ASSERT_EQ(output[i], input[i]) << "pixel " << i;
    // Offsets are (row x width + column) x 4 bytes, with red, green, blue and alpha at 0 to 3.
    for (int x = 0; x < W; ++x) {
        const uint8_t* in = Bytes(input) + (11 * W + x) * 4;
        const uint8_t* last = Bytes(output) + (11 * W + x) * 4;
        const uint8_t* first = Bytes(output) + (12 * W + x) * 4;
        // From the floor down, row r shows row 21 - r: row 12 mirrors row 9, and row 21 mirrors
        // row 0.
        const uint8_t* mirrored = Bytes(input) + (9 * W + x) * 4;
        // Row 11 is blended half and half with the reflection of row 10, as opaque as the picture.
        EXPECT_EQ(last[1], 105) << "column " << x;
        EXPECT_EQ(last[3], in[3]) << "column " << x;
        // Row 12, the pad's first, mirrors row 9 with no half transparent line: the fade is
        // linear over the picture's 11 rows above the floor, 255 x (1 - 1/11) = 231.8.
        EXPECT_EQ(first[0], mirrored[0]) << "column " << x;
        EXPECT_EQ(first[1], 90) << "column " << x;
        EXPECT_EQ(first[2], mirrored[2]) << "column " << x;
        EXPECT_EQ(first[3], x % 4 == 3 ? 116 : 231) << "column " << x;  // 128 x 0.90909 = 116.4
    }
    // The reflection fades out 11 rows below the floor, after mirroring row 0 on row 21.
    EXPECT_EQ(Bytes(output)[(21 * W) * 4 + 3], 23);  // 255 x (1 - 10/11) = 23.2
    EXPECT_EQ(Bytes(output)[(22 * W) * 4 + 3], 0);
}

// Holds the same settings twice: as the fractions a host sends, and as the renderer's own units
// worked out by hand. A mistake in the filter's conversion therefore shows up as a difference
// between the two renders.
struct RenderCase {
    const char* name;
    f0r_param_position_t floor;
    f0r_param_color_t tint;
    std::vector<std::pair<int, double>> doubles;
    RawParameterValues expected;  // what a host hands the effect for the same controls
};

// The floor in pixels: the renderer's, a row or column back from the edge the filter names
// where the reflection falls downwards or to the right.
RawParameterValues Raw(double floorX, double floorY, int32_t angleDegrees, double distance, double falloff, double skew,
                       Pixel8 tint, double opacity, int32_t blurType, double blurAmount, double blurOffset,
                       double blurFalloff, int32_t blendStyle) {
    // Rounds to the nearest 1/65536 of a pixel. This matters for tilted floors, whose position is
    // not a whole number of pixels.
    const auto fixed = [](double pixels) { return static_cast<int32_t>(std::lround(pixels * 65536)); };
    // The braces fill by position, so the order must match RawParameterValues. Swapping two
    // neighbours of the same type, such as distance and falloff, would still compile.
    return RawParameterValues{
        fixed(floorX), fixed(floorY), angleDegrees * 65536, distance,   falloff,     skew,      tint,
        opacity,       blurType,      blurAmount,           blurOffset, blurFalloff, blendStyle};
}

std::vector<RenderCase> RenderCases() {
    // Pixel8 lists alpha first, unlike the filter's red, green, blue colour. The tint 1, 0.5, 0.25
    // therefore becomes {255, 255, 128, 64}, as 127.5 and 63.75 round up.
    const Pixel8 white{255, 255, 255, 255};
    // In the tilted case 210/360 gives 30 degrees, 90/140 gives a skew of 20, and blur 0.05 gives
    // 5. The sideways one has angle 0.25, thus -90 degrees, and its floor lies at 0.75 x 32 - 1 =
    // 23. The two clamped cases expect what the exact ends give, and the NaN case expects the
    // defaults.
    return {
        {"defaults",
         {0.5, 1.0},
         {1, 1, 1},
         {},
         Raw(16, 23, 0, 100, 0.5, 0, white, 100, Directional, 0, 0, 0.5, Composite)},
        {"tilted, skewed, tinted, falloff blur",
         {0.25, 0.5},
         {1.0f, 0.5f, 0.25f},
         {{1, 210.0 / 360}, {4, 90.0 / 140}, {7, 1.0}, {8, 0.05}},
         Raw(8, 12 - std::cos(30 * 3.14159265358979323846 / 180), 30, 100, 0.5, 20, Pixel8{255, 255, 128, 64}, 100,
             Falloff, 5, 0, 0.5, Composite)},
        {"behind original, directional blur",
         {0.5, 0.5},
         {1, 1, 1},
         {{11, 0.5}, {7, 0.2}, {8, 0.1}, {9, 0.25}, {10, 0.8}},
         Raw(16, 11, 0, 100, 0.5, 0, white, 100, Directional, 10, 25, 0.8, BehindOriginal)},
        {"reflection only, shaped fade, sideways floor",
         {0.75, 0.5},
         {0.2f, 1.0f, 0.6f},
         {{11, 0.9}, {3, 0.2}, {2, 0.6}, {6, 0.7}, {1, 0.25}},
         Raw(23, 12, -90, 60, 0.2, 0, Pixel8{255, 51, 255, 153}, 70, Directional, 0, 0, 0.5, ReflectionOnly)},
        {"lowest ends",
         {0, 0},
         {0, 0, 0},
         {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {6, 0}, {7, 0}, {8, 0}, {9, 0}, {10, 0}, {11, 0}},
         Raw(0, 0, -180, 0, 0, -70, Pixel8{255, 0, 0, 0}, 0, Directional, 0, 0, 0, Composite)},
        {"highest ends",
         {1, 1},
         {1, 1, 1},
         {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {6, 1}, {7, 1}, {8, 1}, {9, 1}, {10, 1}, {11, 1}},
         Raw(32, 24, 180, 100, 1, 70, white, 100, Falloff, 100, 100, 1, ReflectionOnly)},
        {"beyond the high ends, clamped",
         {5, 1e9},
         {3, 9, 1e30f},
         {{1, 2}, {2, 1e300}, {3, Inf}, {4, 40}, {6, 1.5}, {7, 3}, {8, 101}, {9, 7}, {10, Inf}, {11, 4}},
         Raw(32, 24, 180, 100, 1, 70, white, 100, Falloff, 100, 100, 1, ReflectionOnly)},
        {"beyond the low ends, clamped",
         {-1, -Inf},
         {-1, -5, -1e30f},
         {{1, -2}, {2, -1e300}, {3, -Inf}, {4, -40}, {6, -0.5}, {7, -3}, {8, -101}, {9, -7}, {10, -Inf}, {11, -4}},
         Raw(0, 0, -180, 0, 0, -70, Pixel8{255, 0, 0, 0}, 0, Directional, 0, 0, 0, Composite)},
        {"NaN everywhere keeps the defaults",
         {NaN, NaN},
         {std::nanf(""), std::nanf(""), std::nanf("")},
         {{1, NaN}, {2, NaN}, {3, NaN}, {4, NaN}, {6, NaN}, {7, NaN}, {8, NaN}, {9, NaN}, {10, NaN}, {11, NaN}},
         Raw(16, 23, 0, 100, 0.5, 0, white, 100, Directional, 0, 0, 0.5, Composite)},
    };
}

TEST_F(FilterPlugin, RendersWhatAHostShowsForTheSameValues) {
    constexpr int W = 32, H = 24;
    const RgbaFrame input = UpperHalfPicture(W, H);
    for (const RenderCase& c : RenderCases()) {
        SCOPED_TRACE(c.name);
        // A new instance for each case, so that values a case leaves out are at their defaults and
        // not left over from the case before.
        const Frei0rInstance instance(*module_, W, H);
        instance.set(0, c.floor);
        instance.set(5, c.tint);
        for (const auto& [index, value] : c.doubles) instance.set(index, value);
        const RgbaFrame output = Render(*module_, instance, input);
        const RgbaFrame expected = HostRenderReference(input, W, H, c.expected);
        // Comparing inside EXPECT_TRUE keeps gtest from printing both frames in full; the position
        // of the first difference is worked out only on failure.
        EXPECT_TRUE(output == expected) << "first difference at " << FirstDifference(output, expected, W);
    }
}

TEST_F(FilterPlugin, RenderingInPlaceGivesTheSameFrame) {
    constexpr int W = 32, H = 24;
    const Frei0rInstance instance(*module_, W, H);
    instance.set(0, f0r_param_position_t{0.5, 0.5});
    // With a blur and a reflection, a pixel depends on others elsewhere in the frame. If input
    // were read after output had overwritten it, the shared buffer would give a different picture.
    instance.set(8, 0.05);
    const RgbaFrame input = UpperHalfPicture(W, H);
    RgbaFrame frame = input;
    module_->update(instance.get(), 0.0, frame.data(), frame.data());
    EXPECT_TRUE(frame == Render(*module_, instance, input));
}

TEST_F(FilterPlugin, InstancesKeepTheirOwnSettingsAcrossThreads) {
    // The sizes differ in both directions, so a buffer or a stride shared between the instances
    // would spoil at least one of the frames.
    constexpr int WA = 32, HA = 24, WB = 16, HB = 40;
    const Frei0rInstance a(*module_, WA, HA);
    const Frei0rInstance b(*module_, WB, HB);
    a.set(0, f0r_param_position_t{0.5, 0.5});
    a.set(1, 0.55);
    a.set(8, 0.05);
    // b must still show its defaults after a has been changed; the same is checked the other way
    // round once b is set.
    EXPECT_EQ(b.getPosition(0).y, 1.0);
    EXPECT_EQ(b.getDouble(1), 0.5);
    EXPECT_EQ(b.getDouble(8), 0.0);
    b.set(0, f0r_param_position_t{0.4, 0.5});
    b.set(11, 1.0);
    b.set(4, 0.9);
    EXPECT_EQ(a.getPosition(0).x, 0.5);
    EXPECT_EQ(a.getDouble(11), 0.0);

    const RgbaFrame inputA = UpperHalfPicture(WA, HA), inputB = UpperHalfPicture(WB, HB);
    // Rendered one after the other before any thread starts, these are the frames the threaded
    // renders must reproduce.
    const RgbaFrame aloneA = Render(*module_, a, inputA), aloneB = Render(*module_, b, inputB);
    // If the settings left the picture unchanged, the comparisons below would prove little about
    // them.
    EXPECT_FALSE(aloneA == inputA);
    EXPECT_FALSE(aloneB == inputB);

    // Each thread writes to its own vector and only reads the inputs. The frames are compared
    // after both joins, so the test itself adds no race.
    std::vector<RgbaFrame> fromA(8), fromB(8);
    std::thread threadA([&] {
        for (RgbaFrame& frame : fromA) frame = Render(*module_, a, inputA);
    });
    std::thread threadB([&] {
        for (RgbaFrame& frame : fromB) frame = Render(*module_, b, inputB);
    });
    threadA.join();
    threadB.join();
    for (const RgbaFrame& frame : fromA) EXPECT_TRUE(frame == aloneA);
    for (const RgbaFrame& frame : fromB) EXPECT_TRUE(frame == aloneB);
}

// An instance keeps its buffers between frames; a host that calls one instance from
// two threads at once still gets every frame whole.
TEST_F(FilterPlugin, OneInstanceCalledFromTwoThreadsRendersEveryFrameWhole) {
    // Larger than the frames of the two-instance test, so each render takes longer and the two
    // threads are more likely to overlap inside update.
    constexpr int W = 160, H = 120;
    const Frei0rInstance instance(*module_, W, H);
    // Floor Y alone moves the floor to mid height; the position keeps its default. Blur type 1.0
    // is Falloff, and 0.05 is a blur amount of 5.
    instance.set(13, 0.5);
    instance.set(7, 1.0);
    instance.set(8, 0.05);
    const RgbaFrame input = UpperHalfPicture(W, H);
    const RgbaFrame alone = Render(*module_, instance, input);
    ASSERT_FALSE(alone == input);
    std::vector<RgbaFrame> first(6), second(6);
    std::thread one([&] {
        for (RgbaFrame& frame : first) frame = Render(*module_, instance, input);
    });
    std::thread two([&] {
        for (RgbaFrame& frame : second) frame = Render(*module_, instance, input);
    });
    one.join();
    two.join();
    // Whole frames are compared, so even a single pixel mixed in from the other thread's render
    // fails the test.
    for (const RgbaFrame& frame : first) EXPECT_TRUE(frame == alone);
    for (const RgbaFrame& frame : second) EXPECT_TRUE(frame == alone);
}

}  // namespace
}  // namespace brevan::frei0r::test
