// The inotify file watch driving the tail reader while another party writes the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "filetail/FiletailTestSupport.h"
#include "filetail/TailReader.h"
#include "platform/SerialQueue.h"
#include "platform/linux/MovieWriterBackend.h"

namespace vistrelo::filetail {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Most significant byte first, so be32(8) gives 0, 0, 0, 8; both the box sizes and the 4-byte unit
// lengths below use this form.
Bytes be32(uint32_t v) {
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(InotifyFileWatch, TailsUnitsWrittenInPiecesEachDeliveredWholeOnce) {
    testing::TempDir dir;
    const std::string path = dir.file("capture1.mp4");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    auto queue = platform::makeThreadQueue("test.read");
    std::mutex mutex;
    std::condition_variable cv;
    // The callbacks change got and runs while the test thread reads them, so both are touched only
    // under mutex.
    std::vector<Bytes> got;
    int runs = 0;
    auto reader = std::make_shared<TailReader>(platform::FileHandle::openForReading(path), path, 4,
                                               [&](Bytes unit) {
                                                   std::lock_guard lock(mutex);
                                                   got.push_back(std::move(unit));
                                                   cv.notify_all();
                                               });
    auto watch = platform::linux_backend::makeInotifyFileWatch(path, queue, [&, reader] {
        // Runs before the lock is taken: the unit callback locks the same non-recursive mutex, so
        // a unit delivered inside this call would deadlock if the lock were already held.
        reader->onFileUpdate();
        std::lock_guard lock(mutex);
        ++runs;
        cv.notify_all();
    });
    ASSERT_TRUE(watch);
    watch->resume();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return runs >= 1; })) << "one run at once";
    }

    // An 8-byte wide box, then an mdat header whose size 0 means the box runs to the end of the
    // file.
    Bytes stream = be32(8) + Bytes{'w', 'i', 'd', 'e'} + be32(0) + Bytes{'m', 'd', 'a', 't'};
    std::vector<Bytes> units;
    for (int i = 0; i < 20; ++i) {
        // Sizes go from 50 to 753 bytes and the filler is i, so a lost, repeated or reordered unit
        // shows up in the comparison.
        Bytes unit(static_cast<size_t>(50 + 37 * i), static_cast<uint8_t>(i));
        unit[0] = 0x41;
        units.push_back(unit);
        stream = stream + be32(static_cast<uint32_t>(unit.size())) + unit;
    }
    // Pieces of 29 bytes: length fields and units cut everywhere.
    for (size_t at = 0; at < stream.size(); at += 29) {
        // Even the smallest unit, 50 bytes, is longer than a piece, so no unit arrives in one
        // write; min shortens the last piece.
        const size_t n = std::min<size_t>(29, stream.size() - at);
        ASSERT_EQ(::write(fd, stream.data() + at, n), static_cast<ssize_t>(n));
    }
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return got.size() >= units.size(); }));
        EXPECT_EQ(got, units);
    }

    // After cancel no new run starts, whatever is written.
    watch->cancel();
    int runsAtCancel = 0;
    // The count is taken on the queue itself, behind runs already queued there. The block locks
    // mutex, so the caller must not hold it.
    queue->sync([&] {
        std::lock_guard lock(mutex);
        runsAtCancel = runs;
    });
    ASSERT_EQ(::write(fd, stream.data(), 100), 100);
    watch.reset();
    // The empty block drains the queue, so a run started by the write above would be counted
    // before the check.
    queue->sync([] {});
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(runs, runsAtCancel);
        EXPECT_EQ(got.size(), units.size());
    }
    ::close(fd);
}

}  // namespace
}  // namespace vistrelo::filetail
