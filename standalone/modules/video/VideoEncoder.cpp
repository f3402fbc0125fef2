/*
 * Encodes rendered frames into a video file through FFmpeg, with the tags and sound of a source
 * where one is given. A codec name picks a recipe, from which the writer sets up the encoder, the
 * stream and the container in open(). Frames then come from frameWriter(): their rows are
 * converted straight into pooled pictures, write() sends a picture to the encoder, and the packets
 * that come out go to the muxer with the sound due before them. close() flushes the encoder and
 * finishes the file, and must follow the last write(). The muxer's bytes pass through callbacks
 * into a checked file, whose own failure takes precedence in the messages.
 */
#include "standalone/modules/video/VideoEncoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platform/MachineCores.h"
#include "standalone/media/image/CheckedFile.h"
#include "standalone/modules/video/ColourTags.h"
#include "standalone/media/video/CodecChoice.h"
#include "standalone/modules/video/AudioPass.h"
#include "standalone/modules/video/FfmpegSupport.h"
#include "standalone/modules/video/StreamMetadata.h"

namespace brevan::video {

namespace {

using cli::ChannelType;

// How each codec the tool offers (VideoCodecChoices) is encoded.
struct CodecRecipe {
    const char* name;             // as --codec takes it
    const char* encoder;          // FFmpeg's encoder
    AVPixelFormat shallow, deep;  // for 8-bit renders and deeper ones
    int sizeStep;                 // width and height a multiple of this
    const char* profile;          // the encoder's, or null
    // ProRes's fixed quantiser: 4 gives files about the size its own rate control aims
    // at for 4444; XQ, made to keep more, gets a finer one.
    int quantiser;
};

// Where both formats are the same the render's depth does not matter: an 8-bit render to prores is
// stored at 10 bits, a 16-bit one to h264 at 8. The size step is 2 where the format halves the
// chroma planes (420, 422). The names must be those FindVideoCodec knows, or RecipeFor will not
// give the row out; the quantiser is read for ProRes alone.
const CodecRecipe Recipes[] = {
    {"prores", "prores_ks", AV_PIX_FMT_YUVA444P10LE, AV_PIX_FMT_YUVA444P10LE, 1, "4444", 4},
    {"prores-4444xq", "prores_ks", AV_PIX_FMT_YUVA444P10LE, AV_PIX_FMT_YUVA444P10LE, 1, "4444xq", 2},
    {"prores-422hq", "prores_ks", AV_PIX_FMT_YUV422P10LE, AV_PIX_FMT_YUV422P10LE, 2, "hq", 4},
    {"dnxhr-hq", "dnxhd", AV_PIX_FMT_YUV422P, AV_PIX_FMT_YUV422P, 2, "dnxhr_hq", 0},
    {"dnxhr-hqx", "dnxhd", AV_PIX_FMT_YUV422P10LE, AV_PIX_FMT_YUV422P10LE, 2, "dnxhr_hqx", 0},
    {"dnxhr-444", "dnxhd", AV_PIX_FMT_YUV444P10LE, AV_PIX_FMT_YUV444P10LE, 1, "dnxhr_444", 0},
    {"ffv1", "ffv1", AV_PIX_FMT_BGRA, AV_PIX_FMT_GBRAP16LE, 1, nullptr, 0},
    {"vp9", "libvpx-vp9", AV_PIX_FMT_YUVA420P, AV_PIX_FMT_YUVA420P, 2, nullptr, 0},
    {"h264", "libx264", AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV420P, 2, nullptr, 0},
    {"h265", "libx265", AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV420P10LE, 2, nullptr, 0},
};

// A name has to be in both tables, the tool's choices and the recipes here; null otherwise. The
// pointer is into the static table, so a writer can keep a reference to its recipe.
const CodecRecipe* RecipeFor(const std::string& name) {
    if (cli::FindVideoCodec(name) == nullptr) return nullptr;
    for (const CodecRecipe& recipe : Recipes) {
        if (name == recipe.name) return &recipe;
    }
    return nullptr;
}

// ProRes's quantiser: 4 gives files about the size its own rate control aims at for 4444.
constexpr int ProresQuantiser = 4;
// The lookup is not tested for null: a recipe got from RecipeFor has had its name found there
// already. The same holds for Alpha and SetRate.
std::string Description(const CodecRecipe& recipe) { return cli::FindVideoCodec(recipe.name)->description; }
bool Alpha(const CodecRecipe& recipe) { return cli::FindVideoCodec(recipe.name)->alpha; }

// Told by the encoder, not the name, so that the three ProRes rows match alike.
bool IsProres(const CodecRecipe& recipe) { return std::strcmp(recipe.encoder, "prores_ks") == 0; }

// Frame threads each hold a frame of their own: a few are enough to keep up. ProRes
// codes each frame on one thread, in about a third of the time the frame took to render,
// so a third of the cores keep up with renders on all of them (one a core held some
// 50 MB each, for a 1080p frame and its reflection, for nothing).
int Threads(const CodecRecipe& recipe) {
    const unsigned cores = static_cast<unsigned>(platform::UsableCores());
    // ProRes on 24 cores gets (24 + 2) / 3 = 8 threads; on 8 cores the third is 3, raised to 4; on
    // 2 cores it is held to 2. The other codecs get a thread a core up to 8.
    return static_cast<int>(IsProres(recipe) ? std::min(cores, std::max(4u, (cores + 2) / 3)) : std::min(cores, 8u));
}

// The slices FFV1 codes a frame in: 16, one a thread, where the size allows. A slice
// needs a row and a column of its own and must stay under the encoder's size limit, so
// a small canvas gets fewer and a huge one more. Searched in the encoder's own order of
// rows by columns (columns from rows to twice the rows), in which the count only grows.
int Ffv1Slices(int64_t width, int64_t height, int bits) {
    constexpr int64_t Planes = 4;  // RGB and alpha
    constexpr int64_t MaxSliceSize = 8 << 24, MaxSlices = 256, Wanted = 16;
    // One slice is the answer when no grid passes the tests below.
    int64_t chosen = 1;
    for (int64_t rows = 1; rows < 32; ++rows) {
        for (int64_t columns = rows; columns < 2 * rows; ++columns) {
            if (columns > width || rows > height || rows * columns > MaxSlices) continue;
            const int64_t sliceWidth = (width + columns - 1) / columns, sliceHeight = (height + rows - 1) / rows;
            // Slice sizes are rounded up, so it is the grid's largest slice that is held to the
            // limit. For 1920 x 1080 at 16 bits, one slice comes to 1920 * 1080 * 17 * 4 =
            // 141,004,800, over the 134,217,728 allowed, and is passed over; 4 x 4 comes to 480 *
            // 270 * 17 * 4 = 8,812,800.
            if (sliceWidth * sliceHeight * (bits + 1) * Planes > MaxSliceSize) continue;
            chosen = rows * columns;
            // At 1080p and 16 bits the accepted counts run 4, 6, 9, 12, 15 and stop at 16.
            if (chosen >= Wanted) return static_cast<int>(chosen);
        }
    }
    // Reached when no grid of 16 or more fits: a 3 x 2 canvas accepts 1, 4 and 6, and ends with 6.
    return static_cast<int>(chosen);
}

// The muxer writes through a CheckedFile, which keeps the first failed write.
int WriteBytes(void* opaque, uint8_t* bytes, int size);
int ReadBytes(void* opaque, uint8_t* bytes, int size);
int64_t SeekBytes(void* opaque, int64_t offset, int whence);

// What the three callbacks get as opaque. The file is read and written at explicit offsets, so the
// place FFmpeg believes it is at is kept here and shared by them.
struct OutputFile {
    explicit OutputFile(const std::string& path) : file(path) {}
    cli::CheckedFile file;
    int64_t position = 0;
};

int WriteBytes(void* opaque, uint8_t* bytes, int size) {
    auto* output = static_cast<OutputFile*>(opaque);
    output->file.write(bytes, static_cast<size_t>(size), output->position);
    output->position += size;
    // The file's error is sticky, so once a write has failed the later ones report failure too,
    // and the muxer cannot carry on as if the gap were not there.
    return output->file.error() != 0 ? AVERROR(output->file.error()) : size;
}

int ReadBytes(void* opaque, uint8_t* bytes, int size) {
    auto* output = static_cast<OutputFile*>(opaque);
    const size_t done = output->file.read(bytes, static_cast<size_t>(size), output->position);
    output->position += static_cast<int64_t>(done);
    // FFmpeg wants the end of the data as AVERROR_EOF, not as a count of 0; a short read is passed
    // on as it is.
    return done > 0 ? static_cast<int>(done) : AVERROR_EOF;
}

int64_t SeekBytes(void* opaque, int64_t offset, int whence) {
    auto* output = static_cast<OutputFile*>(opaque);
    // AVSEEK_FORCE is a flag added to whence and would miss the cases if left in. AVSEEK_SIZE asks
    // for the size and must leave the position alone; the others only move it, and the file is
    // touched at the next read or write.
    switch (whence & ~AVSEEK_FORCE) {
        case AVSEEK_SIZE: return output->file.size();
        case SEEK_SET: output->position = offset; break;
        case SEEK_CUR: output->position += offset; break;
        case SEEK_END: output->position = output->file.size() + offset; break;
        default: return AVERROR(EINVAL);
    }
    return output->position;
}

// The encoder's pictures, each plane's memory taken from a pool: a frame's planes are
// given back once the encoder is done with them and the next frame reuses them, instead
// of the pages of a fresh allocation faulted in and cleared every frame.
class PicturePool {
public:
    // On a failure the constructor just returns with ready_ false, which fill() then reports;
    // pools made by then are still released by the destructor.
    PicturePool(AVPixelFormat format, int width, int height) : format_(format), width_(width), height_(height) {
        int linesizes[4] = {};
        if (av_image_fill_linesizes(linesizes, format, width) < 0) return;
        ptrdiff_t strides[4] = {};
        for (int p = 0; p < 4; ++p) {
            // Rows are padded to whole steps of 64 bytes: in YUV420P a width of 1910 gives rows of
            // 1920 bytes for luma and, from 955, 960 for chroma. The plane sizes below are worked
            // out from these padded rows, so the two must stay in step.
            linesizes_[p] = FFALIGN(linesizes[p], Alignment);
            strides[p] = linesizes_[p];
        }
        size_t sizes[4] = {};
        if (av_image_fill_plane_sizes(sizes, format, height, strides) < 0) return;
        for (int p = 0; p < 4 && sizes[p] > 0; ++p) {
            // The extra bytes leave fill() room to move the start of the plane up to a 64-byte
            // boundary. Planes past the format's last have size 0 and get no pool, which is also
            // where fill() stops.
            pools_[p] = av_buffer_pool_init(sizes[p] + Alignment, nullptr);
            if (pools_[p] == nullptr) return;
        }
        ready_ = true;
    }
    ~PicturePool() {
        for (AVBufferPool*& pool : pools_) av_buffer_pool_uninit(&pool);  // freed as the last frame lets go
    }
    PicturePool(const PicturePool&) = delete;
    PicturePool& operator=(const PicturePool&) = delete;

    // Sets frame's planes; false when out of memory.
    bool fill(AVFrame& frame) {
        if (!ready_) return false;
        frame.format = format_;
        frame.width = width_;
        frame.height = height_;
        for (int p = 0; p < 4 && pools_[p] != nullptr; ++p) {
            // The frame holds a reference to each plane's buffer. The memory returns to the pool
            // when the last reference goes, the encoder's included; after a failure part way,
            // freeing the frame gives back the planes already taken.
            frame.buf[p] = av_buffer_pool_get(pools_[p]);
            if (frame.buf[p] == nullptr) return false;
            // A buffer starting at 0x1010 is used from 0x1040: 48 bytes in, within the 64 added to
            // its size.
            frame.data[p] = reinterpret_cast<uint8_t*>(
                FFALIGN(reinterpret_cast<uintptr_t>(frame.buf[p]->data), Alignment));
            frame.linesize[p] = linesizes_[p];
        }
        return true;
    }

private:
    static constexpr int Alignment = 64;
    AVPixelFormat format_;
    int width_, height_;
    int linesizes_[4] = {};
    AVBufferPool* pools_[4] = {};
    bool ready_ = false;
};

// One frame's rows, turned into the encoder's pixel format at close().
class EncoderFrame final : public cli::ImageFileWriter {
public:
    EncoderFrame(const CodecRecipe& recipe, PicturePool& pool, AVPixelFormat format, ChannelType type,
                 AVColorSpace space, AVColorRange range)
        : recipe_(recipe), pool_(pool), format_(format), type_(type), space_(space), range_(range) {}
    // This drops the frame's own references; an encoder still working on the picture holds its
    // own, so a frame may be destroyed right after write().
    ~EncoderFrame() override { av_frame_free(&frame_); }

    std::string formatName() const override { return recipe_.name; }
    bool supportsAlpha() const override { return Alpha(recipe_); }
    bool open(const std::string&, const cli::WriteHeader& header) override {
        width_ = header.width;
        height_ = header.height;
        channels_ = header.channels;
        // Rows are taken as packed, with no padding: 1920 pixels of 4 channels at 16 bits are
        // 15,360 bytes.
        rowBytes_ = static_cast<int>(width_ * channels_ * (type_ == ChannelType::UInt8 ? 1 : 2));
        frame_ = av_frame_alloc();
        if (frame_ == nullptr) return Fail("out of memory");
        frame_->format = format_;
        frame_->colorspace = space_;
        frame_->color_range = range_;
        if (!pool_.fill(*frame_)) return Fail("out of memory");
        // fill() has just set the video's size on the picture, so this compares the caller's
        // header with the video, before a row can be written outside the planes.
        if (frame_->width != width_ || frame_->height != height_) return Fail("the frame is not the video's size");
        return true;
    }
    ChannelType openedType() const override { return type_; }
    // Rows come in order, top to bottom, and go straight into the encoder's picture.
    bool writeRows(int64_t y, int64_t count, const void* rows) override {
        // A band has to start where the last one ended: in bands of 64, a 1080-row frame comes at
        // 0, 64, ... and ends with 56 rows at 1024.
        if (frame_ == nullptr || y != rowsDone_ || count < 0 || y + count > height_) return Fail("rows out of order");
        if (!ConvertRows(static_cast<const uint8_t*>(rows), rowBytes_, PackedFormat(channels_, type_),
                         static_cast<int>(y), static_cast<int>(count), *frame_, &error_)) {
            return false;
        }
        // Counted only once converted, so a band that failed is not taken by close() for a
        // finished one.
        rowsDone_ = y + count;
        return true;
    }
    // The conversion has been done band by band in writeRows(); closing only checks that the rows
    // reached the bottom.
    bool close() override { return rowsDone_ == height_ || Fail("the frame was cut short"); }
    std::string error() override { return error_; }

    // Lent to FfmpegWriter::write(), still owned here; null before open().
    AVFrame* frame() const { return frame_; }

private:
    bool Fail(const std::string& message) {
        error_ = message;
        return false;
    }

    const CodecRecipe& recipe_;
    // Borrowed from the writer, which therefore has to be alive when the frame is opened.
    PicturePool& pool_;
    AVPixelFormat format_;
    ChannelType type_;
    AVColorSpace space_;
    AVColorRange range_;
    int64_t width_ = 0, height_ = 0;
    int channels_ = 4, rowBytes_ = 0;
    int64_t rowsDone_ = 0;
    AVFrame* frame_ = nullptr;
    std::string error_;
};

// Owns the encoder, the muxer and the file of one output. open() must succeed before frameWriter()
// or write() is called, as they use its encoder and pool untested; destroying the writer without
// close() frees everything but leaves the file without its trailer.
class FfmpegWriter final : public cli::VideoWriter {
public:
    explicit FfmpegWriter(const CodecRecipe& recipe) : recipe_(recipe) {}
    ~FfmpegWriter() override { Release(); }

    bool open(const std::string& path, const std::string& formatName, const cli::VideoWriteHeader& header) override {
        header_ = header;
        // The container is chosen by formatName alone; path is only where the bytes go and may
        // have another extension.
        const AVOutputFormat* container = av_guess_format(nullptr, formatName.c_str(), nullptr);
        if (container == nullptr) return Fail("no video container is known for this file name");
        if (avformat_alloc_output_context2(&muxer_, container, nullptr, formatName.c_str()) < 0 || muxer_ == nullptr) {
            return Fail("cannot set up the " + std::string(container->name) + " container");
        }
        const AVCodec* codec = avcodec_find_encoder_by_name(recipe_.encoder);
        if (codec == nullptr) return Fail(std::string("this FFmpeg has no ") + recipe_.encoder + " encoder");
        encoder_ = avcodec_alloc_context3(codec);
        if (encoder_ == nullptr) return Fail("out of memory");
        deep_ = header.type != ChannelType::UInt8;
        pixelFormat_ = deep_ ? recipe_.deep : recipe_.shallow;
        const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(pixelFormat_);
        // A deep render reaches even an 8-bit codec at 16 bits: rounded once, in its YUV.
        frameType_ = descriptor->comp[0].depth > 8 || deep_ ? ChannelType::UInt16 : ChannelType::UInt8;
        encoder_->width = static_cast<int>(header.width);
        encoder_->height = static_cast<int>(header.height);
        encoder_->pix_fmt = pixelFormat_;
        encoder_->time_base = AVRational{static_cast<int>(header.timeBase.num), static_cast<int>(header.timeBase.den)};
        encoder_->framerate = AVRational{static_cast<int>(header.frameRate.num),
                                         static_cast<int>(header.frameRate.den)};
        encoder_->sample_aspect_ratio = AVRational{1, 1};
        SetColourTags(header.colour, recipe_.name, pixelFormat_, *encoder_);
        encoder_->thread_count = Threads(recipe_);
        // Such containers keep the codec's headers once, for the whole stream, instead of in the
        // packets. The encoder has to know before it is opened.
        if ((muxer_->oformat->flags & AVFMT_GLOBALHEADER) != 0) encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        AVDictionary* options = nullptr;
        SetOptions(&options);
        int result = avcodec_open2(encoder_, codec, &options);
        // avcodec_open2 leaves in the dictionary the options it did not recognise, so it is freed
        // before the result is looked at, on success and failure alike.
        av_dict_free(&options);
        if (result < 0) {
            return Fail("the " + Description(recipe_) + " encoder cannot start at " + std::to_string(header.width) +
                        " x " + std::to_string(header.height) + ": " + DescribeFfmpegError(result));
        }
        pictures_ = std::make_unique<PicturePool>(pixelFormat_, encoder_->width, encoder_->height);
        video_ = avformat_new_stream(muxer_, nullptr);
        // Copied after the encoder is opened, since opening it is what fills in the codec headers
        // the container stores.
        if (video_ == nullptr || avcodec_parameters_from_context(video_->codecpar, encoder_) < 0) {
            return Fail("cannot set up the video stream");
        }
        // A wish, not a setting: the muxer may choose another time base when the header is
        // written, which is why Drain() rescales the stamps.
        video_->time_base = encoder_->time_base;
        // Apple's players take H.265 in QuickTime and MP4 files only under this tag.
        const std::string containerName = muxer_->oformat->name;
        if (std::string(recipe_.name) == "h265" && (containerName == "mov" || containerName == "mp4")) {
            // Set after the parameters are copied, which would overwrite it, and before the header
            // is written.
            video_->codecpar->codec_tag = MKTAG('h', 'v', 'c', '1');
        }
        video_->avg_frame_rate = encoder_->framerate;
        // Tags and the sound's stream have to be in place before avformat_write_header, which
        // fixes what the file holds. An empty source means that there is nothing to carry over.
        std::string tagError;
        if (!header.tagSource.empty() &&
            !CopyStreamMetadata(header.tagSource, header.framesBefore, *muxer_, *video_, &tagError)) {
            return Fail(tagError);
        }
        if (!header.audioSource.empty() &&
            !audio_.open(header.audioSource, header.audioStart, header.audio, *muxer_, notes_)) {
            return Fail(audio_.error());
        }

        // The file is opened last, so that a codec, size or source refused above leaves path
        // untouched.
        output_ = std::make_unique<OutputFile>(path);
        if (!output_->file.opened()) return Fail(output_->file.message());
        constexpr int BufferSize = 1 << 16;
        // Allocated with av_malloc because FFmpeg may replace the buffer with one of its own; from
        // here on it is reached through pb, as Release() does.
        auto* buffer = static_cast<uint8_t*>(av_malloc(BufferSize));
        muxer_->pb = avio_alloc_context(buffer, BufferSize, 1, output_.get(), ReadBytes, WriteBytes, SeekBytes);
        if (muxer_->pb == nullptr) {
            av_free(buffer);
            return Fail("out of memory");
        }
        // Tells libavformat that pb belongs to the caller, who has to free it.
        muxer_->flags |= AVFMT_FLAG_CUSTOM_IO;
        result = avformat_write_header(muxer_, nullptr);
        if (result < 0) return Fail("the file cannot be started: " + Describe(result));
        // Made last on purpose: close() takes a packet as the sign that the header was written,
        // and so that a trailer may be.
        packet_ = av_packet_alloc();
        return packet_ != nullptr || Fail("out of memory");
    }

    bool supportsAlpha() const override { return Alpha(recipe_); }
    int sizeStep() const override { return recipe_.sizeStep; }

    std::unique_ptr<cli::ImageFileWriter> frameWriter() override {
        // The colour space and range are read back from the encoder, so the rows are converted to
        // what the stream is tagged with.
        return std::make_unique<EncoderFrame>(recipe_, *pictures_, pixelFormat_, frameType_, encoder_->colorspace,
                                              encoder_->color_range);
    }

    bool write(cli::ImageFileWriter& frame, int64_t pts) override {
        // The cast is unchecked: frame has to come from this writer's frameWriter().
        AVFrame* picture = static_cast<EncoderFrame&>(frame).frame();
        // A frame that was never opened passes its own close(), with 0 rows done of 0, and is
        // caught here.
        if (picture == nullptr) return Fail("the frame was not made");
        // Counted in the time base given to open(), which is the encoder's.
        picture->pts = pts;
        TagFrame(*encoder_, *picture);
        const int sent = avcodec_send_frame(encoder_, picture);
        if (sent < 0) return Fail("the " + Description(recipe_) + " encoder failed: " + Describe(sent));
        // Emptied after each frame: an encoder with packets waiting may refuse the next frame with
        // EAGAIN, which write() would report as a failure. The encoder may hold frames back, so a
        // call can also write nothing.
        return Drain();
    }

    bool close(double audioEnd) override {
        if (muxer_ == nullptr || packet_ == nullptr) return Fail("the file was not opened");
        // Before the flush, because Drain() writes sound as well and has to know where it ends.
        audio_.endAt(audioEnd);
        // A null frame tells the encoder that no more will come; Drain() then gets the frames it
        // held back, up to AVERROR_EOF.
        const int sent = avcodec_send_frame(encoder_, nullptr);
        if (sent < 0) return Fail("the " + Description(recipe_) + " encoder failed: " + Describe(sent));
        if (!Drain()) return false;
        // What sound is left after the last video packet goes in before the trailer, after which
        // no packet may follow.
        if (!audio_.finish()) return Fail(audio_.error());
        const int ended = av_write_trailer(muxer_);
        if (ended < 0) return Fail("the file cannot be finished: " + Describe(ended));
        // Up to 64 KiB can still be in the buffer: it is pushed out before the file is closed, and
        // the error is read after that, so a failure of the last bytes is not missed.
        avio_flush(muxer_->pb);
        output_->file.close();
        if (output_->file.error() != 0) return Fail(output_->file.message());
        return true;
    }

    std::string error() override { return error_; }
    std::vector<std::string> notes() const override { return notes_; }

private:
    // Sets fields of encoder_ as well as options, so it has to run before avcodec_open2 and after
    // the size and deep_ are set, which the FFV1 slices depend on.
    void SetOptions(AVDictionary** options) {
        const std::string name = recipe_.name;
        if (recipe_.profile != nullptr) av_dict_set(options, "profile", recipe_.profile, 0);
        if (IsProres(recipe_)) {
            // A fixed quantiser: the encoder's search for each slice's costs it four times
            // the time for files of about the same size.
            encoder_->flags |= AV_CODEC_FLAG_QSCALE;
            // FFmpeg takes the quality in lambda units, 118 to a quantiser step: 4 becomes 472.
            encoder_->global_quality = recipe_.quantiser * FF_QP2LAMBDA;
            av_dict_set(options, "vendor", "apl0", 0);
        } else if (name == "ffv1") {
            // Version 3 with slices: coded on several threads, each slice checked.
            av_dict_set(options, "level", "3", 0);
            av_dict_set(options, "slicecrc", "1", 0);
            const int bits = deep_ ? 16 : 8;
            av_dict_set(options, "slices", std::to_string(Ffv1Slices(encoder_->width, encoder_->height, bits)).c_str(),
                        0);
            // Every frame is coded by itself, so one can be decoded without those before it.
            encoder_->gop_size = 1;
        } else if (name == "vp9") {
            // Constant quality unless an average rate is asked.
            SetRate(options);
            av_dict_set(options, "row-mt", "1", 0);
            av_dict_set(options, "deadline", "good", 0);
            av_dict_set(options, "cpu-used", "4", 0);
        } else if (name == "h264" || name == "h265") {
            SetRate(options);
            av_dict_set(options, "preset", "medium", 0);
            if (name == "h265") av_dict_set(options, "x265-params", "log-level=error", 0);
        }
    }

    // The rate factor given or the codec's own, unless an average rate is given.
    void SetRate(AVDictionary** options) {
        const int crf = cli::FindVideoCodec(recipe_.name)->crfDefault;
        // An average rate wins over a rate factor, even when both are given.
        if (header_.bitRate > 0) {
            encoder_->bit_rate = header_.bitRate;
            return;
        }
        // A negative crf stands for the codec's default; 0 is a rate factor like the others, hence
        // the test for >= 0.
        av_dict_set(options, "crf", std::to_string(header_.crf >= 0 ? header_.crf : crf).c_str(), 0);
        // With a bit rate left beside the rate factor, VP9 would take it as a ceiling on the
        // quality.
        encoder_->bit_rate = 0;
        if (std::string(recipe_.name) == "vp9") av_dict_set(options, "b", "0", 0);
    }

    bool Drain() {
        while (true) {
            const int received = avcodec_receive_packet(encoder_, packet_);
            // EAGAIN means that the encoder wants another frame, the usual end after write();
            // AVERROR_EOF that it is flushed, the end after close().
            if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return true;
            if (received < 0) {
                return Fail("the " + Description(recipe_) + " encoder failed: " + Describe(received));
            }
            // If the muxer turned a time base of 1/24 into 1/12288, stamp 3 becomes 1536.
            av_packet_rescale_ts(packet_, encoder_->time_base, video_->time_base);
            packet_->stream_index = video_->index;
            // Decoding time orders the packets in the file; with reordered frames the presentation
            // time may be later.
            const int64_t stamp = packet_->dts != AV_NOPTS_VALUE ? packet_->dts : packet_->pts;
            // Sound is written up to this packet's time first, in seconds: 1536 / 12288 = 0.125.
            // That keeps the two streams close together in the file.
            if (stamp != AV_NOPTS_VALUE && !audio_.writeUntil(static_cast<double>(stamp) * av_q2d(video_->time_base))) {
                av_packet_unref(packet_);
                return Fail(audio_.error());
            }
            // This takes over the packet's reference, even on failure, and leaves packet_ blank
            // for the next round; the return above has to unref it itself.
            const int written = av_interleaved_write_frame(muxer_, packet_);
            if (written < 0) return Fail("the video cannot be written: " + Describe(written));
        }
    }

    std::string Describe(int result) {
        // A failed write reaches FFmpeg as a bare error code, so the file's own message is
        // preferred. output_ is null until open() gets to the file.
        if (output_ && output_->file.error() != 0) return output_->file.message();
        return DescribeFfmpegError(result);
    }

    bool Fail(const std::string& message) {
        // The first message is kept, as later failures tend to follow from it.
        if (error_.empty()) error_ = message;
        return false;
    }

    // The order matters: pb points at output_, so the file goes last, and avformat_free_context
    // does not free a caller's pb, so that goes before the muxer. Bytes still in the buffer are
    // dropped, not written. The pointers are null afterwards, and a writer whose open() stopped
    // early passes through as well.
    void Release() {
        av_packet_free(&packet_);
        avcodec_free_context(&encoder_);
        if (muxer_ != nullptr) {
            if (muxer_->pb != nullptr) {
                av_freep(&muxer_->pb->buffer);
                avio_context_free(&muxer_->pb);
            }
            avformat_free_context(muxer_);
            muxer_ = nullptr;
        }
        output_.reset();
    }

    const CodecRecipe& recipe_;
    cli::VideoWriteHeader header_;
    bool deep_ = false;
    AVPixelFormat pixelFormat_ = AV_PIX_FMT_NONE;
    ChannelType frameType_ = ChannelType::UInt8;
    AVFormatContext* muxer_ = nullptr;
    AVCodecContext* encoder_ = nullptr;
    std::unique_ptr<PicturePool> pictures_;
    // Belongs to muxer_ and is freed with it.
    AVStream* video_ = nullptr;
    AVPacket* packet_ = nullptr;
    std::unique_ptr<OutputFile> output_;
    // Drain() and close() call it whether or not a source was opened, so it has to accept that.
    AudioPass audio_;
    std::vector<std::string> notes_;
    std::string error_;
};

}  // namespace

// Only the name is checked here; an encoder this FFmpeg lacks, or a size it refuses, comes out in
// open().
std::unique_ptr<cli::VideoWriter> CreateFfmpegWriter(const std::string& codec, std::string* error) {
    KeepFfmpegMessages();
    const CodecRecipe* recipe = RecipeFor(codec);
    if (recipe == nullptr) {
        *error = "no codec is called " + codec;
        return nullptr;
    }
    return std::make_unique<FfmpegWriter>(*recipe);
}

// Finds what open() would refuse about the name, codec and encoder without creating a file, and
// also whether the container takes the codec. The answer is the reason, or "" when there is none.
std::string CheckFfmpegOutput(const std::string& path, const std::string& codec) {
    KeepFfmpegMessages();
    const CodecRecipe* recipe = RecipeFor(codec);
    if (recipe == nullptr) return "no codec is called " + codec;
    const AVOutputFormat* container = av_guess_format(nullptr, path.c_str(), nullptr);
    if (container == nullptr) return "no video container is known for this file name";
    const AVCodec* encoder = avcodec_find_encoder_by_name(recipe->encoder);
    if (encoder == nullptr) return std::string("this FFmpeg has no ") + recipe->encoder + " encoder";
    // Only a plain 0 refuses: a negative result means that FFmpeg does not know, and is let
    // through.
    if (avformat_query_codec(container, encoder->id, FF_COMPLIANCE_NORMAL) == 0) {
        return cli::WithArticle(container->name) + " file cannot hold " + Description(*recipe) + " video";
    }
    return "";
}

}  // namespace brevan::video
