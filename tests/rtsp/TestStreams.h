#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vistrelo::rtsp::testing {

using Bytes = std::vector<uint8_t>;

// An SPS NAL unit (ITU-T H.264 7.3.2.1.1) of a non-high profile with pic_order_cnt_type 2 and
// the given constraint byte, level and size (whole macroblocks).
Bytes makeBaselineSps(int profile, uint8_t constraints, int level, int width, int height);
// An AVC decoder configuration record (ISO/IEC 14496-15 5.3.3.1) of one SPS and one PPS with
// 4-byte NAL lengths.
Bytes makeAvcC(const Bytes& sps, const Bytes& pps);

// NAL units of an Annex B byte stream (start codes removed).
std::vector<Bytes> splitAnnexB(std::span<const uint8_t> stream);

// A real H.264 stream made by the ffmpeg command-line tool (libx264, testsrc, Baseline, no
// B-frames), cut into access units.
struct H264Stream {
    Bytes avcC;
    std::vector<std::vector<Bytes>> frames;  // each frame: its NAL units
    int width = 0, height = 0, fps = 0;
};
// Empty frames when ffmpeg could not make the stream.
H264Stream makeTestStream(int width, int height, int fps, int seconds, int keyInterval);

// A child process whose stdout is read line by line.
class Child {
  public:
    explicit Child(std::vector<std::string> argv, bool keepStderr = false);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // The next stdout line, or none at end of output or when the deadline passes.
    std::optional<std::string> readLine(std::chrono::steady_clock::time_point deadline);
    // Waits for exit until the deadline (then kills); the exit status as from waitpid.
    int wait(std::chrono::steady_clock::time_point deadline);
    void interrupt();  // SIGINT
    std::string stderrText() const;
    bool started() const { return pid_ > 0; }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string errPath_;
    std::string pending_;
    bool exited_ = false;
    int status_ = 0;
};

// Whether a program can be found on PATH.
bool haveProgram(const std::string& name);

}  // namespace vistrelo::rtsp::testing
