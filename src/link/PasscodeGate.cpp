/*
 * Keeps two limits on passcode guesses. A per-address count of wrong answers sets the wait before
 * that address's next request, and one token bucket shared by all addresses decides whether an
 * answer may be checked at all. Callers ask mayCheck() first, then record the outcome; only a
 * wrong answer spends a token.
 */
#include "link/PasscodeGate.h"

#include <algorithm>
#include <cmath>

namespace vistrelo::link {

PasscodeGate::Peer& PasscodeGate::touch(const std::string& address, double now) {
    auto found = _peers.find(address);
    if (found == _peers.end()) {
        if (_peers.size() >= kMaxPeers) {
            // A linear scan, but only when a new address arrives at a full table.
            const auto oldest = std::min_element(
                _peers.begin(), _peers.end(),
                [](const auto& a, const auto& b) { return a.second.lastSeen < b.second.lastSeen; });
            _peers.erase(oldest);
        }
        found = _peers.emplace(address, Peer{}).first;
    }
    found->second.lastSeen = now;
    return found->second;
}

double PasscodeGate::delayBeforeRequest(const std::string& address, double now) {
    const int wrong = touch(address, now).wrongAnswers;
    if (wrong <= kFreeAttempts) return 0;
    // The fourth wrong answer in a row gives 1 s, the fifth 2 s, the eighth 16 s; the ninth would
    // give 32 s and is held to 30 s.
    return std::min(kLongestDelay, kFirstDelay * std::pow(2.0, wrong - kFreeAttempts - 1));
}

void PasscodeGate::refill(double now) {
    // On first use there is no earlier time to measure from, so the full burst stands.
    if (_tokensAt >= 0) {
        _tokens =
            std::min(kWrongAnswersPerSecond, _tokens + (now - _tokensAt) * kWrongAnswersPerSecond);
    }
    _tokensAt = now;
}

bool PasscodeGate::mayCheck(double now) {
    refill(now);
    return _tokens >= 1 - 1e-9;  // allow for rounding in the refill
}

void PasscodeGate::recordWrongAnswer(const std::string& address, double now) {
    ++touch(address, now).wrongAnswers;
    refill(now);
    _tokens = std::max(0.0, _tokens - 1);
}

void PasscodeGate::recordRightAnswer(const std::string& address) {
    _peers.erase(address);
}

int PasscodeGate::wrongAnswers(const std::string& address) const {
    const auto found = _peers.find(address);
    return found == _peers.end() ? 0 : found->second.wrongAnswers;
}

}  // namespace vistrelo::link
