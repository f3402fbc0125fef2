/*
 * Reads a video file's packets a second time, without decoding, to count the frames of one stream
 * and find out whether the file ends early. The loop gathers counts and the time span the packets
 * cover; if reading reached a clean end, these are held against the frame count, index and
 * duration that the already opened context claims. A cut or damaged file is a finding in the
 * survey, not a failure of the call.
 */
#include "standalone/modules/video/PacketSurvey.h"

extern "C" {
#include <libavutil/mathematics.h>
}

#include <algorithm>
#include <cstdio>
#include <limits>

#include "standalone/modules/video/FfmpegHandles.h"
#include "standalone/modules/video/FfmpegSupport.h"

namespace brevan::video {

namespace {

// The same value as AV_NOPTS_VALUE, and the lowest, so std::max replaces it with the first real
// time.
constexpr int64_t Unknown = std::numeric_limits<int64_t>::min();
constexpr int64_t Latest = std::numeric_limits<int64_t>::max();

// Timestamps come from the file: nothing they add up to may overflow.
int64_t Add(int64_t a, int64_t b) {
    // Latest - b cannot overflow for positive b: with a at Latest - 5 and b at 10, a is above
    // Latest - 10 and the sum stops at Latest. The lower bound stops one above Unknown, so a
    // clamped sum is not taken for a missing time.
    if (b > 0 && a > Latest - b) return Latest;
    if (b < 0 && a < Unknown + 1 - b) return Unknown + 1;
    return a + b;
}

std::string Seconds(int64_t microseconds) {
    char text[48];
    std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(microseconds) / AV_TIME_BASE);
    return text;
}

// FFmpeg gives 0/1 for an unknown rate, which must not be inverted or divided by.
bool Usable(AVRational rate) { return rate.num > 0 && rate.den > 0; }

// Where the packets stop, by time, in microseconds: the end of the latest packet of any
// stream, from the earliest start or 0.
struct Reach {
    int64_t start = Latest, end = Unknown;
    int64_t lastTime = Unknown;  // the latest timestamp of the stream's own packets, in its time base
};

// Why the claims of opened reach beyond the packets, or "" when they do not.
std::string ClaimsBeyond(const AVFormatContext& opened, int stream, int64_t packets, const Reach& reach) {
    const std::string cut = "the file is cut short: ";
    AVStream* claimed = opened.streams[stream];
    // nb_frames is 0 when the container gives no count, which passes.
    if (claimed->nb_frames > packets) {
        return cut + "it holds " + std::to_string(packets) + " of the " + std::to_string(claimed->nb_frames) +
               " frames its index lists";
    }
    const int entries = avformat_index_get_entries_count(claimed);
    const AVIndexEntry* last = entries > 0 ? avformat_index_get_entry(claimed, entries - 1) : nullptr;
    // Both times are in the stream's time base and compare directly. An index entry with no timed
    // packet at all also counts as cut short.
    if (last != nullptr && Usable(claimed->time_base) &&
        (reach.lastTime == Unknown || last->timestamp > reach.lastTime)) {
        const int64_t indexed = av_rescale_q(last->timestamp, claimed->time_base, AV_TIME_BASE_Q);
        return cut + "its index lists a frame at " + Seconds(indexed) + ", after its last packet" +
               (reach.lastTime == Unknown
                    ? std::string()
                    : " at " + Seconds(av_rescale_q(reach.lastTime, claimed->time_base, AV_TIME_BASE_Q)));
    }
    // A duration only estimated from the bit rate claims nothing.
    if (opened.duration > 0 && opened.duration != AV_NOPTS_VALUE && reach.end != Unknown &&
        opened.duration_estimation_method != AVFMT_DURATION_FROM_BITRATE) {
        const AVRational rate = av_guess_frame_rate(const_cast<AVFormatContext*>(&opened), claimed, nullptr);
        // Half a frame, and a millisecond for durations the container rounds.
        const int64_t slack =
            (Usable(rate) ? av_rescale(AV_TIME_BASE, rate.den, 2 * int64_t{rate.num}) : AV_TIME_BASE / 48) + 1000;
        // A negative start adds to the length: from -80000 to 9920000 spans 10000000. A positive
        // start adds nothing. Raising start to Unknown + 1 keeps the negation from overflowing.
        const int64_t span = Add(reach.end, std::max<int64_t>(-std::max(reach.start, Unknown + 1), 0));
        if (opened.duration > Add(span, slack)) {
            return cut + "its packets end at " + Seconds(span) + ", before the " + Seconds(opened.duration) +
                   " its header gives";
        }
    }
    return "";
}

}  // namespace

// False with *error set only when the file cannot be reopened or memory runs out. stream must be
// valid in opened and is taken to have the same index in the second reading.
bool SurveyPackets(const std::string& path, const AVFormatContext& opened, int stream, PacketSurvey* survey,
                   std::string* error) {
    AVFormatContext* context = nullptr;
    // A context of its own leaves the read position of opened alone, and passing its iformat skips
    // probing.
    const int result = avformat_open_input(&context, path.c_str(), opened.iformat, nullptr);
    if (result < 0) {
        *error = "the file cannot be read again to count its frames: " + DescribeFfmpegError(result);
        return false;
    }
    FormatPtr format(context);
    PacketPtr packet(av_packet_alloc());
    if (!packet) {
        *error = "out of memory";
        return false;
    }
    const AVRational rate = av_guess_frame_rate(const_cast<AVFormatContext*>(&opened), opened.streams[stream], nullptr);
    int64_t packets = 0, frames = 0;
    Reach reach;
    std::string stopped;  // why the packets end before the file does
    int read = 0;
    while ((read = av_read_frame(format.get(), packet.get())) >= 0) {
        // Releases the packet's data at the end of each turn, on continue and break too.
        struct Unref {
            AVPacket* packet;
            ~Unref() { av_packet_unref(packet); }
        } unref{packet.get()};
        // Some formats add streams while being read, so the count is checked for each packet.
        if (packet->stream_index < 0 || static_cast<unsigned>(packet->stream_index) >= format->nb_streams) continue;
        const AVStream* of = format->streams[packet->stream_index];
        const bool ours = packet->stream_index == stream;
        // Only damage in the surveyed stream ends the count, and the incomplete frame is left out
        // of it.
        if (ours && (packet->flags & AV_PKT_FLAG_CORRUPT) != 0) {
            stopped = "the file is damaged or cut short: frame " + std::to_string(frames + 1) + " is incomplete";
            break;
        }
        const int64_t time = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        if (time != AV_NOPTS_VALUE && Usable(of->time_base)) {
            int64_t duration = std::max<int64_t>(packet->duration, 0);
            // A video packet without a duration lasts one frame: at 25 frames a second in a
            // 1/12800 time base, 512 ticks.
            if (duration == 0 && of->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && Usable(rate)) {
                duration = av_rescale_q(1, av_inv_q(rate), of->time_base);
            }
            reach.start = std::min(reach.start, av_rescale_q(time, of->time_base, AV_TIME_BASE_Q));
            reach.end = std::max(reach.end, av_rescale_q(Add(time, duration), of->time_base, AV_TIME_BASE_Q));
        }
        if (!ours) continue;
        ++packets;
        // Packets marked for discard are read but not shown. They count towards packets, which is
        // compared with the index, but not towards frames.
        if ((packet->flags & AV_PKT_FLAG_DISCARD) == 0) ++frames;
        for (const int64_t stamp : {packet->pts, packet->dts}) {
            if (stamp != AV_NOPTS_VALUE) reach.lastTime = std::max(reach.lastTime, stamp);
        }
    }
    if (read < 0 && read != AVERROR_EOF && stopped.empty()) {
        stopped = "the file is damaged or cut short: it cannot be read after frame " + std::to_string(frames) + ": " +
                  DescribeFfmpegError(read);
    }
    survey->frames = frames;
    // An early stop outranks the claims, which would fall short anyway because the reading did not
    // finish.
    survey->cutShort = stopped.empty() ? ClaimsBeyond(opened, stream, packets, reach) : stopped;
    return true;
}

}  // namespace brevan::video
