#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vistrelo::platform {

// A file open for reading, with one read position shared by everyone who holds the handle.
// Reads never go past the end of the file: they answer fewer bytes there.
// Thread safety: size() may be called from any thread; the reading operations move the shared
// position and belong to one thread at a time.
class FileHandle {
  public:
    // None if the file cannot be opened.
    static std::shared_ptr<FileHandle> openForReading(const std::string& path);
    // Takes over an open descriptor (closed with the handle).
    static std::shared_ptr<FileHandle> adopt(int fd);

    ~FileHandle();
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    // The file's size now; -1 if it cannot be taken.
    int64_t size() const;
    // The read position; -1 after a failure.
    int64_t offset() const;
    // Moves the read position to an absolute offset (>= 0). False if it cannot.
    bool seek(int64_t offset);
    // Reads up to n bytes at the read position and moves it on by what was read.
    std::vector<uint8_t> read(size_t n);
    size_t readInto(uint8_t* dst, size_t n);
    void close();

  private:
    explicit FileHandle(int fd) : m_fd(fd) {}
    int m_fd = -1;
};

// Deletes a file; errors are ignored.
void removeFile(const std::string& path);

}  // namespace vistrelo::platform
