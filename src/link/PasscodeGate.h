#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace vistrelo::link {

// When a peer may try the passcode. Wrong answers are counted per remote address, so one peer's
// guesses never delay another's: after three wrong answers in a row each new request to that
// address waits 1 s, doubling up to 30 s, and only the right answer resets it (reconnecting
// does not). The table keeps at most kMaxPeers addresses, forgetting the least recently seen.
// Across all peers at most kWrongAnswersPerSecond wrong answers are taken per second (with a
// burst of as many): past that, answers wait before they are checked, so many addresses
// together cannot guess fast either, while a right answer is never slowed when nobody guesses.
//
// Threading: not thread-safe; the link calls it under its controller lock. Times are seconds on
// the link's clock.
class PasscodeGate {
  public:
    static constexpr int kFreeAttempts = 3;
    static constexpr double kFirstDelay = 1.0;
    static constexpr double kLongestDelay = 30.0;
    static constexpr std::size_t kMaxPeers = 1024;
    static constexpr double kWrongAnswersPerSecond = 20.0;

    // Seconds to wait before asking `address` for the passcode (0: at once).
    double delayBeforeRequest(const std::string& address, double now);
    // True when an answer may be checked now. When false, ask again after retryDelay() without
    // counting the answer.
    bool mayCheck(double now);
    static constexpr double retryDelay() { return 1.0 / kWrongAnswersPerSecond; }

    void recordWrongAnswer(const std::string& address, double now);
    void recordRightAnswer(const std::string& address);
    int wrongAnswers(const std::string& address) const;
    std::size_t peersRemembered() const { return _peers.size(); }

  private:
    struct Peer {
        int wrongAnswers = 0;
        double lastSeen = 0;
    };
    Peer& touch(const std::string& address, double now);

    std::unordered_map<std::string, Peer> _peers;
    void refill(double now);

    double _tokens = kWrongAnswersPerSecond;  // wrong answers that may still be taken now
    double _tokensAt = -1;  // when _tokens was last brought up to date; < 0: never
};

}  // namespace vistrelo::link
