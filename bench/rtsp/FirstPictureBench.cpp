// Time to the first picture for a player that joins a running `--rtsp` stream: camera frames
// at the camera's rate through the live encoder (H264Encode over libx264) and the camera
// bridge into the RTSP server, players joining mid-stream.
//
// Measured per join:
//   - our own RTSP client: from sending PLAY to the first RTP packet on its UDP port (the
//     session sends nothing before the first IDR slice, so that packet carries the key frame);
//   - ffmpeg (-rtsp_transport udp, framecrc) and GStreamer (rtspsrc ! rtph264depay !
//     avdec_h264 ! fakesink): from starting the player to its first decoded frame.
//
// Usage: bench_rtsp_first_picture [--size 1280x720] [--fps 30] [--joins 10]
//                                 [--players client,ffmpeg,gst]
// Joins are spread over the key-frame interval (each waits a different fraction of a frame
// interval more), so a player meets the stream at every phase of its group of pictures.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/SerialQueue.h"
#include "platform/linux/AsioSocketFacility.h"
#include "rtsp/CameraFeeder.h"
#include "rtsp/CameraRtspBridge.h"
#include "rtsp/RTSPServer.h"
#include "rtsp/RtspTestClient.h"
#include "rtsp/TestStreams.h"

using namespace vistrelo;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using rtsp::testing::CameraFeeder;

std::string request(const std::string& method, const std::string& url, int cseq,
                    const std::string& extra = {}) {
    return method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + extra +
           "\r\n";
}

// One join by our own client: seconds from PLAY to the first RTP packet; -1 on failure.
double joinWithClient(uint16_t port, const std::string& url) {
    rtsp::testing::RtspTestClient client(port);
    rtsp::testing::UdpReceiver rtp, rtcp;
    if (!client.connected()) return -1;
    auto describe = client.request(request("DESCRIBE", url, 1, "Accept: application/sdp\r\n"));
    if (!describe || describe->find(" 200 ") == std::string::npos) return -1;
    auto setup = client.request(
        request("SETUP", url + "streamid=1", 2,
                "Transport: RTP/AVP;unicast;client_port=" + std::to_string(rtp.port()) + "-" +
                    std::to_string(rtcp.port()) + "\r\n"));
    if (!setup) return -1;
    std::string session = rtsp::testing::headerValue(*setup, "Session");
    const auto playAt = Clock::now();
    client.sendRaw(request("PLAY", url, 3, "Session: " + session + "\r\n"));
    auto packet = rtp.receive(5000ms);
    const auto firstAt = Clock::now();
    client.readResponse();
    client.request(request("TEARDOWN", url, 4, "Session: " + session + "\r\n"));
    if (!packet) return -1;
    return std::chrono::duration<double>(firstAt - playAt).count();
}

// Seconds from starting the player to its first decoded frame; -1 on failure.
double joinWithFfmpeg(const std::string& url) {
    rtsp::testing::Child child({"ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "udp", "-i",
                                url, "-frames:v", "5", "-f", "framecrc", "-flush_packets", "1",
                                "-"});
    const auto start = Clock::now();
    double first = -1;
    while (auto line = child.readLine(start + 20s)) {
        if (line->empty() || (*line)[0] == '#') continue;
        if (first < 0) first = std::chrono::duration<double>(Clock::now() - start).count();
    }
    child.wait(Clock::now() + 10s);
    return first;
}

double joinWithGstreamer(const std::string& url) {
    rtsp::testing::Child child({"gst-launch-1.0", "-v", "rtspsrc", "location=" + url,
                                "protocols=udp", "latency=0", "!", "rtph264depay", "!",
                                "avdec_h264", "!", "fakesink", "silent=false", "sync=false"});
    const auto start = Clock::now();
    double first = -1;
    while (first < 0) {
        auto line = child.readLine(start + 20s);
        if (!line) break;
        if (line->find("last-message = chain") == std::string::npos) continue;
        first = std::chrono::duration<double>(Clock::now() - start).count();
    }
    child.interrupt();
    child.wait(Clock::now() + 10s);
    return first;
}

void report(const char* name, std::vector<double> values) {
    std::vector<double> ok;
    for (double v : values)
        if (v >= 0) ok.push_back(v * 1000.0);
    if (ok.empty()) {
        std::printf("%-34s no result\n", name);
        return;
    }
    std::sort(ok.begin(), ok.end());
    double sum = 0;
    for (double v : ok) sum += v;
    std::printf("%-34s n=%zu  min %6.1f  median %6.1f  mean %6.1f  max %6.1f ms\n", name, ok.size(),
                ok.front(), ok[ok.size() / 2], sum / double(ok.size()), ok.back());
}

}  // namespace

int main(int argc, char** argv) {
    int width = 1280, height = 720, fps = 30, joins = 10;
    std::string players = "client,ffmpeg,gst";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--size") {
            std::sscanf(argv[i + 1], "%dx%d", &width, &height);
        } else if (option == "--fps") {
            fps = std::atoi(argv[i + 1]);
        } else if (option == "--joins") {
            joins = std::atoi(argv[i + 1]);
        } else if (option == "--players") {
            players = argv[i + 1];
        } else {
            std::fprintf(stderr, "unknown option %s\n", option.c_str());
            return 2;
        }
    }
    if (width <= 0 || height <= 0 || fps <= 0 || joins <= 0) return 2;

    auto queue = platform::makeThreadQueue("first-picture-control");
    rtsp::CameraRtspBridge::Options options;
    options.queue = queue;
    options.sockets = platform::linux_backend::makeAsioSocketFacility();
    rtsp::CameraRtspBridge bridge(options);
    std::vector<double> client, ffmpeg, gst;
    {
        CameraFeeder feeder(bridge, width, height, fps);
        if (!bridge.start(0, feeder.camera())) return 1;
        const std::string url = rtsp::RTSPServer::urlFor("127.0.0.1", bridge.port());
        const auto deadline = Clock::now() + 20s;
        while (bridge.server()->getConfigData().empty() && Clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        if (bridge.server()->getConfigData().empty()) {
            std::fprintf(stderr, "the encoder gave no configuration\n");
            return 1;
        }
        const auto interval = std::chrono::microseconds(1000000 / fps);
        auto pause = [&](int join) {
            // 0.5 s plus a different fraction of a frame interval each time.
            std::this_thread::sleep_for(500ms + interval * (join % 7) / 7);
        };
        for (int join = 0; join < joins; ++join) {
            if (players.find("client") != std::string::npos) {
                pause(join);
                client.push_back(joinWithClient(bridge.port(), url));
            }
            if (players.find("ffmpeg") != std::string::npos &&
                rtsp::testing::haveProgram("ffmpeg")) {
                pause(join);
                ffmpeg.push_back(joinWithFfmpeg(url));
            }
            if (players.find("gst") != std::string::npos &&
                rtsp::testing::haveProgram("gst-launch-1.0")) {
                pause(join);
                gst.push_back(joinWithGstreamer(url));
            }
        }
    }
    bridge.stop();
    std::printf("%dx%d at %d fps, %d joins (frame interval %.1f ms)\n", width, height, fps, joins,
                1000.0 / fps);
    if (!client.empty()) report("client: PLAY to first RTP packet", client);
    if (!ffmpeg.empty()) report("ffmpeg: start to first frame", ffmpeg);
    if (!gst.empty()) report("GStreamer: start to first frame", gst);
    return 0;
}
