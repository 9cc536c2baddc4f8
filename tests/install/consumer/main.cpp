// Decodes a whole file through the installed library, converting every picture to a
// BGR image, and saves the first one so the caller can compare it with ffmpeg's.
// Prints "frames=<count> size=<width>x<height> redacted=<url>" and exits 0 on success.
#include <iostream>
#include <memory>
#include <string>

#include <opencv2/imgcodecs.hpp>

// Every public header, so one that does not compile on its own once installed shows here.
#include "media/common/clogger.h"
#include "media/common/redact_url.h"
#include "media/ffmpeg/av.h"
#include "media/ffmpeg/decoder.h"
#include "media/ffmpeg/demuxer.h"
#include "media/ffmpeg/safe_avformat.h"
#include "media/ffmpeg/scaler.h"

namespace {

struct Counts {
    int frames = 0;
    int width = 0;
    int height = 0;
};

bool convert(media::ffmpeg::Scaler& scaler, const std::shared_ptr<AVFrame>& frame,
             const std::string& first_image, Counts& counts) {
    std::shared_ptr<cv::Mat> image;
    if (!scaler.scale(frame, image) || !image || image->empty()) {
        return false;
    }
    if (counts.frames == 0) {
        counts.width = image->cols;
        counts.height = image->rows;
        if (!cv::imwrite(first_image, *image)) {
            return false;
        }
    } else if (image->cols != counts.width || image->rows != counts.height) {
        return false;
    }
    ++counts.frames;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: " << argv[0] << " <media file> <first frame .png>\n";
        return 2;
    }
    auto demuxer = media::ffmpeg::Demuxer::createShare();
    if (!demuxer->open(argv[1])) {
        return 1;
    }
    auto decoder = media::ffmpeg::Decoder::createShare(demuxer);
    if (!decoder->open()) {
        return 1;
    }
    const AVCodecParameters* parameters = demuxer->get_video_stream()->codecpar;
    media::ffmpeg::Scaler scaler(parameters->width, parameters->height,
                                 static_cast<AVPixelFormat>(parameters->format), parameters->width,
                                 parameters->height, AV_PIX_FMT_BGR24);

    auto packet = media::ffmpeg::make_packet();
    auto frame = media::ffmpeg::make_frame();
    if (!packet || !frame) {
        return 1;
    }
    Counts counts;
    bool draining = false;
    while (!draining) {
        if (demuxer->read_packet(packet) < 0) {
            draining = true;
            decoder->send(nullptr);
        } else if (packet->stream_index == demuxer->get_video_stream_index()) {
            decoder->send(packet);
        }
        av_packet_unref(packet.get());
        while (decoder->receive(frame)) {
            if (!convert(scaler, frame, argv[2], counts)) {
                return 1;
            }
        }
    }
    std::cout << "frames=" << counts.frames << " size=" << counts.width << "x" << counts.height
              << " redacted=" << media::common::redact_url("rtsp://user:secret@127.0.0.1/live")
              << std::endl;
    return 0;
}
