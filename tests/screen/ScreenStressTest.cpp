// A receiver sends commands as fast as it can while the main thread presses buttons, plays
// gestures and takes battery and orientation changes, and a media thread streams video and
// audio. Nothing may deadlock, every torch answer must come in the order of its command and
// every frame must arrive whole. Meant for ThreadSanitizer; the run lasts
// VISTRELO_STRESS_SECONDS (20 by default).

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <random>
#include <thread>

#include "ScreenTestSupport.h"
#include "capture/CameraServer.h"
#include "platform/linux/TurboJpegEncoder.h"
#include "platform/linux/X264Compression.h"
#include "platform/sim/SyntheticCaptureSystem.h"

namespace vistrelo::screentest {
namespace {

using link::LinkMessageType;
using platform::GestureState;
using testsupport::LinkTestClient;
using testsupport::ReceivedFrame;

double stressSeconds() {
    // atof gives 0 for text that isn't a number, so a malformed, zero or negative setting falls
    // back to the default instead of ending the run at once.
    if (const char* text = std::getenv("VISTRELO_STRESS_SECONDS")) {
        const double value = std::atof(text);
        if (value > 0.0) return value;
    }
    return 20.0;
}

// Picks the answers out of the mixed stream of media, status and torch frames; readUntilAnswered
// matches just these against the expected queue.
bool isTorchMessage(uint8_t type) {
    return type == uint8_t(LinkMessageType::TorchOn) ||
           type == uint8_t(LinkMessageType::TorchOff) ||
           type == uint8_t(LinkMessageType::TorchAvailable) ||
           type == uint8_t(LinkMessageType::TorchUnavailable);
}

// A video access unit whose content tells whether it arrived whole: one NAL unit of `size`
// bytes, all equal to the low byte of `sequence`, which is also the presentation time.
Bytes patternedAccessUnit(uint32_t sequence, uint32_t size) {
    // The size goes first in big-endian order, so 300 is written 00 00 01 2C. With sequence 257
    // the 300 bytes after it are all 0x01.
    Bytes au = {uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size)};
    au.insert(au.end(), size, uint8_t(sequence));
    return au;
}

// Fake streams patterned data from the test's own media thread, so content can be checked byte by
// byte. Synthetic runs real encoders, whose output can only be checked for structure.
enum class CameraKind { Fake, Synthetic };

// A real encoder's access unit: NAL units with 4-byte big-endian sizes that fill the payload
// up to the 8-byte time.
std::string checkEncodedFrame(const std::vector<uint8_t>& p) {
    // The least possible frame is a 4-byte size, one NAL byte and the 8-byte time. Checking this
    // first also keeps the unsigned p.size() - 8 below from wrapping.
    if (p.size() < 4 + 1 + 8) return "short video frame";
    size_t at = 0;
    const size_t end = p.size() - 8;
    // Hops from size field to size field and must land exactly on end. NAL units of 2 and 3 bytes
    // make a 21-byte payload: end is 13 and at goes 0, 6, 13.
    while (at < end) {
        if (end - at < 4) return "video frame with a torn NAL size";
        const size_t n = (size_t(p[at]) << 24) | (size_t(p[at + 1]) << 16) |
                         (size_t(p[at + 2]) << 8) | size_t(p[at + 3]);
        // Compares n with the room left instead of adding it to at, so a huge torn size can't
        // overflow; the test above guarantees that end - at - 4 doesn't wrap.
        if (n == 0 || n > end - at - 4) return "video frame with a NAL unit past its end";
        at += 4 + n;
    }
    return "";
}

// Checks one received frame; an empty text means whole and well-formed.
std::string checkFrame(const ReceivedFrame& f, CameraKind kind) {
    const auto& p = f.payload;
    // Only the media types differ between the cameras. Torch, status and config frames of a
    // synthetic run fall through to the switch below.
    if (kind == CameraKind::Synthetic) {
        if (f.is(LinkMessageType::VideoFrame)) return checkEncodedFrame(p);
        if (f.is(LinkMessageType::PhotoJpeg)) {
            // A JPEG begins with the marker FF D8 and ends with FF D9, so a still that was cut
            // short or had its tail overwritten is caught without decoding it.
            const bool jpeg = p.size() >= 4 && p[0] == 0xFF && p[1] == 0xD8 &&
                              p[p.size() - 2] == 0xFF && p[p.size() - 1] == 0xD9;
            return jpeg ? "" : "broken still";
        }
        if (f.is(LinkMessageType::AudioSamples)) return p.size() % 2 == 0 ? "" : "odd audio";
    }
    switch (f.messageType()) {
        case LinkMessageType::VideoFrame: {
            if (p.size() < 4 + 1 + 8) return "short video frame";
            const uint32_t size = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) |
                                  (uint32_t(p[2]) << 8) | uint32_t(p[3]);
            if (size != p.size() - 4 - 8) return "video frame of the wrong length";
            const double time = link::getF64(p.data() + p.size() - 8);
            // Narrows the time the same way patternedAccessUnit narrows the sequence: 257.0
            // becomes 257 and then 0x01. A frame that carries another frame's time or bytes
            // therefore shows up, unless the two sequences are equal modulo 256.
            const uint8_t expected = uint8_t(uint32_t(time));
            for (size_t i = 4; i < 4 + size; ++i) {
                if (p[i] != expected) return "video frame with foreign bytes";
            }
            return "";
        }
        case LinkMessageType::AudioSamples:
            if (p.empty() || p.size() % 2 != 0) return "odd audio buffer";
            // Each fake buffer is filled with a single value, so two different bytes in one
            // payload mean that buffers were mixed.
            for (uint8_t b : p) {
                if (b != p[0]) return "audio buffer with foreign bytes";
            }
            return "";
        case LinkMessageType::PhotoJpeg:
            return p == Bytes{0xFF, 0xD8, 0xFF, 0xD9} ? "" : "broken still";
        case LinkMessageType::FocusPoint:
        case LinkMessageType::BatteryStatus:
            return p.size() == 8 ? "" : "status of the wrong size";
        case LinkMessageType::VideoConfig:
            return p.size() >= 4 ? "" : "short video config";
        case LinkMessageType::AudioConfig:
        case LinkMessageType::TorchOn:
        case LinkMessageType::TorchOff:
        case LinkMessageType::TorchAvailable:
        case LinkMessageType::TorchUnavailable:
        case LinkMessageType::RecordStart:
        case LinkMessageType::RecordStop:
        case LinkMessageType::TakePhoto:
        case LinkMessageType::VideoMode:
        case LinkMessageType::PhotoMode:
            return "";
        // Types that only the receiver should send, such as ZoomIn, count as errors when they come
        // back.
        default:
            return "unexpected message " + std::to_string(int(f.type));
    }
}

void runStress(CameraKind kind) {
    // Thousands of label changes and focus logs a second: keep them off the terminal.
    platform::setLogSink([](const std::string&) {});
    // Declared before the harness, so it is destroyed after it: the log sink and the camera
    // singleton are reset once the harness is gone. As a destructor it also runs when an ASSERT
    // returns early.
    struct Restore {
        ~Restore() {
            platform::setLogSink({});
            capture::CameraServer::server().setVistreloViewController({});
            capture::CameraServer::server().setBackends({});
        }
    } restore;
    ScreenHarness h;
    // The singleton gets its backends and known starting modes, and the harness its camera, before
    // load() is called.
    if (kind == CameraKind::Synthetic) {
        capture::CaptureBackends backends;
        backends.captureSystem = platform::sim::makeSyntheticCaptureSystem();
        backends.compression = std::make_shared<platform::linux_backend::X264CompressionFactory>();
        backends.jpeg = platform::linux_backend::makeTurboJpegEncoder();
        capture::CameraServer::server().setBackends(backends);
        capture::CameraServer::server().setHasPreviousSession(false);
        capture::CameraServer::server().setIsPhotoCaptureMode(false);
        h.deps.camera = serverCamera();
    }
    // These assertions may return from the function because no thread has started yet. Once
    // presser and media run, a return before their join would destroy a joinable std::thread and
    // terminate the process.
    ASSERT_NO_FATAL_FAILURE(h.load());
    LinkTestClient client;
    ASSERT_NO_FATAL_FAILURE(h.connect(client));

    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(stressSeconds());
    std::atomic<bool> stop{false};

    // The main thread's own activity, handed over without waiting and throttled by a sync.
    std::thread presser([&] {
        // Each thread has its own generator, as std::mt19937 can't be shared without a lock. The
        // fixed seeds repeat the choices from run to run, but not the interleaving.
        std::mt19937 rng(7);
        const auto& v = h.views();
        const auto gestures = h.view(v.gesturesView);
        const auto root = h.view(v.rootView);
        int posted = 0;
        while (!stop) {
            const int what = int(rng() % 9);
            const double a = double(rng() % 1000) / 1000.0;
            const double b = double(rng() % 1000) / 1000.0;
            const int64_t code = int64_t(rng() % 5);
            // The random values are captured by copy because the loop may already be several
            // rounds ahead when the task runs.
            h.main->async([&h, &v, gestures, root, what, a, b, code] {
                switch (what) {
                    case 0:
                        h.button(v.buttonRecord)->press();
                        break;
                    case 1:
                        h.button(v.buttonTakePhotoWhileRecord)->press();
                        break;
                    case 2:
                        h.button(v.buttonMirror)->press();
                        h.button(v.buttonRotateCamera)->press();
                        h.button(v.buttonSettings)->press();
                        break;
                    case 3:
                        gestures->tap({a * 320.0, b * 568.0});
                        break;
                    case 4:
                        // The whole pinch is posted as one task, so no other posted gesture can
                        // land between Began and Ended.
                        gestures->pinch(GestureState::Began, 1.0);
                        gestures->pinch(GestureState::Changed, 1.0 + a);
                        gestures->pinch(GestureState::Ended, 1.0 + a);
                        break;
                    case 5:
                        gestures->swipe(a < 0.5 ? platform::SwipeUp : platform::SwipeLeft);
                        break;
                    case 6: {
                        const auto g = platform::sim::gravityForOrientation(code);
                        h.controller->outputAccelertionData(g);
                        break;
                    }
                    case 7:
                        root->tap({10, 10}, 2);
                        h.controller->setupUIForOrientation(code);
                        break;
                    default:
                        break;
                }
            });
            // Battery changes are made directly on this thread rather than through the main queue,
            // so they race with the tasks. For 8 the posted task itself does nothing.
            if (what == 8) {
                h.battery->set(platform::BatteryState(int64_t(rng() % 4)), float(a));
            }
            // Waiting for the main thread after every 64 posts bounds the queue, which would
            // otherwise grow whenever posting outpaces the tasks.
            if (++posted % 64 == 0) h.drainMain();
        }
    });

    // Encoded video and audio from their own threads, as the capture delivers them (the
    // synthetic cameras stream by themselves).
    std::thread media([&] {
        std::mt19937 rng(11);
        uint32_t sequence = 1;
        // With the synthetic cameras the condition is false at the start, so the thread ends at
        // once and the later join still holds.
        while (!stop && kind == CameraKind::Fake) {
            const auto au = patternedAccessUnit(sequence, 1 + rng() % 3000);
            h.controller->onVideoData(au, double(sequence));
            // Parentheses matter here: they ask for a count and a fill value, where braces would
            // mean a list of elements. The length is even, 2 to 1024 bytes, as checkFrame demands.
            const Bytes pcm(2 * (1 + rng() % 512), uint8_t(sequence));
            h.controller->onAudioData(pcm, double(sequence));
            ++sequence;
            std::this_thread::sleep_for(200us);  // pacing, about a few thousand frames a second
        }
    });

    // The receiver: batches of random commands; the torch answers must follow their commands.
    std::mt19937 rng(3);
    const std::vector<LinkMessageType> commands = {
        LinkMessageType::SwapCamera,        LinkMessageType::RotateCamera,
        LinkMessageType::TorchOn,           LinkMessageType::TorchOff,
        LinkMessageType::VideoMode,         LinkMessageType::PhotoMode,
        LinkMessageType::TakePhoto,         LinkMessageType::ForceKeyFrame,
        LinkMessageType::RecordStart,       LinkMessageType::RecordStop,
        LinkMessageType::RecordDuration,    LinkMessageType::ToggleMirroring,
        LinkMessageType::FocusPoint,        LinkMessageType::ZoomIn,
        LinkMessageType::ZoomOut,           LinkMessageType::AllowAutoLock,
        LinkMessageType::ShowControls,      LinkMessageType::HideControls,
        LinkMessageType::ResolutionHigh,    LinkMessageType::Resolution1280x720,
        LinkMessageType::Resolution640x480, LinkMessageType::TorchAvailable,  // skipped
        LinkMessageType::BatteryStatus,                                       // skipped
    };
    bool back = true;        // the camera in use, as the commands so far leave it
    bool backTorch = false;  // the back camera's torch, which a swap leaves as it was
    // Torch answers still due, oldest first. Together with back and backTorch it is the test's
    // model of the app, updated as commands are sent and not as answers arrive.
    std::deque<LinkMessageType> expected;
    uint64_t answersChecked = 0, framesChecked = 0, commandsSent = 0;

    // Reads until no torch answer is due, checking every frame on the way. It reports with
    // ADD_FAILURE and returns false, so the caller can still stop and join the threads.
    auto readUntilAnswered = [&]() -> bool {
        while (!expected.empty()) {
            // The limit applies to each frame, not to the whole batch.
            const auto frame = client.readFrame(10s);
            if (!frame) {
                ADD_FAILURE() << "no frame within 10 s (deadlock?) " << client.error();
                return false;
            }
            ++framesChecked;
            const std::string problem = checkFrame(*frame, kind);
            if (!problem.empty()) {
                ADD_FAILURE() << problem;
                return false;
            }
            if (isTorchMessage(frame->type)) {
                // Compares with the front alone: an answer that is correct but early is a failure,
                // since order is what's being tested.
                if (frame->type != uint8_t(expected.front())) {
                    ADD_FAILURE() << "answer " << int(frame->type) << " where "
                                  << int(expected.front()) << " was due";
                    return false;
                }
                expected.pop_front();
                ++answersChecked;
            }
        }
        return true;
    };

    bool ok = true;
    // The deadline is looked at between batches only, so a started batch is sent and answered in
    // full.
    while (ok && std::chrono::steady_clock::now() < deadline) {
        for (int i = 0; i < 32; ++i) {
            const LinkMessageType command = commands[rng() % commands.size()];
            switch (command) {
                case LinkMessageType::SwapCamera:
                    // A swap to the front camera is answered by one message, a swap back by two.
                    // With the back torch on, two swaps in a row yield TorchUnavailable, then
                    // TorchAvailable and TorchOn.
                    back = !back;
                    expected.push_back(back ? LinkMessageType::TorchAvailable
                                            : LinkMessageType::TorchUnavailable);
                    if (back) {
                        expected.push_back(backTorch ? LinkMessageType::TorchOn
                                                     : LinkMessageType::TorchOff);
                    }
                    ok = client.sendCommand(command);
                    break;
                case LinkMessageType::TorchOn:
                    // On the front camera TorchOn is answered with TorchOff, and the remembered
                    // state of the back torch stays untouched.
                    if (back) backTorch = true;
                    expected.push_back(back ? LinkMessageType::TorchOn : LinkMessageType::TorchOff);
                    ok = client.sendCommand(command);
                    break;
                case LinkMessageType::TorchOff:
                    if (back) backTorch = false;
                    expected.push_back(LinkMessageType::TorchOff);
                    ok = client.sendCommand(command);
                    break;
                case LinkMessageType::RecordDuration:
                    ok = client.sendRecordDuration(int32_t(rng() % 7000));
                    break;
                case LinkMessageType::FocusPoint:
                    ok = client.sendFocusPoint(float(rng() % 100) / 100.0f,
                                               float(rng() % 100) / 100.0f);
                    break;
                case LinkMessageType::TorchAvailable:
                case LinkMessageType::BatteryStatus: {
                    // Nothing is queued for these types, as they should get no answer. Their
                    // payload must still be consumed whole, or the commands behind it would be
                    // misread and the torch answers fall out of step.
                    const Bytes junk = {1, 2, 3, 4, 5, 6, 7, 8};
                    ok = client.send(command, junk);
                    break;
                }
                default:
                    ok = client.sendCommand(command);
                    break;
            }
            if (!ok) break;
            ++commandsSent;
        }
        // Each batch ends with a torch command, so every batch has an answer to wait for.
        expected.push_back(LinkMessageType::TorchOff);
        // Keeps the model in step with the closing TorchOff; on the front camera that command
        // doesn't reach the back torch.
        if (back) backTorch = false;
        ok = ok && client.sendCommand(LinkMessageType::TorchOff);
        if (!ok) ADD_FAILURE() << "send failed: " << client.error();
        ok = ok && readUntilAnswered();
    }

    // The flag has to be set before the joins, as both loops run until they see it, and both joins
    // come before the first ASSERT that could return.
    stop = true;
    presser.join();
    media.join();
    ASSERT_TRUE(ok);
    // The last word: controls back, and one more answer after everything the threads did.
    ASSERT_TRUE(client.sendCommand(LinkMessageType::ShowControls));
    h.drainMain();
    // This command follows ShowControls on the same connection, so its answer shows that
    // ShowControls has been received. The drain after it lets the main thread finish the resulting
    // work before the views are read.
    expected.push_back(LinkMessageType::TorchOff);
    ASSERT_TRUE(client.sendCommand(LinkMessageType::TorchOff));
    ASSERT_TRUE(readUntilAnswered());
    h.drainMain();
    EXPECT_FALSE(h.views().viewTopControls->isHidden());
    EXPECT_TRUE(h.controller->isConnected());
    // Guards against a run that passes without having sent or checked anything.
    EXPECT_GT(commandsSent, 0u);
    EXPECT_GT(answersChecked, 0u);
    std::printf(
        "stress (%s camera): %llu commands, %llu torch answers in order, %llu frames checked\n",
        kind == CameraKind::Fake ? "fake" : "synthetic",
        static_cast<unsigned long long>(commandsSent),
        static_cast<unsigned long long>(answersChecked),
        static_cast<unsigned long long>(framesChecked));
}

TEST(ScreenStress, CommandsButtonsAndMediaTogether) {
    runStress(CameraKind::Fake);
}

// The same against the capture singleton with the synthetic cameras and the real encoders, so
// the capture's own locks take part.
TEST(ScreenStress, CommandsButtonsAndTheSyntheticCameras) {
    runStress(CameraKind::Synthetic);
}

}  // namespace
}  // namespace vistrelo::screentest
