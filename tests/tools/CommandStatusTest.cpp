/*
 * Checks both directions of the camera link without a socket: command text and keys turned into
 * frames or local actions, and camera messages folded into the status shown to the user. The
 * command tests compare the parser with the receiver's command table and the link's message table,
 * so that the three cannot drift apart. The status tests build frames with the link's own
 * functions, strip them with payloadOf and pass them to apply together with a message number and a
 * time. As the tests supply the time, rates, ages and stalls are exact and need no waiting.
 */
#include <gtest/gtest.h>

#include <set>

#include "link/LinkProtocol.h"
#include "vistrelo-tv/Command.h"
#include "vistrelo-tv/ReceiverStatus.h"

namespace vistrelo::tv {
namespace {

using link::LinkMessageType;

std::vector<uint8_t> frameOf(LinkMessageType t) {
    return link::buildFrame(t);
}

TEST(Command, NamesMapToTheirFrames) {
    struct Case {
        const char* text;
        std::vector<uint8_t> frame;
    };
    // The last frame is written out byte by byte, so it does not depend on the link's builders: a
    // little-endian length of 5 (one type byte and four payload bytes), the type 13, then 75 as
    // 0x4B 0 0 0. A bare "focus" means the centre of the picture.
    const std::vector<Case> cases = {
        {"swap", frameOf(LinkMessageType::SwapCamera)},
        {"rotate", frameOf(LinkMessageType::RotateCamera)},
        {"torch-on", frameOf(LinkMessageType::TorchOn)},
        {"torch-off", frameOf(LinkMessageType::TorchOff)},
        {"mirror", frameOf(LinkMessageType::ToggleMirroring)},
        {"zoom-in", frameOf(LinkMessageType::ZoomIn)},
        {"zoom-out", frameOf(LinkMessageType::ZoomOut)},
        {"key-frame", frameOf(LinkMessageType::ForceKeyFrame)},
        {"photo", frameOf(LinkMessageType::TakePhoto)},
        {"video-mode", frameOf(LinkMessageType::VideoMode)},
        {"photo-mode", frameOf(LinkMessageType::PhotoMode)},
        {"res-high", frameOf(LinkMessageType::ResolutionHigh)},
        {"res-720", frameOf(LinkMessageType::Resolution1280x720)},
        {"res-480", frameOf(LinkMessageType::Resolution640x480)},
        {"show-controls", frameOf(LinkMessageType::ShowControls)},
        {"hide-controls", frameOf(LinkMessageType::HideControls)},
        {"allow-auto-lock", frameOf(LinkMessageType::AllowAutoLock)},
        {"record-start", frameOf(LinkMessageType::RecordStart)},
        {"record-stop", frameOf(LinkMessageType::RecordStop)},
        {"focus", link::focusPointFrame(0.5f, 0.5f)},
        {"focus=0.25:0.75", link::focusPointFrame(0.25f, 0.75f)},
        {"duration=75", {0x05, 0, 0, 0, 13, 0x4B, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        std::string error;
        auto command = parseCommand(c.text, error);
        ASSERT_TRUE(command) << c.text << ": " << error;
        EXPECT_EQ(command->kind, Command::Kind::Send) << c.text;
        EXPECT_EQ(command->frame, c.frame) << c.text;
    }
}

// Every command of the link's message table is a receiver command that sends its message,
// with the shortest payload the message's layout takes.
TEST(Command, EveryTableCommandSendsItsMessage) {
    size_t commands = 0;
    for (const auto& m : link::kLinkMessages) {
        // Messages without a command name cannot be asked for by text and are passed over.
        if (m.command.empty()) continue;
        ++commands;
        SCOPED_TRACE(std::string(m.command));
        std::string text(m.command);
        // This layout cannot be sent without a number, so the shortest valid text carries one.
        if (m.toCamera == link::PayloadLayout::Seconds) text += "=1";
        std::string error;
        auto command = parseCommand(text, error);
        ASSERT_TRUE(command) << error;
        ASSERT_EQ(command->kind, Command::Kind::Send);
        // The frame is the header, one type byte and the payload. The size has to be asserted
        // before the type byte is read at index kHeaderSize below.
        ASSERT_EQ(command->frame.size(),
                  link::kHeaderSize + 1 + link::minimumPayloadSize(m.toCamera));
        EXPECT_EQ(command->frame[link::kHeaderSize], m.code());
        bool listed = false;
        for (const auto& info : commandTable()) listed |= info.name == m.command;
        EXPECT_TRUE(listed);
    }
    // Without a lower bound, a table that lost its command names would pass, because the loop
    // would check nothing.
    EXPECT_GE(commands, 21u);  // the commands the link had when this was written, at least
}

TEST(Command, ListsTakeSeparatorsAndWaits) {
    std::string error;
    // Spaces, tabs, commas and semicolons all separate entries. A run such as the comma and space
    // after torch-on counts as one separator, and those at either end add no empty command, so
    // four commands remain.
    auto list = parseCommandList(" torch-on, wait=1.5;photo\tquit ", error);
    ASSERT_TRUE(list) << error;
    ASSERT_EQ(list->size(), 4u);
    EXPECT_EQ((*list)[1].kind, Command::Kind::Wait);
    EXPECT_DOUBLE_EQ((*list)[1].seconds, 1.5);
    EXPECT_EQ((*list)[3].kind, Command::Kind::Quit);
    // Empty text is a valid list with no commands, not an error.
    EXPECT_TRUE(parseCommandList("", error)->empty());
}

TEST(Command, RejectsMalformedEntries) {
    // Each entry breaks a different rule: an incomplete name, an argument where none is taken, a
    // coordinate above 1, a missing or non-numeric value. "wait=nan" needs care, since NaN
    // compares false with everything and slips through a plain test for negative numbers. In
    // "photo,explode" one bad entry rejects the whole list.
    for (const char* bad : {"zoom", "torch-on=1", "focus=2:0.5", "focus=0.5", "focus=a:b", "wait",
                            "wait=-1", "wait=nan", "duration=x", "photo,explode"}) {
        std::string error;
        EXPECT_FALSE(parseCommandList(bad, error)) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
}

TEST(Command, EveryKeyedCommandHasAKeyOfItsOwn) {
    std::set<char> keys;
    for (const auto& info : commandTable()) {
        // A key of 0 marks a command that can only be given by name.
        if (!info.key) continue;
        // The insertion reports false when the key is already taken, which would leave one of the
        // two commands out of reach.
        EXPECT_TRUE(keys.insert(info.key).second) << info.key;
        auto command = commandForKey(info.key);
        ASSERT_TRUE(command) << info.key;
        EXPECT_EQ(command->name, info.name);
    }
    // The keys the terminal needs for every camera command.
    for (const char* name :
         {"swap", "rotate", "torch", "mirror", "focus", "zoom-in", "zoom-out", "key-frame", "photo",
          "video-mode", "photo-mode", "res-high", "res-720", "res-480", "show-controls",
          "hide-controls", "allow-auto-lock"}) {
        bool keyed = false;
        for (const auto& info : commandTable()) keyed |= info.name == name && info.key != 0;
        EXPECT_TRUE(keyed) << name;
    }
    EXPECT_EQ(commandForKey('=')->name, "zoom-in");
    EXPECT_FALSE(commandForKey('Z'));
    // The torch key has its own kind instead of Send: the link has separate on and off messages,
    // and a toggle has to choose between them.
    EXPECT_EQ(commandForKey('t')->kind, Command::Kind::ToggleTorch);
}

// Drops the first five bytes, the four of the length and the one of the type, and leaves what
// apply expects. The frame must have at least five bytes; with exactly five the payload is empty.
std::vector<uint8_t> payloadOf(const std::vector<uint8_t>& frame) {
    return {frame.begin() + 5, frame.end()};
}

TEST(ReceiverStatus, FollowsTheCameraReports) {
    ReceiverStatus status;
    const uint8_t avcC[] = {1, 66, 0, 30};
    // apply returns the notice for the user, while the accessors return the state it keeps. The
    // two are checked separately because they can differ, as the torch shows below.
    EXPECT_EQ(status.apply(14, payloadOf(link::videoConfigFrame(avcC, 1280, 720)), 1.0),
              "video 1280x720");
    EXPECT_EQ(status.torch(), ReceiverStatus::Torch::Unknown);
    EXPECT_EQ(status.apply(6, {}, 1.0), "no torch");
    EXPECT_EQ(status.torch(), ReceiverStatus::Torch::Unavailable);
    EXPECT_EQ(status.apply(4, {}, 1.0), "torch off");  // the answer to TorchOn without a torch
    EXPECT_EQ(status.torch(), ReceiverStatus::Torch::Unavailable);
    status.apply(5, {}, 1.0);
    EXPECT_EQ(status.apply(3, {}, 1.0), "torch on");
    EXPECT_EQ(status.torch(), ReceiverStatus::Torch::On);
    EXPECT_EQ(status.apply(20, payloadOf(link::focusPointFrame(0.25f, 0.75f)), 1.0),
              "focus 0.25,0.75");
    EXPECT_EQ(status.apply(23, payloadOf(link::batteryStatusFrame(1, 0.5f)), 1.0),
              "battery 50% unplugged");
    // A negative level means that the camera does not know its charge, so no percentage is shown.
    EXPECT_EQ(status.apply(23, payloadOf(link::batteryStatusFrame(0, -1.0f)), 1.0),
              "battery unknown");
    EXPECT_EQ(status.apply(8, {}, 1.0), "photo mode");
    EXPECT_EQ(status.apply(20, std::vector<uint8_t>{1, 2, 3}, 1.0), "");  // too short: ignored
    // The malformed report must leave the earlier point in place. Exact comparison works because
    // 0.25 has an exact binary form.
    EXPECT_EQ(status.focusPoint()->first, 0.25f);
    // The line joins the latest value of each report, so "battery unknown" has replaced the
    // earlier 50%. The rates are zero because no video frame has been applied.
    EXPECT_EQ(status.line(1.0),
              "1280x720 0.0 fps 0.00 Mbit/s | torch on | focus 0.25,0.75 | battery unknown | "
              "photo mode");
}

TEST(ReceiverStatus, MeasuresRateAndLatencyOverTheLastSecond) {
    ReceiverStatus status;
    // Capture and arrival times can be subtracted only when both come from the same clock.
    status.setSharedClock(true);
    const std::vector<uint8_t> data(1000, 0);
    // Sixty frames cover two seconds, so a rate taken over everything received, instead of the
    // last second, would not pass unnoticed in the frame ages and rates of a longer run.
    for (int i = 0; i < 60; ++i) {
        const double captured = 100.0 + i / 30.0;
        status.apply(16, payloadOf(link::videoFrameFrame(data, captured)), captured + 0.02);
    }
    // The arrival time of the last frame, i = 59.
    const double now = 100.0 + 59 / 30.0 + 0.02;
    // One frame either way is allowed, as a frame may fall on the edge of the window. In bits that
    // is 1000 bytes, or 8000 bits, around 240000.
    EXPECT_NEAR(status.framesPerSecond(now), 30.0, 1.0);
    EXPECT_NEAR(status.bitsPerSecond(now), 30 * 8000.0, 8000.0);
    // A missing latency becomes -1 and fails the comparison, where value() would throw.
    EXPECT_NEAR(status.latencySeconds().value_or(-1), 0.02, 1e-6);
    EXPECT_NE(status.line(now).find("| age p50 20 ms p95 20 ms | drops 0 frames 0 stalls"),
              std::string::npos)
        << status.line(now);
    // Two seconds later the window is empty, and the rate must fall to zero instead of keeping its
    // last value.
    EXPECT_DOUBLE_EQ(status.framesPerSecond(now + 2.0), 0.0);

    ReceiverStatus remote;  // another machine's clock: no age shown
    // Captured at 5 and received at 1000: a difference of 995 seconds says that the clocks differ,
    // not that the frame is old.
    remote.apply(16, payloadOf(link::videoFrameFrame(data, 5.0)), 1000.0);
    EXPECT_FALSE(remote.latencySeconds());
    EXPECT_FALSE(remote.frameAgeQuantile(1000.0, 0.5));
    EXPECT_EQ(remote.line(1000.0).find("age"), std::string::npos);
}

// A camera in another network namespace of this machine: its address is not ours, but the
// first frame's age is plausible, so ages are shown. The percentiles follow the last second.
TEST(ReceiverStatus, FrameAgePercentilesOverTheLastSecond) {
    // The shared clock is deliberately not set: the first frame's age of 10 ms has to be enough
    // for ages to appear.
    ReceiverStatus status;
    const std::vector<uint8_t> data(100, 0);
    // 30 frames a second; ages 10, 20, ... 300 ms in the second that ends at `now`.
    double now = 0;
    for (int i = 0; i < 30; ++i) {
        const double arrival = 50.0 + i / 30.0;
        now = arrival;
        status.apply(16, payloadOf(link::videoFrameFrame(data, arrival - 0.01 * (i + 1))), arrival);
    }
    // Half of 30 samples falls between the 15th and 16th, at 150 or 160 ms. The tolerance of 11 ms
    // accepts the neighbouring sample, so the test does not fix how ranks are rounded.
    EXPECT_NEAR(status.frameAgeQuantile(now, 0.5).value_or(-1), 0.15, 0.011);
    EXPECT_NEAR(status.frameAgeQuantile(now, 0.95).value_or(-1), 0.29, 0.011);
    EXPECT_NEAR(status.frameAgeQuantile(now, 1.0).value_or(-1), 0.30, 1e-9);
    EXPECT_NE(status.line(now).find("| age p50 15"), std::string::npos) << status.line(now);
    EXPECT_FALSE(status.frameAgeQuantile(now + 1.5, 0.5)) << "no frame in the last second";
}

// One stream of frames and the counts it must lead to. When arrival is not empty it needs an entry
// for each capture time, because both are read with the same index.
struct GapCase {
    const char* what;
    std::vector<double> captured;  // capture times; arrivals 10 ms later unless given
    std::vector<double> arrival;
    uint64_t dropped;
    uint64_t stalls;
};

TEST(ReceiverStatus, CountsGapsInTheFrameSequenceAndStalls) {
    // Returns n times spaced by step. Each is computed from the start, so rounding errors do not
    // add up along the stream.
    auto every = [](double from, int n, double step) {
        std::vector<double> t;
        for (int i = 0; i < n; ++i) t.push_back(from + i * step);
        return t;
    };
    const double f = 1.0 / 30.0;
    auto withGap = every(0, 20, f);
    // The first part ends at slot 19 and the second starts at slot 23, so slots 20, 21 and 22 are
    // missing.
    for (double t : every(20 * f + 3 * f, 10, f)) withGap.push_back(t);  // 3 frames missing
    auto late = every(0, 10, f);
    for (double t : every(10 * f, 10, f)) late.push_back(t);
    // The capture times are unbroken, so nothing was dropped. Only the 11th frame arrives after a
    // long silence, about 0.82 s after the 10th; those behind it are equally late and follow at
    // the normal pace, which makes one stall.
    std::vector<double> lateArrival;
    for (size_t i = 0; i < late.size(); ++i)
        lateArrival.push_back(late[i] + (i >= 10 ? 0.8 : 0.01));  // the 11th waits 0.8 s
    auto jitter = every(0, 40, f);
    // Moving every second frame by 0.3 of an interval makes the steps alternate between 0.7 and
    // 1.3 intervals, both nearer to one than to two, so no frame may be counted as missing.
    for (size_t i = 0; i < jitter.size(); i += 2) jitter[i] += 0.3 * f;  // uneven, none missing
    const GapCase cases[] = {
        {"a steady stream", every(0, 40, f), {}, 0, 0},
        {"three frames missing", withGap, {}, 3, 0},
        {"one frame held up 0.8 s", late, lateArrival, 0, 1},
        {"uneven pacing", jitter, {}, 0, 0},
        {"the same time twice", {0, f, f, 2 * f, 3 * f, 4 * f, 5 * f, 6 * f}, {}, 0, 0},
    };
    const std::vector<uint8_t> data(10, 0);
    for (const auto& c : cases) {
        ReceiverStatus status;
        for (size_t i = 0; i < c.captured.size(); ++i) {
            const double arrival = c.arrival.empty() ? c.captured[i] + 0.01 : c.arrival[i];
            status.apply(16, payloadOf(link::videoFrameFrame(data, c.captured[i])), arrival);
        }
        EXPECT_EQ(status.droppedFrames(), c.dropped) << c.what;
        EXPECT_EQ(status.stalls(), c.stalls) << c.what;
    }
    // A new connection does not count the time between connections.
    ReceiverStatus status;
    for (double t : every(0, 10, f)) status.apply(16, payloadOf(link::videoFrameFrame(data, t)), t);
    // The first stream ends at 0.3 s and the next starts at 20 s. Without this call, the 19.7 s
    // between them would look like hundreds of lost frames and a stall.
    status.connectionStarted();
    for (double t : every(20, 10, f))
        status.apply(16, payloadOf(link::videoFrameFrame(data, t)), t);
    EXPECT_EQ(status.droppedFrames(), 0u);
    EXPECT_EQ(status.stalls(), 0u);
    // The last frame came at 20.3, so at 30.0 the line must show that the picture has stood still,
    // although the stall count is zero.
    EXPECT_NE(status.line(30.0).find("(stalled "), std::string::npos) << status.line(30.0);
}

}  // namespace
}  // namespace vistrelo::tv
