// The box reader and the tail reader over an arbitrary file (held in memory by a memfd, so
// every read is a real file read that must stay inside the file).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "filetail/MP4Atom.h"
#include "filetail/TailReader.h"
#include "platform/FileHandle.h"
#include "platform/Log.h"

using vistrelo::filetail::MP4Atom;

namespace {

int g_fd = -1;

std::shared_ptr<vistrelo::platform::FileHandle> fileOf(const uint8_t* data, size_t size) {
    if (g_fd < 0) {
        g_fd = ::memfd_create("mp4_box", 0);
        if (g_fd < 0) {
            std::abort();
        }
        vistrelo::platform::setLogSink([](const std::string&) {});
    }
    if (::ftruncate(g_fd, 0) != 0 || ::pwrite(g_fd, data, size, 0) != static_cast<ssize_t>(size)) {
        std::abort();
    }
    // A handle of its own (own read position) over the same bytes.
    const int fd = ::dup(g_fd);
    ::lseek(fd, 0, SEEK_SET);
    return vistrelo::platform::FileHandle::adopt(fd);
}

// Walks every box to a fixed depth; returns the number of boxes seen.
size_t walk(MP4Atom& box, int depth, size_t& budget) {
    size_t seen = 0;
    while (budget > 0) {
        auto child = box.nextChild();
        if (!child) {
            break;
        }
        --budget;
        ++seen;
        if (child->length() > static_cast<int64_t>(0x7FFFFFFF)) {
            std::abort();  // lengths are 32-bit
        }
        const auto head = child->readAt(0, 8);
        if (head.size() > 8) {
            std::abort();
        }
        if (depth < 6) {
            seen += walk(*child, depth + 1, budget);
        }
    }
    return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        auto root = MP4Atom::rootOf(fileOf(data, size));
        if (!root) {
            std::abort();
        }
        size_t budget = 4096;
        walk(*root, 0, budget);
        // The same parent searched twice from 0 finds the same first child.
        auto a = root->childOfType(vistrelo::filetail::fourCC("moov"), 0);
        auto b = root->childOfType(vistrelo::filetail::fourCC("moov"), 0);
        if (a.has_value() != b.has_value() || (a && a->offset() != b->offset())) {
            std::abort();
        }
    }
    if (auto params = vistrelo::filetail::parseParams(fileOf(data, size))) {
        if (params->avcC.size() < 5 || params->lengthSize < 1 || params->lengthSize > 4) {
            std::abort();
        }
    }
    // The tail reader over the file as if it had grown to this size, then drained.
    for (int lengthSize : {1, 2, 4}) {
        size_t total = 0;
        vistrelo::filetail::TailReader reader(fileOf(data, size), "fuzz", lengthSize,
                                              [&](std::vector<uint8_t> nalu) {
                                                  if (nalu.empty()) {
                                                      std::abort();
                                                  }
                                                  total += nalu.size();
                                              });
        reader.onFileUpdate();
        reader.drainFinished();
        if (total > size) {
            std::abort();
        }
    }
    return 0;
}
