/*
 * Makes H.264 material for RTSP tests and runs helper programs. A small bit writer builds a
 * parameter set by hand, while makeTestStream runs ffmpeg into a temporary file, splits the byte
 * stream into NAL units and groups them into frames, with the first SPS and PPS packed into the
 * configuration record. Child runs a program with its stdout on a pipe: readLine buffers what
 * arrives, and wait may read and discard lines from the same pipe, so lines a test needs should be
 * read before it.
 */
#include "rtsp/TestStreams.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

namespace vistrelo::rtsp::testing {
namespace {

// Packs bits into bytes, most significant first; n_ counts the bits waiting in cur_ and stays
// below 8 between calls.
class BitWriter {
  public:
    void bit(int b) {
        cur_ = static_cast<uint8_t>((cur_ << 1) | (b & 1));
        if (++n_ == 8) flush();
    }
    void bits(uint32_t v, int count) {
        for (int i = count - 1; i >= 0; --i) bit((v >> i) & 1);
    }
    // Exp-Golomb code: v + 1 in binary, preceded by one zero for each bit after its first. For v =
    // 2, x is 3 and len is 1, so the bits are 0 and then 11; v = 0 gives the single bit 1.
    void ue(uint32_t v) {
        const uint32_t x = v + 1;
        int len = 0;
        while ((x >> len) > 1) ++len;
        bits(0, len);
        bits(x, len + 1);
    }
    Bytes finish() {
        bit(1);  // rbsp_stop_one_bit
        while (n_ != 0) bit(0);
        return out_;
    }

  private:
    void flush() {
        out_.push_back(cur_);
        cur_ = 0;
        n_ = 0;
    }
    Bytes out_;
    uint8_t cur_ = 0;
    int n_ = 0;
};

}  // namespace

Bytes makeBaselineSps(int profile, uint8_t constraints, int level, int width, int height) {
    BitWriter w;
    w.bits(0x67, 8);
    w.bits(static_cast<uint32_t>(profile), 8);
    w.bits(constraints, 8);
    w.bits(static_cast<uint32_t>(level), 8);
    w.ue(0);   // seq_parameter_set_id
    w.ue(0);   // log2_max_frame_num_minus4
    w.ue(2);   // pic_order_cnt_type
    w.ue(1);   // max_num_ref_frames
    w.bit(0);  // gaps_in_frame_num_value_allowed_flag
    // Sizes are coded as macroblock counts minus one: 640x480 gives 39 and 29. No cropping is
    // written, so a size that isn't a multiple of 16 would be rounded down.
    w.ue(static_cast<uint32_t>(width / 16 - 1));
    w.ue(static_cast<uint32_t>(height / 16 - 1));
    w.bit(1);  // frame_mbs_only_flag
    w.bit(1);  // direct_8x8_inference_flag
    w.bit(0);  // frame_cropping_flag
    w.bit(0);  // vui_parameters_present_flag
    return w.finish();
}

Bytes makeAvcC(const Bytes& sps, const Bytes& pps) {
    // The profile, compatibility and level bytes are copied from just after the NAL header of the
    // SPS. The low two bits of 0xFF hold 3, the NAL length size minus one, and the low five bits
    // of 0xE1 hold the count of one SPS.
    Bytes r = {1,
               sps.size() > 1 ? sps[1] : uint8_t{0},
               sps.size() > 2 ? sps[2] : uint8_t{0},
               sps.size() > 3 ? sps[3] : uint8_t{0},
               0xFF,
               0xE1};
    r.push_back(static_cast<uint8_t>(sps.size() >> 8));
    r.push_back(static_cast<uint8_t>(sps.size()));
    r.insert(r.end(), sps.begin(), sps.end());
    r.push_back(1);
    r.push_back(static_cast<uint8_t>(pps.size() >> 8));
    r.push_back(static_cast<uint8_t>(pps.size()));
    r.insert(r.end(), pps.begin(), pps.end());
    return r;
}

std::vector<Bytes> splitAnnexB(std::span<const uint8_t> s) {
    std::vector<Bytes> units;
    size_t i = 0, start = std::string::npos;
    auto close = [&](size_t end) {
        if (start == std::string::npos) return;
        while (end > start && s[end - 1] == 0) --end;  // trailing zeros belong to the start code
        if (end > start) units.emplace_back(s.begin() + start, s.begin() + end);
    };
    while (i + 3 <= s.size()) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            // With a start code of 00 00 00 01 the match falls on the second zero; close() trims
            // the first one from the unit before it.
            close(i);
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    close(s.size());
    return units;
}

H264Stream makeTestStream(int width, int height, int fps, int seconds, int keyInterval) {
    H264Stream stream;
    stream.width = width;
    stream.height = height;
    stream.fps = fps;
    char dir[] = "/tmp/vistrelo-rtsp-XXXXXX";
    if (!::mkdtemp(dir)) return stream;
    const std::string path = std::string(dir) + "/stream.h264";
    // Equal keyint and min-keyint with scenecut off put the key frames exactly keyInterval frames
    // apart.
    const std::string command =
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=" + std::to_string(width) + "x" +
        std::to_string(height) + ":rate=" + std::to_string(fps) + " -t " + std::to_string(seconds) +
        " -c:v libx264 -profile:v baseline -pix_fmt yuv420p -preset ultrafast -tune zerolatency"
        " -x264-params keyint=" +
        std::to_string(keyInterval) + ":min-keyint=" + std::to_string(keyInterval) +
        ":scenecut=0:threads=1 -b:v 1500k -bsf:v h264_mp4toannexb"
        " -f h264 " +
        path;
    const int rc = std::system(command.c_str());
    std::ifstream in(path, std::ios::binary);
    const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(path.c_str());
    ::rmdir(dir);
    // The status is checked only after the file and directory are removed, so a failed run is
    // cleaned up as well.
    if (rc != 0) return stream;

    Bytes sps, pps;
    std::vector<Bytes> frame;
    bool frameHasSlice = false;
    for (Bytes& unit : splitAnnexB(bytes)) {
        const int type = unit[0] & 0x1F;
        const bool slice = type >= 1 && type <= 5;
        // A new access unit begins with a non-slice unit after a slice, or with a slice whose
        // first_mb_in_slice is 0 (its first bit is 1).
        const bool begins = frameHasSlice && (!slice || (unit.size() > 1 && (unit[1] & 0x80) != 0));
        // The units SPS, PPS, IDR slice, P slice become two frames, the first with three units:
        // until a slice has been seen, nothing can begin a new frame.
        if (begins) {
            stream.frames.push_back(std::move(frame));
            frame.clear();
            frameHasSlice = false;
        }
        // The copies have to be taken before the unit is moved into the frame below.
        if (type == 7 && sps.empty()) sps = unit;
        if (type == 8 && pps.empty()) pps = unit;
        frameHasSlice = frameHasSlice || slice;
        frame.push_back(std::move(unit));
    }
    if (!frame.empty()) stream.frames.push_back(std::move(frame));
    stream.avcC = makeAvcC(sps, pps);
    return stream;
}

Child::Child(std::vector<std::string> argv, bool keepStderr) {
    int fds[2];
    // dup2 clears the close-on-exec flag on its copy, so the new program holds the pipe only as
    // its stdout, and readLine sees end of output once that is closed.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    char errName[] = "/tmp/vistrelo-child-err-XXXXXX";
    const int errFd = ::mkstemp(errName);
    errPath_ = errName;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(fds[1], 1);
        const int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 0);
        ::dup2(keepStderr || errFd < 0 ? errFd : devnull, 2);
        // If the program can't be run, the child exits with 127; that shows in the status from
        // wait(), while started() is still true.
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    if (errFd >= 0) ::close(errFd);
    out_ = fds[0];
}

Child::~Child() {
    // Once the child has been reaped its pid may belong to another process, so it must not be
    // signalled.
    if (pid_ > 0 && !exited_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (!errPath_.empty()) ::unlink(errPath_.c_str());
}

std::optional<std::string> Child::readLine(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const size_t nl = pending_.find('\n');
        if (nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return line;
        }
        if (out_ < 0) return std::nullopt;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(out_, buffer, sizeof buffer);
        if (n <= 0) {
            ::close(out_);
            out_ = -1;
            // Output that ends without a newline still gives its last part as a line.
            if (pending_.empty()) return std::nullopt;
            std::string line;
            line.swap(pending_);
            return line;
        }
        pending_.append(buffer, static_cast<size_t>(n));
    }
}

int Child::wait(std::chrono::steady_clock::time_point deadline) {
    if (pid_ <= 0) return -1;
    while (!exited_) {
        const pid_t r = ::waitpid(pid_, &status_, WNOHANG);
        if (r == pid_) {
            exited_ = true;
            break;
        }
        // Checked after waitpid, so a child that has already exited keeps its real status even
        // when the deadline has passed.
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status_, 0);
            exited_ = true;
            return -1;
        }
        // Drain stdout so the child never blocks on a full pipe.
        readLine(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
    }
    return status_;
}

void Child::interrupt() {
    if (pid_ > 0 && !exited_) ::kill(pid_, SIGINT);
}

// Call this while the Child exists, because the destructor removes the file. Without keepStderr
// the text is normally empty, as stderr then goes to /dev/null.
std::string Child::stderrText() const {
    std::ifstream in(errPath_);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool haveProgram(const std::string& name) {
    const std::string command = "command -v " + name + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

}  // namespace vistrelo::rtsp::testing
