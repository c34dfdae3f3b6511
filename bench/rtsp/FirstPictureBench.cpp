// Time to the first picture for a player that joins a running `--rtsp` stream: camera frames
// at the camera's rate through the live encoder (H264Encode over libx264) and the camera
// bridge into the RTSP server, players joining mid-stream.
//
// Measured per join, over UDP and over the RTSP connection (TCP, interleaved):
//   - our own RTSP client: from sending PLAY to the first RTP packet on its UDP port (the
//     session sends nothing before the first IDR slice, so that packet carries the key frame);
//   - the benchmarks' player (bench/rtsp/BenchPlayers.h): from sending PLAY to the last packet
//     of the first complete, decodable IDR picture, and how many joins got it within two frame
//     intervals;
//   - ffmpeg (-rtsp_transport udp|tcp, framecrc) and GStreamer (rtspsrc protocols=udp|tcp !
//     rtph264depay ! avdec_h264 ! fakesink): from starting the player to its first decoded frame.
//
// Usage: bench_rtsp_first_picture [--size 1280x720] [--fps 30] [--joins 10]
//                                 [--players client,idr,ffmpeg,gst] [--transports udp,tcp]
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
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchPlayers.h"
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

// Seconds from PLAY to the first complete, decodable IDR picture; -1 on failure.
double joinForIdr(const std::string& url, bool tcp) {
    bench::Players players;
    std::string error;
    bench::Player* player = players.add(url, tcp, error);
    if (!player) return -1;
    const auto deadline = Clock::now() + 5s;
    while (player->firstIdrAt == 0 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    const double seconds = player->playToIdr();
    players.stop();
    return seconds;
}

// Seconds from starting the player to its first decoded frame; -1 on failure.
double joinWithFfmpeg(const std::string& url, const std::string& transport) {
    rtsp::testing::Child child({"ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", transport,
                                "-i", url, "-frames:v", "5", "-f", "framecrc", "-flush_packets",
                                "1", "-"});
    const auto start = Clock::now();
    double first = -1;
    while (auto line = child.readLine(start + 20s)) {
        if (line->empty() || (*line)[0] == '#') continue;
        if (first < 0) first = std::chrono::duration<double>(Clock::now() - start).count();
    }
    child.wait(Clock::now() + 10s);
    return first;
}

double joinWithGstreamer(const std::string& url, const std::string& transport) {
    rtsp::testing::Child child({"gst-launch-1.0", "-v", "rtspsrc", "location=" + url,
                                "protocols=" + transport, "latency=0", "!", "rtph264depay", "!",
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

void report(const std::string& name, std::vector<double> values, double interval = 0) {
    std::vector<double> ok;
    for (double v : values)
        if (v >= 0) ok.push_back(v * 1000.0);
    if (ok.empty()) {
        std::printf("%-38s no result\n", name.c_str());
        return;
    }
    std::sort(ok.begin(), ok.end());
    double sum = 0;
    for (double v : ok) sum += v;
    std::printf("%-38s n=%zu  min %6.1f  median %6.1f  mean %6.1f  max %6.1f ms", name.c_str(),
                ok.size(), ok.front(), ok[ok.size() / 2], sum / double(ok.size()), ok.back());
    if (interval > 0) {
        const auto within = std::count_if(ok.begin(), ok.end(),
                                          [&](double v) { return v <= 2 * interval * 1000.0; });
        std::printf("  within two frames %td/%zu", within, ok.size());
    }
    std::printf("%s\n", values.size() > ok.size() ? "  (some joins failed)" : "");
}

}  // namespace

int main(int argc, char** argv) {
    int width = 1280, height = 720, fps = 30, joins = 10;
    std::string players = "client,idr,ffmpeg,gst";
    std::vector<std::string> transports = {"udp", "tcp"};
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
        } else if (option == "--transports") {
            transports.clear();
            std::string list = argv[i + 1];
            for (size_t at = 0; at <= list.size();) {
                const size_t comma = std::min(list.find(',', at), list.size());
                transports.push_back(list.substr(at, comma - at));
                at = comma + 1;
            }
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
    std::vector<double> client;
    std::map<std::string, std::vector<double>> idr, ffmpeg, gst;  // by transport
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
            for (const auto& transport : transports) {
                if (players.find("idr") != std::string::npos) {
                    pause(join);
                    idr[transport].push_back(joinForIdr(url, transport == "tcp"));
                }
                if (players.find("ffmpeg") != std::string::npos &&
                    rtsp::testing::haveProgram("ffmpeg")) {
                    pause(join);
                    ffmpeg[transport].push_back(joinWithFfmpeg(url, transport));
                }
                if (players.find("gst") != std::string::npos &&
                    rtsp::testing::haveProgram("gst-launch-1.0")) {
                    pause(join);
                    gst[transport].push_back(joinWithGstreamer(url, transport));
                }
            }
        }
    }
    bridge.stop();
    std::printf("%dx%d at %d fps, %d joins (frame interval %.1f ms)\n", width, height, fps, joins,
                1000.0 / fps);
    if (!client.empty()) report("client: PLAY to first RTP packet (udp)", client);
    for (const auto& transport : transports) {
        if (!idr[transport].empty())
            report("player: PLAY to whole IDR (" + transport + ")", idr[transport], 1.0 / fps);
        if (!ffmpeg[transport].empty())
            report("ffmpeg: start to first frame (" + transport + ")", ffmpeg[transport]);
        if (!gst[transport].empty())
            report("GStreamer: start to first frame (" + transport + ")", gst[transport]);
    }
    std::printf(
        "Not covered: the whole program (bench_rtsp_program idr does that, beside "
        "GStreamer's server), networks other than loopback.\n");
    return 0;
}
