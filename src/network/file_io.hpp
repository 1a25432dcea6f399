// The POSIX file I/O under the model file: whole-file writes that replace a regular file only
// once the new content is complete, and reads from files, pipes and devices, both retrying the
// calls that a signal interrupts. Nothing here knows the file's format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

// Called when an open, read or write that was waiting (on a pipe, a FIFO, a slow device) was
// interrupted by a signal, and after a short write (which is how a signal shows once a write has
// begun): it returns to have the call retried or continued, or throws to give up. Empty: retry.
using InterruptedCall = std::function<void()>;

// Takes the next piece of a file's content.
using ChunkSink = std::function<void(const std::string&)>;
// Hands the whole content, in order, to the sink it is given.
using ContentWriter = std::function<void(const ChunkSink&)>;

// Writes the content that `content` produces to `path`. An existing regular file (symbolic links
// followed) is replaced only once the new content is complete, through a temporary file in the
// same folder renamed over it, which keeps the old file's permission bits; a device or FIFO is
// written in place. Throws file_error on any failed system call.
void write_file(const std::string& path, const ContentWriter& content, const InterruptedCall& interrupted);

// A source of bytes: read() gives up to `count` bytes (fewer only at the end), size() the whole
// length when it is known up front.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual std::size_t read(unsigned char* data, std::size_t count) = 0;
    virtual std::optional<std::int64_t> size() const = 0;

    // Reads up to `count` bytes, growing the buffer only as data arrives, so that a header
    // claiming a huge node count cannot make a short stream allocate for it.
    std::vector<unsigned char> read_up_to(std::size_t count);
};

// A file opened for reading (a regular file, a pipe, a FIFO or a device). Throws file_error when
// it cannot be opened or read.
class InputFile : public ByteSource {
public:
    InputFile(const std::string& path, const InterruptedCall& interrupted);
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile() override;

    // Reads up to `count` bytes; fewer only at the end of the file. A read interrupted by a
    // signal goes on where it stopped.
    std::size_t read(unsigned char* data, std::size_t count) override;
    // The size of a regular file; nothing for pipes and devices.
    std::optional<std::int64_t> size() const override;

private:
    std::string path_;
    const InterruptedCall& interrupted_;
    std::FILE* file_ = nullptr;
};

// Bytes in memory, read front to back.
class InputBytes : public ByteSource {
public:
    InputBytes(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}
    std::size_t read(unsigned char* data, std::size_t count) override;
    std::optional<std::int64_t> size() const override { return static_cast<std::int64_t>(size_); }

private:
    const unsigned char* data_;
    std::size_t size_;
    std::size_t offset_ = 0;
};

// The memory, in bytes, that the system can give the process now without swapping (MemAvailable
// of /proc/meminfo; the free physical memory where that cannot be read).
double available_memory();

}  // namespace corvane
