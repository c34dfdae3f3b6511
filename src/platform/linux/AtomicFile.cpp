/*
 * Replaces and reads whole files through POSIX calls and works out the per-user directories for
 * data and configuration. A write makes sure the parent directory exists, clears leftovers of dead
 * writers, fills a temporary file in that directory and renames it into place. Nothing is kept in
 * memory between calls. The temporary's name is the one link between them: writeFileAtomically
 * puts its process id there and removeStaleTemporaries parses it back out, so the two must agree
 * on the form. The directory lookups only build strings and create nothing.
 */
#include "platform/linux/AtomicFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace vistrelo::platform::linux_backend {
namespace {

// write may take fewer bytes than offered, so the loop resumes at `done`: if 4096 of 10000 bytes
// are taken, the next call offers the remaining 5904. Empty contents succeed without a call.
bool writeAll(int fd, const std::string& contents) {
    size_t done = 0;
    while (done < contents.size()) {
        const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
        if (n < 0) {
            // A signal arrived before any byte was taken; `done` is unchanged, so the same range
            // is offered again.
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// "/a/b" gives "/a", "/a" gives "/" and "a" gives ".". Both "/" and "." are their own parent,
// which ends the recursion in makeDirectories.
std::string parentOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// $HOME, else the password database's entry: never a shared directory such as /tmp, where
// another user could plant or read the keychain.
std::string homeDirectory() {
    const char* home = std::getenv("HOME");
    // A relative HOME is passed over, since it would make the result depend on the working
    // directory.
    if (home && home[0] == '/') return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r also returns 0 when the user has no entry, and then leaves `found` null. The
    // strings of the entry live in `buffer`, so the path is copied into the returned string.
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && found->pw_dir[0] == '/')
        return found->pw_dir;
    return "/nonexistent";  // writes fail and say so instead of landing somewhere shared
}

std::string homeSubdirectory(const char* xdgVariable, const char* fallback) {
    const char* xdg = std::getenv(xdgVariable);
    // An empty or relative value counts as unset.
    if (xdg && xdg[0] == '/') return std::string(xdg) + "/vistrelo";
    return homeDirectory() + "/" + fallback + "/vistrelo";
}

}  // namespace

bool makeDirectories(const std::string& path) {
    if (path.empty()) return false;
    struct stat st {};
    // stat follows links, so a link to a directory is accepted; an existing path of another kind
    // fails here.
    if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    const std::string parent = parentOf(path);
    if (parent != path && !makeDirectories(parent)) return false;
    // Another process may create the directory between the stat and this call, so EEXIST counts as
    // success.
    return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

void removeStaleTemporaries(const std::string& path) {
    const std::string directory = parentOf(path);
    const auto slash = path.find_last_of('/');
    const std::string prefix =
        (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tmp";
    DIR* dir = ::opendir(directory.c_str());
    if (!dir) return;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        // The writer's process id follows the prefix, up to the dash.
        char* end = nullptr;
        const long pid = std::strtol(name.c_str() + prefix.size(), &end, 10);
        // For the target "x", "x.tmp12-7" yields 12 and stops at the dash, while "x.tmpfile" has
        // no digits and is left alone.
        if (pid <= 0 || end == name.c_str() + prefix.size() || *end != '-') continue;
        if (pid == ::getpid()) continue;  // another thread of ours may be writing it now
        // Signal 0 delivers nothing and only tests whether the process exists; EPERM means that it
        // does, under another user.
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) continue;  // still alive
        ::unlinkat(::dirfd(dir), name.c_str(), 0);
    }
    ::closedir(dir);
}

bool writeFileAtomically(const std::string& path, const std::string& contents) {
    const std::string directory = parentOf(path);
    if (!makeDirectories(directory)) return false;
    removeStaleTemporaries(path);
    std::random_device random;
    const std::string temporary =
        path + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(random());
    // O_EXCL refuses a name that already exists, even as a symbolic link, and the mode applies
    // from creation, so the contents are never open to other users.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // The data must reach the disk before the rename; otherwise a crash could leave the new name
    // on an incomplete file.
    const bool written = writeAll(fd, contents) && ::fsync(fd) == 0;
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    // The rename is a change to the directory, so the directory is synced too. The new contents
    // are already in place, so a failure here does not alter the result.
    const int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

std::optional<std::string> readWholeFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string contents;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        contents.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return contents;
}

PrivateFileRead readPrivateFile(const std::string& path, std::size_t maxBytes) {
    PrivateFileRead result;
    // O_NOFOLLOW covers only the last path component. O_NONBLOCK keeps the open of a FIFO from
    // waiting for a writer, and O_NOCTTY keeps a terminal from becoming the controlling one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT) {
            result.status = PrivateFileRead::Status::Missing;
        } else if (errno == ELOOP) {
            result.reason = "it is a symbolic link";
        } else {
            result.reason = std::string("cannot open it: ") + std::strerror(errno);
        }
        return result;
    }
    struct stat st {};
    // The checks use the open descriptor, not the path, so the file examined is the file read even
    // if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0) {
        result.reason = std::string("cannot examine it: ") + std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        result.reason = "it is not a regular file";
    } else if (st.st_uid != ::geteuid()) {
        result.reason = "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    } else if (static_cast<unsigned long long>(st.st_size) > maxBytes) {
        result.reason = "it is larger than " + std::to_string(maxBytes) + " bytes";
    } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) {
        result.reason =
            std::string("its mode is too wide and cannot be narrowed: ") + std::strerror(errno);
    } else {
        // `st` still holds the mode from before fchmod, which is how the narrowing is noticed
        // here.
        if ((st.st_mode & 077) != 0) result.reason = "its mode was narrowed to 0600";
        result.status = PrivateFileRead::Status::Read;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                result.status = PrivateFileRead::Status::Failed;
                result.reason = std::string("cannot read it: ") + std::strerror(errno);
                result.contents.clear();
                break;
            }
            if (n == 0) break;
            result.contents.append(buffer, static_cast<size_t>(n));
            // Checked after each chunk, so at most one buffer beyond the limit is held before the
            // contents are dropped.
            if (result.contents.size() > maxBytes) {  // it grew while we read
                result.status = PrivateFileRead::Status::Failed;
                result.reason = "it is larger than " + std::to_string(maxBytes) + " bytes";
                result.contents.clear();
                break;
            }
        }
    }
    ::close(fd);
    return result;
}

std::string dataDirectory() {
    return homeSubdirectory("XDG_DATA_HOME", ".local/share");
}
std::string configDirectory() {
    return homeSubdirectory("XDG_CONFIG_HOME", ".config");
}

}  // namespace vistrelo::platform::linux_backend
