// What the preview renders: the INPUT named on the command line, through the plug-in
// module in the emulated host, with settings given as the command line gives them.
// Pictures at a size that fits the page, and at full size exactly as `brevan render`
// writes them.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "standalone/frames/FrameColour.h"
#include "standalone/frames/FrameService.h"
#include "standalone/frames/VideoRender.h"
#include "standalone/frames/ParameterOptions.h"
#include "standalone/frames/RenderJob.h"
#include "standalone/hostemu/HostEmulation.h"
#include "standalone/media/image/ImageFile.h"

namespace brevan::preview {

// A parameter's value as the page sends it: the text of its command-line option.
struct PreviewSettings {
    int64_t frame = 0;
    std::vector<cli::ParameterTrack> tracks;  // in parameter order; those left out keep their defaults
};

// A preview picture: the result scaled by (scaleX, scaleY), as a PNG.
struct PreviewPicture {
    std::string png;
    int32_t layerWidth = 0, layerHeight = 0;           // the layer at full size
    double scaleX = 1, scaleY = 1;                     // preview pixels per layer pixel
    int32_t left = 0, top = 0, width = 0, height = 0;  // the picture's place, in preview pixels of the layer
    double renderMilliseconds = 0;                     // pre-render, render and encoding
};

// The full-size result as the command writes it.
struct FullPicture {
    std::string bytes;
    std::string fileName;  // the command's output file for the frame, without its directory
};

struct SessionSetup {
    std::string input;            // file or frame pattern, as given
    std::string output;           // what the shown command writes; empty: made from the input's name
    std::string tool = "brevan";  // the tool as the user runs it
    std::string pluginOption;     // --plugin as given, else empty
    // The command line's limits, which the shown command repeats when given.
    uint64_t maxPixels = 0;  // 0: the tool's default
    uint64_t maxMemory = 0;  // a frame's; 0: the machine's memory
    int jobs = 0;            // the shown command's --jobs; 0: its default
    int depthBits = 0;       // --depth: 8, 16 or 32; 0: each input's own
    // The values the page opens with: option names and their text, as the command line gave them.
    std::map<std::string, std::string> start;
    cli::ColourOptions colour;  // the spaces given, which the shown command repeats
};

class RenderSession {
public:
    // parameters are the tool's options for declared. Throws ToolError when the input
    // has no frames.
    RenderSession(const hostemu::PluginModule& module, std::vector<hostemu::DeclaredParameter> declared,
                  std::vector<cli::ParameterOption> parameters, SessionSetup setup);

    const std::vector<cli::ParameterOption>& parameters() const { return parameters_; }
    const std::vector<int64_t>& frames() const { return frames_; }
    bool isSequence() const;
    const std::string& input() const { return setup_.input; }
    const std::string& output() const { return output_; }
    // The size of the first frame, read when the session starts.
    int32_t layerWidth() const { return firstWidth_; }
    int32_t layerHeight() const { return firstHeight_; }

    // frame must be one of frames(); values maps option names to their text. Throws
    // cli::UsageError for an unknown name, a value the command line refuses, or a
    // frame that is not the input's.
    PreviewSettings Parse(const std::string& frame, const std::map<std::string, std::string>& values) const;

    // The settings the page opens with, from SessionSetup::start, at the first frame.
    const PreviewSettings& start() const { return start_; }

    // The `brevan render` command that writes what these settings show, quoted for a
    // POSIX shell.
    std::string Command(const PreviewSettings& settings) const;

    // The settings as a file that `brevan render --settings` reads, and the name it is
    // offered under: the input's name with -settings.json.
    std::string SettingsFile(const PreviewSettings& settings) const;
    std::string SettingsFileName() const;

    // The result scaled down, when it is larger, to fit boxWidth x boxHeight. Throws
    // ToolError (a file or the plug-in failed) or UsageError (a value cannot be resolved).
    // When wanted, asked once the render's turn has come, says no, nothing is rendered.
    std::optional<PreviewPicture> RenderPreview(const PreviewSettings& settings, int32_t boxWidth, int32_t boxHeight,
                                                const std::function<bool()>& wanted = {});
    // The full result, written by the command's own code to a private temporary file.
    FullPicture RenderFull(const PreviewSettings& settings);

private:
    struct CachedLayer;
    std::shared_ptr<const CachedLayer> Layer(int64_t frame);
    // A video input's frame, decoded on from the one read last; under layerMutex_.
    cli::VideoFrame& VideoFrameAt(int64_t frame);
    std::shared_ptr<const cli::LayerImage> ScaledLayer(const std::shared_ptr<const CachedLayer>& layer, int32_t width,
                                                       int32_t height);

    const hostemu::PluginModule& module_;
    const std::vector<hostemu::DeclaredParameter> declared_;
    const std::vector<cli::ParameterOption> parameters_;  // the tracks point into it: never resized
    const SessionSetup setup_;
    std::string output_;
    std::vector<int64_t> frames_;
    int32_t firstWidth_ = 0, firstHeight_ = 0;
    PreviewSettings start_;

    std::mutex layerMutex_;                    // the layer read: a frame is decoded beside a render of another
    std::unique_ptr<cli::VideoCursor> video_;  // a video input's reader, kept from frame to frame
    struct stat videoFile_ {};                 // the file it opened
    std::mutex renderMutex_;                   // one render at a time: each uses every core
    std::shared_ptr<const CachedLayer> layer_;
    uint64_t generations_ = 0;  // layers read so far
    struct Scaled {
        uint64_t of = 0;  // the generation of the layer it was made from
        int32_t width = 0, height = 0;
        std::shared_ptr<const cli::LayerImage> image;
    };
    std::vector<Scaled> scaled_;  // the layer at the sizes used last, the newest first
    const cli::FrameContext context_;
    // The input's colour space to the download's, as `brevan render` takes it, and to the
    // display the page shows.
    std::shared_ptr<const cli::FrameColour> spaces_;
    std::shared_ptr<const cli::ColourConversion> display_;
    // Kept from render to render, as the tool keeps them from frame to frame.
    cli::FrameResources preview_, full_;
};

// text quoted for a POSIX shell when it holds anything but plain characters.
std::string ShellWord(const std::string& text);

}  // namespace brevan::preview
