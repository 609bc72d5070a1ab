// ffShapeReadHooks.h -- Shapelib I/O hooks for the read-only handle pairs of
// the per-thread cache.
//
// Shapelib's own stdio hooks seek before every record, which costs a system
// call per entity and per attribute record even when the records are read
// in order. These hooks keep the file offset themselves and read through a
// buffer of their own with pread(), so a worker walking its range in order
// makes one system call per buffer, and a seek is only arithmetic. What is
// read does not change. A file written through other handles after a pair
// opened it is not re-read from the buffer: the pairs are dropped when the
// object writes (see the writing methods), so they only ever serve a file
// that has not changed since they were opened.
//
// Contract: only read access ("r" without "+") of a regular file is served;
// FOpen answers null for anything else, and FWrite writes nothing. Messages
// are kept, not printed (ffShapeFiles.h). One file object is used by
// one thread at a time (the handle pair's worker); nothing is shared between
// files.
#pragma once

#include <fcntl.h>
#include <shapefil.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "ffShapeFiles.h"

namespace ffShapeReadHooks {

class BufferedFile {
 public:
  static constexpr size_t kBuffer = 64 * 1024;

  explicit BufferedFile(int fd) : fd_(fd), buf_(new (std::nothrow) char[kBuffer]) {}
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;
  ~BufferedFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0 && buf_ != nullptr; }
  int descriptor() const { return fd_; }

  // Copies up to `bytes` from the current offset; returns the bytes copied
  // (fewer only at the end of the file or on an error).
  size_t read(char* out, size_t bytes) {
    size_t done = 0;
    while (done < bytes) {
      if (pos_ >= bufStart_ && pos_ < bufStart_ + bufLen_) {
        const size_t at = static_cast<size_t>(pos_ - bufStart_);
        const size_t n = std::min(bytes - done, bufLen_ - at);
        std::memcpy(out + done, buf_.get() + at, n);
        done += n;
        pos_ += n;
        continue;
      }
      const size_t want = bytes - done;
      if (want >= kBuffer) {
        // A large read goes straight to the caller's memory.
        const ssize_t n = preadFull(out + done, want, pos_);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
        pos_ += static_cast<uint64_t>(n);
        if (static_cast<size_t>(n) < want) break;
        continue;
      }
      const ssize_t n = preadFull(buf_.get(), kBuffer, pos_);
      if (n <= 0) {
        bufLen_ = 0;
        break;
      }
      bufStart_ = pos_;
      bufLen_ = static_cast<size_t>(n);
    }
    return done;
  }

  int seek(SAOffset offset, int whence) {
    uint64_t base = 0;
    if (whence == SEEK_CUR) {
      base = pos_;
    } else if (whence == SEEK_END) {
      struct stat st;
      if (::fstat(fd_, &st) != 0) return -1;
      base = static_cast<uint64_t>(st.st_size);
    } else if (whence != SEEK_SET) {
      return -1;
    }
    // SAOffset is unsigned: a relative seek backwards arrives wrapped around
    // and wraps back here.
    pos_ = base + offset;
    return 0;
  }

  uint64_t tell() const { return pos_; }

 private:
  ssize_t preadFull(char* out, size_t bytes, uint64_t at) {
    size_t done = 0;
    while (done < bytes) {
      const ssize_t n = ::pread(fd_, out + done, bytes - done, static_cast<off_t>(at + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return done > 0 ? static_cast<ssize_t>(done) : -1;
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
  }

  int fd_;
  std::unique_ptr<char[]> buf_;
  uint64_t pos_ = 0;
  uint64_t bufStart_ = 0;
  size_t bufLen_ = 0;
};

inline BufferedFile* fileOf(SAFile f) { return reinterpret_cast<BufferedFile*>(f); }

inline SAFile open(const char* name, const char* access) {
  if (access == nullptr || access[0] != 'r' || std::strchr(access, '+') != nullptr) return nullptr;
  const int fd = ffShapeFiles::openRegularFile(name, "rb");
  if (fd < 0) return nullptr;
  auto* f = new (std::nothrow) BufferedFile(fd);
  if (f == nullptr) {
    ::close(fd);
    return nullptr;
  }
  if (!f->ok()) {
    delete f;
    return nullptr;
  }
  return reinterpret_cast<SAFile>(f);
}

inline SAOffset read(void* p, SAOffset size, SAOffset nmemb, SAFile f) {
  if (size == 0 || nmemb == 0) return 0;
  if (nmemb > SIZE_MAX / size) return 0;
  const size_t got = fileOf(f)->read(static_cast<char*>(p), size * nmemb);
  return got / size;
}

inline SAOffset write(void*, SAOffset, SAOffset, SAFile) { return 0; }

inline SAOffset seek(SAFile f, SAOffset offset, int whence) {
  return static_cast<SAOffset>(fileOf(f)->seek(offset, whence));
}

inline SAOffset tell(SAFile f) { return fileOf(f)->tell(); }

inline int flush(SAFile) { return 0; }

inline int close(SAFile f) {
  delete fileOf(f);
  return 0;
}

// The hooks, set up once: Shapelib's defaults for number parsing and
// removal, the module's kept messages, the buffered reader for everything
// else.
inline SAHooks* readHooks() {
  static SAHooks hooks = [] {
    SAHooks h;
    SASetupDefaultHooks(&h);
    h.FOpen = open;
    h.FRead = read;
    h.FWrite = write;
    h.FSeek = seek;
    h.FTell = tell;
    h.FFlush = flush;
    h.FClose = close;
    h.Error = ffShapeFiles::keepMessage;
    return h;
  }();
  return &hooks;
}

// Whether a pair's index (.shx) is read lazily, entry by entry as records
// are read, instead of whole at open. Lazy reading saves each pair its own
// copy of the index (16 bytes per entity, 16 MB per pair for a million
// entities) at the price of keeping the .shx open: three descriptors per pair
// instead of two.
constexpr bool kLazyIndex = true;

// A read-only geometry handle through the hooks; null when it cannot be
// opened.
inline SHPHandle openGeometry(const char* name) {
  return SHPOpenLL(name, kLazyIndex ? "rbl" : "rb", readHooks());
}

// A read-only attribute handle through the hooks; null when it cannot be
// opened.
inline DBFHandle openAttributes(const char* name) { return DBFOpenLL(name, "rb", readHooks()); }

}  // namespace ffShapeReadHooks
