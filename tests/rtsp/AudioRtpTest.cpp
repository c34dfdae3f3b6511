// The AAC track's wire formats: RFC 3640 AU headers, packing and fragmentation, the RTP
// packets and sender reports of one session, and its SDP media section.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/Log.h"
#include "platform/sim/ManualClock.h"
#include "rtsp/AACPacketizer.h"
#include "rtsp/RTSPMessage.h"
#include "rtsp/SessionDescription.h"
#include "rtsp/TestStreams.h"

namespace vistrelo::rtsp {
namespace {

using Bytes = std::vector<uint8_t>;

// Fills a unit with a pattern in which neighbouring bytes differ and the seed shifts the start:
// seed 1 gives 1, 14, 27. The values wrap modulo 256 and repeat after 256 bytes, so lost, swapped
// or mixed-up pieces show when units are compared.
Bytes accessUnit(size_t size, uint8_t seed) {
    Bytes unit(size);
    for (size_t i = 0; i < size; ++i) unit[i] = static_cast<uint8_t>(seed + i * 13);
    return unit;
}

// Makes spans over the units without copying their bytes. The units must outlive the result and
// must not be resized while it is in use.
std::vector<std::span<const uint8_t>> views(const std::vector<Bytes>& units) {
    return {units.begin(), units.end()};
}

// Reads a big-endian number, as RTP and RTCP write them: 0x12 0x34 gives 0x1234. The caller must
// make sure that at + 1 is inside the buffer.
uint16_t be16(const Bytes& b, size_t at) {
    return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}
// The bytes are widened to unsigned before the shift, since a top byte of 0x80 or more would not
// fit a signed int after moving 24 bits.
uint32_t be32(const Bytes& b, size_t at) {
    return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
           b[at + 3];
}

// Packs units of the given sizes, checks each payload against the table, and rebuilds the units
// from the payloads to show that no byte is lost, repeated or moved.
TEST(AudioPayloadTest, AuHeadersAndPacking) {
    struct Case {
        const char* name;
        std::vector<size_t> sizes;
        // Per payload: its first unit, whether it ends a unit, its AU headers (the 16-bit
        // words after the AU-headers-length) and its length.
        struct Expected {
            // Index into the units passed in, counting those that were left out: in the last case
            // the 10-byte unit is number 2.
            size_t firstUnit;
            bool lastFragment;
            // The size sits in the upper 13 bits and the index in the lower 3, which stay zero
            // here; hence the `<< 3` in the table.
            std::vector<uint16_t> headers;
            size_t length;
        };
        std::vector<Expected> payloads;
    };
    // A payload holds at most 1188 bytes: 2 for the headers' length, 2 per AU header, then data.
    // Three units of 100, 200 and 300 take 2 + 6 + 600 = 608. Two of 600 would need 1206, so they
    // are split up. One unit alone has room for 1184 bytes, so 3000 becomes 1184 + 1184 + 632. The
    // largest 13-bit size, 8191, shifted by 3 is 0xFFF8.
    const std::vector<Case> cases = {
        {"one unit", {200}, {{0, true, {200 << 3}, 4 + 200}}},
        {"three in one packet", {100, 200, 300}, {{0, true, {100 << 3, 200 << 3, 300 << 3}, 608}}},
        {"two that do not fit together",
         {600, 600},
         {{0, true, {600 << 3}, 604}, {1, true, {600 << 3}, 604}}},
        {"exactly a packet", {1184}, {{0, true, {1184 << 3}, 1188}}},
        {"one byte too many: fragments",
         {1185},
         {{0, false, {1185 << 3}, 1188}, {0, true, {1185 << 3}, 5}}},
        {"a large unit between small ones",
         {50, 3000, 60},
         {{0, true, {50 << 3}, 54},
          {1, false, {3000 << 3}, 1188},
          {1, false, {3000 << 3}, 1188},
          {1, true, {3000 << 3}, 4 + 632},
          {2, true, {60 << 3}, 64}}},
        {"the largest AU-size",
         {8191},
         {{0, false, {0xFFF8}, 1188},
          {0, false, {0xFFF8}, 1188},
          {0, false, {0xFFF8}, 1188},
          {0, false, {0xFFF8}, 1188},
          {0, false, {0xFFF8}, 1188},
          {0, false, {0xFFF8}, 1188},
          {0, true, {0xFFF8}, 4 + 8191 - 6 * 1184}}},
        {"too large for AU-size, and empty: left out", {8192, 0, 10}, {{2, true, {10 << 3}, 14}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Bytes> units;
        for (size_t i = 0; i < c.sizes.size(); ++i)
            units.push_back(accessUnit(c.sizes[i], static_cast<uint8_t>(i)));
        const auto payloads = packAccessUnits(views(units));
        // Has to stop the test on a mismatch, because the loop below indexes the expected payloads
        // by the same number.
        ASSERT_EQ(payloads.size(), c.payloads.size());
        // Reassembles what a receiver would: every unit's bytes, in order.
        std::vector<Bytes> rebuilt(units.size());
        for (size_t p = 0; p < payloads.size(); ++p) {
            SCOPED_TRACE(p);
            const Bytes& bytes = payloads[p].bytes;
            const auto& want = c.payloads[p];
            EXPECT_EQ(payloads[p].firstUnit, want.firstUnit);
            EXPECT_EQ(payloads[p].lastFragment, want.lastFragment);
            EXPECT_EQ(bytes.size(), want.length);
            EXPECT_LE(bytes.size(), kMaxPacketSize - kRtpHeaderSize);
            ASSERT_GE(bytes.size(), 2u);
            // The length counts bits, not bytes: three headers of 16 bits give 48.
            EXPECT_EQ(be16(bytes, 0), want.headers.size() * 16) << "AU-headers-length in bits";
            // The data starts after the length field and the headers, at byte 8 for three headers.
            size_t at = 2 + 2 * want.headers.size();
            for (size_t h = 0; h < want.headers.size(); ++h) {
                EXPECT_EQ(be16(bytes, 2 + 2 * h), want.headers[h]);
                const size_t unitIndex = want.firstUnit + h;
                // A fragment's header gives the size of the whole unit, of which it carries the
                // rest of the payload.
                const size_t size = std::min<size_t>(want.headers[h] >> 3, bytes.size() - at);
                rebuilt[unitIndex].insert(rebuilt[unitIndex].end(), bytes.begin() + at,
                                          bytes.begin() + at + size);
                at += size;
            }
            // The headers must account for the whole payload, with no bytes left over at the end.
            EXPECT_EQ(at, bytes.size());
        }
        for (size_t i = 0; i < units.size(); ++i) {
            // A unit too large for the size field must leave no trace, not even a first fragment.
            // The empty unit takes the other branch, where two empty vectors compare equal.
            if (units[i].size() > kMaxAccessUnitSize) {
                EXPECT_TRUE(rebuilt[i].empty());
            } else {
                EXPECT_EQ(rebuilt[i], units[i]) << "unit " << i;
            }
        }
    }
}

// Keeps RTP and RTCP in one list in the order of sending, so the tests can check that a report
// goes out ahead of the packet it belongs to.
class RecordingSink : public RtpPacketSink {
  public:
    void sendRTP(std::span<const uint8_t> p) override {
        // Copies the bytes, as the span need not stay valid after the call.
        packets.push_back({{p.begin(), p.end()}, false});
    }
    void sendRTCP(std::span<const uint8_t> p) override {
        packets.push_back({{p.begin(), p.end()}, true});
    }
    std::vector<Bytes> of(bool rtcp) const {
        std::vector<Bytes> out;
        for (const auto& [bytes, isRtcp] : packets)
            if (isRtcp == rtcp) out.push_back(bytes);
        return out;
    }
    // The flag is true for RTCP.
    std::vector<std::pair<Bytes, bool>> packets;
};

// Gives the packetizer a clock moved by hand and random numbers chosen by the test, so that whole
// packets can be compared.
struct Scripted {
    // Taken from the front, one per draw. The tests list the SSRC first and the RTP base second,
    // matching the order in which reset draws them.
    std::deque<uint32_t> randoms;
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    // The returned function holds a pointer to this object, so it must stay in place for as long
    // as the packetizer may draw numbers.
    RtpEnvironment env() {
        return {[this] {
                    // Once the list is used up, further draws give a fixed value instead of
                    // reading an empty deque.
                    if (randoms.empty()) return uint32_t{77};
                    const uint32_t v = randoms.front();
                    randoms.pop_front();
                    return v;
                },
                clock, [] { return uint16_t{65534}; }};
    }
};

// Sends three small units and then a large one, and checks the RTP header fields across joined
// units, fragments and the sequence wrap.
TEST(AACPacketizerTest, HeadersTimestampsAndMarker) {
    Scripted s;
    s.randoms = {0xA0D10 /*ssrc*/, 1000000 /*rtp base*/};
    AACPacketizer p(s.env());
    p.reset(44100);
    RecordingSink sink;
    const double pts = s.clock->now() - 0.1;  // captured 0.1 s before it is sent
    const std::vector<Bytes> first = {accessUnit(600, 1), accessUnit(600, 2), accessUnit(100, 3)};
    p.onAudioData(views(first), pts, sink);
    const std::vector<Bytes> large = {accessUnit(2000, 4)};
    // The large unit is the fourth, so it is captured three units of 1024 samples later, which is
    // 3072 ticks at 44100 Hz.
    p.onAudioData(views(large), pts + 3.0 * 1024 / 44100, sink);

    ASSERT_FALSE(sink.packets.empty());
    EXPECT_TRUE(sink.packets[0].second) << "a sender report before the first RTP packet";
    const auto rtp = sink.of(false);
    ASSERT_EQ(rtp.size(), 4u);
    struct Want {
        // The second header byte: the payload type 97 is 0x61, and with the marker bit 0x80 it
        // becomes 0xE1.
        uint8_t marker;
        uint16_t sequence;
        uint32_t timestamp;
        size_t size;
    };
    // 600 alone (600 + 600 do not fit one packet), then 600 and 100 together, then the
    // 2000-byte unit in two fragments: the marker ends whole units and the last fragment.
    const std::vector<Want> want = {{0xE1, 65534, 1000000, 12 + 604},
                                    {0xE1, 65535, 1000000 + 1024, 12 + 2 + 4 + 700},
                                    {0x61, 0, 1000000 + 3072, 1200},
                                    {0xE1, 1, 1000000 + 3072, 12 + 4 + 2000 - 1184}};
    for (size_t i = 0; i < rtp.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rtp[i].size(), want[i].size);
        // RTP version 2 with no padding, extension or contributing sources.
        EXPECT_EQ(rtp[i][0], 0x80);
        EXPECT_EQ(rtp[i][1], want[i].marker);
        EXPECT_EQ(be16(rtp[i], 2), want[i].sequence);
        EXPECT_EQ(be32(rtp[i], 4), want[i].timestamp);
        EXPECT_EQ(be32(rtp[i], 8), 0xA0D10u);
    }
    // RTP packets are counted without the sender report that went to the same sink.
    EXPECT_EQ(p.packets(), 4);
}

// Follows one session through its sender reports: the contents of the first, the spacing of later
// ones, the running totals, and the fresh start after a reset.
TEST(AACPacketizerTest, SenderReportsPairWallTimeWithTheSampleClockAndCountTotals) {
    Scripted s;
    s.randoms = {0x5151 /*ssrc*/, 2000 /*rtp base*/};
    AACPacketizer p(s.env());
    p.reset(48000);
    RecordingSink sink;
    const double firstReport = s.clock->now();
    const double captured = firstReport - 0.05;
    const std::vector<Bytes> one = {accessUnit(300, 9)};
    p.onAudioData(views(one), captured, sink);
    auto reports = sink.of(true);
    ASSERT_EQ(reports.size(), 1u);
    // Now is 0.05 s (2,400 samples) after the first unit's first sample; the report, sent
    // before the first packet, counts nothing yet and carries the process's CNAME.
    Bytes expected = [&] {
        // The expected bytes come from the same builder functions, so this checks the values
        // handed to them and the order of the two parts. 0.05 s at 48000 Hz is 2400 ticks past the
        // RTP base of 2000.
        const auto r = buildSenderReport(0x5151, ntpTimestampFromUnixSeconds(s.clock->wallNow()),
                                         2000 + 2400, 0, 0);
        return Bytes(r.begin(), r.end());
    }();
    const Bytes cname = buildSdesCname(0x5151, rtcpCname());
    expected.insert(expected.end(), cname.begin(), cname.end());
    EXPECT_EQ(reports[0], expected);

    // The video's rule (RtpSenderReports): within 25 ms of the last report none; 31.25 ms on,
    // one ahead of the packet, with the running totals of packets and payload octets (headers
    // left out) and the instant of its sending.
    int64_t sent = 1;
    // Moves the clock to `at` seconds after the first report, sends one unit, and tells whether a
    // report went directly before its packet. Without a report the last but one entry is the
    // previous RTP packet, so the answer is false. The calls go forward in time.
    const auto packetAt = [&](double at) {
        s.clock->advance(firstReport + at - s.clock->now());
        // Capture times advance by exactly one unit per call, whatever the clock does, so the
        // stream has no gaps while the clock jumps.
        p.onAudioData(views(one), captured + static_cast<double>(sent++) * 1024 / 48000, sink);
        return sink.packets[sink.packets.size() - 2].second;
    };
    // 1/64 s and 1/32 s are exact in binary, so rounding cannot blur the timing checks.
    EXPECT_FALSE(packetAt(0.015625));
    EXPECT_TRUE(packetAt(0.03125));
    reports = sink.of(true);
    ASSERT_EQ(reports.size(), 2u);
    const Bytes& second = reports[1];
    EXPECT_EQ(be32(second, 4), 0x5151u);
    const uint64_t ntp = ntpTimestampFromUnixSeconds(s.clock->wallNow());
    EXPECT_EQ(be32(second, 8), static_cast<uint32_t>(ntp >> 32));
    EXPECT_EQ(be32(second, 12), static_cast<uint32_t>(ntp));
    // The RTP time follows the clock, not the latest unit: 31.25 ms after the first report is 1500
    // more ticks, giving 5900.
    EXPECT_EQ(be32(second, 16), 2000u + 2400u + 1500u);
    EXPECT_EQ(be32(second, 20), 2u) << "the packets sent before it";
    // Two packets of 300 data bytes with 4 bytes of AU headers each. The AU headers are part of
    // the payload; the 12-byte RTP header is not.
    EXPECT_EQ(be32(second, 24), 2u * 304u);
    EXPECT_FALSE(sink.packets.back().second);
    // After the stream's first 3 s, a second apart.
    EXPECT_TRUE(packetAt(3.0));
    // Half a second after the report at 3.0 is too early; the next one is due at 4.0.
    EXPECT_FALSE(packetAt(3.5));
    EXPECT_TRUE(packetAt(4.0));
    // The reports at the start, 0.03125, 3.0 and 4.0.
    EXPECT_EQ(sink.of(true).size(), 4u);

    // A new SETUP starts over; PLAY can name the first packet's numbers before it is sent.
    s.randoms = {0x7777, 5};
    p.reset(48000);
    // Asking for the start uses nothing up: both calls and the packet sent below agree on sequence
    // 65534 and time 5.
    EXPECT_EQ(p.playStart().sequence, 65534);
    EXPECT_EQ(p.playStart().rtpTime, 5u);
    sink.packets.clear();
    p.onAudioData(views(one), s.clock->now(), sink);
    ASSERT_EQ(sink.packets.size(), 2u);
    EXPECT_TRUE(sink.packets[0].second);
    EXPECT_EQ(be32(sink.packets[0].first, 4), 0x7777u);
    // The packet count is back to zero, so the earlier session's totals do not leak into the new
    // one.
    EXPECT_EQ(be32(sink.packets[0].first, 20), 0u);
    EXPECT_EQ(be16(sink.packets[1].first, 2), 65534);
    EXPECT_EQ(be32(sink.packets[1].first, 4), 5u);
}

// Checks the audio section's exact text, and that it is appended to an otherwise unchanged video
// description, or left out when the track's configuration is incomplete.
TEST(AudioSessionDescriptionTest, MediaSectionAfterTheVideo) {
    const AudioTrackConfig mono{44100, 1, {0x12, 0x08}};
    EXPECT_EQ(audioMediaSection(mono),
              "m=audio 0 RTP/AVP 97\r\n"
              "a=rtpmap:97 mpeg4-generic/44100/1\r\n"
              "a=fmtp:97 streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;"
              "indexlength=3;indexdeltalength=3;config=1208\r\n"
              "a=control:streamid=2\r\n");
    // libavcodec's configuration carries an explicit no-SBR extension.
    const AudioTrackConfig stereo{48000, 2, {0x11, 0x90, 0x56, 0xE5, 0x00}};
    EXPECT_NE(audioMediaSection(stereo).find("mpeg4-generic/48000/2\r\n"), std::string::npos);
    // The configuration is written as lower-case hex with two digits per byte, so the final zero
    // byte appears as 00.
    EXPECT_NE(audioMediaSection(stereo).find(";config=119056e500\r\n"), std::string::npos);

    const Bytes record = testing::makeAvcC(testing::makeBaselineSps(66, 0xE0, 31, 640, 480),
                                           {0x68, 0xCE, 0x3C, 0x80});
    const std::string videoOnly = makeSessionDescription(record, 1000000, "127.0.0.1", 7);
    const std::string both = makeSessionDescription(record, 1000000, "127.0.0.1", 7, mono);
    EXPECT_EQ(both, videoOnly + audioMediaSection(mono));
    EXPECT_EQ(videoOnly.find("m=audio"), std::string::npos);
    // Each entry lacks one thing: the configuration bytes, the sample rate or the channel count.
    // One gap is enough to leave the audio out.
    for (const AudioTrackConfig& incomplete :
         {AudioTrackConfig{44100, 1, {}}, AudioTrackConfig{0, 1, {0x12, 0x08}},
          AudioTrackConfig{44100, 0, {0x12, 0x08}}}) {
        EXPECT_EQ(makeSessionDescription(record, 1000000, "127.0.0.1", 7, incomplete), videoOnly);
    }
}

// The URL is the second word of the request line, taken as it stands, including "*". A line with
// the method alone still parses and gives an empty URL.
TEST(AudioSessionDescriptionTest, RequestUrls) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"SETUP rtsp://127.0.0.1:8554/streamid=2 RTSP/1.0\r\nCSeq: 3\r\n\r\n",
         "rtsp://127.0.0.1:8554/streamid=2"},
        {"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n", "*"},
        {"PLAY\r\nCSeq: 1\r\n\r\n", ""},
    };
    for (const auto& [request, url] : cases) {
        const auto message = RTSPMessage::createWithData(request);
        ASSERT_TRUE(message) << request;
        EXPECT_EQ(message->url(), url) << request;
    }
}

}  // namespace
}  // namespace vistrelo::rtsp
