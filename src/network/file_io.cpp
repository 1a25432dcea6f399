#include "network/file_io.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/errors.hpp"

namespace corvane {
namespace {

[[noreturn]] void fail_system(const std::string& path, int error) {
    if (error == 0) error = EIO;
    throw file_error(std::strerror(error), path, error);
}

// Lets the caller act on a signal that interrupted a waiting call (it throws to give up).
void on_interrupt(const InterruptedCall& interrupted) {
    if (interrupted) interrupted();
}

// ---- Writing.

// Writes all of `data` to `fd`, retrying short writes and interrupted calls.
void write_all(int fd, const std::string& data, const std::string& path, const InterruptedCall& interrupted) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t written = ::write(fd, data.data() + done, data.size() - done);
        if (written < 0 && errno == EINTR) {
            on_interrupt(interrupted);
            continue;
        }
        if (written <= 0) fail_system(path, written < 0 ? errno : ENOSPC);
        done += static_cast<std::size_t>(written);
        // A signal that comes once a write has begun makes it return short instead of failing
        // with EINTR: the caller must hear of it before the next write waits again.
        if (done < data.size()) on_interrupt(interrupted);
    }
}

void write_content(const ContentWriter& content, int fd, const std::string& path, const InterruptedCall& interrupted) {
    content([&](const std::string& data) { write_all(fd, data, path, interrupted); });
}

void close_checked(int& fd, const std::string& path) {
    const int result = ::close(fd);
    fd = -1;
    if (result != 0 && errno != EINTR) fail_system(path, errno);
}

// A temporary file beside the target, removed again unless it was renamed over the target.
class TemporaryFile {
public:
    TemporaryFile(const std::string& target, const std::string& path) {
        const std::size_t slash = target.rfind('/');
        const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
        static std::atomic<unsigned> counter{0};
        for (int attempt = 0; attempt < 100; ++attempt) {
            name_ = folder + ".cv-save-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".tmp";
            fd_ = ::open(name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd_ >= 0) return;
            if (errno != EEXIST) break;
        }
        const int error = errno;
        name_.clear();
        fail_system(path, error);
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!name_.empty()) ::unlink(name_.c_str());
    }
    int& fd() { return fd_; }
    void commit(const std::string& target, const std::string& path) {
        if (::rename(name_.c_str(), target.c_str()) != 0) fail_system(path, errno);
        name_.clear();
    }

private:
    std::string name_;
    int fd_ = -1;
};

// The file that `path` names once symbolic links are followed (the path itself when it does
// not exist yet), so that saving through a link replaces the linked file, not the link.
std::string resolve_target(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return path;
    std::string target(resolved);
    std::free(resolved);
    return target;
}

// Opens `name` with `flags`, retrying an open that was waiting (a FIFO without a reader or a
// writer) when a signal interrupted it. Returns the descriptor, or -1 with errno set.
int open_retrying(const std::string& name, int flags, const InterruptedCall& interrupted, mode_t mode = 0) {
    for (;;) {
        const int fd = ::open(name.c_str(), flags, mode);
        if (fd >= 0 || errno != EINTR) return fd;
        on_interrupt(interrupted);
    }
}

void write_in_place(const ContentWriter& content, const std::string& target, const std::string& path,
                    const InterruptedCall& interrupted) {
    int fd = open_retrying(target, O_WRONLY | O_TRUNC | O_CLOEXEC, interrupted);
    if (fd < 0) fail_system(path, errno);
    try {
        write_content(content, fd, path, interrupted);
    } catch (...) {
        ::close(fd);
        throw;
    }
    close_checked(fd, path);
}

}  // namespace

void write_file(const std::string& path, const ContentWriter& content, const InterruptedCall& interrupted) {
    const std::string target = resolve_target(path);
    struct stat existing {};
    const bool exists = ::stat(target.c_str(), &existing) == 0;
    // A device or pipe cannot be replaced by renaming; it is written directly.
    if (exists && !S_ISREG(existing.st_mode)) {
        write_in_place(content, target, path, interrupted);
        return;
    }
    TemporaryFile temporary(target, path);
    if (exists && ::fchmod(temporary.fd(), existing.st_mode & 07777) != 0) fail_system(path, errno);
    write_content(content, temporary.fd(), path, interrupted);
    if (::fsync(temporary.fd()) != 0 && errno != EINVAL) fail_system(path, errno);
    close_checked(temporary.fd(), path);
    temporary.commit(target, path);
}

// ---- Reading.

std::vector<unsigned char> ByteSource::read_up_to(std::size_t count) {
    constexpr std::size_t chunk = 1 << 20;
    std::vector<unsigned char> data;
    while (data.size() < count) {
        const std::size_t old = data.size();
        const std::size_t step = std::min(chunk, count - old);
        data.resize(old + step);
        const std::size_t got = read(data.data() + old, step);
        data.resize(old + got);
        if (got < step) break;
    }
    return data;
}

InputFile::InputFile(const std::string& path, const InterruptedCall& interrupted)
    : path_(path), interrupted_(interrupted) {
    const int fd = open_retrying(path, O_RDONLY | O_CLOEXEC, interrupted);
    if (fd < 0) fail_system(path, errno);
    file_ = ::fdopen(fd, "rb");
    if (file_ == nullptr) {
        const int error = errno;
        ::close(fd);
        fail_system(path, error);
    }
}

InputFile::~InputFile() { std::fclose(file_); }

std::size_t InputFile::read(unsigned char* data, std::size_t count) {
    std::size_t got = 0;
    for (;;) {
        errno = 0;
        // stdio keeps what it got before a signal: the next call goes on from there.
        got += std::fread(data + got, 1, count - got, file_);
        if (got == count || !std::ferror(file_)) return got;
        if (errno != EINTR) fail_system(path_, errno);
        std::clearerr(file_);
        on_interrupt(interrupted_);
    }
}

std::optional<std::int64_t> InputFile::size() const {
    struct stat info {};
    if (::fstat(::fileno(file_), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return static_cast<std::int64_t>(info.st_size);
}

std::size_t InputBytes::read(unsigned char* data, std::size_t count) {
    const std::size_t got = std::min(count, size_ - offset_);
    if (got > 0) std::memcpy(data, data_ + offset_, got);
    offset_ += got;
    return got;
}

double available_memory() {
    if (std::FILE* meminfo = std::fopen("/proc/meminfo", "r")) {
        char line[256];
        long long kib = -1;
        while (kib < 0 && std::fgets(line, sizeof line, meminfo) != nullptr)
            if (std::sscanf(line, "MemAvailable: %lld kB", &kib) != 1) kib = -1;
        std::fclose(meminfo);
        if (kib >= 0) return static_cast<double>(kib) * 1024.0;
    }
    const long pages = sysconf(_SC_AVPHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    return pages > 0 && page_size > 0 ? static_cast<double>(pages) * page_size : 0x1p40;
}

}  // namespace corvane
