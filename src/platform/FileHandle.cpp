/*
 * Reads a file through one POSIX descriptor. The read position lives in the kernel, not in the
 * object, so seeking and both kinds of read move the same one. Once closed, the descriptor is -1
 * and the methods answer -1, false or no bytes.
 */
#include "platform/FileHandle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vistrelo::platform {

std::shared_ptr<FileHandle> FileHandle::openForReading(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    return std::shared_ptr<FileHandle>(new FileHandle(fd));
}

std::shared_ptr<FileHandle> FileHandle::adopt(int fd) {
    if (fd < 0) {
        return nullptr;
    }
    return std::shared_ptr<FileHandle>(new FileHandle(fd));
}

FileHandle::~FileHandle() {
    close();
}

int64_t FileHandle::size() const {
    struct stat st {};
    if (m_fd < 0 || ::fstat(m_fd, &st) != 0) {
        return -1;
    }
    return static_cast<int64_t>(st.st_size);
}

int64_t FileHandle::offset() const {
    if (m_fd < 0) {
        return -1;
    }
    return static_cast<int64_t>(::lseek(m_fd, 0, SEEK_CUR));
}

bool FileHandle::seek(int64_t offset) {
    if (m_fd < 0 || offset < 0) {
        return false;
    }
    return ::lseek(m_fd, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
}

size_t FileHandle::readInto(uint8_t* dst, size_t n) {
    size_t done = 0;
    while (m_fd >= 0 && done < n) {
        // One read may give fewer bytes than asked, so the loop continues behind those already
        // stored.
        const ssize_t got = ::read(m_fd, dst + done, n - done);
        if (got > 0) {
            done += static_cast<size_t>(got);
        } else if (got < 0 && errno == EINTR) {
            // A signal interrupted the call before it read anything; try again.
            continue;
        } else {
            break;  // end of file or error
        }
    }
    return done;
}

std::vector<uint8_t> FileHandle::read(size_t n) {
    // Never allocate more than the file can still give.
    const int64_t total = size();
    const int64_t pos = offset();
    if (total < 0 || pos < 0 || pos >= total) {
        return {};
    }
    const uint64_t left = static_cast<uint64_t>(total - pos);
    // With 10 bytes left and n = 64, this allocates 10.
    std::vector<uint8_t> bytes(static_cast<size_t>(n < left ? n : left));
    // Cuts the buffer to what was read, which is less if the file shrank meanwhile or a read
    // failed.
    bytes.resize(readInto(bytes.data(), bytes.size()));
    return bytes;
}

void FileHandle::close() {
    if (m_fd >= 0) {
        ::close(m_fd);
        // Keeps the destructor from closing the number again, when it may already belong to
        // another file.
        m_fd = -1;
    }
}

void removeFile(const std::string& path) {
    ::unlink(path.c_str());
}

}  // namespace vistrelo::platform
