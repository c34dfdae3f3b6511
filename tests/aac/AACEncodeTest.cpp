// AACEncode over a scripted converter: the order and stamps of the handler calls, the bit rate
// it asks for, the configuration it takes out of the cookie, and when the encode thread works.

#include <gtest/gtest.h>

#include <cstring>

#include "aac/FakeAudioConverter.h"
#include "capture/AACEncode.h"

namespace vistrelo::aac_test {
namespace {

using capture::AACEncode;
using capture::decoderConfigFromMagicCookie;
using std::chrono::microseconds;

// A cookie as an AAC converter writes it: 4 bytes of version and flags, then tag 3 (size
// 0x19) with ES_ID and flags, tag 4 (size 0x11) with its 13 fixed bytes, tag 5 of size 2 with
// the AudioSpecificConfig 0x12 0x10.
const std::vector<uint8_t> kExampleCookie = {
    0x00, 0x00, 0x00, 0x00,                                      // version, flags
    0x03, 0x19, 0x00, 0x00, 0x00,                                // ES_Descriptor
    0x04, 0x11, 0x40, 0x15, 0x00, 0x06, 0x00, 0x00, 0x01, 0x38,  // DecoderConfigDescriptor
    0x80, 0x00, 0x01, 0x38, 0x80,                                //
    0x05, 0x02, 0x12, 0x10,                                      // DecoderSpecificInfo
};

// Owns one encoder and everything it calls into. The handler lambda captures `this`, and a
// configuration can arrive while the constructor body still runs, so `handler` and `sleeper` have
// to be initialised before the encoder is made; as members with default initialisers they are. A
// test that scripts the converter passes its own state, filled in beforehand.
struct Fixture {
    explicit Fixture(int32_t channels, std::shared_ptr<FakeConverterState> fake = nullptr)
        : state(fake ? std::move(fake) : std::make_shared<FakeConverterState>()) {
        encoder = AACEncode::initWithChannels(
            channels, 48000,
            [this](std::vector<uint8_t> data, uint64_t pts, uint64_t dts, bool isConfig) {
                handler(std::move(data), pts, dts, isConfig);
            },
            fakeFactory(state), sleeper);
    }
    // The teardown runs before the members are destroyed, because the encode thread may still be
    // calling `handler` through the captured `this`. The null check is for a test that has already
    // reset `encoder`. After an explicit teardown in the test this is a further one, which has to
    // be harmless.
    ~Fixture() {
        if (encoder) encoder->teardownCompressionSession();
    }
    // Every byte has the same value, so tests that use this check amounts and not content. The
    // bytes live only until the push returns.
    void push(size_t bytes, uint8_t fill = 0x11) {
        std::vector<uint8_t> pcm(bytes, fill);
        encoder->pushBuffer(pcm.data(), pcm.size());
    }

    std::shared_ptr<FakeConverterState> state;
    HandlerRecorder handler;
    std::shared_ptr<SleepRecorder> sleeper = std::make_shared<SleepRecorder>();
    std::shared_ptr<AACEncode> encoder;
};

// The cookie is written without the mutex, since no converter or encode thread shares the state
// yet.
std::shared_ptr<FakeConverterState> withCookie(std::vector<uint8_t> cookie) {
    auto state = std::make_shared<FakeConverterState>();
    state->cookie = std::move(cookie);
    return state;
}

TEST(AACEncode, ConfigurationComesFirstThenPacketsCountFromZero) {
    Fixture f(2, withCookie(kExampleCookie));
    // Delivered during construction, before initWithChannels returned.
    auto calls = f.handler.calls();
    ASSERT_EQ(calls.size(), 1u);

    // Three packets' worth of frames (32 frames of 4 bytes each).
    std::vector<uint8_t> pcm(3 * 32 * 4);
    // One packet is 32 frames * 4 bytes = 128 bytes, so packet n is filled with n + 1: bytes 0 to
    // 127 hold 1, 128 to 255 hold 2, and 256 to 383 hold 3. That lets each output packet be
    // matched to its input.
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = uint8_t(i / 128 + 1);
    f.encoder->pushBuffer(pcm.data(), pcm.size());
    ASSERT_TRUE(f.handler.waitForCalls(4));
    f.encoder->teardownCompressionSession();

    calls = f.handler.calls();
    ASSERT_GE(calls.size(), 4u);
    EXPECT_TRUE(calls[0].isConfig);
    EXPECT_EQ(calls[0].pts, 0u);
    EXPECT_EQ(calls[0].dts, 0u);
    EXPECT_EQ(calls[0].data, (std::vector<uint8_t>{0x12, 0x10}));
    EXPECT_EQ(f.encoder->outputMagicCookie(), (std::vector<uint8_t>{0x12, 0x10}));
    for (uint32_t n = 0; n < 3; ++n) {
        // Call 0 is the configuration, so packet n is call n + 1. Its stamps still start at 0: the
        // configuration uses up no packet number.
        const HandlerCall& call = calls[1 + n];
        EXPECT_FALSE(call.isConfig);
        EXPECT_EQ(call.pts, n);
        EXPECT_EQ(call.dts, n);
        // The converter's own bytes: its packet index and the packet's first input bytes.
        ASSERT_EQ(call.data.size(), 8u);
        uint32_t index;
        std::memcpy(&index, call.data.data(), 4);
        EXPECT_EQ(index, n);
        EXPECT_EQ(call.data[4], uint8_t(n + 1));
    }
    for (size_t i = 1; i < calls.size(); ++i) EXPECT_FALSE(calls[i].isConfig);
}

TEST(AACEncode, AsksForPcmAndAacAtTheGivenRateWithHighestQuality) {
    for (int32_t channels : {1, 2}) {
        SCOPED_TRACE(channels);
        Fixture f(channels);
        // Declared after the fixture, so it is released before the fixture's teardown. Destroying
        // the fake converter takes this same mutex, and in the opposite order the teardown would
        // never finish.
        std::lock_guard lock(f.state->mutex);
        ASSERT_TRUE(f.state->source && f.state->destination);
        const AudioStreamBasicDescription& in = *f.state->source;
        EXPECT_EQ(in.sampleRate, 48000.0);
        EXPECT_EQ(in.formatID, 0x6C70636Du);
        EXPECT_EQ(in.formatFlags, 4u);
        // Interleaved 16-bit samples: two bytes a channel, and one frame a packet, so packet and
        // frame sizes agree. Two channels give 4 for both.
        EXPECT_EQ(in.bytesPerPacket, uint32_t(channels * 2));
        EXPECT_EQ(in.framesPerPacket, 1u);
        EXPECT_EQ(in.bytesPerFrame, uint32_t(channels * 2));
        EXPECT_EQ(in.channelsPerFrame, uint32_t(channels));
        EXPECT_EQ(in.bitsPerChannel, 16u);
        EXPECT_EQ(in.reserved, 0u);
        const AudioStreamBasicDescription& out = *f.state->destination;
        EXPECT_EQ(out.sampleRate, 48000.0);
        EXPECT_EQ(out.formatID, 0x61616320u);  // 'aac '
        EXPECT_EQ(out.formatFlags, 0u);
        EXPECT_EQ(out.bytesPerPacket, 0u);
        EXPECT_EQ(out.framesPerPacket, 0u);
        EXPECT_EQ(out.bytesPerFrame, 0u);
        EXPECT_EQ(out.channelsPerFrame, uint32_t(channels));
        EXPECT_EQ(out.bitsPerChannel, 0u);
        EXPECT_EQ(f.state->quality, 127u);
    }
}

// The wanted rate is 80000 * channels, raised to the first range's minimum or lowered to the last
// range's minimum. Range maxima play no part: with {32000, 320000} alone, both limits are 32000,
// so the 160000 wanted for two channels becomes 32000. Fractions are cut off, not rounded:
// 192000.9 gives 192000.
TEST(AACEncode, BitRateIsEightyThousandAChannelClampedToTheRanges) {
    using Ranges = std::vector<AudioValueRange>;
    struct Case {
        const char* name;
        int32_t channels;
        // An empty list and no list both leave the rate unclamped, but they differ in the log: an
        // empty list is a valid answer, while no list makes the size question fail.
        std::optional<Ranges> ranges;  // none: the converter cannot tell
        uint32_t expected;
    };
    const Case cases[] = {
        {"one channel, no ranges", 1, Ranges{}, 80000},
        {"two channels, no ranges", 2, Ranges{}, 160000},
        {"ranges unreadable", 1, std::nullopt, 80000},
        {"within the ranges", 1, Ranges{{64000, 64000}, {80000, 80000}, {96000, 96000}}, 80000},
        {"raised to the first minimum", 1, Ranges{{96000, 96000}, {128000, 128000}}, 96000},
        {"raised, truncated", 2, Ranges{{192000.9, 192000.9}, {256000, 256000}}, 192000},
        {"lowered to the last minimum", 1, Ranges{{32000, 32000}, {64000, 64000}}, 64000},
        {"lowered even when the last maximum allows it", 1, Ranges{{32000, 32000}, {64000, 192000}},
         64000},
        {"one wide range lowers to its minimum", 2, Ranges{{32000, 320000}}, 32000},
        {"lowered, truncated", 2, Ranges{{32000, 32000}, {128000.7, 128000.7}}, 128000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        auto state = std::make_shared<FakeConverterState>();
        // Set before the fixture is built, because the encoder settles the bit rate during
        // construction.
        state->ranges = c.ranges;
        Fixture f(c.channels, state);
        std::lock_guard lock(state->mutex);
        EXPECT_EQ(state->bitRate, c.expected);
        // The error line has to appear exactly when the ranges are absent, so this also checks
        // that the other cases stay quiet.
        EXPECT_EQ(log.contains("err kAudioConverterApplicableEncodeBitRates From AudioConverter"),
                  !c.ranges.has_value());
    }
}

TEST(AACEncode, RangesWhoseValueCannotBeReadAreLoggedAndNotUsed) {
    LogCapture log;
    auto state = std::make_shared<FakeConverterState>();
    // This range would lower the rate to 32000 if it were used, so the 80000 expected below shows
    // that it was left out. The size question still succeeds here; it is reading the value that
    // fails.
    state->ranges = std::vector<AudioValueRange>{{32000, 32000}};
    state->rangesValueFails = true;
    Fixture f(1, state);
    EXPECT_TRUE(log.contains("err kAudioConverterApplicableEncodeBitRates From AudioConverter"));
    std::lock_guard lock(state->mutex);
    EXPECT_EQ(state->bitRate, 80000u);
}

// Takes the first `length` bytes; `length` must not exceed the size of `bytes`.
std::vector<uint8_t> cut(const std::vector<uint8_t>& bytes, size_t length) {
    return {bytes.begin(), bytes.begin() + std::ptrdiff_t(length)};
}

TEST(DecoderConfigFromMagicCookie, WalksTheDescriptorChain) {
    std::vector<uint8_t> secondTagNot4 = kExampleCookie;
    // Index 9 is the second tag: 4 prefix bytes, then the 5 bytes of the first descriptor's tag,
    // size and fixed fields.
    secondTagNot4[9] = 0x06;
    std::vector<uint8_t> thirdTagNot5 = kExampleCookie;
    // Index 24 is the third tag: the second one at 9, plus its tag and size bytes and its 13 fixed
    // bytes.
    thirdTagNot5[24] = 0x06;
    // Sizes in their four-byte form (as some muxers write them).
    const std::vector<uint8_t> longSizes = {
        0x00, 0x00, 0x00, 0x00, 0x03, 0x80, 0x80, 0x80, 0x22, 0x00, 0x00, 0x00, 0x04,
        0x80, 0x80, 0x80, 0x14, 0x40, 0x15, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x05, 0x80, 0x80, 0x80, 0x02, 0x11, 0x90};
    // A first tag other than 3 is followed by 2 fixed bytes, not 3.
    const std::vector<uint8_t> otherFirstTag = {
        0x00, 0x00, 0x00, 0x00, 0x0E, 0x10, 0xAA, 0xBB, 0x04, 0x0F, 0,    0,    0,
        0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x05, 0x01, 0x13};
    // A DecoderSpecificInfo of 130 bytes: size 0x81 0x02.
    std::vector<uint8_t> longInfo = cut(kExampleCookie, 24);
    // Each size byte carries seven bits, and its top bit says that another follows: 0x81 gives 1
    // and goes on, 0x02 ends it, so the size is 1 * 128 + 2 = 130.
    longInfo.insert(longInfo.end(), {0x05, 0x81, 0x02});
    for (int i = 0; i < 130; ++i) longInfo.push_back(uint8_t(i));
    std::vector<uint8_t> longInfoExpected;
    for (int i = 0; i < 130; ++i) longInfoExpected.push_back(uint8_t(i));
    // A size field whose four bytes all carry the top bit ends after the fourth.
    const std::vector<uint8_t> unendedSize = {
        0x00, 0x00, 0x00, 0x00, 0x03, 0x81, 0x81, 0x81, 0x81, 0x00, 0x00, 0x00, 0x04, 0x01, 0,
        0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x05, 0x01, 0x7F};

    struct Case {
        const char* name;
        std::vector<uint8_t> cookie;
        // Whether the walk first steps over the 4 bytes of version and flags. Without the step,
        // the cookie has to begin at its first tag.
        bool skip;
        std::vector<uint8_t> expected;
    };
    std::vector<Case> cases = {
        {"the example", kExampleCookie, true, {0x12, 0x10}},
        {"without the prefix, not skipped",
         {kExampleCookie.begin() + 4, kExampleCookie.end()},
         false,
         {0x12, 0x10}},
        {"second tag not 4", secondTagNot4, true, {}},
        {"third tag not 5", thirdTagNot5, true, {}},
        {"four-byte sizes", longSizes, true, {0x11, 0x90}},
        {"other first tag", otherFirstTag, true, {0x13}},
        {"two-byte size", longInfo, true, longInfoExpected},
        {"unended size field", unendedSize, true, {0x7F}},
        {"empty", {}, true, {}},
        {"empty, not skipped", {}, false, {}},
    };
    // Cut short at every field: no configuration.
    for (size_t length = 0; length < kExampleCookie.size(); ++length) {
        // The longest cut, 27 of 28 bytes, leaves one of the two configuration bytes. The result
        // is still empty: a configuration is returned whole or not at all.
        cases.push_back({"cut short", cut(kExampleCookie, length), true, {}});
    }
    for (size_t length = 0; length < longInfo.size(); ++length) {
        // The 157 bytes are cut at every length too, which covers an end between the two size
        // bytes and an end anywhere inside the 130 bytes of content.
        cases.push_back({"long info cut short", cut(longInfo, length), true, {}});
    }
    for (const Case& c : cases) {
        // The cut cases share a name, so the length is what tells them apart when one fails.
        SCOPED_TRACE(testing::Message() << c.name << ", " << c.cookie.size() << " bytes");
        EXPECT_EQ(decoderConfigFromMagicCookie(c.cookie, c.skip), c.expected);
    }
}

// A cookie that exists but yields no configuration still causes the configuration call, with empty
// data. This differs from a converter without a cookie, where no call is made.
TEST(AACEncode, CookieWithoutConfigurationGivesAnEmptyOne) {
    std::vector<uint8_t> secondTagNot4 = kExampleCookie;
    secondTagNot4[9] = 0x06;
    struct Case {
        const char* name;
        std::vector<uint8_t> cookie;
    };
    const Case cases[] = {{"second tag not 4", secondTagNot4},
                          {"cut inside the configuration", cut(kExampleCookie, 27)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(1, withCookie(c.cookie));
        auto calls = f.handler.calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_TRUE(calls[0].isConfig);
        EXPECT_TRUE(calls[0].data.empty());
        EXPECT_EQ(calls[0].pts, 0u);
        EXPECT_EQ(calls[0].dts, 0u);
    }
}

TEST(AACEncode, CookieThatCannotBeReadIsLoggedAndGivesAnEmptyConfiguration) {
    LogCapture log;
    auto state = withCookie(kExampleCookie);
    // The size question still answers 28 bytes, so the failure comes at the second step, when the
    // value itself is read.
    state->cookieValueFails = true;
    Fixture f(1, state);
    EXPECT_TRUE(log.contains("err Get Cookie From AudioConverter"));
    auto calls = f.handler.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].isConfig);
    EXPECT_TRUE(calls[0].data.empty());
}

TEST(AACEncode, NoCookieNoConfigurationCall) {
    // The two ways to have no cookie: the size question fails, or it succeeds and answers 0.
    // Neither leads to a handler call.
    for (auto cookie : {std::optional<std::vector<uint8_t>>{},
                        std::optional<std::vector<uint8_t>>{std::vector<uint8_t>{}}}) {
        SCOPED_TRACE(cookie.has_value() ? "empty cookie" : "no cookie");
        auto state = std::make_shared<FakeConverterState>();
        state->cookie = cookie;
        Fixture f(1, state);
        EXPECT_TRUE(f.handler.calls().empty());
    }
}

TEST(AACEncode, NoPcmNothingFollowsTheConfiguration) {
    Fixture f(2, withCookie(kExampleCookie));
    // The thread has looked at its empty queue several times.
    ASSERT_TRUE(f.sleeper->waitForCount(AACEncode::kShortQueuePoll, 5));
    EXPECT_TRUE(f.encoder->isRunning());
    f.encoder->teardownCompressionSession();
    EXPECT_FALSE(f.encoder->isRunning());
    EXPECT_EQ(f.handler.calls().size(), 1u);
    std::lock_guard lock(f.state->mutex);
    EXPECT_EQ(f.state->fillCalls, 0);
}

TEST(AACEncode, FewerThanSixteenBytesAChannelStartNoEncodeAttempt) {
    for (int32_t channels : {1, 2, 6}) {
        SCOPED_TRACE(channels);
        Fixture f(channels);
        const size_t least = size_t(channels) * 16;
        const size_t frame = size_t(channels) * 2;
        // For two channels the threshold is 32 bytes and a frame is 4, so this pushes 28 bytes,
        // and the single frame pushed later makes up the 32.
        f.push(least - frame);
        // Two more looks after the push returned: at least one saw the bytes.
        const int looks = f.sleeper->count(AACEncode::kShortQueuePoll);
        ASSERT_TRUE(f.sleeper->waitForCount(AACEncode::kShortQueuePoll, looks + 2));
        {
            std::lock_guard lock(f.state->mutex);
            EXPECT_EQ(f.state->fillCalls, 0);
        }
        // One more frame reaches the threshold: the attempt takes everything queued.
        f.push(frame);
        ASSERT_TRUE(f.state->waitFor([](FakeConverterState& s) { return !s.inputBytes.empty(); }));
        std::lock_guard lock(f.state->mutex);
        // The count stays at 1 because the attempt is still under way: the threshold is 8 frames,
        // the fake wants 32 for a packet, and so it remains inside the same call asking for more
        // input.
        EXPECT_EQ(f.state->fillCalls, 1);
        EXPECT_EQ(f.state->inputBytes.front(), least);
    }
}

TEST(AACEncode, TeardownWhileTheThreadWaitsForPcmEndsIt) {
    Fixture f(1, withCookie(kExampleCookie));
    ASSERT_TRUE(f.sleeper->waitForCount(AACEncode::kShortQueuePoll, 1));
    f.encoder->teardownCompressionSession();
    EXPECT_FALSE(f.encoder->isRunning());
    {
        std::lock_guard lock(f.state->mutex);
        EXPECT_TRUE(f.state->destroyed);  // the converter went after the thread
        EXPECT_EQ(f.state->fillCalls, 0);
    }
    // Pushes after teardown are dropped; nothing more is delivered.
    f.push(4096);
    // The one call is the configuration from construction.
    EXPECT_EQ(f.handler.calls().size(), 1u);
    // The encoder goes with the last reference.
    std::weak_ptr<AACEncode> weak = f.encoder;
    f.encoder.reset();
    EXPECT_TRUE(weak.expired());
}

TEST(AACEncode, TeardownWhileTheInputCallbackWaitsEndsTheInput) {
    Fixture f(1);
    // Less than one packet (32 frames): the converter keeps asking, the callback waits.
    f.push(16 * 2);
    // This interval is waited inside the input callback, unlike `kShortQueuePoll`, which is waited
    // before an attempt starts. The 32 bytes pushed are above the 16-byte threshold for one
    // channel, so the attempt has begun.
    ASSERT_TRUE(f.sleeper->waitForCount(AACEncode::kEmptyQueuePoll, 1));
    f.encoder->teardownCompressionSession();
    EXPECT_FALSE(f.encoder->isRunning());
    // The callback handed over the queued frames, then 0 packets: the end of the input.
    std::lock_guard lock(f.state->mutex);
    ASSERT_EQ(f.state->inputBytes.size(), 2u);
    EXPECT_EQ(f.state->inputBytes[0], 32u);
    EXPECT_EQ(f.state->inputBytes[1], 0u);
    EXPECT_TRUE(f.state->destroyed);
}

TEST(AACEncode, TeardownRightAfterConstructionEndsTheThread) {
    // Teardown races with the start of the thread: it may come before or after the thread's first
    // look at the queue. Repeating it gives both orders a chance to occur.
    for (int i = 0; i < 20; ++i) {
        Fixture f(2);
        f.encoder->teardownCompressionSession();
        EXPECT_FALSE(f.encoder->isRunning());
        f.encoder->teardownCompressionSession();  // a second teardown changes nothing
    }
}

TEST(AACEncode, PartialFramesStayQueuedUntilComplete) {
    Fixture f(2);
    // 16 frames and 3 bytes: the attempt takes the 16 whole frames; the 3 bytes wait.
    f.push(32 * 2 + 3);
    ASSERT_TRUE(f.state->waitFor([](FakeConverterState& s) { return !s.inputBytes.empty(); }));
    // Two waits with 3 bytes in the queue show that the callback neither hands over a broken frame
    // nor reports the end of the input.
    ASSERT_TRUE(f.sleeper->waitForCount(AACEncode::kEmptyQueuePoll, 2));
    {
        std::lock_guard lock(f.state->mutex);
        ASSERT_EQ(f.state->inputBytes.size(), 1u);
        EXPECT_EQ(f.state->inputBytes[0], 64u);
    }
    // The frame's last byte arrives: it is handed over whole.
    f.push(1);
    ASSERT_TRUE(f.state->waitFor([](FakeConverterState& s) { return s.inputBytes.size() >= 2; }));
    std::lock_guard lock(f.state->mutex);
    // The 3 bytes left over and the 1 just pushed make one frame of 2 channels * 2 bytes.
    EXPECT_EQ(f.state->inputBytes[1], 4u);
}

TEST(AACEncode, ConverterThatCannotBeMadeFailsEveryAttempt) {
    // Declared before the fixture so that it is destroyed after it: the encode thread may log
    // until teardown ends, and the sink writes into this object.
    LogCapture log;
    auto state = std::make_shared<FakeConverterState>();
    state->createStatus = kAudioConverterErrFormatNotSupported;
    Fixture f(1, state);
    EXPECT_TRUE(log.contains("Boom encoder converter init failed"));
    EXPECT_TRUE(log.contains("Boom kAudioConverterPropertyMaximumOutputPacketSize"));
    EXPECT_TRUE(f.handler.calls().empty());
    f.push(64);
    ASSERT_TRUE(log.waitFor("Error converterEnc -50"));
    // A second pause means that the thread tried again after the first failure instead of giving
    // up.
    ASSERT_TRUE(f.sleeper->waitForCount(AACEncode::kFailurePause, 2));
    f.encoder->teardownCompressionSession();
    EXPECT_FALSE(f.encoder->isRunning());
    EXPECT_TRUE(f.handler.calls().empty());
}

TEST(AACEncode, MaximumPacketSizeThatCannotBeReadIsLogged) {
    LogCapture log;
    auto state = std::make_shared<FakeConverterState>();
    state->maxPacketSizeFails = true;
    Fixture f(1, state);
    EXPECT_TRUE(log.contains("Boom kAudioConverterPropertyMaximumOutputPacketSize"));
    // The output buffer has no room: every attempt fails and is logged.
    f.push(32 * 2);
    ASSERT_TRUE(log.waitFor("Error converterEnc " +
                            std::to_string(long(kAudioConverterErrInvalidOutputSize))));
    f.encoder->teardownCompressionSession();
    EXPECT_TRUE(f.handler.calls().empty());
}

TEST(AACEncode, PushesFromManyThreadsAllReachTheConverter) {
    Fixture f(2);
    constexpr int kThreads = 4;
    constexpr int kPushes = 50;
    constexpr size_t kBytes = 64;  // 16 frames each
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([&] {
            for (int i = 0; i < kPushes; ++i) f.push(kBytes);
        });
    }
    for (auto& p : producers) p.join();
    // 4 threads * 50 pushes * 64 bytes = 12800 bytes, which at 128 bytes a packet makes exactly
    // 100 packets with nothing left over.
    const size_t total = kThreads * kPushes * kBytes;
    ASSERT_TRUE(f.state->waitFor([&](FakeConverterState& s) {
        size_t sum = 0;
        for (uint32_t b : s.inputBytes) sum += b;
        return sum == total;
    }));
    // 32 frames a packet: every packet delivered, counted without gaps.
    ASSERT_TRUE(f.handler.waitForCalls(total / (32 * 4)));
    f.encoder->teardownCompressionSession();
    auto calls = f.handler.calls();
    // No cookie is scripted, so there is no configuration call, and the call index equals the
    // packet number.
    for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].pts, i);
}

}  // namespace
}  // namespace vistrelo::aac_test
