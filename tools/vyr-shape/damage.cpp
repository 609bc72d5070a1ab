// damage.cpp -- the tool's look at the bytes of a shapefile's parts, for
// what their headers do not say (see damage.h).
#include "damage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iostream>
#include <optional>
#include <vector>

#include "shape_file.h"

namespace vyrshape {
namespace {

constexpr uint64_t kShapeHeader = 100;  // bytes before the first .shp record or .shx entry
constexpr uint64_t kIndexEntry = 8;     // one .shx entry: offset and length, in 16-bit words
constexpr uint64_t kRecordHeader = 8;   // record number and content length
constexpr uint64_t kTableHeader = 32;   // the fixed part of a .dbf header

// A regular file opened read-only for a look at its bytes; closed with the
// object. Never waits on a FIFO: opened without blocking, then checked.
class Bytes {
 public:
  explicit Bytes(const std::string& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
    struct stat st;
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
      size_ = static_cast<uint64_t>(st.st_size);
      ok_ = true;
    }
  }
  ~Bytes() {
    if (fd_ >= 0) ::close(fd_);
  }
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;

  bool ok() const { return ok_; }
  uint64_t size() const { return size_; }
  // `n` bytes at `at` into `out`; false unless all of them were there.
  bool read(uint64_t at, size_t n, unsigned char* out) const {
    size_t done = 0;
    while (done < n) {
      const ssize_t got = ::pread(fd_, out + done, n - done, static_cast<off_t>(at + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      done += static_cast<size_t>(got);
    }
    return true;
  }

 private:
  int fd_;
  bool ok_ = false;
  uint64_t size_ = 0;
};

uint64_t bigEndian32(const unsigned char* p) {
  return (uint64_t{p[0]} << 24) | (uint64_t{p[1]} << 16) | (uint64_t{p[2]} << 8) | p[3];
}
uint64_t littleEndian32(const unsigned char* p) {
  return (uint64_t{p[3]} << 24) | (uint64_t{p[2]} << 16) | (uint64_t{p[1]} << 8) | p[0];
}
uint64_t littleEndian16(const unsigned char* p) { return (uint64_t{p[1]} << 8) | p[0]; }

bool isShapeType(uint64_t type) {
  for (uint64_t t : {0, 1, 3, 5, 8, 11, 13, 15, 18, 21, 23, 25, 28, 31}) {
    if (type == t) return true;
  }
  return false;
}

// What the .shx says: the entities its header lists, those it holds, and
// the end of the farthest .shp record its entries point at.
struct Index {
  uint64_t listed = 0;
  uint64_t held = 0;
  uint64_t reach = kShapeHeader;
};

std::optional<Index> readIndex(const Bytes& shx) {
  unsigned char header[kShapeHeader];
  if (!shx.read(0, sizeof header, header)) return std::nullopt;
  Index index;
  const uint64_t length = bigEndian32(header + 24) * 2;
  index.listed = length > kShapeHeader ? (length - kShapeHeader) / kIndexEntry : 0;
  index.held = (shx.size() - kShapeHeader) / kIndexEntry;
  const uint64_t entries = std::min(index.listed, index.held);
  std::vector<unsigned char> chunk(kIndexEntry * 8192);
  for (uint64_t first = 0; first < entries;) {
    const uint64_t n = std::min<uint64_t>(entries - first, 8192);
    if (!shx.read(kShapeHeader + first * kIndexEntry, n * kIndexEntry, chunk.data())) break;
    for (uint64_t k = 0; k < n; ++k) {
      const unsigned char* e = chunk.data() + k * kIndexEntry;
      index.reach =
          std::max(index.reach, bigEndian32(e) * 2 + kRecordHeader + bigEndian32(e + 4) * 2);
    }
    first += n;
  }
  return index;
}

// The whole records that follow `from` in the .shp, one after the other.
uint64_t recordsFrom(const Bytes& shp, uint64_t from) {
  uint64_t count = 0;
  unsigned char head[kRecordHeader + 4];
  for (uint64_t at = from; at + sizeof head <= shp.size() && shp.read(at, sizeof head, head);) {
    const uint64_t content = bigEndian32(head + 4) * 2;
    if (content < 4 || !isShapeType(littleEndian32(head + 8)) ||
        at + kRecordHeader + content > shp.size()) {
      break;
    }
    ++count;
    at += kRecordHeader + content;
  }
  return count;
}

void lookAtGeometry(const std::string& name, std::vector<std::string>& findings) {
  const std::string shpPath = shapelibFileName(name, "shp");
  const std::string shxPath = shapelibFileName(name, "shx");
  const Bytes shp(shpPath), shx(shxPath);
  if (!shp.ok() || !shx.ok()) return;
  const std::optional<Index> index = readIndex(shx);
  if (!index) return;
  if (index->listed > index->held) {
    findings.push_back(shxPath + " lists " + std::to_string(index->listed) +
                       " entities in its header but holds " + std::to_string(index->held));
  }
  unsigned char header[kShapeHeader];
  if (!shp.read(0, sizeof header, header)) return;
  const uint64_t declared = bigEndian32(header + 24) * 2;
  // Records after the last one the index points at: a writer that stopped
  // before it completed the index and the headers.
  if (const uint64_t extra = recordsFrom(shp, index->reach); extra > 0) {
    findings.push_back(shpPath + " holds " + std::to_string(extra) + " records after byte " +
                       std::to_string(index->reach) + " that neither its header (length " +
                       std::to_string(declared) + " bytes) nor its index " + shxPath + " (" +
                       std::to_string(std::min(index->listed, index->held)) +
                       " entities) tells of; the file has " + std::to_string(shp.size()) +
                       " bytes");
  }
}

void lookAtTable(const std::string& name, std::vector<std::string>& findings) {
  const std::string dbfPath = shapelibFileName(name, "dbf");
  const Bytes dbf(dbfPath);
  unsigned char header[kTableHeader];
  if (!dbf.ok() || !dbf.read(0, sizeof header, header)) return;
  const uint64_t listed = littleEndian32(header + 4);
  const uint64_t headerLength = littleEndian16(header + 8);
  const uint64_t recordLength = littleEndian16(header + 10);
  // A header Shapelib does not take is reported when the table is opened.
  if (recordLength == 0 || headerLength < kTableHeader) return;
  const uint64_t held = dbf.size() > headerLength ? (dbf.size() - headerLength) / recordLength : 0;
  if (listed > held) {
    findings.push_back(dbfPath + " lists " + std::to_string(listed) +
                       " records in its header but holds " + std::to_string(held));
    return;
  }
  // Whole records after the listed ones, the first marked as a record is
  // (' ' kept, '*' deleted): more than the end-of-file mark or padding.
  unsigned char mark = 0;
  if (held > listed && dbf.read(headerLength + listed * recordLength, 1, &mark) &&
      (mark == ' ' || mark == '*')) {
    findings.push_back(dbfPath + " holds " + std::to_string(held - listed) + " records after the " +
                       std::to_string(listed) + " its header lists");
  }
}

}  // namespace

std::vector<std::string> damageOf(const std::string& name, bool tableOnly) {
  std::vector<std::string> findings;
  if (!tableOnly) lookAtGeometry(name, findings);
  lookAtTable(name, findings);
  return findings;
}

bool warnOfDamage(const ShapeFile& file) {
  const std::vector<std::string> findings = damageOf(file.path(), file.tableOnly());
  for (const std::string& finding : findings) {
    std::cerr << "vyr-shape: warning: " << file.decoder().toUtf8(finding) << "\n";
  }
  return !findings.empty();
}

}  // namespace vyrshape
