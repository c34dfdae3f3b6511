// The camera program as a process: advertisement, passcode, media and a clean end on SIGTERM.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "link/LinkProtocol.h"
#include "platform/linux/FileStores.h"
#include "platform/linux/LinuxDeviceStatus.h"
#include "rtsp/RtspTestClient.h"
#include "screen/VistreloViewController.h"
#include "support/CameraProcess.h"
#include "support/Eventually.h"
#include "support/LinkTestClient.h"
#include "support/MediaProbe.h"
#include "support/TempDir.h"

namespace vistrelo::app {
namespace {

using namespace std::chrono_literals;
using link::LinkMessageType;
namespace fs = std::filesystem;

// One `vistrelo --headless` with a home of its own.
class CameraProcess : public testsupport::CameraProcess {
  public:
    CameraProcess() : testsupport::CameraProcess(VISTRELO_APP_PROGRAM) {}
};

bool avahiRuns() {
    return std::system("avahi-daemon --check 2>/dev/null") == 0;
}

std::string browseLineForPort(uint16_t port) {
    const std::string out =
        testsupport::runCommand("timeout 10 avahi-browse -rpt _Vistrelo._tcp 2>/dev/null");
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("=;", 0) == 0 &&
            line.find(";" + std::to_string(port) + ";") != std::string::npos) {
            return line;
        }
    }
    return "";
}

TEST(AppProcess, AdvertisesWithTheModelAndEndsCleanlyOnSigterm) {
    if (!avahiRuns()) GTEST_SKIP() << "needs avahi-daemon (scripts/avahi-test start)";
    CameraProcess camera;
    camera.start();
    const uint16_t port = camera.waitForPort();
    ASSERT_NE(port, 0) << camera.log();
    std::string entry;
    testsupport::eventually(
        [&] {
            entry = browseLineForPort(port);
            return !entry.empty();
        },
        20s);
    ASSERT_FALSE(entry.empty()) << camera.log();
    const std::string model = screen::VistreloViewController::modelNameForIdentifier(
        platform::linux_backend::LinuxHardwareModel().machineIdentifier());
    EXPECT_NE(entry.find("\"device=" + model + "\""), std::string::npos) << entry;
    EXPECT_TRUE(
        camera.waitForLog("Bonjour Service Published: domain(local.) type(_Vistrelo._tcp.)"));

    EXPECT_EQ(camera.terminate(), 0) << camera.log();
    EXPECT_TRUE(testsupport::eventually([&] { return browseLineForPort(port).empty(); }, 20s))
        << "still advertised after the end";
}

TEST(AppProcess, StoredPasscodeGuardsTheStreamAndSurvivesTheEnd) {
    CameraProcess camera;
    ASSERT_EQ(std::system(("printf 'tv secret\\n' | env " + camera.env() +
                           " " VISTRELO_APP_PROGRAM " passcode set >/dev/null")
                              .c_str()),
              0);
    camera.start();
    const uint16_t port = camera.waitForPort();
    ASSERT_NE(port, 0) << camera.log();

    testsupport::LinkTestClient client;
    ASSERT_TRUE(client.connect(port));
    auto frame = client.readFrame();
    ASSERT_TRUE(frame && frame->is(LinkMessageType::Passcode));
    ASSERT_TRUE(client.sendPasscode("tv secreT"));
    frame = client.readFrame();
    ASSERT_TRUE(frame && frame->is(LinkMessageType::Passcode));
    ASSERT_TRUE(client.sendPasscode("tv secret"));
    frame = client.readFrame();
    ASSERT_TRUE(frame && frame->is(LinkMessageType::ConnectionAccepted));

    // The synthetic back camera's High preset in the natural orientation (landscape), also
    // when the receiver came before the first accelerometer reading.
    const auto config = client.waitFor(LinkMessageType::VideoConfig, 10s);
    ASSERT_TRUE(config) << camera.log();
    ASSERT_GE(config->payload.size(), 4u);
    const int width = link::getU16(config->payload.data());
    const int height = link::getU16(config->payload.data() + 2);
    EXPECT_EQ(width, 1920);
    EXPECT_EQ(height, 1080);
    EXPECT_TRUE(client.waitFor(LinkMessageType::VideoFrame, 10s));
    EXPECT_EQ(camera.log().find("tv secret"), std::string::npos) << "the passcode was logged";

    EXPECT_EQ(camera.terminate(), 0) << camera.log();
    EXPECT_FALSE(client.waitFor(LinkMessageType::ConnectionAccepted, 5s));
    EXPECT_TRUE(client.peerClosed());
    platform::linux_backend::FileSecretStore store(camera.keychain().string());
    EXPECT_EQ(store.password("vistr", "org.vistrelo.camera_vistrpasscodeservice"), "tv secret");
}

TEST(AppProcess, WithoutAvahiItStillListensAndLogsThePublishFailure) {
    CameraProcess camera;
    camera.start({}, {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vistrelo-bus"}});
    const uint16_t port = camera.waitForPort();
    ASSERT_NE(port, 0) << camera.log();
    EXPECT_TRUE(
        camera.waitForLog("Failed to Publish Service: domain(local.) type(_Vistrelo._tcp.)"));
    // The line says why and what to do.
    EXPECT_TRUE(camera.waitForLog("avahi-daemon is not running")) << camera.log();
    EXPECT_TRUE(camera.waitForLog("sudo systemctl start avahi-daemon")) << camera.log();
    testsupport::LinkTestClient client;
    ASSERT_TRUE(client.connect(port));
    EXPECT_TRUE(client.waitFor(LinkMessageType::ConnectionAccepted));
    EXPECT_EQ(camera.terminate(), 0);
}

TEST(AppProcess, AMicrophoneWithoutASoundServerIsReportedAtStart) {
    CameraProcess camera;
    camera.start({"--mic", "pulse"}, {{"PULSE_SERVER", "unix:/nonexistent/vistrelo-pulse"}});
    ASSERT_NE(camera.waitForPort(), 0) << camera.log();
    // Before any receiver connects: the camera has not opened the microphone yet.
    EXPECT_TRUE(camera.waitForLog("Microphone: no PulseAudio sound server")) << camera.log();
    EXPECT_TRUE(camera.waitForLog("--mic=synthetic or --mic=none")) << camera.log();
    EXPECT_EQ(camera.terminate(), 0);
}

TEST(AppProcess, RtspPlayersSeeTheCameraWithoutALinkReceiver) {
    if (std::system("command -v ffmpeg >/dev/null") != 0) GTEST_SKIP() << "needs ffmpeg";
    CameraProcess camera;
    const uint16_t port = testsupport::freeLoopbackPort();
    camera.start({"--rtsp=" + std::to_string(port)});
    ASSERT_TRUE(camera.waitForLog("RTSP server: open rtsp://")) << camera.log();
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/";
    // framecrc prints one line per decoded frame, with the decoded picture's size in bytes.
    // The player stops after 30 pictures, however long a loaded machine (sanitizer builds,
    // parallel tests) takes to encode them; the timeout only bounds a stream that stalls.
    const std::string decode = "timeout 60 ffmpeg -v error -rtsp_transport tcp -i " + url +
                               " -frames:v 30 -an -f framecrc - 2>/dev/null";
    // Until the encoder's first configuration the server answers DESCRIBE with 503.
    std::string crc;
    for (int attempt = 0; attempt < 10 && crc.find("0,") == std::string::npos; ++attempt) {
        crc = testsupport::runCommand(decode);
        if (crc.find("0,") == std::string::npos) std::this_thread::sleep_for(300ms);
    }
    int frames = 0;
    bool wholePictures = true;
    std::istringstream lines(crc);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') continue;
        ++frames;
        // 1920x1080 (or 1080x1920) in 4:2:0 is 3110400 bytes.
        wholePictures = wholePictures && line.find(" 3110400,") != std::string::npos;
    }
    EXPECT_EQ(frames, 30) << crc.substr(0, 2000) << camera.log();
    EXPECT_TRUE(wholePictures) << crc.substr(0, 2000);
    EXPECT_EQ(camera.terminate(), 0) << camera.log();
}

// What one start of the program gives a player: the session id (with the announced time-out),
// and the SSRC, first sequence number and timestamp of the stream.
struct RtspIdentifiers {
    std::string session;
    uint32_t ssrc = 0;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
};

// Starts the program with --rtsp on a free port; another port when the one picked was taken
// meanwhile (a port of a connection just closed, by another test).
std::unique_ptr<CameraProcess> startWithRtsp(uint16_t& port) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        auto camera = std::make_unique<CameraProcess>();
        port = testsupport::freeLoopbackPort();
        camera->start({"--rtsp=" + std::to_string(port)});
        if (testsupport::eventually(
                [&] {
                    const std::string log = camera->log();
                    return log.find("RTSP server: open rtsp://") != std::string::npos ||
                           log.find("bind error") != std::string::npos;
                },
                30s) &&
            camera->log().find("RTSP server: open rtsp://") != std::string::npos)
            return camera;
        camera->terminate();
    }
    ADD_FAILURE() << "the program never served RTSP";
    return nullptr;
}

RtspIdentifiers identifiersOfOneStart(bool checkBadRequests) {
    RtspIdentifiers ids;
    uint16_t port = 0;
    auto started = startWithRtsp(port);
    if (!started) return ids;
    CameraProcess& camera = *started;
    rtsp::testing::RtspTestClient client(port);
    const auto request = [](const std::string& method, int cseq, const std::string& extra) {
        return method + " rtsp://127.0.0.1/ RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" +
               extra + "\r\n";
    };
    if (checkBadRequests) {
        EXPECT_EQ(client.request("OPTIONS * RTSP/2.0\r\nCSeq: 1\r\n\r\n"),
                  "RTSP/1.0 505 RTSP Version not supported\r\nCSeq: 1\r\n\r\n");
        EXPECT_EQ(client.request("OPTIONS *\r\nCSeq: 2\r\n\r\n"),
                  "RTSP/1.0 400 Bad Request\r\nCSeq: 2\r\n\r\n");
        rtsp::testing::RtspTestClient noCSeq(port);
        noCSeq.sendRaw("OPTIONS * RTSP/1.0\r\nX: 1\r\n\r\n");
        EXPECT_TRUE(noCSeq.waitClosed());
    }
    rtsp::testing::UdpReceiver rtp, rtcp;
    const auto setup = client.request(
        request("SETUP", 3,
                "Transport: RTP/AVP;unicast;client_port=" + std::to_string(rtp.port()) + "-" +
                    std::to_string(rtcp.port()) + "\r\n"));
    EXPECT_TRUE(setup);
    if (!setup) return ids;
    const std::string session = rtsp::testing::headerValue(*setup, "Session");
    EXPECT_NE(session.find(";timeout=60"), std::string::npos) << session;
    ids.session = session.substr(0, session.find(';'));
    const std::string transport = rtsp::testing::headerValue(*setup, "Transport");
    const size_t serverPort = transport.find("server_port=");
    EXPECT_NE(serverPort, std::string::npos) << transport;
    EXPECT_TRUE(client.request(request("PLAY", 4, "Session: " + ids.session + "\r\n")));
    // The first packet goes out with the next key frame.
    const auto packet = rtp.receive(30s);
    EXPECT_TRUE(packet && packet->size() >= 12) << camera.log();
    if (packet && packet->size() >= 12) {
        const auto& p = *packet;
        ids.sequence = static_cast<uint16_t>((p[2] << 8) | p[3]);
        ids.timestamp =
            (uint32_t{p[4]} << 24) | (uint32_t{p[5]} << 16) | (uint32_t{p[6]} << 8) | p[7];
        ids.ssrc = (uint32_t{p[8]} << 24) | (uint32_t{p[9]} << 16) | (uint32_t{p[10]} << 8) | p[11];
        // Sent from the port the Transport answer named.
        if (serverPort != std::string::npos) {
            EXPECT_EQ(std::to_string(rtp.lastSourcePort()),
                      transport.substr(serverPort + 12,
                                       transport.find('-', serverPort) - serverPort - 12))
                << transport;
        }
    }
    EXPECT_EQ(camera.terminate(), 0) << camera.log();
    return ids;
}

// Players that take the media over the RTSP connection (RTP/AVP/TCP, interleaved): ffmpeg and
// GStreamer's rtspsrc decode 3 s of the camera with no error line.
TEST(AppProcess, RtspPlayersOverTcpDecodeWithoutErrors) {
    if (std::system("command -v ffmpeg >/dev/null") != 0 ||
        std::system("command -v gst-launch-1.0 >/dev/null") != 0)
        GTEST_SKIP() << "needs ffmpeg and gst-launch-1.0";
    uint16_t port = 0;
    auto camera = startWithRtsp(port);
    ASSERT_TRUE(camera);
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/";
    // The stream starts in portrait and turns to the landscape of the synthetic device's
    // orientation at once; until the new encoder's configuration record has come, DESCRIBE
    // describes the portrait stream (503 before any), and a player that starts then decodes
    // landscape pictures with portrait parameter sets. That is not what is tested here.
    ASSERT_TRUE(testsupport::eventually(
        [&] {
            rtsp::testing::RtspTestClient client(port);
            const auto response =
                client.request("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
            return response && response->find("a=framesize:96 1920-") != std::string::npos;
        },
        30s))
        << camera->log();
    struct Player {
        const char* name;
        std::string command;
        std::string frameLine;                // what each decoded picture prints
        std::vector<std::string> errorWords;  // a line with one of these is an error
    };
    const std::vector<Player> players = {
        // framecrc prints a line per decoded picture; with -v error anything else is an error.
        {"ffmpeg",
         "timeout 60 ffmpeg -nostdin -v error -rtsp_transport tcp -i " + url +
             " -t 3 -an -f framecrc - 2>&1",
         "0,",
         {""}},
        // fakesink reports each decoded picture, and the pipeline ends after 90 (3 s); the
        // decoder's and the depayloader's warnings and errors are printed, and so is every
        // warning or error on the pipeline's bus.
        {"gstreamer",
         "GST_DEBUG=libav:2,rtph264depay:2 timeout 60 gst-launch-1.0 rtspsrc location=" + url +
             " protocols=tcp latency=0 ! rtph264depay ! avdec_h264 ! identity eos-after=90 ! "
             "fakesink silent=false -v 2>&1",
         "last-message = chain",
         {"ERROR", "WARN"}},
    };
    for (const auto& player : players) {
        SCOPED_TRACE(player.name);
        int status = -1;
        const std::string out = testsupport::runCommand(player.command, &status);
        int frames = 0;
        std::vector<std::string> errors;
        std::istringstream lines(out);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.find(player.frameLine) != std::string::npos) {
                ++frames;
                continue;
            }
            if (line.empty() || line[0] == '#') continue;
            for (const auto& word : player.errorWords) {
                if (line.find(word) != std::string::npos) {
                    errors.push_back(line);
                    break;
                }
            }
        }
        EXPECT_EQ(status, 0) << out.substr(0, 3000);
        // 90 pictures at 30 fps; a loaded machine (sanitizers, parallel tests) draws fewer.
        EXPECT_GE(frames, 30) << out.substr(0, 3000);
        EXPECT_TRUE(errors.empty()) << errors.size() << " error lines, the first: " << errors[0];
    }
    EXPECT_EQ(camera->terminate(), 0) << camera->log();
}

// Two ffmpeg players over TCP; one is stopped (SIGSTOP) for 10 s, so it reads nothing while the
// stream goes on. Once its kernel buffers are full (about 1 MB on its side) and what waits in
// the camera has waited 2 s, the camera drops its video up to a key frame after it reads again;
// it decodes on with no error line (no frame was cut), and the other player gets every picture.
TEST(AppProcess, AStoppedTcpPlayerLosesWholeFramesAndTheOtherNone) {
    if (std::system("command -v ffmpeg >/dev/null") != 0) GTEST_SKIP() << "needs ffmpeg";
    uint16_t port = 0;
    auto camera = startWithRtsp(port);
    ASSERT_TRUE(camera);
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/";
    // As above: once DESCRIBE describes the landscape stream.
    ASSERT_TRUE(testsupport::eventually(
        [&] {
            rtsp::testing::RtspTestClient client(port);
            const auto response =
                client.request("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
            return response && response->find("a=framesize:96 1920-") != std::string::npos;
        },
        30s))
        << camera->log();
    testsupport::TempDir dir("vistrelo-rtsp-stopped");
    const auto player = [&](const std::string& name) {
        return "ffmpeg -nostdin -v error -rtsp_transport tcp -i " + url +
               " -t 14 -an -f framecrc " + (dir.path / (name + ".crc")).string() + " 2>" +
               (dir.path / (name + ".err")).string();
    };
    // The pause is the behaviour under test (a player that reads nothing for 10 s), not a wait.
    // The signals go to ffmpeg itself; the whole script is bounded instead.
    const std::string script = player("steady") + " & steady=$!; " + player("stopped") +
                               " & stopped=$!; sleep 1; kill -STOP $stopped; sleep 10; "
                               "kill -CONT $stopped; wait $steady; a=$?; wait $stopped; b=$?; "
                               "echo $a $b";
    const std::string statuses =
        testsupport::runCommand("timeout 90 bash -c " + testsupport::shellQuote(script));
    EXPECT_EQ(statuses, "0 0\n");
    const auto read = [&](const std::string& file) {
        std::ifstream in(dir.path / file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const auto pictures = [&](const std::string& name) {
        std::istringstream lines(read(name + ".crc"));
        std::string line;
        int n = 0;
        while (std::getline(lines, line)) n += line.rfind("0,", 0) == 0;
        return n;
    };
    EXPECT_EQ(read("steady.err"), "");
    EXPECT_EQ(read("stopped.err"), "");
    const int steady = pictures("steady"), stopped = pictures("stopped");
    EXPECT_GE(stopped, 30) << camera->log();
    // The stopped one missed about the seconds it could not keep queued; the other nothing.
    EXPECT_LT(stopped, steady - 30) << steady << " and " << stopped << " pictures";
    EXPECT_NE(camera->log().find("RTSP player reads too slowly"), std::string::npos)
        << camera->log();
    EXPECT_NE(camera->log().find("RTSP player caught up at a key frame"), std::string::npos)
        << camera->log();
    EXPECT_EQ(camera->terminate(), 0) << camera->log();
}

TEST(AppProcess, RtspIdentifiersDifferBetweenStartsAndBadRequestsAreAnswered) {
    const RtspIdentifiers first = identifiersOfOneStart(true);
    const RtspIdentifiers second = identifiersOfOneStart(false);
    ASSERT_FALSE(first.session.empty());
    ASSERT_FALSE(second.session.empty());
    EXPECT_NE(first.session, second.session);
    EXPECT_NE(first.ssrc, second.ssrc);
    EXPECT_NE(first.timestamp, second.timestamp);
    // 16 bits: alike once in 65,536 starts.
    EXPECT_NE(first.sequence, second.sequence);
}

// The program's RTSP listener keeps its default limits: 128 players, one more closed at once;
// a place freed is taken again; a request that stays incomplete is closed after 10 s.
TEST(AppProcess, RtspConnectionCapAndHeaderTimeoutHoldOnTheProgramsListener) {
    uint16_t port = 0;
    auto started = startWithRtsp(port);
    ASSERT_TRUE(started);
    CameraProcess& camera = *started;
    const std::string options = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    std::vector<std::unique_ptr<rtsp::testing::RtspTestClient>> players;
    for (int i = 0; i < 128; ++i) {
        players.push_back(std::make_unique<rtsp::testing::RtspTestClient>(port));
        ASSERT_TRUE(players.back()->connected()) << i;
    }
    // Accepted in order: when the last answers, all are in.
    ASSERT_TRUE(players.back()->request(options)) << camera.log();
    rtsp::testing::RtspTestClient beyond(port);
    EXPECT_TRUE(beyond.waitClosed(5s)) << "the 129th is closed at once";
    // One place free: a player gets in again. (The many connections are let go at once, so as
    // not to hold loopback ports that other tests may be about to listen on.)
    players.front()->close();
    EXPECT_TRUE(testsupport::eventually([&] {
        rtsp::testing::RtspTestClient next(port);
        return next.request(options).has_value();
    })) << "a place is free again";
    players.clear();

    rtsp::testing::RtspTestClient partial(port);
    ASSERT_TRUE(partial.request(options));
    partial.sendRaw("OPTIONS * RTSP/1.0\r\nCSeq: 2\r\n");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(partial.waitClosed(20s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 9s) << "closed before its 10 s";
    EXPECT_EQ(camera.terminate(), 0) << camera.log();
}

// The command line's answers, in a home whose config file is broken: help and version still
// answer, a usage error is one line and a pointer to --help.
TEST(AppCommandLine, AnswersWithABrokenConfigFileAndUsageErrorsInOneLine) {
    testsupport::TempDir home("vistrelo-cli");
    fs::create_directories(home.path / "cfg/vistrelo");
    std::ofstream(home.path / "cfg/vistrelo/vistrelo.conf") << "mic = loud\n";
    const std::string run =
        "env HOME=" + testsupport::shellQuote(home.path.string()) +
        " XDG_CONFIG_HOME=" + testsupport::shellQuote((home.path / "cfg").string()) +
        " XDG_DATA_HOME=" + testsupport::shellQuote((home.path / "data").string()) +
        " XDG_CONFIG_DIRS=/nonexistent " + testsupport::shellQuote(VISTRELO_APP_PROGRAM);
    struct Row {
        const char* arguments;
        int status;
        std::string output;  // stdout then stderr; "*" ends a prefix match
    };
    const Row rows[] = {
        {"--help", 0, "Usage: vistrelo [OPTIONS]\n*"},
        {"-h", 0, "Usage: vistrelo [OPTIONS]\n*"},
        {"--version", 0, "vistrelo *"},
        {"-V", 0, "vistrelo *"},
        {"--frobnicate", 2,
         "vistrelo: unrecognized option '--frobnicate'\nTry 'vistrelo --help' for more "
         "information.\n"},
        {"--orientation", 2,
         "vistrelo: option '--orientation' requires an argument\nTry 'vistrelo --help' for more "
         "information.\n"},
        {"passcode clear --mic=synthetic", 2,
         "vistrelo: passcode takes 'set' (reads the passcode from standard input) or "
         "'clear'\nTry 'vistrelo --help' for more information.\n"},
        {"passcode clear", 2,
         "vistrelo: " + (home.path / "cfg/vistrelo/vistrelo.conf").string() +
             ": line 1: mic must be synthetic, pulse or none\n"},
        {"--mic none passcode clear", 0, "*"},  // the command line mends the file's value
        {"--config /nonexistent/x.conf passcode clear", 2,
         "vistrelo: /nonexistent/x.conf: cannot be read\n"},
    };
    for (const auto& row : rows) {
        int status = -1;
        const std::string out =
            testsupport::runCommand(run + " " + row.arguments + " 2>&1 </dev/null", &status);
        EXPECT_EQ(status, row.status) << row.arguments;
        if (!row.output.empty() && row.output.back() == '*') {
            const std::string prefix = row.output.substr(0, row.output.size() - 1);
            EXPECT_EQ(out.substr(0, prefix.size()), prefix) << row.arguments;
        } else {
            EXPECT_EQ(out, row.output) << row.arguments;
        }
    }
}

}  // namespace
}  // namespace vistrelo::app
