// Frame assembly and presentation times over hand-made NAL units (clause 7.3 syntax).
#include <gtest/gtest.h>

#include "filetail/FrameAssembler.h"
#include "h264/H264TestSupport.h"
#include "h264/NALUnit.h"

namespace vistrelo::filetail {
namespace {

using Bytes = std::vector<uint8_t>;
using h264::testing::BitWriter;

// Builds a baseline-profile parameter set. The count type decides how the tests see frame order:
// with 0 the slices carry an order count, with 2 display order is decoding order.
Bytes makeSps(int pocType) {
    BitWriter w;
    w.bits(66, 8);
    w.bits(0xC0, 8);
    w.bits(30, 8);
    w.ue(0);
    w.ue(0);  // log2_max_frame_num_minus4: 4 bits
    w.ue(static_cast<uint64_t>(pocType));
    if (pocType == 0) {
        w.ue(4);  // 8-bit pic_order_cnt_lsb
    }
    w.ue(1);
    w.bit(0);
    // Sizes are coded in macroblocks minus one: (19 + 1) * 16 = 320 and (14 + 1) * 16 = 240.
    w.ue(19);  // 320
    w.ue(14);  // 240
    w.bit(1);
    w.bit(1);
    w.bit(0);
    return w.nal(0x67);
}

Bytes makePps() {
    BitWriter w;
    // Both ids are 0, matching the SPS id written above and the PPS id in each slice. The last
    // flag is 0, so slice headers carry no extra bottom-field count.
    w.ue(0);
    w.ue(0);
    w.bit(0);
    w.bit(0);
    return w.nal(0x68);
}

// A slice whose pic_order_cnt_lsb is twice the display position; tag makes units unique.
Bytes slice(uint8_t header, uint32_t firstMb, uint32_t lsb, uint8_t tag = 0) {
    BitWriter w;
    w.ue(firstMb);
    w.ue(0);
    w.ue(0);
    // frame_num takes 4 bits because the SPS sets its length to the minimum; changing one without
    // the other would shift every later field.
    w.bits(0, 4);
    // The low five bits of the header are the unit type. Type 5, an IDR slice such as 0x65, has an
    // additional idr_pic_id before the order count.
    if ((header & 0x1F) == 5) {
        w.ue(0);
    }
    // Eight bits, as the type 0 SPS declares, so lsb must stay below 256. A type 2 stream has no
    // such field, and the value then has no say in the order.
    w.bits(lsb, 8);
    w.bits(tag, 8);
    return w.nal(header);
}

Bytes record(const Bytes& sps, const Bytes& pps) {
    // Profile, compatibility and level are copied from the SPS bytes after its header. 0xFF ends
    // in binary 11, meaning 4-byte unit lengths, and 0xE1 announces one SPS. The high byte of each
    // 16-bit length is fixed at 0, so both sets must be shorter than 256 bytes.
    Bytes r{1, sps[1], sps[2], sps[3], 0xFF, 0xE1, 0, static_cast<uint8_t>(sps.size())};
    r.insert(r.end(), sps.begin(), sps.end());
    r.insert(r.end(), {1, 0, static_cast<uint8_t>(pps.size())});
    r.insert(r.end(), pps.begin(), pps.end());
    return r;
}

struct Out {
    std::vector<Bytes> units;
    double time;
};

// Fixture that records each delivered frame as separate units with its time. A test calls
// configure first, appends times to times_ where it needs them, then feeds units in decoding
// order.
class Assembler : public ::testing::Test {
  protected:
    void configure(int pocType) {
        record_ = record(makeSps(pocType), makePps());
        avc_ = h264::avcCHeader(record_);
        // Passes the address of a member, so the header outlives this call and stays valid for the
        // whole test.
        assembler_.attachConfig(&avc_);
        assembler_.reset([this](std::span<const uint8_t> au, double time) {
            Out out{{}, time};
            // The frame arrives as units with 4-byte length prefixes. They are split and copied,
            // so later checks do not depend on the span's storage.
            for (auto u : h264::splitLengthPrefixed(au, 4).units) {
                out.units.emplace_back(u.begin(), u.end());
            }
            delivered_.push_back(out);
        });
    }
    void feed(const std::vector<Bytes>& units) {
        for (const auto& u : units) {
            assembler_.onNALU(u);
        }
    }
    Bytes record_;
    h264::avcCHeader avc_;
    // Members are built in declaration order and assembler_ is initialized from times_, so times_
    // must come first.
    PresentationTimes times_;
    FrameAssembler assembler_{times_};
    std::vector<Out> delivered_;
};

TEST_F(Assembler, FrameBoundaries) {
    configure(2);
    const Bytes sei{0x06, 0x05, 0x01, 0x80};
    const Bytes idr0 = slice(0x65, 0, 0, 1);
    const Bytes idr100 = slice(0x65, 100, 0, 2);
    const Bytes p0 = slice(0x41, 0, 0, 3);
    const Bytes p50 = slice(0x41, 50, 0, 4);
    const Bytes b7 = slice(0x01, 7, 0, 5);  // non-reference, not at macroblock 0
    const Bytes sps = makeSps(2);
    const Bytes pps = makePps();
    const Bytes aud{0x09, 0x10};
    const Bytes next = slice(0x65, 0, 0, 9);
    // p0 starts a frame because its first macroblock is 0, while p50 continues it. b7 starts one
    // although its first macroblock is 7, since it goes from reference to non-reference. The last
    // next only completes the one before it and stays pending, hence five deliveries and not six.
    feed({sei, idr0, idr100, p0, p50, b7, aud, sps, pps, next, next, next});
    ASSERT_EQ(delivered_.size(), 5u);
    EXPECT_EQ(delivered_[0].units, (std::vector<Bytes>{sei, idr0, idr100}));
    EXPECT_EQ(delivered_[1].units, (std::vector<Bytes>{p0, p50}));
    EXPECT_EQ(delivered_[2].units, (std::vector<Bytes>{b7}));
    // Non-slice units join the frame of the slices after them.
    EXPECT_EQ(delivered_[3].units, (std::vector<Bytes>{aud, sps, pps, next}));
    EXPECT_EQ(delivered_[4].units, (std::vector<Bytes>{next}));
}

TEST_F(Assembler, HeldGroupsTakeTheirDisplayTimes) {
    configure(0);
    // Decoding order with counts 0, 4, 2, 8, 6, then an IDR; times t0..t5 in display order.
    const double t[] = {10.0, 10.1, 10.2, 10.3, 10.4, 10.5};
    // Times are queued in display order while frames arrive in decoding order, so the assembler
    // has to match them by order count.
    for (double time : t) {
        times_.append(time);
    }
    const Bytes f0 = slice(0x65, 0, 0, 0);
    const Bytes f4 = slice(0x41, 0, 4, 4);
    const Bytes f2 = slice(0x01, 0, 2, 2);
    const Bytes f8 = slice(0x41, 0, 8, 8);
    const Bytes f6 = slice(0x01, 0, 6, 6);
    const Bytes idr = slice(0x65, 0, 0, 99);
    feed({f0});
    EXPECT_TRUE(delivered_.empty()) << "a frame is complete when the next one starts";
    feed({f4});
    ASSERT_EQ(delivered_.size(), 1u);
    EXPECT_EQ(delivered_[0].time, t[0]);
    // f2 completes f4, and f8 completes f2. Neither can be given a time yet, because a later frame
    // might still display before them.
    feed({f2, f8});
    EXPECT_EQ(delivered_.size(), 1u) << "4 and 2 are held";
    EXPECT_EQ(assembler_.heldFrames(), 2u);
    feed({f6});  // 8 completes and flushes the group of 4 and 2
    ASSERT_EQ(delivered_.size(), 3u);
    EXPECT_EQ(delivered_[1].units[0], f4);
    // After t[0] is used, the group's times are t[1] and t[2]. Count 2 ranks first and takes t[1],
    // so count 4 gets t[2] although it is delivered first.
    EXPECT_EQ(delivered_[1].time, t[2]);
    EXPECT_EQ(delivered_[2].units[0], f2);
    EXPECT_EQ(delivered_[2].time, t[1]);
    feed({idr, idr});  // 6 joins 8's group; the IDR (count 0) flushes it and goes at once
    ASSERT_EQ(delivered_.size(), 6u);
    EXPECT_EQ(delivered_[3].units[0], f8);
    EXPECT_EQ(delivered_[3].time, t[4]);
    EXPECT_EQ(delivered_[4].units[0], f6);
    EXPECT_EQ(delivered_[4].time, t[3]);
    EXPECT_EQ(delivered_[5].units[0], idr);
    EXPECT_EQ(delivered_[5].time, t[5]);
    // Six frames took six times, so nothing is left over to shift the times of later frames.
    EXPECT_EQ(times_.size(), 0u);
}

TEST_F(Assembler, FrameEndCompletesAFrameAtOnceAndChangesNothingElse) {
    configure(0);
    const double t[] = {20.0, 20.1, 20.2, 20.3};
    for (double time : t) {
        times_.append(time);
    }
    const Bytes sei{0x06, 0x05, 0x01, 0x80};
    const Bytes idr = slice(0x65, 0, 0, 1);
    const Bytes p4 = slice(0x41, 0, 4, 2);
    const Bytes b2 = slice(0x01, 0, 2, 3);
    const Bytes sps = makeSps(0);
    const Bytes idr2 = slice(0x65, 0, 0, 4);
    assembler_.onFrameEnd();  // nothing pending: nothing happens
    feed({sei, idr});
    assembler_.onFrameEnd();
    ASSERT_EQ(delivered_.size(), 1u) << "the IDR frame goes without waiting for the next unit";
    EXPECT_EQ(delivered_[0].units, (std::vector<Bytes>{sei, idr}));
    EXPECT_EQ(delivered_[0].time, t[0]);
    // A repeated frame end finds nothing pending and must not deliver the frame twice.
    assembler_.onFrameEnd();
    EXPECT_EQ(delivered_.size(), 1u);
    // Held frames stay held until their group is known, as without frame ends.
    feed({p4});
    assembler_.onFrameEnd();
    feed({b2});
    // This completes b2, so both frames now count as held; a frame end finishes a frame but does
    // not close its group.
    assembler_.onFrameEnd();
    EXPECT_EQ(delivered_.size(), 1u);
    EXPECT_EQ(assembler_.heldFrames(), 2u);
    // After a non-slice unit nothing ends a frame: the parameter set joins the next slice.
    feed({sps});
    assembler_.onFrameEnd();
    EXPECT_EQ(delivered_.size(), 1u);
    feed({idr2});
    // Completing the IDR frame releases p4 and b2 first and then the IDR itself, which takes the
    // total from 1 to 4.
    assembler_.onFrameEnd();
    ASSERT_EQ(delivered_.size(), 4u);
    EXPECT_EQ(delivered_[1].units, (std::vector<Bytes>{p4}));
    EXPECT_EQ(delivered_[1].time, t[2]);
    EXPECT_EQ(delivered_[2].units, (std::vector<Bytes>{b2}));
    EXPECT_EQ(delivered_[2].time, t[1]);
    EXPECT_EQ(delivered_[3].units, (std::vector<Bytes>{sps, idr2}));
    EXPECT_EQ(delivered_[3].time, t[3]);
}

TEST_F(Assembler, CountTypeTwoDeliversEveryFrameAtOnceWithTheOldestTime) {
    configure(2);
    times_.append(1.0);
    times_.append(2.0);
    // The counts 0, 6, 2, 9 are out of order on purpose and have no effect here. The fourth slice
    // only completes the third, so three frames come out.
    feed({slice(0x65, 0, 0), slice(0x41, 0, 6), slice(0x41, 0, 2), slice(0x41, 0, 9)});
    ASSERT_EQ(delivered_.size(), 3u);
    EXPECT_EQ(delivered_[0].time, 1.0);
    EXPECT_EQ(delivered_[1].time, 2.0);
    EXPECT_EQ(delivered_[2].time, 0.0) << "no time left: 0";
}

TEST_F(Assembler, GroupWithFewerTimesThanFramesTakesTheNewest) {
    configure(0);
    times_.append(1.0);
    times_.append(2.0);
    // Counts 8, 2 and 4 form one group, which the completed IDR flushes. Their ranks are third,
    // first and second, but only two times exist.
    feed({slice(0x41, 0, 8), slice(0x01, 0, 2), slice(0x01, 0, 4), slice(0x65, 0, 0),
          slice(0x65, 0, 0)});
    ASSERT_EQ(delivered_.size(), 4u);
    EXPECT_EQ(delivered_[0].time, 2.0);  // wanted the third time: the newest there is
    EXPECT_EQ(delivered_[1].time, 1.0);
    EXPECT_EQ(delivered_[2].time, 2.0);
    // The group used up both times, so the IDR finds none and gets 0.
    EXPECT_EQ(delivered_[3].time, 0.0);
}

TEST_F(Assembler, BitsPerSecondCountsTheFirstSecondOnly) {
    configure(2);
    for (double time : {5.0, 5.5, 5.99, 6.0, 6.5}) {
        times_.append(time);
    }
    const Bytes a = slice(0x65, 0, 0, 1);
    const Bytes b = slice(0x41, 0, 0, 2);
    feed({a, b, b, b, b, a});
    ASSERT_EQ(delivered_.size(), 5u);
    // Frames at 5.0, 5.5 and 5.99 count; the one at 6.0, exactly a second after the first, does
    // not. That leaves a and two b, in bits, without the length prefixes.
    const int64_t expected = 8 * static_cast<int64_t>(a.size() + 2 * b.size());
    EXPECT_EQ(assembler_.bitspersecond(), expected);
}

TEST(PresentationTimes, WithdrawnTimeIsNotTaken) {
    PresentationTimes times;
    times.append(1.0);
    times.append(2.0);
    // Takes back 2.0, the latest append, and leaves 1.0 at the front, so the queue continues with
    // 3.0.
    times.removeNewest();
    times.append(3.0);
    EXPECT_EQ(times.takeOldest(), 1.0);
    EXPECT_EQ(times.takeOldest(), 3.0);
    EXPECT_EQ(times.takeOldest(), 0.0);
    // An empty queue still yields one entry per requested frame, filled with 0, not a shorter
    // vector.
    EXPECT_EQ(times.takeGroup(2), (std::vector<double>{0.0, 0.0}));
}

}  // namespace
}  // namespace vistrelo::filetail
