#pragma once

// Real players for the RTSP tests: ffmpeg and GStreamer decode a stream over UDP (or over the
// RTSP connection: transport "tcp"); each decoded frame of the expected size is counted and the
// time to the first one measured.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "rtsp/TestStreams.h"

namespace vistrelo::rtsp::testing {

using namespace std::chrono_literals;

struct PlayerResult {
    int frames = 0;          // decoded frames of the camera's size
    int wrongSize = 0;       // decoded frames of any other size
    double firstFrame = -1;  // seconds from start to the first decoded frame
    std::chrono::steady_clock::time_point firstFrameAt;
};

// ffmpeg decodes and prints one framecrc line per decoded frame.
inline PlayerResult runFfmpeg(const std::string& url, int framesToDecode, int width, int height,
                              const std::string& transport = "udp") {
    const size_t frameBytes = size_t(width) * size_t(height) * 3 / 2;
    Child child({"ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", transport, "-i", url,
                 "-frames:v", std::to_string(framesToDecode), "-pix_fmt", "yuv420p", "-f",
                 "framecrc", "-flush_packets", "1", "-"},
                true);
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + 30s;
    PlayerResult result;
    while (auto line = child.readLine(deadline)) {
        if (line->empty() || (*line)[0] == '#') continue;
        // stream, dts, pts, duration, size, crc
        int streamIndex = 0;
        long long dts = 0, pts = 0, duration = 0, size = 0;
        if (std::sscanf(line->c_str(), "%d, %lld, %lld, %lld, %lld", &streamIndex, &dts, &pts,
                        &duration, &size) != 5) {
            continue;
        }
        // The description's first medium, the video, is output stream 0; the audio's decoded
        // frames are not pictures.
        if (streamIndex != 0) continue;
        if (result.firstFrame < 0) {
            result.firstFrameAt = std::chrono::steady_clock::now();
            result.firstFrame = std::chrono::duration<double>(result.firstFrameAt - start).count();
        }
        (static_cast<size_t>(size) == frameBytes ? result.frames : result.wrongSize)++;
    }
    const int status = child.wait(deadline);
    EXPECT_EQ(status, 0) << child.stderrText();
    return result;
}

// GStreamer's rtspsrc ! rtph264depay ! avdec_h264, the decoded size pinned by caps; fakesink
// reports every buffer.
inline PlayerResult runGstreamer(const std::string& url, int framesToDecode, int width, int height,
                                 const std::string& transport = "udp") {
    const size_t frameBytes = size_t(width) * size_t(height) * 3 / 2;
    Child child({"gst-launch-1.0", "-v", "rtspsrc", "location=" + url, "protocols=" + transport,
                 "latency=0", "!", "rtph264depay", "!", "avdec_h264", "!",
                 "video/x-raw,width=" + std::to_string(width) + ",height=" + std::to_string(height),
                 "!", "fakesink", "silent=false", "sync=false"},
                true);
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + 30s;
    PlayerResult result;
    const std::string marker = "(" + std::to_string(frameBytes) + " bytes,";
    while (result.frames < framesToDecode) {
        auto line = child.readLine(deadline);
        if (!line) break;
        if (line->find("last-message = chain") == std::string::npos) continue;
        if (result.firstFrame < 0) {
            result.firstFrameAt = std::chrono::steady_clock::now();
            result.firstFrame = std::chrono::duration<double>(result.firstFrameAt - start).count();
        }
        (line->find(marker) != std::string::npos ? result.frames : result.wrongSize)++;
    }
    child.interrupt();
    child.wait(std::chrono::steady_clock::now() + 10s);
    if (result.frames < framesToDecode) ADD_FAILURE() << child.stderrText();
    return result;
}

}  // namespace vistrelo::rtsp::testing
