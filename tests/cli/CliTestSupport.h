// Temporary directories, image files and runs of the built `brevan` for the tool's tests.
#pragma once

#include <gtest/gtest.h>
#include <OpenImageIO/imageio.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"

namespace brevan::cli::test {

namespace fs = std::filesystem;

using TempDir = brevan::test::TempDir;

struct ToolRun {
    int exitCode = -1;
    std::string out, err;
};

inline std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

inline std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the built tool. Its standard output and error go to files of their own, not
// into any directory a test looks at. A non-zero fileLimit (512-byte blocks) makes every
// larger file write fail as on a full disk. A non-zero timeoutSeconds kills a run that
// hangs (its exit code is then -1).
// As RunTool, with the tool started by wrapper (a command and its options, e.g. valgrind's).
inline ToolRun RunToolOnceUnder(const std::vector<std::string>& wrapper, const std::vector<std::string>& args,
                                int fileLimit, int timeoutSeconds) {
    static int runs = 0;
    std::string base = (fs::temp_directory_path() / "brevan-cli-run-").string();
    base += std::to_string(::getpid());
    base += '-';
    base += std::to_string(runs++);
    std::string command;
    if (timeoutSeconds > 0) command = "timeout -s KILL " + std::to_string(timeoutSeconds) + " ";
    if (fileLimit > 0)
        command = "sh -c 'trap \"\" XFSZ; ulimit -f " + std::to_string(fileLimit) + "; exec \"$0\" \"$@\"' ";
    for (const std::string& word : wrapper) command += Quote(word) + ' ';
    command += Quote(BREVAN_TOOL_PATH);
    for (const std::string& arg : args) {
        command += ' ';
        command += Quote(arg);
    }
    command += " >" + Quote(base + ".out") + " 2>" + Quote(base + ".err") + " </dev/null";
    const int status = std::system(command.c_str());
    ToolRun run;
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (timeoutSeconds > 0 && run.exitCode == 137) run.exitCode = -1;
    run.out = Slurp(base + ".out");
    run.err = Slurp(base + ".err");
    std::remove((base + ".out").c_str());
    std::remove((base + ".err").c_str());
    return run;
}

// In the sanitized build LeakSanitizer's tracer now and then crashes while it stops the
// tool's threads at exit ("Tracer caught signal 11"): the checker's own fault, which
// says nothing of the run. Such a run is made again; a leak it finds is reported apart.
inline ToolRun RunToolUnder(const std::vector<std::string>& wrapper, const std::vector<std::string>& args,
                            int fileLimit = 0, int timeoutSeconds = 0) {
    ToolRun run = RunToolOnceUnder(wrapper, args, fileLimit, timeoutSeconds);
    for (int again = 0; again < 3 && run.err.find("LeakSanitizer has encountered a fatal error") != std::string::npos;
         ++again)
        run = RunToolOnceUnder(wrapper, args, fileLimit, timeoutSeconds);
    return run;
}

inline ToolRun RunTool(const std::vector<std::string>& args, int fileLimit = 0, int timeoutSeconds = 0) {
    return RunToolUnder({}, args, fileLimit, timeoutSeconds);
}

// An image file as stored: channel values in the file's own type and alpha convention.
template <class T> struct StoredImage {
    int width = 0, height = 0, channels = 0;
    OIIO::TypeDesc format;
    std::vector<T> values;
    T at(int x, int y, int c) const { return values[(static_cast<size_t>(y) * width + x) * channels + c]; }
};

// Reads the values as stored (associated alpha is not divided out, unassociated not multiplied in).
template <class T> StoredImage<T> ReadStored(const std::string& path) {
    OIIO::ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);
    auto in = OIIO::ImageInput::open(path, &config);
    StoredImage<T> image;
    if (!in) {
        ADD_FAILURE() << "cannot open " << path << ": " << OIIO::geterror();
        return image;
    }
    image.width = in->spec().width;
    image.height = in->spec().height;
    image.channels = in->spec().nchannels;
    image.format = in->spec().format;
    image.values.resize(static_cast<size_t>(image.width) * image.height * image.channels);
    EXPECT_TRUE(in->read_image(0, 0, 0, image.channels, OIIO::BaseTypeFromC<T>::value, image.values.data()));
    return image;
}

// Writes values as given; unassociated says whether colour is straight.
template <class T>
void WriteStored(const std::string& path, int width, int height, int channels, OIIO::TypeDesc format,
                 const std::vector<T>& values, bool unassociated) {
    auto out = OIIO::ImageOutput::create(path);
    ASSERT_TRUE(out) << OIIO::geterror();
    OIIO::ImageSpec header(width, height, channels, format);
    if (channels == 4) header.alpha_channel = 3;
    if (unassociated) header.attribute("oiio:UnassociatedAlpha", 1);
    ASSERT_TRUE(out->open(path, header)) << out->geterror();
    ASSERT_TRUE(out->write_image(OIIO::BaseTypeFromC<T>::value, values.data())) << out->geterror();
    ASSERT_TRUE(out->close());
}

// A 24 x 16 opaque layer with a transparent 4 x 4 corner, its colour telling its pixels
// apart: small enough for runs of many frames.
inline void WriteCornerLayer(const std::string& path) {
    std::vector<uint8_t> values;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 24; ++x)
            values.insert(values.end(), {static_cast<uint8_t>(10 * x), static_cast<uint8_t>(15 * y), 90,
                                         static_cast<uint8_t>(x < 4 && y < 4 ? 0 : 255)});
    WriteStored(path, 24, 16, 4, OIIO::TypeDesc::UINT8, values, true);
}

// A file's data and display windows, as OpenImageIO reads them.
struct Windows {
    int x, y, width, height, fullX, fullY, fullWidth, fullHeight;
    bool operator==(const Windows&) const = default;
};
inline std::ostream& operator<<(std::ostream& out, const Windows& w) {
    return out << "data " << w.x << "," << w.y << " " << w.width << "x" << w.height << " display " << w.fullX << ","
               << w.fullY << " " << w.fullWidth << "x" << w.fullHeight;
}
inline Windows WindowsOf(const std::string& path) {
    auto in = OIIO::ImageInput::open(path);
    if (!in) {
        ADD_FAILURE() << OIIO::geterror();
        return {};
    }
    const OIIO::ImageSpec& s = in->spec();
    return {s.x, s.y, s.width, s.height, s.full_x, s.full_y, s.full_width, s.full_height};
}

// "on a 86 x 101 canvas from (-24, 0) of the layer (union)" in a summary; kind empty
// when there is none.
struct SummaryCanvas {
    int width = 0, height = 0, left = 0, top = 0;
    std::string kind;
    bool operator==(const SummaryCanvas&) const = default;
};
inline std::ostream& operator<<(std::ostream& out, const SummaryCanvas& c) {
    return out << c.width << " x " << c.height << " from (" << c.left << ", " << c.top << ") " << c.kind;
}
inline SummaryCanvas CanvasIn(const std::string& summary) {
    std::smatch match;
    if (!std::regex_search(summary, match,
                           std::regex("on a (\\d+) x (\\d+) canvas from \\((-?\\d+), (-?\\d+)\\) of the layer "
                                      "\\((\\w+)\\)")))
        return {};
    return {std::stoi(match[1]), std::stoi(match[2]), std::stoi(match[3]), std::stoi(match[4]), match[5]};
}

// A PNG whose header claims width x height pixels, with almost no image data behind it.
inline void WritePngHeaderClaiming(const std::string& path, uint32_t width, uint32_t height) {
    auto crc = [](const std::string& bytes) {
        uint32_t c = 0xFFFFFFFFu;
        for (unsigned char b : bytes) {
            c ^= b;
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
        }
        return c ^ 0xFFFFFFFFu;
    };
    auto be32 = [](uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    };
    auto chunk = [&](const std::string& type, const std::string& data) {
        return be32(static_cast<uint32_t>(data.size())) + type + data + be32(crc(type + data));
    };
    std::ofstream(path, std::ios::binary)
        << "\x89PNG\r\n\x1a\n"
        << chunk("IHDR", be32(width) + be32(height) + std::string{8, 6, 0, 0, 0})
        << chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) << chunk("IEND", "");
}

}  // namespace brevan::cli::test
