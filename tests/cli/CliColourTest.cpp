// Colour through image files: an input's ICC profile is written with the result.
#include <gtest/gtest.h>

#include "tests/cli/CliTestSupport.h"

namespace brevan::cli::test {
namespace {

using OIIO::TypeDesc;

void Put32(std::string& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (24 - 8 * i));
}

// An RGB display profile, valid as libpng checks one: a header, a white point and a
// private tag of bytes that do not compress (libpng 1.6.39 cannot read an iCCP chunk
// of less than 82 bytes).
std::string Profile() {
    constexpr uint32_t Tags = 2, TableEnd = 128 + 4 + 12 * Tags, WhitePoint = TableEnd, Private = WhitePoint + 20,
                       PrivateBytes = 256;
    std::string bytes(Private + PrivateBytes, '\0');
    Put32(bytes, 0, static_cast<uint32_t>(bytes.size()));
    bytes.replace(4, 4, "none");
    Put32(bytes, 8, 0x02100000);
    bytes.replace(12, 12, "mntrRGB XYZ ");
    bytes.replace(36, 4, "acsp");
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
    for (int i = 0; i < 3; ++i) Put32(bytes, WhitePoint + 8 + 4 * i, d50[i]);
    uint32_t noise = 12345;
    for (uint32_t i = 0; i < PrivateBytes; ++i) {
        noise = noise * 1103515245u + 12345u;
        bytes[Private + i] = static_cast<char>(noise >> 24);
    }
    return bytes;
}

std::string ProfileOf(const std::string& path) {
    auto in = OIIO::ImageInput::open(path);
    if (!in) {
        ADD_FAILURE() << "cannot open " << path << ": " << OIIO::geterror();
        return "";
    }
    const OIIO::ParamValue* profile = in->spec().find_attribute("ICCProfile");
    if (profile == nullptr) return "";
    return std::string(static_cast<const char*>(profile->data()), profile->type().size());
}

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
        TempDir dir;
        const std::string input = dir.file(c.input);
        {
            auto out = OIIO::ImageOutput::create(input);
            ASSERT_TRUE(out);
            OIIO::ImageSpec header(24, 16, 3, TypeDesc::UINT8);
            header.attribute("ICCProfile", TypeDesc(TypeDesc::UINT8, static_cast<int>(profile.size())), profile.data());
            ASSERT_TRUE(out->open(input, header)) << out->geterror();
            const std::vector<uint8_t> pixels(24 * 16 * 3, 128);
            ASSERT_TRUE(out->write_image(TypeDesc::UINT8, pixels.data()));
            ASSERT_TRUE(out->close());
        }
        ASSERT_EQ(ProfileOf(input), profile) << "the input holds no profile to keep";
        const ToolRun run = RunTool({"render", input, "-o", dir.file(c.output)});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(ProfileOf(dir.file(c.output)), profile);
        // Without one, none is made up.
        WriteStored(input, 24, 16, 3, TypeDesc::UINT8, std::vector<uint8_t>(24 * 16 * 3, 128), true);
        ASSERT_EQ(RunTool({"render", input, "-o", dir.file(c.output)}).exitCode, 0);
        EXPECT_EQ(ProfileOf(dir.file(c.output)), "");
    }
}

}  // namespace
}  // namespace brevan::cli::test
