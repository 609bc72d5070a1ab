// The copying of rows, tested inside the program's own source: the one-word
// recoding loop at every offset and length, and wide rows copied from an
// input whose size changes after it was looked at.

#define main recode_program_main  // the program's entry point is not run here
#include "recode9May2022.cpp"
#undef main

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

// The one-word loop handles every length and alignment of its range.
TEST(RecodeRange, EveryOffsetAndLengthRecoded) {
  unsigned char reverse[256];
  for (int v = 0; v < 256; ++v) reverse[v] = static_cast<unsigned char>(255 - v);
  for (std::int64_t offset = 0; offset < 8; ++offset) {
    for (std::int64_t n = 0; n <= 40; ++n) {
      std::vector<unsigned char> buf(64);
      for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<unsigned char>(i * 11 + 3);
      const std::vector<unsigned char> before = buf;
      recodeRange(buf.data() + offset, n, reverse);
      for (std::int64_t i = 0; i < 64; ++i) {
        const bool inside = i >= offset && i < offset + n;
        const auto want = inside ? static_cast<unsigned char>(255 - before[i]) : before[i];
        ASSERT_EQ(buf[i], want) << "offset " << offset << " length " << n << " at " << i;
      }
    }
  }
}

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "recode-copy-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

Bytes readBytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A wide row is begun on the strength of the input's size as last looked
// at. Had the input shrunk since, the row is found short part-way and what
// was written of it is cut off again: recoutput ends with the last whole
// row. Had it grown, the size is looked at again and the rows that are
// there now are copied.
TEST(CopyRowPieces, InputChangedSinceItsSizeWasTakenLeavesWholeRowsOnly) {
  constexpr std::int64_t kCols = 3 * kBlockBytes + 5;
  constexpr std::int64_t kRows = 3;
  struct Row {
    const char* name;
    std::int64_t actualBytes;  // what the input holds
    std::int64_t statedBytes;  // its size when last looked at
    CopyResult result;
    std::int64_t wholeRows;
  };
  const Row rows[] = {
      {"ShrankInsideTheSecondRow", kCols + 2 * kBlockBytes, kRows * kCols, CopyResult::ReadShort,
       1},
      {"ShrankInsideTheFirstPiece", kCols + 10, kRows * kCols, CopyResult::ReadShort, 1},
      {"GrewToTheWholeImage", kRows * kCols, 0, CopyResult::Done, kRows},
      {"GrewButNotEnough", 2 * kCols + 1, kCols, CopyResult::ReadShort, 2},
  };
  unsigned char plusOne[256];
  for (int v = 0; v < 256; ++v) plusOne[v] = static_cast<unsigned char>(v + 1);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScratchDir dir;
    Bytes image(static_cast<std::size_t>(row.actualBytes));
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<unsigned char>(i * 37);
    std::ofstream(dir.path() / "in", std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()),
               static_cast<std::streamsize>(image.size()));
    Fd in(::open((dir.path() / "in").c_str(), O_RDONLY));
    Fd out(::open((dir.path() / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    ASSERT_TRUE(in && out);
    Bytes block(static_cast<std::size_t>(kBlockBytes));

    EXPECT_EQ(
        copyRowPieces(in.get(), out.get(), {kRows, kCols}, row.statedBytes, block.data(), plusOne),
        row.result);
    Bytes want(image.begin(), image.begin() + row.wholeRows * kCols);
    for (auto& b : want) b = static_cast<unsigned char>(b + 1);
    const Bytes got = readBytes(dir.path() / "out");
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
  }
}

}  // namespace
