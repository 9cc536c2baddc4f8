#pragma once
// FFmpeg's own log lines name the addresses it opens ("Opening 'http://user:secret@...'
// for reading" for every HLS segment, for one). This routes them through a callback that
// prints them as FFmpeg would, with the password of each address replaced by "***".

namespace media {
namespace ffmpeg {

// Installs the redacting log callback for the whole process; later calls do nothing.
// Demuxer::open calls it, so no address reaches FFmpeg before it is in place.
void install_log_redaction();

}  // namespace ffmpeg
}  // namespace media
