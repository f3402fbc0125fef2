#include "standalone/modules/video/VideoDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "standalone/media/image/LimitTexts.h"
#include "standalone/modules/video/ColourTags.h"
#include "standalone/modules/video/FfmpegHandles.h"
#include "standalone/modules/video/FfmpegSupport.h"
#include "standalone/modules/video/IsoTables.h"
#include "standalone/modules/video/PacketSurvey.h"
#include "standalone/modules/video/StreamMetadata.h"

namespace brevan::video {

namespace {

using cli::ChannelType;

// What a decoded picture of width x height in format and its packed copy hold, in
// bytes; a format not yet known counts as 8-bit with alpha.
uint64_t DecodingBytes(int64_t width, int64_t height, int format) {
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
    const uint64_t pictureBits = descriptor != nullptr ? av_get_padded_bits_per_pixel(descriptor) : 32;
    const bool alpha = descriptor == nullptr || (descriptor->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
    const bool deep = descriptor != nullptr && descriptor->comp[0].depth > 8;
    const uint64_t packedBytes = (alpha ? 4 : 3) * (deep ? 2 : 1);
    const uint64_t pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    if (pixels > UINT64_MAX / 16) return UINT64_MAX;
    return pixels * pictureBits / 8 + pixels * packedBytes;
}

// Why a stream's picture of width x height may not be decoded under limits, or "".
std::string LimitRefusal(int64_t width, int64_t height, int format, const cli::ReadLimits& limits) {
    if (width <= 0 || height <= 0) return "";
    if (static_cast<uint64_t>(width) * static_cast<uint64_t>(height) > limits.maxPixels) {
        return cli::PixelLimitText(width, height, limits.maxPixels);
    }
    const uint64_t bytes = DecodingBytes(width, height, format);
    if (bytes > limits.maxBytes) return cli::MemoryLimitText(width, height, bytes, limits.maxBytes);
    return "";
}

// The largest picture a decoder may allocate, whatever the bitstream says: a picture and
// its packed copy take at least 4 bytes a pixel.
int64_t MaxDecodedPixels(const cli::ReadLimits& limits) {
    return static_cast<int64_t>(std::min<uint64_t>({limits.maxPixels, limits.maxBytes / 4, INT_MAX}));
}

// Options for each stream's decoder while the streams are probed, freed with them.
class ProbeOptions {
public:
    ProbeOptions(unsigned streams, int64_t maxPixels) : options_(streams, nullptr) {
        for (AVDictionary*& options : options_) {
            av_dict_set(&options, "threads", "1", 0);
            av_dict_set_int(&options, "max_pixels", maxPixels, 0);
        }
    }
    ~ProbeOptions() {
        for (AVDictionary*& options : options_) av_dict_free(&options);
    }
    ProbeOptions(const ProbeOptions&) = delete;
    ProbeOptions& operator=(const ProbeOptions&) = delete;
    AVDictionary** get() { return options_.empty() ? nullptr : options_.data(); }

private:
    std::vector<AVDictionary*> options_;
};

// Opens path and probes its streams, which decodes a frame of each: the pictures its
// header claims are held to the limits first.
FormatPtr OpenFormat(const std::string& path, const cli::ReadLimits& limits, std::string* error) {
    // The container is known by FFmpeg's own probe first: its QuickTime reader allocates
    // the sample tables at the sizes their boxes claim, which are held to the file here.
    const AVInputFormat* container = nullptr;
    int result = 0;
    {
        AVIOContext* opened = nullptr;
        result = avio_open(&opened, path.c_str(), AVIO_FLAG_READ);
        const std::unique_ptr<AVIOContext, InputCloser> input(opened);
        if (result >= 0) result = av_probe_input_buffer2(input.get(), &container, path.c_str(), nullptr, 0, 0);
    }
    if (result < 0) {
        *error = "not a video FFmpeg can read: " + DescribeFfmpegError(result);
        return nullptr;
    }
    if (container != nullptr && std::strcmp(container->name, "mov,mp4,m4a,3gp,3g2,mj2") == 0) {
        *error = IsoTablesBeyondTheFile(path);
        if (!error->empty()) return nullptr;
    }
    AVFormatContext* context = nullptr;
    result = avformat_open_input(&context, path.c_str(), container, nullptr);
    if (result < 0) {
        *error = "not a video FFmpeg can read: " + DescribeFfmpegError(result);
        return nullptr;
    }
    FormatPtr format(context);
    for (unsigned s = 0; s < context->nb_streams; ++s) {
        const AVCodecParameters& stream = *context->streams[s]->codecpar;
        if (stream.codec_type != AVMEDIA_TYPE_VIDEO) continue;
        *error = LimitRefusal(stream.width, stream.height, stream.format, limits);
        if (!error->empty()) return nullptr;
    }
    ProbeOptions options(context->nb_streams, MaxDecodedPixels(limits));
    result = avformat_find_stream_info(context, options.get());
    if (result < 0) {
        *error = "its streams cannot be read: " + DescribeFfmpegError(result);
        return nullptr;
    }
    return format;
}

// Frame threads hold a picture each: no more of them than the limit has room for, and
// a few at most, as the frames decoded here are rendered several at once (FFmpeg's own
// choice, a thread a core up to 16, held a picture each for little speed).
int DecoderThreads(const AVCodec& codec, uint64_t pictureBytes, const cli::ReadLimits& limits) {
    if ((codec.capabilities & AV_CODEC_CAP_FRAME_THREADS) == 0) return 0;
    constexpr uint64_t MostFrameThreads = 4;
    const uint64_t wanted = std::min<uint64_t>(std::max(std::thread::hardware_concurrency(), 1u), MostFrameThreads);
    const uint64_t room = limits.maxBytes / std::max<uint64_t>(pictureBytes, 1);
    return static_cast<int>(std::max<uint64_t>(std::min(room, wanted), 1));
}

// Converted pictures' memory, handed from frames that are done to the next ones: a
// fresh one a frame costs more in page faults than the conversion itself.
class PixelStore {
public:
    std::vector<uint8_t> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (spare_.empty()) return {};
        std::vector<uint8_t> pixels = std::move(spare_.back());
        spare_.pop_back();
        return pixels;
    }
    void give(std::vector<uint8_t> pixels) {
        if (pixels.capacity() == 0) return;
        std::lock_guard<std::mutex> lock(mutex_);
        spare_.push_back(std::move(pixels));
    }

private:
    std::mutex mutex_;
    std::vector<std::vector<uint8_t>> spare_;
};

class FfmpegFrame final : public cli::VideoFrame {
public:
    FfmpegFrame(FramePtr frame, const cli::FileHeader& header, std::shared_ptr<PixelStore> store)
        : frame_(std::move(frame)), header_(header), store_(std::move(store)) {}
    ~FfmpegFrame() override { store_->give(std::move(pixels_)); }

    const cli::FileHeader& header() const override { return header_; }
    bool readRows(int64_t y, int64_t count, int channelEnd, ChannelType type, void* rows) override {
        if (type != header_.type || channelEnd > header_.channels || y < 0 || count < 0 || y + count > header_.height) {
            error_ = "rows asked outside the frame";
            return false;
        }
        std::call_once(converted_, [&] {
            const int channels = header_.channels;
            const size_t channelBytes = header_.type == ChannelType::UInt8 ? 1 : 2;
            rowBytes_ = static_cast<int>(header_.width * channels * channelBytes);
            pixels_ = store_->take();
            pixels_.resize(static_cast<size_t>(rowBytes_) * header_.height);
            if (!ConvertFrame(*frame_, PackedFormat(channels, header_.type), pixels_.data(), rowBytes_, &error_)) {
                pixels_.clear();
            }
            frame_.reset();
        });
        if (pixels_.empty()) return false;
        const size_t channelBytes = header_.type == ChannelType::UInt8 ? 1 : 2;
        const size_t pixelBytes = header_.channels * channelBytes, outPixelBytes = channelEnd * channelBytes;
        auto* out = static_cast<uint8_t*>(rows);
        for (int64_t j = 0; j < count; ++j) {
            const uint8_t* in = pixels_.data() + static_cast<size_t>(y + j) * rowBytes_;
            if (outPixelBytes == pixelBytes) {
                std::memcpy(out, in, static_cast<size_t>(rowBytes_));
                out += rowBytes_;
                continue;
            }
            for (int64_t i = 0; i < header_.width; ++i, in += pixelBytes, out += outPixelBytes) {
                std::memcpy(out, in, outPixelBytes);
            }
        }
        return true;
    }
    std::string error() override { return error_.empty() ? "unknown error" : error_; }

private:
    FramePtr frame_;
    cli::FileHeader header_;
    std::shared_ptr<PixelStore> store_;
    std::once_flag converted_;
    std::vector<uint8_t> pixels_;
    int rowBytes_ = 0;
    std::string error_;
};

class FfmpegReader final : public cli::VideoReader {
public:
    bool open(const std::string& path, const cli::ReadLimits& limits, std::string* error) {
        path_ = path;
        format_ = OpenFormat(path, limits, error);
        if (!format_) return false;
        stream_ = av_find_best_stream(format_.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (stream_ < 0) {
            *error = "it holds no video stream";
            return false;
        }
        AVStream* stream = format_->streams[stream_];
        const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
        // FFmpeg's own VP9 decoder leaves out the alpha that WebM keeps beside the
        // picture; libvpx reads it.
        const AVDictionaryEntry* alphaMode = av_dict_get(stream->metadata, "alpha_mode", nullptr, 0);
        if (stream->codecpar->codec_id == AV_CODEC_ID_VP9 && alphaMode != nullptr &&
            std::strcmp(alphaMode->value, "1") == 0) {
            if (const AVCodec* libvpx = avcodec_find_decoder_by_name("libvpx-vp9")) codec = libvpx;
        }
        if (codec == nullptr) {
            *error = std::string("this FFmpeg has no decoder for its ") + avcodec_get_name(stream->codecpar->codec_id) +
                     " video";
            return false;
        }
        decoder_.reset(avcodec_alloc_context3(codec));
        if (!decoder_ || avcodec_parameters_to_context(decoder_.get(), stream->codecpar) < 0) {
            *error = "cannot set up its decoder";
            return false;
        }
        *error = LimitRefusal(stream->codecpar->width, stream->codecpar->height, stream->codecpar->format, limits);
        if (!error->empty()) return false;
        const uint64_t pictureBytes = DecodingBytes(stream->codecpar->width, stream->codecpar->height,
                                                    stream->codecpar->format);
        decoder_->max_pixels = MaxDecodedPixels(limits);
        // A ProRes frame is always cut into many slices: decoded a frame at a time on
        // every core, the first frame comes out at once, where frame threads would
        // first take in a frame for each thread (0.3 s at 1080p, before any render).
        const bool slices = codec->id == AV_CODEC_ID_PRORES && (codec->capabilities & AV_CODEC_CAP_SLICE_THREADS) != 0;
        if (slices) decoder_->thread_type = FF_THREAD_SLICE;
        decoder_->thread_count = slices ? 0 : DecoderThreads(*codec, pictureBytes, limits);  // 0: a thread a core
        decoder_->pkt_timebase = stream->time_base;
        // A damaged frame is a failure, not a picture with holes.
        decoder_->err_recognition |= AV_EF_EXPLODE | AV_EF_CRCCHECK;
        const int opened = avcodec_open2(decoder_.get(), codec, nullptr);
        if (opened < 0) {
            *error = "cannot open its " + std::string(codec->name) + " decoder: " + DescribeFfmpegError(opened);
            return false;
        }
        packet_.reset(av_packet_alloc());
        frame_.reset(av_frame_alloc());

        header_.width = stream->codecpar->width;
        header_.height = stream->codecpar->height;
        header_.codec = avcodec_get_name(stream->codecpar->codec_id);
        header_.timeBase = {stream->time_base.num, stream->time_base.den};
        const AVRational rate = av_guess_frame_rate(format_.get(), stream, nullptr);
        header_.frameRate = rate.num > 0 && rate.den > 0 ? cli::Rational{rate.num, rate.den} : cli::Rational{24, 1};
        const auto* descriptor = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(stream->codecpar->format));
        if (descriptor == nullptr) {
            *error = "its video has no pixel format FFmpeg knows";
            return false;
        }
        header_.hasAlpha = (descriptor->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
        header_.type = descriptor->comp[0].depth > 8 ? ChannelType::UInt16 : ChannelType::UInt8;
        header_.colour = ColourOf(*stream->codecpar);
        for (unsigned s = 0; s < format_->nb_streams; ++s) {
            if (format_->streams[s]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) ++header_.audioStreams;
        }
        frameHeader_.width = header_.width;
        frameHeader_.height = header_.height;
        frameHeader_.channels = header_.hasAlpha ? 4 : 3;
        frameHeader_.alphaChannel = header_.hasAlpha ? 3 : -1;
        frameHeader_.type = header_.type;
        frameHeader_.readerBytes = pictureBytes;
        tags_.open(*format_, *stream);
        return true;
    }

    // The frames are counted when first asked for: a reader that only decodes (a single
    // frame's) does not read the whole file for it.
    const cli::VideoHeader& header() const override {
        if (!surveyed_) {
            surveyed_ = true;
            PacketSurvey survey;
            std::string why;
            if (SurveyPackets(path_, *format_, stream_, &survey, &why)) {
                header_.frameCount = survey.frames;
                header_.cutShort = survey.cutShort;
            } else {
                header_.cutShort = why;
            }
        }
        return header_;
    }

    std::unique_ptr<cli::VideoFrame> next() override {
        while (true) {
            const int received = avcodec_receive_frame(decoder_.get(), frame_.get());
            if (received == 0) return Wrap();
            if (received == AVERROR_EOF) {
                error_ = pendingError_;  // the frames before a damaged one come out first
                failedFrame_ = framesOut_ + 1;
                return nullptr;
            }
            if (received != AVERROR(EAGAIN)) {
                error_ = "its video cannot be decoded: " + DescribeFfmpegError(received);
                failedFrame_ = framesOut_ + 1;
                return nullptr;
            }
            if (flushed_) return nullptr;
            const int read = av_read_frame(format_.get(), packet_.get());
            if (read == AVERROR_EOF) {
                avcodec_send_packet(decoder_.get(), nullptr);
                flushed_ = true;
                continue;
            }
            if (read < 0) {
                Stop("the file cannot be read: " + DescribeFfmpegError(read));
                continue;
            }
            if (packet_->stream_index != stream_) {
                av_packet_unref(packet_.get());
                continue;
            }
            if ((packet_->flags & AV_PKT_FLAG_CORRUPT) != 0) {
                av_packet_unref(packet_.get());
                Stop("its data is damaged or cut short");
                continue;
            }
            const int sent = avcodec_send_packet(decoder_.get(), packet_.get());
            av_packet_unref(packet_.get());
            if (sent < 0 && sent != AVERROR(EAGAIN)) {
                error_ = "its video cannot be decoded: " + DescribeFfmpegError(sent);
                failedFrame_ = framesOut_ + 1;
                return nullptr;
            }
        }
    }

    std::string error() override { return error_; }
    int64_t failedFrame() const override { return failedFrame_; }

private:
    // Nothing more is read; the frames already sent to the decoder still come out.
    void Stop(const std::string& why) {
        pendingError_ = why;
        avcodec_send_packet(decoder_.get(), nullptr);
        flushed_ = true;
    }

    std::unique_ptr<cli::VideoFrame> Wrap() {
        if (frame_->decode_error_flags != 0 || (frame_->flags & AV_FRAME_FLAG_CORRUPT) != 0) {
            av_frame_unref(frame_.get());
            error_ = "its video is damaged";
            failedFrame_ = framesOut_ + 1;
            return nullptr;
        }
        if (frame_->width != header_.width || frame_->height != header_.height) {
            error_ = "the picture changes size from " + std::to_string(header_.width) + " x " +
                     std::to_string(header_.height) + " to " + std::to_string(frame_->width) + " x " +
                     std::to_string(frame_->height);
            failedFrame_ = framesOut_ + 1;
            av_frame_unref(frame_.get());
            return nullptr;
        }
        ++framesOut_;
        FramePtr taken(av_frame_alloc());
        av_frame_move_ref(taken.get(), frame_.get());
        int64_t pts = taken->best_effort_timestamp;
        if (pts == AV_NOPTS_VALUE) pts = nextPts_;
        const int64_t duration = taken->pkt_duration;
        nextPts_ = pts + std::max<int64_t>(duration, 1);
        frameHeader_.metadata.attributes = tags_.at(framesOut_ - 1);
        auto frame = std::make_unique<FfmpegFrame>(std::move(taken), frameHeader_, pixelStore_);
        frame->pts = pts;
        frame->duration = duration;
        return frame;
    }

    FormatPtr format_;
    CodecPtr decoder_;
    PacketPtr packet_;
    FramePtr frame_;
    std::shared_ptr<PixelStore> pixelStore_ = std::make_shared<PixelStore>();
    int stream_ = -1;
    bool flushed_ = false;
    int64_t nextPts_ = 0;
    int64_t framesOut_ = 0, failedFrame_ = 0;
    std::string pendingError_;
    std::string path_;
    mutable bool surveyed_ = false;
    mutable cli::VideoHeader header_;
    cli::FileHeader frameHeader_;
    FrameTags tags_;
    std::string error_;
};

}  // namespace

std::unique_ptr<cli::VideoReader> OpenFfmpegReader(const std::string& path, const cli::ReadLimits& limits,
                                                   std::string* error) {
    KeepFfmpegMessages();
    auto reader = std::make_unique<FfmpegReader>();
    if (!reader->open(path, limits, error)) return nullptr;
    return reader;
}

}  // namespace brevan::video
