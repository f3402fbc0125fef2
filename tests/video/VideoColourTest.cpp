// Colour through video files: colour bars rendered through the tool come back, as
// ffmpeg decodes them, with the colours they went in with, and the output carries the
// source's colour tags (none where it had none).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <map>

#include "tests/cli/CliTestSupport.h"
#include "tests/video/VideoTestSupport.h"

namespace brevan::cli::test {
namespace {

// High definition: an untagged clip of this size is still read as ffmpeg reads it (BT.601).
constexpr int Width = 1280, Height = 720;

// The first frame as ffmpeg decodes it, 8-bit RGB.
StoredImage<uint8_t> Decoded(const TempDir& dir, const std::string& video) {
    const std::string png = dir.file("decoded.png");
    Shell("ffmpeg -v error -y -i " + Quote(video) + " -frames:v 1 -pix_fmt rgb24 " + Quote(png));
    return ReadStored<uint8_t>(png);
}

// The stream's colour tags, as ffprobe names them.
std::map<std::string, std::string> Tags(const std::string& video) {
    const std::string text = Shell(
        "ffprobe -v error -select_streams v:0 -show_entries "
        "stream=color_range,color_space,color_transfer,color_primaries -of default=nw=1 " +
        Quote(video));
    std::map<std::string, std::string> tags;
    std::stringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const size_t equals = line.find('=');
        if (equals != std::string::npos) tags[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return tags;
}

// The bars' flat insides (pixels whose neighbourhood is one colour in the source, where
// chroma subsampling changes nothing), by their colour in the source: the offsets of
// their pixels.
std::map<uint32_t, std::vector<size_t>> FlatBars(const StoredImage<uint8_t>& source) {
    std::map<uint32_t, std::vector<size_t>> bars;
    constexpr int Reach = 4;
    for (int y = Reach; y < Height - Reach; ++y) {
        for (int x = Reach; x < Width - Reach; ++x) {
            bool flat = true;
            for (int dy = -Reach; dy <= Reach && flat; ++dy)
                for (int dx = -Reach; dx <= Reach && flat; ++dx)
                    for (int c = 0; c < 3; ++c) flat = flat && source.at(x + dx, y + dy, c) == source.at(x, y, c);
            if (!flat) continue;
            const uint32_t colour = source.at(x, y, 0) << 16 | source.at(x, y, 1) << 8 | source.at(x, y, 2);
            bars[colour].push_back((static_cast<size_t>(y) * Width + x) * 3);
        }
    }
    return bars;
}

// The largest change of a channel between two pictures in the average of a large bar's
// inside (a lossy codec moves single pixels, and the averages of small patches, by a
// few values).
double LargestChange(const std::map<uint32_t, std::vector<size_t>>& bars, const StoredImage<uint8_t>& a,
                     const StoredImage<uint8_t>& b) {
    double largest = 0;
    for (const auto& [colour, offsets] : bars) {
        if (offsets.size() < 16000) continue;
        for (int c = 0; c < 3; ++c) {
            double sum = 0;
            for (size_t at : offsets) sum += static_cast<double>(b.values[at + c]) - a.values[at + c];
            largest = std::max(largest, std::abs(sum / static_cast<double>(offsets.size())));
        }
    }
    return largest;
}

TEST(VideoColour, ColourBarsComeBackAsTheyWentInWithTheSourcesTags) {
    struct Source {
        const char* name;
        const char* params;  // setparams for the bars, "" for none
        std::map<std::string, std::string> tags;
    };
    const std::map<std::string, std::string> untagged = {{"color_space", "unknown"},
                                                         {"color_transfer", "unknown"},
                                                         {"color_primaries", "unknown"}};
    const std::map<std::string, std::string> bt709 = {
        {"color_space", "bt709"}, {"color_transfer", "bt709"}, {"color_primaries", "bt709"}, {"color_range", "tv"}};
    const Source sources[] = {
        {"untagged", "", untagged},
        {"bt709", "setparams=color_primaries=bt709:color_trc=bt709:colorspace=bt709:range=tv,", bt709},
    };
    for (const Source& source : sources) {
        TempDir dir;
        const std::string clip = dir.file(std::string(source.name) + ".mov");
        Shell("ffmpeg -v error -y -f lavfi -i smptehdbars=s=" + std::to_string(Width) + "x" + std::to_string(Height) +
              ":r=12 -vf " + source.params + "format=yuv444p10le -frames:v 2 -c:v prores_ks -profile:v 4444 " +
              Quote(clip));
        ASSERT_EQ(Tags(clip)["color_space"], source.tags.at("color_space")) << "the source is not as meant";
        const StoredImage<uint8_t> bars = Decoded(dir, clip);
        const auto flat = FlatBars(bars);
        size_t flatPixels = 0;
        for (const auto& bar : flat) flatPixels += bar.second.size();
        ASSERT_GT(flatPixels, static_cast<size_t>(Width * Height / 3));
        // H.264 moves even flat bars by a value or two however they reach it (ffmpeg's
        // own encoding too): the tool's file is held to ffmpeg's encoding of the same
        // source at the same quality, bar by bar. A wrong matrix or range moves them by ten.
        Shell("ffmpeg -v error -y -i " + Quote(clip) + " -c:v libx264 -crf 18 -preset medium -pix_fmt yuv420p " +
              Quote(dir.file("ffmpeg.mp4")));
        const StoredImage<uint8_t> ffmpegs = Decoded(dir, dir.file("ffmpeg.mp4"));
        for (const char* output : {"out.mov", "out.mp4"}) {
            SCOPED_TRACE(std::string(source.name) + " to " + output);
            const ToolRun run = RunTool({"render", clip, "-o", dir.file(output), "--keep-size", "--opacity", "0"});
            ASSERT_EQ(run.exitCode, 0) << run.err;
            const StoredImage<uint8_t> back = Decoded(dir, dir.file(output));
            ASSERT_EQ(back.width, Width);
            ASSERT_EQ(back.height, Height);
            EXPECT_LE(LargestChange(flat, std::string(output) == "out.mov" ? bars : ffmpegs, back), 1.0);
            const std::map<std::string, std::string> tags = Tags(dir.file(output));
            for (const auto& [key, value] : source.tags) EXPECT_EQ(tags.at(key), value) << key;
        }
    }
}

}  // namespace
}  // namespace brevan::cli::test
