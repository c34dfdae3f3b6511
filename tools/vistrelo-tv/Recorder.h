#pragma once

// Writes what the camera streams into a playable file without re-encoding: the H.264 access
// units as they come and the PCM audio (16-bit signed, interleaved) in Matroska (.mkv, .mka,
// .webm is refused) or in the ISO/QuickTime family (.mp4, .m4v, .mov) by the file's extension,
// and the stills as numbered JPEG files beside it.
//
// Times: video from each frame's capture time, audio from the count of samples at the
// announced rate; audio carries no time of its own and is placed by its arrival. Each
// connection (run) is placed on the file's timeline by its frames' least delay (arrival of
// their first bytes minus capture time) over its first half second, which is held back for
// that: the first key frame often comes late (the camera starts its encoder with it), and
// placing the run by it would put every picture late against the sound. The run's sound is
// placed alike, by the least delay of its blocks that came after the first picture, which
// waited in the same queue on a slow path as the pictures did. That first half second can fall
// in a start-up queue that is still draining (the pictures all late, the sound not, or the
// other way round): once the run is placed, both tracks' least delays are kept over the last
// seconds, and when the sound sits off the pictures by more than 15 ms for 0.1 s it is moved
// (silence put in where it is early, samples left out where it is late; pictures never move).
// A reconnect goes on in the same file after a gap. A configuration change that the open file
// cannot carry (another picture size or parameter sets, another audio format) closes the file
// and starts the next segment, "NAME-2.EXT", "NAME-3.EXT"... Files are written so that they
// stay readable when the program stops without closing them (Matroska clusters, fragmented
// MP4), and flushed whenever the camera goes away.
//
// A stream ("-" for standard output, or a path that is not a regular file: a FIFO,
// /dev/stdout) is one Matroska stream that never splits: a new picture configuration goes on
// in the same stream, its parameter sets written in-band before the next key frame (frames
// between the change and that key frame are dropped), and audio in a format other than the
// stream's first is dropped. A write error on a stream (the reader went away) ends the
// recording as failed().
//
// Threading: not thread-safe; one thread (the session's) calls every method.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vistrelo::tv {

class Recorder {
  public:
    // Which muxer a path's extension selects: "matroska", "mov", or none.
    static std::optional<std::string> formatForPath(const std::string& path);
    // True for "-", paths under /dev/ and paths that exist and are not regular files (FIFO).
    static bool isStreamPath(const std::string& path);

    // `path` is the first segment; nothing is created until the first key frame arrives.
    explicit Recorder(std::string path);
    ~Recorder();  // closes the open segment
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // The camera's messages, with the receiver's monotonic clock at their arrival.
    void onVideoConfig(int width, int height, std::span<const uint8_t> avcC);
    void onAudioConfig(int channels, int rate);
    // `firstByteArrival` (default: `arrival`) is when the frame's first bytes came: a large
    // frame on a slow path arrives well after its start, and its delay is told from the start,
    // as a small block of sound's is.
    void onVideoFrame(std::span<const uint8_t> accessUnit, double time, double arrival,
                      std::optional<double> firstByteArrival = std::nullopt);
    void onAudioSamples(std::span<const uint8_t> pcm, double arrival);
    // Saves a still; returns the file's path, or empty when it could not be written (logged as
    // "Still: ...", kept in lastError(); the recording goes on).
    std::string onPhoto(std::span<const uint8_t> jpeg);

    // The connection ended: everything received is written out and flushed; the next frames
    // start a new run on the same timeline.
    void onDisconnect();
    // Ends the recording: the open segment gets its index and is closed.
    void close();
    // The recording holds this many seconds of the timeline and no more: video frames from
    // there on are not written, the last one ends there, and audio is cut at it.
    void setLength(double seconds);

    // Seconds of the timeline from the first key frame to `now` (arrival clock), 0 before.
    double elapsed(double now) const;
    bool started() const;
    // Seconds of media written on the timeline: where the stream that lags behind has got to
    // (video, and audio when the file has it). 0 before the start; at most the length set.
    double mediaSeconds() const;
    // Paths of the segments written so far, first to last.
    const std::vector<std::string>& segments() const;
    // Bytes written to the segments so far.
    uint64_t bytesWritten() const;
    // The last problem, for the user ("cannot open ...").
    const std::string& lastError() const;
    // A segment could not be created: the recording cannot go on. Sticky.
    bool failed() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// True when an access unit (NAL units with `lengthSize`-byte big-endian sizes) holds an IDR
// slice. A malformed unit is not a key frame.
bool accessUnitHasIdr(std::span<const uint8_t> accessUnit, int lengthSize);

}  // namespace vistrelo::tv
