#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

namespace vistrelo::filetail {

// The presentation times (seconds) of the frames handed to the encoder, oldest first.
// Thread safety: every operation takes the list's own lock; the thread that hands frames in
// appends, the tail reader's thread takes.
class PresentationTimes {
  public:
    void append(double t);
    // Withdraws the newest time (a frame that was not written after all).
    void removeNewest();
    // Takes and removes the oldest time; 0 if there is none.
    double takeOldest();
    // The times of a held group of n frames in the order held, then removes n entries: the
    // first frame displays last and takes the n-th oldest time, frame i > 0 takes the i-th.
    // A time past the end of the list is the newest one there; 0 if the list is empty.
    std::vector<double> takeGroup(size_t n);
    size_t size() const;

  private:
    mutable std::mutex m_lock;
    std::deque<double> _times;  // guarded by m_lock
};

}  // namespace vistrelo::filetail
