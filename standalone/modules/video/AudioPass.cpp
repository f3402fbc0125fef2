/*
 * Opens the source a second time with a demuxer of its own and puts its audio into a muxer that
 * the caller owns. open() decides for each audio stream whether it is copied, converted or left
 * out, and adds the output streams; writeUntil() then reads packets in file order, and finish()
 * drains what is left. A copied packet only has its times moved, while a converted one goes
 * through decoder, trimming, resampler, fifo and encoder before it reaches the same muxer. Inside
 * Stream a failure is a non-empty string; AudioPass turns it into false and error().
 */
#include "standalone/modules/video/AudioPass.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>

#include "standalone/media/video/CodecChoice.h"
#include "standalone/modules/video/FfmpegHandles.h"
#include "standalone/modules/video/FfmpegSupport.h"

namespace brevan::video {

namespace {

// swr_free wants the address of the pointer, which the by-value parameter provides.
struct ResamplerFreer {
    void operator()(SwrContext* context) const { swr_free(&context); }
};
struct FifoFreer {
    void operator()(AVAudioFifo* fifo) const { av_audio_fifo_free(fifo); }
};
using ResamplerPtr = std::unique_ptr<SwrContext, ResamplerFreer>;
using FifoPtr = std::unique_ptr<AVAudioFifo, FifoFreer>;

// The audio codec each container gets when its input's must be converted.
struct AudioTarget {
    // Looked up by name, not by codec id, so exactly this encoder is used or the conversion fails.
    const char* encoder;
    const char* description;
};

// Matches the muxer's short name exactly; any container not listed gets PCM.
AudioTarget TargetFor(const AVOutputFormat& container, const AVCodecParameters& source) {
    const std::string name = container.name;
    if (name == "mp4" || name == "ipod" || name == "3gp") return {"aac", "AAC"};
    if (name == "webm" || name == "ogg") return {"libopus", "Opus"};
    // PCM as deep as the source, where it says: lossy sources decode to more than 16 bits
    // of little worth.
    const bool deep = source.bits_per_raw_sample > 16 || av_get_bits_per_sample(source.codec_id) > 16;
    // A FLAC source that states 24 raw bits gives 24-bit PCM, and so does 32-bit PCM. AAC states
    // no depth in either place, so both tests see 0 and it becomes 16-bit.
    return deep ? AudioTarget{"pcm_s24le", "24-bit PCM"} : AudioTarget{"pcm_s16le", "16-bit PCM"};
}

// Packets of a stream being converted that start this long before the first frame are
// not decoded: the decoder needs a little of what comes before, not all of it.
constexpr double DecodedBeforeStart = 1.0;

// The number is the stream's index among all streams of the source, video included, so the first
// audio stream may well be "audio stream 1 (aac)".
std::string StreamName(const AVStream& stream) {
    return "audio stream " + std::to_string(stream.index) + " (" + avcodec_get_name(stream.codecpar->codec_id) + ")";
}

// Shared by CheckFfmpegAudio and AudioPass::open, so the early check and the real run refuse in
// the same words.
std::string RefusedCopy(const AVOutputFormat& container, const AVStream& stream) {
    return StreamName(stream) + " cannot be copied: " + cli::WithArticle(container.name) +
           " file cannot hold it (--audio convert makes " + TargetFor(container, *stream.codecpar).description +
           " of it)";
}

}  // namespace

// Only Copy makes the result depend on what the container can hold, so the other settings return
// at once without opening the source. The container is guessed from the path's name alone, as no
// muxer exists yet.
std::string CheckFfmpegAudio(const std::string& source, const std::string& path, cli::AudioHandling handling) {
    KeepFfmpegMessages();
    if (handling != cli::AudioHandling::Copy) return "";
    const AVOutputFormat* container = av_guess_format(nullptr, path.c_str(), nullptr);
    if (container == nullptr) return "";  // the video's own check names this
    AVFormatContext* opened = nullptr;
    int result = avformat_open_input(&opened, source.c_str(), nullptr, nullptr);
    // A failed avformat_open_input leaves the pointer null, so the handle can take it before the
    // result is looked at.
    const FormatPtr input(opened);
    if (result < 0 || (result = avformat_find_stream_info(input.get(), nullptr)) < 0) {
        return "cannot read the audio of " + source + ": " + DescribeFfmpegError(result);
    }
    // The first stream that does not fit decides. A source with no audio at all passes.
    for (unsigned s = 0; s < input->nb_streams; ++s) {
        const AVStream& stream = *input->streams[s];
        if (stream.codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
        if (!ContainerTakes(container, *stream.codecpar)) return RefusedCopy(*container, stream);
    }
    return "";
}

// Asks in two steps. The codec table is only trusted for a clear no (0); a yes, or the negative
// answer for "not known", goes on to a trial muxer with this one stream, whose own initialisation
// decides.
bool ContainerTakes(const AVOutputFormat* container, const AVCodecParameters& parameters) {
    if (avformat_query_codec(container, parameters.codec_id, FF_COMPLIANCE_NORMAL) == 0) return false;
    AVFormatContext* scratch = nullptr;
    if (avformat_alloc_output_context2(&scratch, container, nullptr, nullptr) < 0 || scratch == nullptr) return false;
    bool takes = false;
    AVStream* stream = avformat_new_stream(scratch, nullptr);
    if (stream != nullptr && avcodec_parameters_copy(stream->codecpar, &parameters) >= 0 &&
        avio_open_dyn_buf(&scratch->pb) >= 0) {
        // The tag belongs to the source's container and could make this muxer refuse a codec it
        // does hold; 0 lets it choose its own. AudioPass::open clears it for the same reason.
        stream->codecpar->codec_tag = 0;
        // Success has more than one non-negative value here, so the test is >= 0. No header is
        // written.
        takes = avformat_init_output(scratch, nullptr) >= 0;
        uint8_t* bytes = nullptr;
        // Closing frees the I/O context but hands its buffer to the caller, so the bytes are freed
        // separately and pb is cleared rather than left dangling.
        avio_close_dyn_buf(scratch->pb, &bytes);
        av_free(bytes);
        scratch->pb = nullptr;
    }
    avformat_free_context(scratch);
    TakeFfmpegMessage();  // the refusal is reported as a note instead
    return takes;
}

// One audio stream of the source and its stream in the output; a converted one also
// decodes, resamples and encodes again.
struct AudioPass::Stream {
    // Index of the stream in the source, which writeUntil compares with each packet's
    // stream_index.
    int input = -1;
    AVRational inputBase{1, 1};
    // Belongs to the muxer and is not freed here.
    AVStream* output = nullptr;
    // Both stay null for a copied stream.
    CodecPtr decoder, encoder;
    ResamplerPtr resampler;
    // Evens out sizes: the resampler delivers any number of samples, while the encoder may insist
    // on a fixed number per frame. Holds samples in the encoder's format.
    FifoPtr fifo;
    FramePtr decoded;
    PacketPtr encoded;
    // Counted in samples at the encoder's rate. Set once, by the first samples kept, then advanced
    // by encode().
    int64_t nextPts = AV_NOPTS_VALUE;  // of the next sample given to the encoder
    double nextSeconds = 0;            // of the next decoded sample, where a frame has no time

    bool converted() const { return encoder != nullptr; }

    // Returns why the stream cannot be converted, or "" when it is ready. The resampler is not
    // made here but in take().
    std::string open(const AVStream& source, const AudioTarget& target, AVFormatContext& muxer) {
        const AVCodec* decoding = avcodec_find_decoder(source.codecpar->codec_id);
        if (decoding == nullptr) return "this FFmpeg cannot decode it";
        decoder.reset(avcodec_alloc_context3(decoding));
        if (!decoder || avcodec_parameters_to_context(decoder.get(), source.codecpar) < 0) return "out of memory";
        // Lets the decoder relate frame times to packet times; take() reads them in this unit.
        decoder->pkt_timebase = source.time_base;
        int result = avcodec_open2(decoder.get(), decoding, nullptr);
        if (result < 0) return "it cannot be decoded: " + DescribeFfmpegError(result);
        const AVCodec* encoding = avcodec_find_encoder_by_name(target.encoder);
        if (encoding == nullptr) return std::string("this FFmpeg has no ") + target.encoder + " encoder";
        encoder.reset(avcodec_alloc_context3(encoding));
        if (!encoder) return "out of memory";
        // Starts from the encoder's first format, then prefers float if it is on offer. An encoder
        // that lists 16-bit and float gets float; pcm_s24le lists neither float format and keeps
        // its first.
        encoder->sample_fmt = encoding->sample_fmts != nullptr ? encoding->sample_fmts[0] : AV_SAMPLE_FMT_S16;
        for (const AVSampleFormat* f = encoding->sample_fmts; f != nullptr && *f != AV_SAMPLE_FMT_NONE; ++f) {
            if (*f == AV_SAMPLE_FMT_FLTP || *f == AV_SAMPLE_FMT_FLT) encoder->sample_fmt = *f;
        }
        const int rate = source.codecpar->sample_rate > 0 ? source.codecpar->sample_rate : 48000;
        encoder->sample_rate = rate;
        // An exact match wins, then 48000, then the first rate listed. With 96000, 88200, 64000,
        // 48000, 44100 and a 44100 source, the choice moves from 96000 to 48000 to 44100. The
        // search goes on past 48000 because the exact rate may come later.
        if (const int* rates = encoding->supported_samplerates; rates != nullptr) {
            encoder->sample_rate = rates[0];
            for (; *rates != 0; ++rates) {
                if (*rates == rate || *rates == 48000) encoder->sample_rate = *rates;
                if (*rates == rate) break;
            }
        }
        const int channels = std::max(source.codecpar->ch_layout.nb_channels, 1);
        // A source may give only a channel count with no order. The default layout for that count
        // then stands in, such as stereo for 2.
        if (source.codecpar->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC ||
            av_channel_layout_copy(&encoder->ch_layout, &source.codecpar->ch_layout) < 0) {
            av_channel_layout_default(&encoder->ch_layout, channels);
        }
        // One tick is one sample, which is what allows encode() to advance nextPts by nb_samples.
        encoder->time_base = AVRational{1, encoder->sample_rate};
        // 96 kbit/s a channel, counting six at most: stereo gets 192000, 5.1 gets 576000, and so
        // do eight channels. PCM's rate follows from its format.
        if (std::strncmp(target.encoder, "pcm_", 4) != 0) encoder->bit_rate = 96000LL * std::min(channels, 6);
        // Such containers keep the codec's setup data in their own header instead of in the
        // packets. The flag has to be set before the encoder is opened.
        if ((muxer.oformat->flags & AVFMT_GLOBALHEADER) != 0) encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        result = avcodec_open2(encoder.get(), encoding, nullptr);
        if (result < 0)
            return std::string("the ") + target.description + " encoder cannot take it: " + DescribeFfmpegError(result);
        // Added only once decoder and encoder are open, so a stream that fails there leaves no
        // empty stream in the muxer when AudioPass::open carries on without it.
        output = avformat_new_stream(&muxer, nullptr);
        if (output == nullptr || avcodec_parameters_from_context(output->codecpar, encoder.get()) < 0) {
            return "out of memory";
        }
        // Only a proposal: the muxer may change it when it writes its header, so send() rescales
        // to the value found at that time.
        output->time_base = encoder->time_base;
        // 4096 is a starting size; the fifo grows when more is written.
        fifo.reset(av_audio_fifo_alloc(encoder->sample_fmt, encoder->ch_layout.nb_channels, 4096));
        decoded.reset(av_frame_alloc());
        encoded.reset(av_packet_alloc());
        if (!fifo || !decoded || !encoded) return "out of memory";
        return "";
    }

    // Decodes packet (null: the end) and encodes its samples from start to end (seconds
    // of the source), moved to start at 0.
    std::string convert(const AVPacket* packet, double start, double end, AVFormatContext& muxer) {
        // Each call empties the decoder before it returns, so it has room for the next packet.
        // AVERROR_EOF is let through because a decoder already told of the end answers with it.
        int result = avcodec_send_packet(decoder.get(), packet);
        if (result < 0 && result != AVERROR_EOF) return "cannot decode the audio: " + DescribeFfmpegError(result);
        // A packet may yield no frame or several.
        while ((result = avcodec_receive_frame(decoder.get(), decoded.get())) >= 0) {
            std::string why = take(*decoded, start, end, muxer);
            av_frame_unref(decoded.get());
            if (!why.empty()) return why;
        }
        if (result != AVERROR(EAGAIN) && result != AVERROR_EOF) {
            return "cannot decode the audio: " + DescribeFfmpegError(result);
        }
        if (packet != nullptr) return "";
        // The end is drained in the order the samples flow: resampler into fifo, fifo into
        // encoder, encoder into muxer. Another order would lose the tail. Without a resampler no
        // sample was ever kept, so there is nothing in it to fetch.
        if (resampler) {
            std::string why = resample(nullptr, 0, muxer);
            if (!why.empty()) return why;
        }
        std::string why = encode(true, muxer);
        if (!why.empty()) return why;
        return send(nullptr, muxer);
    }

    // Cuts one decoded frame to the part between start and end, then resamples it. Samples skip up
    // to, but not including, keep are used.
    std::string take(AVFrame& frame, double start, double end, AVFormatContext& muxer) {
        if (frame.sample_rate <= 0 || frame.nb_samples <= 0) return "";
        const int64_t stamp = frame.best_effort_timestamp != AV_NOPTS_VALUE ? frame.best_effort_timestamp : frame.pts;
        const double first = stamp != AV_NOPTS_VALUE ? static_cast<double>(stamp) * av_q2d(inputBase) : nextSeconds;
        const double rate = frame.sample_rate;
        // Updated before any trimming, so frames that are dropped still move the clock for a
        // following frame without a time.
        nextSeconds = first + frame.nb_samples / rate;
        // With start 2.0 and a frame of 1024 samples at 48000 Hz beginning at 1.99, skip is 0.01 *
        // 48000 = 480. If end is 2.005, keep is 0.015 * 48000 = 720, and 240 samples remain.
        // Frames wholly outside clamp to keep <= skip.
        const int64_t skip = std::clamp<int64_t>(std::llround((start - first) * rate), 0, frame.nb_samples);
        // An infinite end is handled apart because llround has no defined result for infinity.
        const int64_t keep = std::isinf(end)
                                 ? frame.nb_samples
                                 : std::clamp<int64_t>(std::llround((end - first) * rate), 0, frame.nb_samples);
        if (keep <= skip) return "";
        // Made from the first frame kept, as the decoder's real format and layout are certain only
        // when a frame is out.
        if (!resampler) {
            SwrContext* made = nullptr;
            if (swr_alloc_set_opts2(&made, &encoder->ch_layout, encoder->sample_fmt, encoder->sample_rate,
                                    &frame.ch_layout, static_cast<AVSampleFormat>(frame.format), frame.sample_rate, 0,
                                    nullptr) < 0 ||
                swr_init(made) < 0) {
                swr_free(&made);
                return "cannot convert the audio's samples";
            }
            resampler.reset(made);
        }
        // Keeps a late start: audio that begins 0.5 s after start gets 24000 at 48000 Hz, not 0.
        // The lower bound guards against rounding below zero.
        if (nextPts == AV_NOPTS_VALUE) {
            const double at = first + static_cast<double>(skip) / rate - start;
            nextPts = std::max<int64_t>(0, std::llround(at * encoder->sample_rate));
        }
        const auto format = static_cast<AVSampleFormat>(frame.format);
        const int bytes = av_get_bytes_per_sample(format), channels = frame.ch_layout.nb_channels;
        std::vector<const uint8_t*> planes;
        // Planar audio has one plane per channel, so the offset counts one channel's samples;
        // packed audio has a single plane holding all of them. Skipping 480 samples of packed
        // 16-bit stereo is 480 * 2 * 2 = 1920 bytes. extended_data also reaches channels beyond
        // the eight that data holds.
        if (av_sample_fmt_is_planar(format) != 0) {
            for (int c = 0; c < channels; ++c) planes.push_back(frame.extended_data[c] + skip * bytes);
        } else {
            planes.push_back(frame.extended_data[0] + skip * bytes * channels);
        }
        return resample(planes.data(), static_cast<int>(keep - skip), muxer);
    }

    // Resamples count samples of planes (null: what the resampler still holds) into the fifo.
    std::string resample(const uint8_t** planes, int count, AVFormatContext& muxer) {
        // An upper bound that includes samples still held from earlier calls, so the conversion
        // below has room for everything it can give.
        const int room = swr_get_out_samples(resampler.get(), count);
        if (room <= 0) return "";
        FramePtr scratch(av_frame_alloc());
        if (!scratch) return "out of memory";
        // Format, sample count and layout must be set before av_frame_get_buffer, which sizes the
        // buffer from them.
        scratch->format = encoder->sample_fmt;
        scratch->nb_samples = room;
        if (av_channel_layout_copy(&scratch->ch_layout, &encoder->ch_layout) < 0 ||
            av_frame_get_buffer(scratch.get(), 0) < 0) {
            return "out of memory";
        }
        const int made = swr_convert(resampler.get(), scratch->extended_data, room, planes, count);
        if (made < 0) return "cannot convert the audio's samples";
        if (made > 0 &&
            av_audio_fifo_write(fifo.get(), reinterpret_cast<void**>(scratch->extended_data), made) < made) {
            return "out of memory";
        }
        // Encoding after each write keeps less than one encoder frame waiting in the fifo.
        return encode(false, muxer);
    }

    // Encodes the fifo's whole frames, and with all what is left, padded with silence
    // where the encoder takes only whole frames.
    std::string encode(bool all, AVFormatContext& muxer) {
        // PCM encoders report a frame size of 0 and take any count; they are given 1024 samples at
        // a time.
        const bool whole = encoder->frame_size > 0 &&
                           (encoder->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) == 0;
        const int size = whole ? encoder->frame_size : 1024;
        const bool smallLast = (encoder->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME) != 0 || !whole;
        // The fifo has samples only after take() has set nextPts, so no frame leaves here without
        // a time.
        while (av_audio_fifo_size(fifo.get()) >= size || (all && av_audio_fifo_size(fifo.get()) > 0)) {
            const int count = std::min(av_audio_fifo_size(fifo.get()), size);
            FramePtr frame(av_frame_alloc());
            if (!frame) return "out of memory";
            frame->format = encoder->sample_fmt;
            frame->sample_rate = encoder->sample_rate;
            // With a size of 1024 and 300 samples left, an encoder that accepts a short last frame
            // gets 300; any other gets 1024, of which 724 are silence.
            frame->nb_samples = count < size && !smallLast ? size : count;
            if (av_channel_layout_copy(&frame->ch_layout, &encoder->ch_layout) < 0 ||
                av_frame_get_buffer(frame.get(), 0) < 0) {
                return "out of memory";
            }
            // The new buffer's contents are undefined, so it is silenced whole and the real
            // samples are then read over its beginning.
            av_samples_set_silence(frame->extended_data, 0, frame->nb_samples, frame->ch_layout.nb_channels,
                                   encoder->sample_fmt);
            av_audio_fifo_read(fifo.get(), reinterpret_cast<void**>(frame->extended_data), count);
            frame->pts = nextPts;
            nextPts += frame->nb_samples;
            std::string why = send(frame.get(), muxer);
            if (!why.empty()) return why;
        }
        return "";
    }

    // Gives the encoder one frame, or null to flush it, and writes every packet that is ready.
    std::string send(const AVFrame* frame, AVFormatContext& muxer) {
        int result = avcodec_send_frame(encoder.get(), frame);
        if (result < 0) return "cannot encode the audio: " + DescribeFfmpegError(result);
        while ((result = avcodec_receive_packet(encoder.get(), encoded.get())) >= 0) {
            av_packet_rescale_ts(encoded.get(), encoder->time_base, output->time_base);
            encoded->stream_index = output->index;
            // The muxer takes over the packet's data and leaves encoded blank, ready for the next
            // round.
            result = av_interleaved_write_frame(&muxer, encoded.get());
            if (result < 0) return "the audio cannot be written: " + DescribeFfmpegError(result);
        }
        // EAGAIN means that the encoder wants more input, AVERROR_EOF that it is fully flushed;
        // both end the loop normally.
        if (result != AVERROR(EAGAIN) && result != AVERROR_EOF) {
            return "cannot encode the audio: " + DescribeFfmpegError(result);
        }
        return "";
    }
};

// Defined here, like the destructor, because the header only declares Stream, and the vector of
// unique_ptr needs the whole type.
AudioPass::AudioPass() = default;

// Frees the packet, with any data it still holds, and the input. The muxer and its streams stay
// with the caller.
AudioPass::~AudioPass() {
    av_packet_free(&packet_);
    if (input_ != nullptr) avformat_close_input(&input_);
}

// Keeps the first message, the nearest to the cause. Returns false so that callers can return its
// result directly.
bool AudioPass::fail(const std::string& message) {
    if (error_.empty()) error_ = message;
    return false;
}

// Keeps the muxer's address, so the muxer must outlive the last call to writeUntil() or finish().
bool AudioPass::open(const std::string& source, double start, cli::AudioHandling handling, AVFormatContext& muxer,
                     std::vector<std::string>& notes) {
    source_ = source;
    start_ = start;
    muxer_ = &muxer;
    int result = avformat_open_input(&input_, source.c_str(), nullptr, nullptr);
    if (result < 0 || (result = avformat_find_stream_info(input_, nullptr)) < 0) {
        return fail("cannot read the audio of " + source + ": " + DescribeFfmpegError(result));
    }
    const std::string container = cli::WithArticle(muxer.oformat->name) + " file";
    for (unsigned s = 0; s < input_->nb_streams; ++s) {
        AVStream* stream = input_->streams[s];
        stream->discard = AVDISCARD_ALL;  // the demuxer then skips the rest, the video above all
        if (stream->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
        const std::string named = StreamName(*stream);
        const bool takes = ContainerTakes(muxer.oformat, *stream->codecpar);
        const AudioTarget target = TargetFor(*muxer.oformat, *stream->codecpar);
        if (handling == cli::AudioHandling::Copy && !takes) return fail(RefusedCopy(*muxer.oformat, *stream));
        auto kept = std::make_unique<Stream>();
        kept->input = static_cast<int>(s);
        kept->inputBase = stream->time_base;
        // Copy has already returned if the container refuses, so a refused stream here is being
        // converted as a fallback, or because Convert was asked for.
        if (handling == cli::AudioHandling::Convert || !takes) {
            const std::string why = kept->open(*stream, target, muxer);
            if (!why.empty()) {
                // A conversion that was asked for must succeed; as a fallback it may fail, and the
                // stream is then dropped with a note. A dropped stream keeps AVDISCARD_ALL.
                if (handling == cli::AudioHandling::Convert) {
                    return fail(named + " cannot be converted to " + target.description + ": " + why);
                }
                notes.push_back(named + " is left out: " + container + " cannot hold it, and it cannot be " +
                                "converted to " + target.description + ": " + why);
                continue;
            }
            if (!takes) {
                notes.push_back(named + " is converted to " + target.description + ": " + container +
                                " cannot hold it as it is");
            }
        } else {
            kept->output = avformat_new_stream(&muxer, nullptr);
            if (kept->output == nullptr || avcodec_parameters_copy(kept->output->codecpar, stream->codecpar) < 0) {
                return fail("cannot set up the audio streams");
            }
            kept->output->codecpar->codec_tag = 0;
            kept->output->time_base = stream->time_base;
        }
        av_dict_copy(&kept->output->metadata, stream->metadata, 0);
        // Turned back on only now that the stream is certain to be used.
        stream->discard = AVDISCARD_DEFAULT;
        streams_.push_back(std::move(kept));
    }
    // No audio to pass on is a success. The closed, null input makes writeUntil() return at once,
    // and finish() then has no streams to flush.
    if (streams_.empty()) {
        avformat_close_input(&input_);
        return true;
    }
    packet_ = av_packet_alloc();
    return packet_ != nullptr || fail("out of memory");
}

// Moves both times by the same amount, which preserves their order. With start 2.0 and a time base
// of 1/48000 the shift is 96000 ticks; the 0.5 rounds to the nearest.
bool AudioPass::copyPacket(Stream& stream, AVPacket& packet) {
    const int64_t shift = static_cast<int64_t>(start_ / av_q2d(stream.inputBase) + 0.5);
    if (packet.pts != AV_NOPTS_VALUE) packet.pts -= shift;
    if (packet.dts != AV_NOPTS_VALUE) packet.dts -= shift;
    // The byte position in the source means nothing in the output.
    packet.pos = -1;
    av_packet_rescale_ts(&packet, stream.inputBase, stream.output->time_base);
    packet.stream_index = stream.output->index;
    // This takes over the packet's data too, so writeUntil() does not unref after a copy.
    const int written = av_interleaved_write_frame(muxer_, &packet);
    return written >= 0 || fail("the audio cannot be written: " + DescribeFfmpegError(written));
}

// Can be called again and again with a growing until. At most one packet is held over between
// calls, marked by pending_, and it is looked at before another is read.
bool AudioPass::writeUntil(double until) {
    if (input_ == nullptr) return true;
    while (true) {
        if (!pending_) {
            const int read = av_read_frame(input_, packet_);
            if (read == AVERROR_EOF) break;
            if (read < 0) return fail("cannot read the audio of " + source_ + ": " + DescribeFfmpegError(read));
            pending_ = true;
        }
        const auto found = std::find_if(streams_.begin(), streams_.end(), [&](const std::unique_ptr<Stream>& s) {
            return s->input == packet_->stream_index;
        });
        const int64_t stamp = packet_->pts != AV_NOPTS_VALUE ? packet_->pts : packet_->dts;
        // A packet without any time cannot be placed. Packets of other streams may still arrive
        // despite the discard setting.
        if (found == streams_.end() || stamp == AV_NOPTS_VALUE) {
            av_packet_unref(packet_);
            pending_ = false;
            continue;
        }
        Stream& stream = **found;
        const double seconds = static_cast<double>(stamp) * av_q2d(stream.inputBase);
        // A converted stream's samples are cut where the frames start; a copied one's
        // packets are taken whole from the first that starts there.
        const double from = stream.converted() ? start_ - DecodedBeforeStart : start_;
        // With start 10, a converted stream is decoded from 9 on and a copied one taken from 10
        // on.
        if (seconds < from || seconds >= end_) {
            av_packet_unref(packet_);
            pending_ = false;
            // Streams are interleaved: past the end in one is not yet past it in another.
            if (seconds >= end_ && streams_.size() == 1) break;
            continue;
        }
        // until counts from the first rendered frame: with start 10 and until 2, a packet at 12.5
        // is held, while one at exactly 12 is still written.
        if (seconds - start_ > until) return true;  // kept for later
        pending_ = false;
        if (stream.converted()) {
            const std::string why = stream.convert(packet_, start_, end_, *muxer_);
            av_packet_unref(packet_);
            if (!why.empty()) return fail(why);
        } else if (!copyPacket(stream, *packet_)) {
            return false;
        }
    }
    pending_ = false;
    return true;
}

// endAt() has to come before this if the audio is to be cut, since packets already written are not
// taken back. The infinite limit means that no packet is held over. Copied streams have nothing to
// flush, and the file's trailer is not written here.
bool AudioPass::finish() {
    if (!writeUntil(std::numeric_limits<double>::infinity())) return false;
    for (const std::unique_ptr<Stream>& stream : streams_) {
        if (!stream->converted()) continue;
        // The null packet starts the drain in Stream::convert, which still trims the decoder's
        // last frames to start_ and end_.
        const std::string why = stream->convert(nullptr, start_, end_, *muxer_);
        if (!why.empty()) return fail(why);
    }
    return true;
}

}  // namespace brevan::video
