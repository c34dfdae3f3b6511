#pragma once

#include <chrono>
#include <thread>

namespace vistrelo::testsupport {

// Waits for a condition that other threads bring about, looking every millisecond up to a
// generous deadline; false if it never held.
template <typename Predicate>
bool eventually(Predicate predicate,
                std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace vistrelo::testsupport
