#pragma once

// Plays the camera's audio (16-bit signed little-endian PCM, interleaved) through PulseAudio's
// simple API, which PipeWire's pulse server serves too. The picture is shown as soon as it is
// decoded, so the audio is kept just as short: the server's buffer is asked for about
// kTargetMillis, and when more than kMaxBacklogMillis wait here (the server fell behind, or
// the link delivered a burst) the oldest audio is dropped back to the target, so the sound stays
// within that much of the picture.
//
// Without a sound server the player says so once in the log and drops the audio; the next
// configuration tries again.
//
// Threading: configure(), push() and flush() may be called from any thread (the session's);
// they only queue under `_mutex`. The blocking writes to the server happen on the player's own
// thread, started by the constructor and joined by the destructor.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace vistrelo::tv {

class AudioPlayer {
  public:
    static constexpr int kTargetMillis = 40;
    static constexpr int kMaxBacklogMillis = 120;

    explicit AudioPlayer(std::string applicationName);
    ~AudioPlayer();
    AudioPlayer(const AudioPlayer&) = delete;
    AudioPlayer& operator=(const AudioPlayer&) = delete;

    void configure(int channels, int rate);
    void push(std::span<const uint8_t> pcm);
    // Drops what waits (the connection ended).
    void flush();

    // Bytes dropped to keep up, and bytes handed to the server, so far.
    uint64_t droppedBytes() const;
    uint64_t playedBytes() const;

  private:
    void run();

    const std::string _name;
    mutable std::mutex _mutex;
    std::condition_variable _wake;
    std::deque<std::vector<uint8_t>> _queue;  // guarded by _mutex
    size_t _queuedBytes = 0;                  // guarded by _mutex
    int _channels = 0;                        // guarded by _mutex
    int _rate = 0;                            // guarded by _mutex
    uint64_t _generation = 0;                 // guarded by _mutex; a new configure()
    uint64_t _dropped = 0;                    // guarded by _mutex
    uint64_t _played = 0;                     // guarded by _mutex
    bool _stop = false;                       // guarded by _mutex
    std::thread _thread;
};

}  // namespace vistrelo::tv
