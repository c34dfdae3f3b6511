// The real program's RTSP stream as a player records it: `vistrelo --headless --rtsp=PORT` with
// its synthetic camera and microphone, recorded by ffmpeg with -c copy to Matroska. The file has
// the video and the AAC track, decodes without an error line, and the camera's flashes and the
// microphone's clicks (av-sync-offset) lie within 100 ms of each other.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "rtsp/RtspTestClient.h"
#include "support/CameraProcess.h"
#include "support/Eventually.h"
#include "support/MediaProbe.h"
#include "support/TempDir.h"

namespace vistrelo::rtsp {
namespace {

using namespace std::chrono_literals;
using testsupport::CameraProcess;

TEST(RtspAudioPlayer, FfmpegRecordsVideoAndAacInSync) {
    if (std::system("command -v ffmpeg >/dev/null && command -v ffprobe >/dev/null") != 0)
        GTEST_SKIP() << "needs ffmpeg and ffprobe";
    CameraProcess camera(VISTRELO_APP_PROGRAM, "vistrelo-rtsp-audio");
    const uint16_t port = testsupport::freeLoopbackPort();
    camera.start({"--rtsp=" + std::to_string(port)});
    ASSERT_TRUE(camera.waitForLog("RTSP server: open rtsp://")) << camera.log();
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/";
    // The player starts once the description offers the landscape picture and the audio.
    std::string sdp;
    ASSERT_TRUE(testsupport::eventually(
        [&] {
            testing::RtspTestClient client(port);
            sdp = client.request("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n").value_or("");
            return sdp.find("a=Width:integer;1920\r\n") != std::string::npos &&
                   sdp.find("m=audio 0 RTP/AVP 97\r\n") != std::string::npos;
        },
        30s))
        << sdp << camera.logTail();

    testsupport::TempDir dir("vistrelo-rtsp-audio");
    const std::string clip = dir.file("clip.mkv");
    // A large receive buffer keeps a loaded machine's scheduling from dropping a key frame's
    // burst (the kernel caps it at net.core.rmem_max).
    const std::string record = "timeout 60 ffmpeg -nostdin -v error -rtsp_transport udp " +
                               std::string("-buffer_size 4194304 -i ") + url + " -t 5 -c copy -y " +
                               clip + " 2>&1";
    int recorded = 0;
    const std::string errors = testsupport::runCommand(record, &recorded);
    EXPECT_EQ(recorded, 0) << errors;
    const auto probed = testsupport::probeMedia(clip);
    ASSERT_TRUE(probed) << errors << camera.logTail();
    EXPECT_EQ(errors, "") << "ffmpeg's error lines while recording";
    const auto* video = probed->stream("video");
    const auto* audio = probed->stream("audio");
    ASSERT_TRUE(video);
    ASSERT_TRUE(audio);
    EXPECT_EQ(video->codecName, "h264");
    EXPECT_EQ(audio->codecName, "aac");
    EXPECT_EQ(audio->sampleRate, 44100);
    EXPECT_EQ(audio->channels, 1);
    EXPECT_GT(audio->duration(), 4.0);
    EXPECT_GT(audio->packets, 150) << "43 AAC frames a second";

    std::string decodeErrors;
    EXPECT_TRUE(testsupport::decodesCleanly(clip, &decodeErrors)) << decodeErrors;

    int status = 0;
    const std::string sync =
        testsupport::runCommand(std::string(VISTRELO_AV_SYNC_OFFSET) + " " + clip +
                                    " --max-ms 100 --min-pairs 3 --verbose 2>&1",
                                &status);
    std::printf("%s", sync.c_str());
    EXPECT_EQ(status, 0) << sync;
    EXPECT_EQ(camera.terminate(), 0) << camera.logTail();
}

}  // namespace
}  // namespace vistrelo::rtsp
