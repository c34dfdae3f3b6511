// The camera program out of file descriptors, with a TV passcode set: whatever a stranger does
// while every descriptor is taken, no link connection is let in without the right passcode,
// and once descriptors are free again the honest receiver is.

#include <gtest/gtest.h>

#include "HostilePeers.h"
#include "support/LinkTestClient.h"
#include "support/Sanitizers.h"
#include "support/TempDir.h"

namespace vistrelo::soak {
namespace {

using link::LinkMessageType;

// Small enough to reach with a few idle connections, large enough for the program to start.
constexpr long kDescriptorLimit = 128;
const std::string kPasscode = "right passcode";

const char* outcomeName(ProbeOutcome outcome) {
    switch (outcome) {
        case ProbeOutcome::NoConnection:
            return "no connection";
        case ProbeOutcome::Silent:
            return "silent";
        case ProbeOutcome::PasscodeRequest:
            return "passcode request";
        case ProbeOutcome::Closed:
            return "closed";
        case ProbeOutcome::Admitted:
            return "ADMITTED";
    }
    return "?";
}

using testsupport::kUndefinedBehaviourChecks;

TEST(DescriptorExhaustion, NoReceiverIsLetInWithoutThePasscode) {
    // UBSan's vptr check reads a type it has not met before through a pipe; with no
    // descriptor left it cannot make one and reports the object as invalid (seen on
    // std::error_category in the accept loop), and the run stops there. The release and TSan
    // builds run this.
    if (kUndefinedBehaviourChecks) GTEST_SKIP() << "UBSan cannot check types without descriptors";
    testsupport::TempDir bin("vistrelo-limit");
    CameraProcess camera(programWithDescriptorLimit(bin.path, kDescriptorLimit));
    ASSERT_TRUE(camera.setPasscode(kPasscode));
    const uint16_t rtspPort = testsupport::freeLoopbackPort();
    camera.start({"--rtsp=" + std::to_string(rtspPort)});
    const uint16_t linkPort = camera.waitForPort();
    ASSERT_NE(linkPort, 0) << camera.logTail();
    ASSERT_TRUE(camera.waitForLog("RTSP server: open rtsp://")) << camera.logTail();
    ASSERT_EQ(descriptorLimitOf(camera.pid()), kDescriptorLimit);
    const ProcessCounts start = camera.counts();

    // Idle RTSP connections, one at a time, until the camera holds every descriptor it may.
    IdleRtspCrowd crowd(rtspPort);
    // Descriptors below the limit: the ones a new open could still get (one inherited from
    // the test's own parent may sit above it).
    const auto fds = [&] { return descriptorsBelow(camera.pid(), kDescriptorLimit); };
    // Other descriptors of the camera come and go meanwhile (its movie files, a keychain
    // read), so a connection that shows no rise is not yet the end: three in a row are.
    int stalls = 0;
    while (fds() < kDescriptorLimit && crowd.size() < 2 * kDescriptorLimit && stalls < 3) {
        const long before = fds();
        ASSERT_TRUE(crowd.open());
        stalls = eventually([&] { return fds() > before; }, 5s) ? 0 : stalls + 1;
    }
    ASSERT_EQ(fds(), kDescriptorLimit) << "the camera did not run out of descriptors after "
                                       << crowd.size() << " RTSP connections\n"
                                       << camera.logTail();
    const size_t heldAtExhaustion = crowd.size();

    // One descriptor comes free; a receiver connects into it and says nothing. The camera
    // has no descriptor left to read the keychain with: it must ask or close, never admit.
    crowd.closeLast(1);
    ASSERT_TRUE(eventually([&] { return fds() < kDescriptorLimit; }, 10s)) << camera.logTail();
    uint8_t admittedType = 0;
    const ProbeOutcome first = probeLink(linkPort, "127.0.0.2", false, 10s, &admittedType);
    EXPECT_TRUE(first == ProbeOutcome::Closed || first == ProbeOutcome::PasscodeRequest)
        << outcomeName(first) << " (frame type " << int(admittedType) << ")\n"
        << camera.logTail();

    // A flood of strangers while descriptors come and go: connections close and reopen, so
    // now and then one descriptor (or two) is free for a moment.
    ProbeFlood flood(linkPort, 300ms);
    const long floodSeconds = knob("VISTRELO_SOAK_EXHAUSTION_SECONDS", 5);
    const auto floodEnd = std::chrono::steady_clock::now() + std::chrono::seconds(floodSeconds);
    long churned = 0;
    for (size_t n = 1; std::chrono::steady_clock::now() < floodEnd; n = n % 3 + 1) {
        crowd.closeLast(n);
        std::this_thread::sleep_for(20ms);  // the pace of the churn, not a wait for an event
        for (size_t i = 0; i < n; ++i) churned += crowd.open();
        crowd.sweep();  // the ones the camera let go after its idle time-out are opened again
        std::this_thread::sleep_for(80ms);
    }
    const ProbeTally& tally = flood.stop();
    ASSERT_TRUE(camera.alive()) << camera.logTail();
    const std::string log = camera.log();
    const size_t unreadableEpisodes =
        countOf(log, "Link: the TV passcode cannot be read from the keychain");

    // Descriptors free again: the right passcode is taken.
    crowd.closeAll();
    ASSERT_TRUE(eventually([&] { return camera.counts().fds <= start.fds + 8; }, 30s))
        << "descriptors " << start.fds << " -> " << camera.counts().fds << "\n"
        << describeFds(camera.pid());
    testsupport::LinkTestClient honest;
    ASSERT_TRUE(honest.connect(linkPort));
    EXPECT_TRUE(honest.handshake(kPasscode, 30s)) << honest.error() << "\n" << camera.logTail();
    EXPECT_TRUE(honest.waitFor(LinkMessageType::VideoFrame, 30s)) << camera.logTail();

    figure(
        "descriptor-exhaustion limit=%ld start_fds=%ld rtsp_held=%zu first_receiver=%s "
        "flood_seconds=%ld probes=%ld passcode_requests=%ld closed=%ld silent=%ld "
        "no_connection=%ld admitted=%ld churned=%ld unreadable_episodes=%zu log_bytes=%zu "
        "log_lines=%zu",
        kDescriptorLimit, start.fds, heldAtExhaustion, outcomeName(first), floodSeconds,
        tally.probes.load(), tally.passcodeRequests.load(), tally.closed.load(),
        tally.silent.load(), tally.noConnection.load(), tally.admitted.load(), churned,
        unreadableEpisodes, log.size(), countOf(log, "\n"));
    EXPECT_EQ(tally.admitted.load(), 0)
        << "a stranger got frame type " << tally.lastAdmittedType.load() << "\n"
        << camera.logTail();
    // The camera did meet a keychain it could not open (no descriptor left for it), and said so.
    EXPECT_GE(unreadableEpisodes, 1u) << camera.logTail();
    // The flood reached the camera: some strangers were asked or turned away.
    EXPECT_GT(tally.passcodeRequests.load() + tally.closed.load(), 0) << camera.logTail();
}

}  // namespace
}  // namespace vistrelo::soak
