// Colour through image files: an input's ICC profile is written with the result.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "standalone/frames/FrameColour.h"
#include "tests/cli/CliTestSupport.h"

namespace brevan::cli::test {
namespace {

using OIIO::TypeDesc;

// Writes value most significant byte first, the order ICC uses for its numbers: 0x02100000 at 8
// becomes the bytes 02 10 00 00. It overwrites and never grows the string, so at + 4 must already
// lie within bytes.
void Put32(std::string& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (24 - 8 * i));
}

// An RGB display profile, valid as libpng checks one: a header, a white point and a
// private tag of bytes that do not compress (libpng 1.6.39 cannot read an iCCP chunk
// of less than 82 bytes).
std::string Profile() {
    // The layout follows from the tag count: two 12-byte entries after the 128-byte header and the
    // 4-byte count end the table at 156, the white point takes 156 to 175 and the private tag
    // starts at 176, for 432 bytes in all. Another tag moves everything behind the table.
    constexpr uint32_t Tags = 2, TableEnd = 128 + 4 + 12 * Tags, WhitePoint = TableEnd, Private = WhitePoint + 20,
                       PrivateBytes = 256;
    // Sized and zeroed first because Put32 and the replace calls only fill in place; header fields
    // not set below stay zero.
    std::string bytes(Private + PrivateBytes, '\0');
    Put32(bytes, 0, static_cast<uint32_t>(bytes.size()));
    bytes.replace(4, 4, "none");
    Put32(bytes, 8, 0x02100000);
    bytes.replace(12, 12, "mntrRGB XYZ ");
    bytes.replace(36, 4, "acsp");
    // Fixed-point numbers with 16 fraction bits: 0xF6D6 is 63190 / 65536, about 0.9642, 0x00010000
    // is 1 and 0xD32D about 0.8249.
    const uint32_t d50[3] = {0x0000F6D6, 0x00010000, 0x0000D32D};
    for (int i = 0; i < 3; ++i) Put32(bytes, 68 + 4 * i, d50[i]);  // the illuminant
    Put32(bytes, 128, Tags);
    bytes.replace(132, 4, "wtpt");
    Put32(bytes, 136, WhitePoint);
    Put32(bytes, 140, 20);
    bytes.replace(144, 4, "brev");
    Put32(bytes, 148, Private);
    Put32(bytes, 152, PrivateBytes);
    bytes.replace(WhitePoint, 4, "XYZ ");
    // The numbers start 8 bytes into the tag, after its type and four reserved bytes left zero;
    // with three numbers of 4 bytes that makes the 20 given in the table.
    for (int i = 0; i < 3; ++i) Put32(bytes, WhitePoint + 8 + 4 * i, d50[i]);
    // A fixed seed gives the same profile on every run. The top byte of each step is taken because
    // the low bits of such a generator repeat after a few steps, which would compress well.
    uint32_t noise = 12345;
    for (uint32_t i = 0; i < PrivateBytes; ++i) {
        noise = noise * 1103515245u + 12345u;
        bytes[Private + i] = static_cast<char>(noise >> 24);
    }
    return bytes;
}

// Returns the profile's raw bytes, or "" when the file has none. A file that cannot be opened also
// gives "", but records a failure, so a test that expects no profile cannot pass on a missing
// file.
std::string ProfileOf(const std::string& path) {
    auto in = OIIO::ImageInput::open(path);
    if (!in) {
        ADD_FAILURE() << "cannot open " << path << ": " << OIIO::geterror();
        return "";
    }
    const OIIO::ParamValue* profile = in->spec().find_attribute("ICCProfile");
    if (profile == nullptr) return "";
    // The length is passed because a profile contains zero bytes, at which a string built from the
    // pointer alone would end.
    return std::string(static_cast<const char*>(profile->data()), profile->type().size());
}

// Each case writes an input with the profile, renders it and compares the bytes, then repeats the
// render from an input without one. The cases cover both keeping the format and changing it
// between PNG and TIFF.
TEST(ColourFiles, TheInputsIccProfileIsWrittenWithTheResult) {
    struct Case {
        const char* input;
        const char* output;
    };
    const Case cases[] = {
        {"in.png", "out.png"}, {"in.tif", "out.tif"}, {"in.jpg", "out.jpg"},
        {"in.png", "out.tif"}, {"in.tif", "out.png"},
    };
    const std::string profile = Profile();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " to " + c.output);
        // A new directory for each case, so no file of an earlier case can stand in for one that
        // was not written.
        TempDir dir;
        const std::string input = dir.file(c.input);
        {
            auto out = OIIO::ImageOutput::create(input);
            ASSERT_TRUE(out);
            OIIO::ImageSpec header(24, 16, 3, TypeDesc::UINT8);
            // The attribute is an array of 432 bytes, not a string, so the whole profile is
            // stored, zeros included.
            header.attribute("ICCProfile", TypeDesc(TypeDesc::UINT8, static_cast<int>(profile.size())), profile.data());
            ASSERT_TRUE(out->open(input, header)) << out->geterror();
            const std::vector<uint8_t> pixels(24 * 16 * 3, 128);
            ASSERT_TRUE(out->write_image(TypeDesc::UINT8, pixels.data()));
            ASSERT_TRUE(out->close());
        }
        // Checked before the tool runs, so that a writer that drops the profile is not taken for a
        // fault of the render.
        ASSERT_EQ(ProfileOf(input), profile) << "the input holds no profile to keep";
        const ToolRun run = RunTool({"render", input, "-o", dir.file(c.output)});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(ProfileOf(dir.file(c.output)), profile);
        // Without one, none is made up.
        WriteStored(input, 24, 16, 3, TypeDesc::UINT8, std::vector<uint8_t>(24 * 16 * 3, 128), true);
        // This render goes to the same output path, which still holds the profile from the run
        // before; an empty result therefore also shows that the old file was replaced.
        ASSERT_EQ(RunTool({"render", input, "-o", dir.file(c.output)}).exitCode, 0);
        EXPECT_EQ(ProfileOf(dir.file(c.output)), "");
    }
}

// A flat linear mid-grey (0.214, sRGB's 128) in an OpenEXR file.
std::string MidGreyExr(const TempDir& dir) {
    const std::string path = dir.file("grey.exr");
    std::vector<float> pixels;
    // With an alpha of 1 the grey is the same whether or not colour is stored multiplied by alpha.
    for (int i = 0; i < 32 * 24; ++i) pixels.insert(pixels.end(), {0.214f, 0.214f, 0.214f, 1.0f});
    WriteStored(path, 32, 24, 4, TypeDesc::FLOAT, pixels, false);
    return path;
}

// Every colour channel of a file read as 8 bits is within 2 of 128 (sRGB's mid-grey).
void ExpectMidGrey(const std::string& path) {
    const StoredImage<uint8_t> out = ReadStored<uint8_t>(path);
    // An empty image would pass the loops below with nothing compared. A failed ASSERT here leaves
    // only this helper; the calling test goes on.
    ASSERT_GT(out.values.size(), 0u);
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x)
            for (int c = 0; c < 3; ++c) ASSERT_NEAR(out.at(x, y, c), 128, 2) << x << "," << y;
}

TEST(ColourSpaces, LinearLightGoesToAPngSrgbEncodedAndBackToOpenExrAsItWas) {
    TempDir dir;
    const std::string grey = MidGreyExr(dir);
    const ToolRun run = RunTool({"render", grey, "-o", dir.file("grey.png"), "--keep-size"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    ExpectMidGrey(dir.file("grey.png"));
    // And the PNG, read as sRGB, goes back to OpenEXR as linear light.
    ASSERT_EQ(RunTool({"render", dir.file("grey.png"), "-o", dir.file("back.exr"), "--keep-size"}).exitCode, 0);
    const StoredImage<float> back = ReadStored<float>(dir.file("back.exr"));
    ASSERT_GT(back.values.size(), 0u);
    // The tolerance is finer than an 8-bit step: codes 127 and 128 decode to about 0.2122 and
    // 0.2159, both too far from 0.214, so the PNG in between has to hold more than 8 bits.
    EXPECT_NEAR(back.values[0], 0.214f, 0.001f);
    // Named as another space, the same values are taken as they are.
    ASSERT_EQ(
        RunTool({"render", grey, "-o", dir.file("raw.png"), "--keep-size", "--output-colorspace", "linear"}).exitCode,
        0);
    // 0.214 * 255 is 54.6, so 55 means that no curve was applied; sRGB encoding would give about
    // 128.
    EXPECT_NEAR(ReadStored<uint8_t>(dir.file("raw.png")).values[0], 55, 1);
}

// In linear light, a 16-bit sRGB frame renders as the same frame taken to linear float
// by hand, rendered at 32 bits and taken back: within one code value.
TEST(ColourSpaces, AWorkingSpaceRendersAsConvertingByHandAroundA32BitRender) {
    TempDir dir;
    std::vector<uint16_t> pixels;
    // The gradients differ by channel, so swapped channels or axes would show. They peak at 63700
    // and 62400, and the third falls to 25300, so no cast to 16 bits wraps.
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 50; ++x)
            pixels.insert(pixels.end(), {static_cast<uint16_t>(x * 1300), static_cast<uint16_t>(y * 1600),
                                         static_cast<uint16_t>(40000 - x * 300), 65535});
    WriteStored(dir.file("in.png"), 50, 40, 4, TypeDesc::UINT16, pixels, true);
    const std::vector<std::string> settings = {"--blur-type", "falloff", "--blur-amount", "3", "--opacity", "70"};
    // Takes its arguments by value because it puts the subcommand in front. A failed run is
    // recorded but does not stop the test.
    auto render = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "render");
        const ToolRun run = RunTool(args);
        EXPECT_EQ(run.exitCode, 0) << run.err;
    };
    // The direct way: one run from PNG to PNG that does its work in linear light. The three runs
    // after it do the same by hand: to linear float, the effect, and back to PNG.
    std::vector<std::string> linear = {dir.file("in.png"), "-o", dir.file("out.png"), "--working-space", "linear"};
    linear.insert(linear.end(), settings.begin(), settings.end());
    render(linear);
    render({dir.file("in.png"), "-o", dir.file("linear.exr"), "--keep-size", "--depth", "32"});
    std::vector<std::string> rendered = {dir.file("linear.exr"), "-o", dir.file("rendered.exr")};
    rendered.insert(rendered.end(), settings.begin(), settings.end());
    // Only this step of the three has the effect's settings and no --keep-size, so the canvas can
    // grow here just as in the direct run; the two conversions around it must leave the size
    // alone.
    render(rendered);
    render({dir.file("rendered.exr"), "-o", dir.file("expected.png"), "--keep-size", "--depth", "32"});

    const StoredImage<uint16_t> out = ReadStored<uint16_t>(dir.file("out.png"));
    const StoredImage<uint16_t> expected = ReadStored<uint16_t>(dir.file("expected.png"));
    EXPECT_EQ(out.format, TypeDesc::UINT16);
    // Both sizes have to agree before the loop, which uses one index for both images and would
    // otherwise read past the end of the smaller.
    ASSERT_EQ(out.width, expected.width);
    ASSERT_EQ(out.height, expected.height);
    ASSERT_GT(out.height, 40) << "no reflection to compare";
    for (size_t i = 0; i < out.values.size(); i += 4) {
        // Dividing by a small alpha magnifies rounding: at 64 of 65535, one step in the multiplied
        // colour is about 1024 in the stored one. The whole pixel is skipped, its alpha included.
        if (expected.values[i + 3] < 64) continue;  // colour under no alpha is anything
        for (size_t c = 0; c < 4; ++c) ASSERT_NEAR(out.values[i + c], expected.values[i + c], 1) << i / 4;
    }
}

// $OCIO names the configuration: its spaces are the ones known, by name or alias.
TEST(ColourSpaces, OcioNamesTheConfiguration) {
    TempDir dir;
    WriteStored(dir.file("in.png"), 4, 4, 3, TypeDesc::UINT8, std::vector<uint8_t>(48, 9), true);
    // The stream is a temporary, closed at the end of this statement, so the configuration is
    // complete on disk before the tool reads it.
    std::ofstream(dir.file("studio.ocio")) << "ocio_profile_version: 2.1\n"
                                              "roles:\n  default: display\n  scene_linear: scene\n"
                                              "colorspaces:\n"
                                              "  - !<ColorSpace> {name: scene, aliases: [studio-linear]}\n"
                                              "  - !<ColorSpace>\n    name: display\n"
                                              "    to_scene_reference: !<ExponentTransform> {value: 2.2}\n";
    ::setenv("OCIO", dir.file("studio.ocio").c_str(), 1);
    // One space is given by name and the other by alias. Both runs are made before anything is
    // checked, so the variable is unset whatever they return; left set, it would reach the later
    // tests of this process.
    const ToolRun known = RunTool({"render", dir.file("in.png"), "-o", dir.file("out.png"), "--colorspace", "display",
                                   "--working-space", "studio-linear"});
    // Other tests here pass "linear" with success. Its refusal shows that the named configuration
    // replaces the default spaces and does not add to them.
    const ToolRun unknown = RunTool(
        {"render", dir.file("in.png"), "-o", dir.file("out.png"), "--working-space", "linear"});
    ::unsetenv("OCIO");
    EXPECT_EQ(known.exitCode, 0) << known.err;
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_NE(unknown.err.find(
                  "--working-space linear: no colour space is called so; the known ones are scene, display"),
              std::string::npos)
        << unknown.err;
}

// A flat 16-bit grey of value (0..1) in path, its header saying space as OpenImageIO
// names it ("" says none): PNG's writer stores "Linear" as a gamma chunk of 1.0, DPX's
// as its transfer curve, TIFF's "sRGB" as the Exif colour space.
void WriteTaggedGrey(const std::string& path, float value, const char* space) {
    auto out = OIIO::ImageOutput::create(path);
    ASSERT_TRUE(out) << OIIO::geterror();
    OIIO::ImageSpec header(32, 24, 3, TypeDesc::UINT16);
    // With no space the attribute is left out altogether, not set to an empty name.
    if (*space != '\0') header.attribute("oiio:ColorSpace", space);
    ASSERT_TRUE(out->open(path, header)) << out->geterror();
    // Adding a half before the cast rounds to the nearest code: 0.214 gives 14024.
    const std::vector<uint16_t> pixels(32 * 24 * 3, static_cast<uint16_t>(value * 65535.0f + 0.5f));
    ASSERT_TRUE(out->write_image(TypeDesc::UINT16, pixels.data())) << out->geterror();
    ASSERT_TRUE(out->close());
}

// The stored grey is 0.214 in every case and only the tag differs. Taken as linear it stays 0.214;
// taken as sRGB it becomes ((0.214 + 0.055) / 1.055) ^ 2.4, about 0.0376.
TEST(ColourSpaces, AnImageTaggedLinearIsNotLinearisedAgain) {
    struct Case {
        const char* input;
        const char* space;
        float written;  // the grey the OpenEXR result holds
    };
    const Case cases[] = {
        {"in.png", "Linear", 0.214f},  // a gamma chunk of 1.0
        {"in.dpx", "Linear", 0.214f},
        {"in.png", "", 0.0376f},  // untagged: sRGB, taken to linear light
        {"in.tif", "sRGB", 0.0376f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " tagged '" + c.space + "'");
        TempDir dir;
        WriteTaggedGrey(dir.file(c.input), 0.214f, c.space);
        const ToolRun run = RunTool({"render", dir.file(c.input), "-o", dir.file("out.exr"), "--keep-size"});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const StoredImage<float> out = ReadStored<float>(dir.file("out.exr"));
        ASSERT_GT(out.values.size(), 0u);
        EXPECT_NEAR(out.values[0], c.written, 0.0005f);
    }
}

TEST(ColourSpaces, AnUntaggedPngGoesToPngAsWhenItsSpaceIsNamed) {
    TempDir dir;
    WriteCornerLayer(dir.file("in.png"));
    ASSERT_EQ(RunTool({"render", dir.file("in.png"), "-o", dir.file("default.png")}).exitCode, 0);
    ASSERT_EQ(RunTool({"render", dir.file("in.png"), "-o", dir.file("named.png"), "--colorspace", "sRGB"}).exitCode, 0);
    // Whole files are compared, not pixels, so a tag written for only one of the two would fail as
    // well.
    EXPECT_EQ(Slurp(dir.file("default.png")), Slurp(dir.file("named.png")));
}

// An ICC v2 or v4 profile whose description tag holds text.
std::string DescribedProfile(const std::string& text, bool v4) {
    std::string tag = v4 ? std::string("mluc") + std::string(4, '\0') : std::string("desc") + std::string(4, '\0');
    if (v4) {
        // Room for the record count and record size, which Put32 can only write into existing
        // bytes; the same is done below for the record's length and offset.
        tag += std::string(8, '\0');
        Put32(tag, 8, 1);
        Put32(tag, 12, 12);
        tag += "enUS" + std::string(8, '\0');
        // The length is in bytes of UTF-16, two for each character: the 13 of "sRGB built-in" give
        // 26. The text starts at 28, after 16 bytes of tag header and one 12-byte record.
        Put32(tag, 20, static_cast<uint32_t>(2 * text.size()));
        Put32(tag, 24, 28);
        // A zero byte before each character makes big-endian UTF-16, which holds for ASCII text
        // only.
        for (char c : text) tag += std::string{'\0', c};
    } else {
        tag += std::string(4, '\0');
        // The older form counts the closing zero: 17 characters give 18.
        Put32(tag, 8, static_cast<uint32_t>(text.size() + 1));
        tag += text + '\0';
    }
    // The header stays zero, without the size and signature that Profile() sets for libpng; only
    // the table with its one tag is filled in.
    std::string profile(128 + 4 + 12, '\0');
    Put32(profile, 128, 1);
    profile.replace(132, 4, "desc");
    // The tag's offset is the profile's size so far, 144, so this has to come before the tag is
    // appended.
    Put32(profile, 136, static_cast<uint32_t>(profile.size()));
    Put32(profile, 140, static_cast<uint32_t>(tag.size()));
    return profile + tag;
}

TEST(ColourSpaces, AHeadersTagsNameTheSpaceTheToolKnows) {
    struct Case {
        const char* space;
        std::string profile;
        const char* named;
    };
    // No case sets both a space and a profile, so these do not show which would win. The shortened
    // profile keeps 6 bytes of its tag while its table still promises 17. An empty name means that
    // no known space was recognised.
    const Case cases[] = {
        {"Linear", "", LinearSpace},
        {"lin_rec709", "", LinearSpace},
        {"linear", "", LinearSpace},
        {"sRGB", "", SrgbSpace},
        {"srgb_rec709_scene", "", SrgbSpace},
        {"GammaCorrected", "", ""},
        {"", DescribedProfile("sRGB IEC61966-2.1", false), SrgbSpace},
        {"", DescribedProfile("sRGB built-in", true), SrgbSpace},
        {"", DescribedProfile("Display P3", false), ""},
        {"", DescribedProfile("Display P3", true), ""},
        {"", DescribedProfile("sRGB", false).substr(0, 150), ""},  // the tag cut short
        {"", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.space) + ", a profile of " + std::to_string(c.profile.size()) + " bytes");
        FileHeader header;
        header.colourSpace = c.space;
        header.iccProfile = c.profile;
        EXPECT_EQ(TaggedImageSpace(header), c.named);
    }
}

TEST(ColourSpaces, AnUnknownSpaceIsRefusedNamingTheKnownOnes) {
    TempDir dir;
    WriteStored(dir.file("in.png"), 4, 4, 3, TypeDesc::UINT8, std::vector<uint8_t>(48, 9), true);
    for (const char* option : {"--colorspace", "--working-space", "--output-colorspace"}) {
        SCOPED_TRACE(option);
        const ToolRun run = RunTool({"render", dir.file("in.png"), "-o", dir.file("out.png"), option, "ACEScg"});
        EXPECT_EQ(run.exitCode, 2);
        // The list is that of the default configuration, so this holds only while $OCIO is not
        // set.
        EXPECT_NE(run.err.find(std::string(option) +
                               " ACEScg: no colour space is called so; the known ones are linear Rec.709, sRGB, "
                               "Rec.709 video, raw"),
                  std::string::npos)
            << run.err;
        EXPECT_EQ(dir.names(), std::vector<std::string>{"in.png"});
    }
}

}  // namespace
}  // namespace brevan::cli::test
