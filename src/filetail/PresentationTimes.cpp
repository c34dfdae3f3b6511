/*
 * Holds frame times in a queue that fills at the back and empties from the front. Each operation
 * keeps the lock from start to end, so a whole group is read and removed in one step, with no
 * append in between.
 */
#include "filetail/PresentationTimes.h"

namespace vistrelo::filetail {

void PresentationTimes::append(double t) {
    std::lock_guard lock(m_lock);
    _times.push_back(t);
}

void PresentationTimes::removeNewest() {
    std::lock_guard lock(m_lock);
    if (!_times.empty()) {
        _times.pop_back();
    }
}

double PresentationTimes::takeOldest() {
    std::lock_guard lock(m_lock);
    if (_times.empty()) {
        return 0.0;
    }
    const double t = _times.front();
    _times.pop_front();
    return t;
}

std::vector<double> PresentationTimes::takeGroup(size_t n) {
    std::lock_guard lock(m_lock);
    std::vector<double> group(n, 0.0);
    if (_times.empty()) {
        return group;
    }
    auto at = [this](size_t i) { return i < _times.size() ? _times[i] : _times.back(); };
    for (size_t i = 0; i < n; ++i) {
        // With times 1, 2, 3, 4 queued and n = 3, the group is 3, 1, 2 and only 4 stays.
        group[i] = i == 0 ? at(n - 1) : at(i - 1);
    }
    _times.erase(_times.begin(), _times.begin() + static_cast<std::ptrdiff_t>(
                                                      n < _times.size() ? n : _times.size()));
    return group;
}

size_t PresentationTimes::size() const {
    std::lock_guard lock(m_lock);
    return _times.size();
}

}  // namespace vistrelo::filetail
