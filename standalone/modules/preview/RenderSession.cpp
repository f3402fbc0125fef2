/*
 * Renders one input, be it a still image, a frame sequence or a video, through an effect for
 * interactive use: small PNG pictures while controls move, and full-size frames on request. The
 * constructor settles the output name, the frame list and the colour spaces; Parse then turns a
 * request's text into the settings that the command line, the settings file and both renders start
 * from. Layers pass through two caches, the last frame read and a few scaled copies of it.
 * renderMutex_ covers rendering and the scaled copies, layerMutex_ the read frame and the open
 * video; code needing both takes renderMutex_ first.
 */
#include "standalone/modules/preview/RenderSession.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "standalone/frames/FramePattern.h"
#include "standalone/media/video/MediaKind.h"
#include "standalone/modules/preview/PreviewImage.h"
#include "standalone/frames/RenderJob.h"
#include "standalone/frames/SettingsFile.h"
#include "standalone/media/video/VideoCodec.h"
#include "standalone/frames/VideoRender.h"

namespace brevan::preview {

namespace fs = std::filesystem;

// The last frame read. It is handed out as a shared pointer, so a render keeps its pixels even
// when another request replaces the cached frame meanwhile.
struct RenderSession::CachedLayer {
    int64_t frame = 0;
    uint64_t generation = 0;
    struct stat file {};
    cli::ReadImage read;
};

namespace {

// Empty when no depth was asked for, and equally when DepthFromBitsPerChannel does not accept the
// number.
std::optional<PixelDepth> DepthOf(const SessionSetup& setup) {
    PixelDepth depth;
    if (setup.depthBits == 0 || !DepthFromBitsPerChannel(setup.depthBits, &depth)) return std::nullopt;
    return depth;
}

// Zero in the setup means "not given" and is replaced by a default here, while Command leaves such
// an option out.
cli::FrameLimits LimitsOf(const SessionSetup& setup) {
    return cli::FrameLimits{setup.maxPixels != 0 ? setup.maxPixels : cli::DefaultMaxPixels,
                            setup.maxMemory != 0 ? setup.maxMemory : cli::MachineMemory()};
}

// "shot.%04d.exr" -> "shot-reflected.%04d.exr", "layer.png" -> "layer-reflected.png".
std::string DefaultOutput(const std::string& input) {
    // Only the file name is searched for a dot, so dots in directory names do not matter.
    const fs::path path(input);
    std::string name = path.filename().string();
    // Starting at 1 keeps the leading dot of a hidden file from counting as the extension:
    // ".layer.png" becomes ".layer-reflected.png". The first dot after that is used, not the last,
    // so the suffix lands before a frame number.
    const size_t dot = name.find('.', 1);
    if (dot == std::string::npos) name += "-reflected.png";
    else
        name.insert(dot, "-reflected");
    return (path.parent_path() / name).string();
}

// Device and inode notice a file replaced by another; size and modification time, down to
// nanoseconds, notice one rewritten in place.
bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The largest 2^(-k/4) not above scale: a handful of sizes, so the scaled layer is
// mostly reused while a control moves and the result's extent changes with it.
double StepScale(double scale) {
    // A result that already fits is shown at its own size, not enlarged.
    if (scale >= 1.0) return 1.0;
    // For scale 0.3, -4 * log2(0.3) is about 6.95, so k is 7 and the answer 2^(-7/4), about 0.297.
    // The loop covers rounding in the logarithm that would leave the power just above scale. The
    // scale must be above zero for the logarithm to be finite.
    int k = static_cast<int>(std::ceil(-4.0 * std::log2(scale)));
    while (std::exp2(-k / 4.0) > scale) ++k;
    return std::exp2(-k / 4.0);
}

// A temporary directory of our own, removed with what is left in it.
class PrivateDirectory {
public:
    PrivateDirectory() {
        // mkdtemp overwrites the six X's in place, so the pattern has to be a writable string;
        // path_ takes it afterwards.
        std::string pattern = (fs::temp_directory_path() / "brevan-preview-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw cli::ToolError("cannot make a temporary directory in " + fs::temp_directory_path().string() + ": " +
                                 std::strerror(errno));
        }
        path_ = pattern;
    }
    ~PrivateDirectory() {
        // The overload with an error code is used because a destructor must not throw; a failed
        // removal is ignored.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    // A copy would remove the same directory a second time, perhaps while the other object still
    // uses it.
    PrivateDirectory(const PrivateDirectory&) = delete;
    PrivateDirectory& operator=(const PrivateDirectory&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

}  // namespace

// Returns text as one word for a POSIX shell, unquoted where every character is plain. An empty
// text becomes '' so that the argument does not vanish.
std::string ShellWord(const std::string& text) {
    bool plain = !text.empty();
    for (size_t i = 0; i < text.size() && plain; ++i) {
        const char c = text[i];
        // The cast matters because isalnum is undefined for negative char values. A # is plain
        // only after the first character, since at the start of a word it begins a comment.
        plain = std::isalnum(static_cast<unsigned char>(c)) ||
                std::string_view("_./%:=,@+-").find(c) != std::string_view::npos || (c == '#' && i > 0);
    }
    if (plain) return text;
    std::string quoted = "'";
    // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

RenderSession::RenderSession(const hostemu::PluginModule& module, std::vector<hostemu::DeclaredParameter> declared,
                             std::vector<cli::ParameterOption> parameters, SessionSetup setup)
    : module_(module), declared_(std::move(declared)), parameters_(std::move(parameters)),
      setup_(std::move(setup)), context_{module_, declared_, LimitsOf(setup_), nullptr} {
    output_ = setup_.output.empty() ? DefaultOutput(setup_.input) : setup_.output;
    const cli::FramePattern input(setup_.input);
    if (cli::IsVideoPath(setup_.input)) {
        std::string why;
        // This reader serves only for the header, giving the frame count and colour, and closes at
        // the end of the block. VideoFrameAt opens its own cursor when a frame is needed.
        const std::unique_ptr<cli::VideoReader> reader = cli::OpenVideoFile(
            setup_.input, &why,
            cli::ReadLimits{context_.limits.maxPixels,
                            context_.limits.maxMemory != 0 ? context_.limits.maxMemory : cli::MachineMemory()});
        if (!reader) throw cli::ToolError("cannot read " + setup_.input + ": " + why);
        if (reader->header().frameCount < 1) throw cli::ToolError("cannot read " + setup_.input + ": it has no frames");
        // Video frames count from 1. The ascending order is needed by the binary search in Parse.
        for (int64_t frame = 1; frame <= reader->header().frameCount; ++frame) frames_.push_back(frame);
        // Its frames download as PNG images.
        spaces_ = std::make_shared<cli::FrameColour>(setup_.colour, cli::VideoSpaceFor(reader->header().colour),
                                                     cli::ImageSpaceFor(".png"));
    } else if (input.isSequence()) {
        frames_ = input.framesOnDisk();
        if (frames_.empty()) throw cli::ToolError("no frames of " + setup_.input + " were found");
        // One plain file name could not hold several frames, so this is refused at start-up rather
        // than at the first download.
        if (!cli::FramePattern(output_).isSequence()) {
            throw cli::UsageError("the input " + setup_.input +
                                  " is a frame sequence: the output needs a frame "
                                  "pattern such as out.%04d.png, not " +
                                  output_);
        }
    } else {
        // A still image has the single frame number 0.
        frames_.push_back(0);
    }
    // Parse looks the frame up in frames_, so this must follow the branches that fill it.
    start_ = Parse("", setup_.start);
    // Still null unless the video branch set it. For a sequence, the first frame's file decides
    // the input space for all frames.
    if (!spaces_) {
        spaces_ = std::make_shared<cli::FrameColour>(setup_.colour,
                                                     cli::InputImageSpaceFor(input.fileFor(frames_.front())),
                                                     cli::ImageSpaceFor(output_));
    }
    display_ = cli::DisplayConversion(spaces_->working());
    // Layer takes layerMutex_ itself, so the locks are taken in the same order as in RenderFull.
    // The frame read here for its size also stays cached for the first preview.
    std::lock_guard<std::mutex> lock(renderMutex_);
    const std::shared_ptr<const CachedLayer> first = Layer(frames_.front());
    firstWidth_ = first->read.image.width();
    firstHeight_ = first->read.image.height();
}

// True for any video, even one of a single frame, and for any frame pattern, however many files
// match it.
bool RenderSession::isSequence() const {
    return cli::IsVideoPath(setup_.input) || cli::FramePattern(setup_.input).isSequence();
}

// Builds settings from a request's text. An empty frame means the first one; a bad frame or an
// unknown parameter name throws UsageError. Tracks come out in the order of parameters_, not in
// the map's alphabetical order.
PreviewSettings RenderSession::Parse(const std::string& frame, const std::map<std::string, std::string>& values) const {
    PreviewSettings settings;
    if (frame.empty()) {
        settings.frame = frames_.front();
    } else {
        const auto parsed = std::from_chars(frame.data(), frame.data() + frame.size(), settings.frame);
        // The whole text must be a number: "12a" stops before its end and is refused, as is a
        // number that is in range but has no frame.
        if (parsed.ec != std::errc() || parsed.ptr != frame.data() + frame.size() ||
            !std::binary_search(frames_.begin(), frames_.end(), settings.frame)) {
            throw cli::UsageError("frame \"" + frame + "\" is not a frame of " + setup_.input);
        }
    }
    for (const cli::ParameterOption& parameter : parameters_) {
        const auto value = values.find(parameter.option);
        // A parameter without a value gets no track. An unsupported one is skipped here, and the
        // loop below refuses it if a value was sent.
        if (value == values.end() || parameter.kind == cli::ParamKind::Unsupported) continue;
        settings.tracks.push_back(cli::ParseTrack(parameter, value->second));
    }
    // The loop above only looks up known names, so without this pass a misspelled one would be
    // dropped silently.
    for (const auto& value : values) {
        const std::string& name = value.first;
        const bool known = std::any_of(parameters_.begin(), parameters_.end(), [&](const cli::ParameterOption& p) {
            return p.option == name && p.kind != cli::ParamKind::Unsupported;
        });
        if (!known) throw cli::UsageError("the effect has no parameter --" + name);
    }
    return settings;
}

// Builds the command line for these settings, leaving out options that were not given.
// settings.frame plays no part, so the command covers the whole input.
std::string RenderSession::Command(const PreviewSettings& settings) const {
    std::vector<std::string> words = {setup_.tool};
    if (!setup_.pluginOption.empty()) {
        words.push_back("--plugin");
        words.push_back(setup_.pluginOption);
    }
    words.insert(words.end(), {"render", setup_.input, "-o", output_});
    if (setup_.maxPixels != 0) words.push_back("--max-pixels=" + std::to_string(setup_.maxPixels));
    if (setup_.maxMemory != 0) words.push_back("--max-memory=" + std::to_string(setup_.maxMemory));
    if (setup_.jobs != 0) words.push_back("--jobs=" + std::to_string(setup_.jobs));
    if (setup_.depthBits != 0) words.push_back("--depth=" + std::to_string(setup_.depthBits));
    const cli::ColourOptions& colour = setup_.colour;
    if (colour.input) words.push_back("--colorspace=" + *colour.input);
    if (colour.working) words.push_back("--working-space=" + *colour.working);
    if (colour.output) words.push_back("--output-colorspace=" + *colour.output);
    for (const cli::ParameterTrack& track : settings.tracks) {
        // Name and value form one word, so a value such as -5 cannot be taken for an option of its
        // own.
        words.push_back("--" + track.parameter->option + "=" + cli::FormatTrack(track));
    }
    std::string command;
    for (const std::string& word : words) {
        if (!command.empty()) command += ' ';
        // Quoting comes last, on the assembled word, so spaces or quotes in a value stay within
        // its argument.
        command += ShellWord(word);
    }
    return command;
}

std::string RenderSession::SettingsFile(const PreviewSettings& settings) const {
    return cli::SettingsText(parameters_, settings.tracks);
}

std::string RenderSession::SettingsFileName() const {
    const std::string name = fs::path(setup_.input).filename().string();
    // "shot.%04d.exr" gives "shot-settings.json". Without a dot, find returns npos and substr
    // keeps the whole name.
    return name.substr(0, name.find('.', 1)) + "-settings.json";
}

// The caller must hold layerMutex_ and keep it while using the returned frame: a later call may
// move the cursor or replace it.
cli::VideoFrame& RenderSession::VideoFrameAt(int64_t frame) {
    // A video written again since its reader opened it is opened again.
    struct stat file {};
    const bool found = ::stat(setup_.input.c_str(), &file) == 0;
    if (video_ && !(found && SameFile(videoFile_, file))) video_.reset();
    if (!video_) {
        // The file's state is noted before opening, so a write that lands in between shows up as a
        // difference at the next call.
        videoFile_ = file;
        const cli::FrameLimits& limits = context_.limits;
        video_ = std::make_unique<cli::VideoCursor>(
            setup_.input,
            cli::ReadLimits{limits.maxPixels, limits.maxMemory != 0 ? limits.maxMemory : cli::MachineMemory()});
    }
    return video_->At(frame);
}

// Returns the frame from the cache or reads it. The lock is held throughout, so a second request
// for the same frame waits and then finds it instead of reading it again.
std::shared_ptr<const RenderSession::CachedLayer> RenderSession::Layer(int64_t frame) {
    std::lock_guard<std::mutex> lock(layerMutex_);
    const std::string path = cli::FramePattern(setup_.input).fileFor(frame);
    struct stat file {};
    const bool found = ::stat(path.c_str(), &file) == 0;
    // A file written again since it was read is read again.
    if (layer_ && layer_->frame == frame && found && SameFile(layer_->file, file)) return layer_;
    auto layer = std::make_shared<CachedLayer>();
    layer->frame = frame;
    // Each reading gets a new number, even of the same frame, so ScaledLayer cannot reuse copies
    // made from older contents.
    layer->generation = ++generations_;
    layer->file = file;
    // The old frame is let go before the new one is read, so that both need not be in memory at
    // once unless a render still holds the old one.
    layer_.reset();
    const cli::FrameLimits& limits = context_.limits;
    if (cli::IsVideoPath(setup_.input)) {
        layer->read = cli::ReadLayerImage(VideoFrameAt(frame), "frame " + std::to_string(frame) + " of " + path,
                                          DepthOf(setup_), limits.maxPixels, limits.maxMemory);
    } else {
        layer->read = cli::ReadLayerImage(path, DepthOf(setup_), limits.maxPixels, limits.maxMemory);
    }
    layer_ = layer;
    return layer_;
}

// Keeps scaled copies with the most recently used first. The caller must hold renderMutex_, as
// scaled_ has no lock of its own.
std::shared_ptr<const cli::LayerImage> RenderSession::ScaledLayer(const std::shared_ptr<const CachedLayer>& layer,
                                                                  int32_t width, int32_t height) {
    // A few sizes are kept: the result's extent, and so the scale, changes with the
    // settings, back and forth while a control moves.
    constexpr size_t Kept = 4;
    auto found = std::find_if(scaled_.begin(), scaled_.end(), [&](const Scaled& s) {
        return s.of == layer->generation && s.width == width && s.height == height;
    });
    if (found == scaled_.end()) {
        // Copies of an earlier reading can no longer match and go first; only then does a full
        // list lose its last, least recently used entry.
        std::erase_if(scaled_, [&](const Scaled& s) { return s.of != layer->generation; });
        if (scaled_.size() >= Kept) scaled_.pop_back();
        Scaled made;
        made.of = layer->generation;
        made.width = width;
        made.height = height;
        made.image = std::make_shared<const cli::LayerImage>(ScaleLayer(layer->read.image.view(), width, height));
        scaled_.insert(scaled_.begin(), std::move(made));
    } else {
        // Moves the hit to the front and keeps the rest in order: with A B C D, a hit on C gives C
        // A B D.
        std::rotate(scaled_.begin(), found, found + 1);
    }
    return scaled_.front().image;
}

// Renders the frame small enough for the box, or returns nothing once wanted says the request is
// obsolete. An empty wanted means the picture is always made.
std::optional<PreviewPicture> RenderSession::RenderPreview(const PreviewSettings& settings, int32_t boxWidth,
                                                           int32_t boxHeight, const std::function<bool()>& wanted) {
    if (wanted && !wanted()) return std::nullopt;
    const auto start = std::chrono::steady_clock::now();
    // Read, or decoded, while another frame may still be rendering.
    const std::shared_ptr<const CachedLayer> layer = Layer(settings.frame);
    std::lock_guard<std::mutex> lock(renderMutex_);
    // Asked again because a newer request may have arrived while this one read its layer or waited
    // for the lock.
    if (wanted && !wanted()) return std::nullopt;
    const int32_t width = layer->read.image.width(), height = layer->read.image.height();
    // The values at the layer's full size; one that cannot be resolved is the page's mistake.
    const cli::FrameRenderer full = [&] {
        try {
            return cli::FrameRenderer(context_, settings.tracks, settings.frame, width, height, std::string());
        } catch (const cli::ToolError& error) {
            throw cli::UsageError(error.what());
        }
    }();
    // The result may have another extent than the layer, so it is the result that is fitted to the
    // box.
    const PF_LRect fullRect = full.PreRender(preview_);
    const double fullWidth = static_cast<double>(fullRect.right) - fullRect.left;
    const double fullHeight = static_cast<double>(fullRect.bottom) - fullRect.top;
    // A 2400 by 1350 result in an 800 by 600 box gives min(1, 0.333, 0.444), which StepScale
    // lowers to about 0.297. Box sides count as at least 16, so a tiny or zero box still yields a
    // picture. A zero extent divides to infinity, and the 1.0 then wins.
    const double scale = StepScale(
        std::min({1.0, std::max(16, boxWidth) / fullWidth, std::max(16, boxHeight) / fullHeight}));
    // At 0.297 a 1920 by 1080 layer becomes 571 by 321. The floor of 1 keeps a very thin layer
    // from vanishing.
    const int32_t previewWidth = std::max<int32_t>(1, static_cast<int32_t>(std::lround(width * scale)));
    const int32_t previewHeight = std::max<int32_t>(1, static_cast<int32_t>(std::lround(height * scale)));

    // Declared out here because input only views its pixels, which must last until Render returns.
    std::shared_ptr<const cli::LayerImage> scaled;
    PixelBuffer input = layer->read.image.view();
    std::optional<cli::FrameRenderer> shown;
    if (previewWidth != width || previewHeight != height) {
        scaled = ScaledLayer(layer, previewWidth, previewHeight);
        input = scaled->view();
        shown.emplace(full.ScaledTo(previewWidth, previewHeight));
    }
    cli::RenderedLayer rendered = (shown ? *shown : full).Render(preview_, input);
    PreviewPicture picture;
    picture.png = EncodePreviewPng(rendered.output.view(), display_.get());
    picture.layerWidth = width;
    picture.layerHeight = height;
    // Taken from the rounded sizes, so the two can differ slightly: 571/1920 is 0.2974 while
    // 321/1080 is 0.2972.
    picture.scaleX = static_cast<double>(previewWidth) / width;
    picture.scaleY = static_cast<double>(previewHeight) / height;
    picture.left = rendered.rect.left;
    picture.top = rendered.rect.top;
    picture.width = rendered.output.width;
    picture.height = rendered.output.height;
    // The buffer goes back to the session for reuse, so this must follow the encoding and the
    // reading of its size.
    preview_.session->recycle(std::move(rendered.output));
    // Counted from before the layer was read, so it includes reading and any wait for the render
    // lock.
    picture.renderMilliseconds =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return picture;
}

// Renders one frame at full size through the file writer into a private directory and returns the
// file's bytes. It holds renderMutex_ throughout, so previews wait; the directory goes away on
// return or on an exception.
FullPicture RenderSession::RenderFull(const PreviewSettings& settings) {
    std::lock_guard<std::mutex> lock(renderMutex_);
    const PrivateDirectory directory;
    FullPicture picture;
    const bool video = cli::IsVideoPath(setup_.input);
    if (video) {
        // A frame of a video comes as the image `brevan render VIDEO --frames N -o NAME.png` writes.
        char number[32];
        // Frame 7 with the output "clip-reflected.mov" is named "clip-reflected.0007.png".
        std::snprintf(number, sizeof number, ".%04lld.png", static_cast<long long>(settings.frame));
        picture.fileName = fs::path(output_).stem().string() + number;
    } else {
        picture.fileName = fs::path(cli::FramePattern(output_).fileFor(settings.frame)).filename().string();
    }
    cli::RenderOptions options;
    options.input = setup_.input;
    // Written to the private directory, so a download does not touch the file that output_ names.
    options.output = (directory.path() / picture.fileName).string();
    options.depth = DepthOf(setup_);
    options.maxPixels = context_.limits.maxPixels;
    options.maxMemory = context_.limits.maxMemory;
    options.tracks = settings.tracks;
    options.spaces = spaces_;
    if (video) {
        // Held until the render ends, because source points at the cursor's frame and a preview
        // reading another frame would change it.
        std::lock_guard<std::mutex> reading(layerMutex_);
        const cli::FrameSource source{&VideoFrameAt(settings.frame),
                                      "frame " + std::to_string(settings.frame) + " of " + setup_.input};
        cli::RenderFrameFile(module_, declared_, options, settings.frame, &full_, &source);
    } else if (frames_.size() > 1) {
        // A frame of a sequence lies on the canvas of all its frames, as the command writes it.
        const cli::FramePattern input(setup_.input);
        cli::ImageHeaders headers(setup_.input);
        const cli::Canvas canvas =
            cli::ChooseCanvas(options.canvas, cli::CanvasFrames{context_, settings.tracks, frames_,
                                                                [&](int64_t frame) { return headers.layerSize(frame); },
                                                                [&](int64_t frame) { return input.fileFor(frame); }});
        cli::RenderFrameFile(module_, declared_, options, settings.frame, &full_, nullptr, &canvas.rect);
    } else {
        cli::RenderFrameFile(module_, declared_, options, settings.frame, &full_);
    }
    std::ifstream file(options.output, std::ios::binary);
    picture.bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    // The iterators work on the buffer and leave the stream's state alone, so what this catches is
    // a file that could not be opened.
    if (!file.good() && !file.eof()) throw cli::ToolError("cannot read back the rendered " + options.output);
    return picture;
}

}  // namespace brevan::preview
