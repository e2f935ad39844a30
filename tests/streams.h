// SPDX-License-Identifier: Apache-2.0
// Stream fixtures for the digest-line and file suites.
#pragma once

#include "reference.h"
#include "test_util.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <vmangle.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

namespace testutil {

// A real file: mkstemp + fdopen("w+"), holding `content` and positioned at its end; unlinked at the end.
class TempFile {
public:
    explicit TempFile(std::string_view content = {})
    {
        const char* dir = std::getenv("TMPDIR");
        path_ = std::string(dir && *dir ? dir : "/tmp") + "/vmangle-test-XXXXXX";
        int fd = ::mkstemp(path_.data());
        if (fd < 0) throw std::runtime_error("mkstemp failed");
        fp_ = ::fdopen(fd, "w+");
        if (!fp_) {
            ::close(fd);
            ::unlink(path_.c_str());
            throw std::runtime_error("fdopen failed");
        }
        reset(content);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile()
    {
        close();
        ::unlink(path_.c_str());
    }

    FILE* fp() const { return fp_; }
    const std::string& path() const { return path_; }

    // Replaces the whole file with `content` and leaves the stream at its end.
    void reset(std::string_view content)
    {
        std::rewind(fp_);
        if (::ftruncate(::fileno(fp_), 0) != 0 ||
            (!content.empty() && std::fwrite(content.data(), 1, content.size(), fp_) != content.size()) ||
            std::fflush(fp_) != 0)
            throw std::runtime_error("cannot write the temporary file");
    }

    // What the file holds on disk, read by path: bytes still buffered in the stream do not show.
    std::string contents() const
    {
        std::ifstream in(path_, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // fclose now (flushing whatever the stream still buffers); returns its result.
    int close()
    {
        int rc = 0;
        if (fp_) rc = std::fclose(fp_);
        fp_ = nullptr;
        return rc;
    }

private:
    std::string path_;
    FILE* fp_ = nullptr;
};

// An update-mode stream over bytes in memory (fopencookie) that fails on demand: reads from byte
// offset `read_at` on, the write that would store byte `write_at` (the bytes before it are stored and the
// write comes back short; only the first such write when `write_once`), seeks to the end or all seeks.
// `data()` is what reached the "file".
struct StreamFaults {
    long read_at = -1;
    long write_at = -1;
    bool write_once = false;
    bool fail_seek_end = false;
    bool fail_seek = false;
    // Once a read has met the end of the data: seeks to the end fail, seeks from the start fail, reads
    // fail, or another writer has appended these bytes by the next seek to the end.
    bool fail_seek_end_after_end = false;
    bool fail_seek_set_after_end = false;
    bool fail_read_after_end = false;
    std::string grown_after_end;
};

class FailingStream {
public:
    using Faults = StreamFaults;

    explicit FailingStream(std::string data, Faults faults = {}) : data_(std::move(data)), faults_(faults)
    {
        cookie_io_functions_t io{&FailingStream::read, &FailingStream::write, &FailingStream::seek,
                                 &FailingStream::close_cookie};
        fp_ = ::fopencookie(this, "r+", io);
        if (!fp_) throw std::runtime_error("fopencookie failed");
    }
    FailingStream(const FailingStream&) = delete;
    FailingStream& operator=(const FailingStream&) = delete;
    ~FailingStream() { close(); }

    FILE* fp() const { return fp_; }
    const std::string& data() const { return data_; }
    int failed_writes() const { return failed_writes_; }

    int close()
    {
        int rc = 0;
        if (fp_) rc = std::fclose(fp_);
        fp_ = nullptr;
        return rc;
    }

private:
    static ssize_t read(void* cookie, char* buf, size_t size)
    {
        auto* s = static_cast<FailingStream*>(cookie);
        std::size_t end = s->data_.size();
        if (s->met_end_ && s->faults_.fail_read_after_end) {
            errno = EIO;
            return -1;
        }
        if (s->faults_.read_at >= 0) {
            if (s->pos_ >= static_cast<std::size_t>(s->faults_.read_at)) {
                errno = EIO;
                return -1;
            }
            end = std::min(end, static_cast<std::size_t>(s->faults_.read_at));
        }
        std::size_t n = s->pos_ < end ? std::min(size, end - s->pos_) : 0;
        std::memcpy(buf, s->data_.data() + s->pos_, n);
        s->pos_ += n;
        if (n == 0) s->met_end_ = true;
        return static_cast<ssize_t>(n);
    }

    static ssize_t write(void* cookie, const char* buf, size_t size)
    {
        auto* s = static_cast<FailingStream*>(cookie);
        std::size_t n = size;
        bool fail = false;
        if (s->faults_.write_at >= 0 && s->pos_ + size > static_cast<std::size_t>(s->faults_.write_at)) {
            auto limit = static_cast<std::size_t>(s->faults_.write_at);
            n = s->pos_ < limit ? limit - s->pos_ : 0;
            fail = true;
            ++s->failed_writes_;
            if (s->faults_.write_once) s->faults_.write_at = -1;
        }
        if (s->data_.size() < s->pos_ + n) s->data_.resize(s->pos_ + n);
        std::memcpy(s->data_.data() + s->pos_, buf, n);
        s->pos_ += n;
        // A short count is the failure: glibc requires 0, never -1, from a cookie's write.
        if (fail) errno = ENOSPC;
        return static_cast<ssize_t>(n);
    }

    static int seek(void* cookie, off64_t* offset, int whence)
    {
        auto* s = static_cast<FailingStream*>(cookie);
        const bool after_end = s->met_end_;
        if (s->faults_.fail_seek || (s->faults_.fail_seek_end && whence == SEEK_END) ||
            (after_end && s->faults_.fail_seek_end_after_end && whence == SEEK_END) ||
            (after_end && s->faults_.fail_seek_set_after_end && whence == SEEK_SET)) {
            errno = ESPIPE;
            return -1;
        }
        if (after_end && whence == SEEK_END) {
            s->data_ += s->faults_.grown_after_end;
            s->faults_.grown_after_end.clear();
        }
        off64_t base = whence == SEEK_SET   ? 0
                       : whence == SEEK_CUR ? static_cast<off64_t>(s->pos_)
                                            : static_cast<off64_t>(s->data_.size());
        if (base + *offset < 0) {
            errno = EINVAL;
            return -1;
        }
        s->pos_ = static_cast<std::size_t>(base + *offset);
        *offset = static_cast<off64_t>(s->pos_);
        return 0;
    }

    static int close_cookie(void*) { return 0; }

    std::string data_;
    Faults faults_;
    std::size_t pos_ = 0;
    bool met_end_ = false;
    int failed_writes_ = 0;
    FILE* fp_ = nullptr;
};

// A pipe installed as MD5DebugFD; `drain()` returns what the library reported since the last drain.
// `close()` (or destruction) sets the channel off again.
class DebugChannel {
public:
    DebugChannel()
    {
        if (::pipe(fds_) != 0) throw std::runtime_error("pipe failed");
        ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
        MD5DebugFD = fds_[1];
    }
    DebugChannel(const DebugChannel&) = delete;
    DebugChannel& operator=(const DebugChannel&) = delete;
    ~DebugChannel() { close(); }

    int fd() const { return fds_[1]; }

    std::string drain()
    {
        std::string s;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
        return s;
    }

    void close()
    {
        if (fds_[0] < 0) return;
        MD5DebugFD = -1;
        ::close(fds_[0]);
        ::close(fds_[1]);
        fds_[0] = fds_[1] = -1;
    }

private:
    int fds_[2] = {-1, -1};
};

// A generated text file that mixes what the file digest must tell apart: short, CRLF and long lines,
// valid and malformed digest lines (some 1023·k bytes into a line), zero bytes, raw bytes, and sometimes
// no final line feed.
inline std::string generated_text_file(std::mt19937& rng)
{
    auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
    auto printable = [&](std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += static_cast<char>(' ' + pick(95));
        return s;
    };
    auto random_line = [&] {
        std::array<unsigned char, 16> d{};
        for (auto& b : d) b = static_cast<unsigned char>(rng());
        return digest_line(d);
    };
    std::string s;
    for (unsigned i = 0, lines = pick(12); i < lines; ++i) {
        switch (pick(9)) {
            case 0:
                s += printable(pick(60)) + "\n";
                break;
            case 1:
                s += printable(pick(60)) + "\r\n";
                break;
            case 2:
                s += printable(1000 + pick(2500)) + "\n";
                break;
            case 3:
                s += random_line();
                break;
            case 4: {
                std::string l = random_line();
                std::transform(l.begin() + 13, l.end(), l.begin() + 13, [](char c) { return std::toupper(c); });
                l.insert(l.size() - 1, "\r");
                s += l;
                break;
            }
            case 5: {
                std::string l = random_line();
                static constexpr const char* kBreaks[] = {"", ",", " 100", "z"};
                l.replace(13 + 3 * pick(16), 2, std::string("0") + kBreaks[pick(4)]);
                s += pick(2) ? l : l.substr(0, 13 + 3 * 15 - 1) + "\n";
                break;
            }
            case 6:
                s += printable(1023 * (1 + pick(2)) + pick(3) - 1) + random_line();
                break;
            case 7: {
                std::string l = printable(1 + pick(1500)) + "\n";
                l[pick(static_cast<unsigned>(l.size() - 1))] = '\0';
                s += l;
                break;
            }
            default:
                for (unsigned n = pick(80); n > 0; --n) s += static_cast<char>(rng());
                break;
        }
    }
    if (pick(4) == 0 && !s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

}  // namespace testutil
