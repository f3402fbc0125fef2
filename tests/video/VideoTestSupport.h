// What the video tests share: shell commands, clips made by ffmpeg, and streams as
// ffprobe sees them.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli/CliTestSupport.h"

namespace brevan::cli::test {

// Runs a shell command; its standard output, or a failure with its error output.
inline std::string Shell(const std::string& command) {
    const std::string errors =
        (fs::temp_directory_path() / ("brevan-video-" + std::to_string(::getpid()) + ".err")).string();
    std::string out;
    FILE* pipe = ::popen((command + " 2>" + Quote(errors)).c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return out;
    }
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    const int status = ::pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << "\n" << Slurp(errors);
    std::remove(errors.c_str());
    return out;
}

constexpr int ClipWidth = 64, ClipHeight = 48, ClipRate = 12;

// A test pattern whose alpha ramps from 0 at the left edge to 255 at the right, with
// a tone, encoded as asked ("-c:v ffv1 -pix_fmt bgra", "-c:a aac"...).
inline std::string MakeClip(const TempDir& dir, const std::string& name, const std::string& video,
                            const std::string& audio, int frames = 12) {
    const std::string path = dir.file(name);
    Shell("ffmpeg -v error -y -f lavfi -i testsrc2=s=" + std::to_string(ClipWidth) + "x" + std::to_string(ClipHeight) +
          ":r=" + std::to_string(ClipRate) + " -f lavfi -i sine=f=440:r=48000 -frames:v " + std::to_string(frames) +
          " -t " + std::to_string(static_cast<double>(frames) / ClipRate) +
          " -vf \"format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='255*X/(W-1)'\" " + video + " " + audio + " " +
          Quote(path));
    return path;
}

inline std::string LosslessClip(const TempDir& dir) {
    return MakeClip(dir, "clip.mkv", "-c:v ffv1 -pix_fmt bgra", "-c:a aac");
}

// Each stream as ffprobe sees it, by key: codec_type, codec_name, pix_fmt, ...
inline std::vector<std::map<std::string, std::string>> Probe(const std::string& path) {
    const std::string text = Shell(
        "ffprobe -v error -count_frames -show_entries "
        "stream=codec_type,codec_name,pix_fmt,nb_read_frames,r_frame_rate,width,height:"
        "stream_tags=alpha_mode -of compact=p=0 " +
        Quote(path));
    std::vector<std::map<std::string, std::string>> streams;
    std::stringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::map<std::string, std::string> stream;
        std::stringstream fields(line);
        for (std::string field; std::getline(fields, field, '|');) {
            const size_t equals = field.find('=');
            if (equals != std::string::npos) stream[field.substr(0, equals)] = field.substr(equals + 1);
        }
        streams.push_back(stream);
    }
    return streams;
}

inline std::map<std::string, std::string> StreamOf(const std::vector<std::map<std::string, std::string>>& streams,
                                                   const std::string& type) {
    for (const auto& stream : streams) {
        if (stream.count("codec_type") && stream.at("codec_type") == type) return stream;
    }
    return {};
}

// ffprobe's entries (e.g. "format_tags=title:stream=codec_name"), one key=value a line.
inline std::string ProbeEntries(const std::string& path, const std::string& entries) {
    return Shell("ffprobe -v error -show_entries " + Quote(entries) + " -of default=nw=1 " + Quote(path));
}

}  // namespace brevan::cli::test
