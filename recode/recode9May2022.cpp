// recode: rewrites the raw single-band byte image "recinput" into "recoutput"
// through a 256-entry lookup table read from "recode.txt"; the image size comes
// from "recsize.txt". All four files are in the current directory and the
// program takes no arguments. Progress and errors go to standard output
// (unbuffered); the exit status tells which step failed:
//
//   0  all rows written              5  recode.txt could not be opened
//   2  row buffer not allocated      7  recsize.txt could not be opened
//   3  recoutput could not be opened 8  a row was not read or written in full
//   4  recinput could not be opened  9  negative row or column count
//
// Only --help (-h) and --version are answered, on standard output. Any other
// argument is a usage error (status 64, said on standard error) and nothing
// is read or written: a user who passes file names expects them to be used,
// not "recoutput" in the current directory to be overwritten.
//
// An input file (recode.txt, recsize.txt, recinput) that is not a regular
// file counts as one that could not be opened.
//
// The image is copied in blocks of about 128 KiB whatever its row width:
// narrow rows are read, recoded and written a group of whole rows at a time,
// wide rows a piece at a time (see copyImage). Rows still reach recoutput
// strictly in order and only whole: after a short input, recoutput holds
// exactly the rows that were complete. Memory is one row buffer (one row,
// or as many whole rows as fit in a block) plus the table, whatever the
// image size.
//
// Every block is recoded on the calling thread. Spreading a block over the
// processors was measured (bench/recode): with idle processors it made the
// whole copy about 1.5 times faster, as only the recoding (about half the
// time) can be shared; with the processors busy every fork and join waits
// for threads that are not running, and the copy ran 5 to over 100 times
// slower. Which of the two a machine is in cannot be known in advance, and
// the program does not guess it from the load.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

static_assert(sizeof(long) == 8, "codes and counts are read as 64-bit longs");

namespace {

constexpr int kStatusOk = 0;
constexpr int kStatusNoRowBuffer = 2;
constexpr int kStatusCannotOpenOutput = 3;
constexpr int kStatusCannotOpenInput = 4;
constexpr int kStatusCannotOpenTable = 5;
constexpr int kStatusCannotOpenSize = 7;
constexpr int kStatusRowIo = 8;
constexpr int kStatusNegativeSize = 9;
constexpr int kStatusUsage = 64;  // EX_USAGE

// Bytes read, recoded and written at a time: small enough to stay in the
// processor's cache between the kernel's copy and the recoding, large enough
// that the system calls cost little next to the copying.
constexpr std::int64_t kBlockBytes = std::int64_t{128} << 10;

struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};
using RowBuffer = std::unique_ptr<unsigned char[], FreeDeleter>;

// An open file descriptor, closed when the object goes. -1 stands for a
// file that could not be opened.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  explicit operator bool() const { return fd_ >= 0; }
  int get() const { return fd_; }
  // Closes now; false if the system reports an error (for a file written,
  // data that did not reach it).
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

// Opens one of the program's input files for reading and returns its
// descriptor, or -1. Only a regular file (or a link to one) counts: a
// directory, a device or a pipe of that name is answered like a missing
// file. Opening a directory for reading succeeds on Linux and would then
// read as an empty file. The file is opened without blocking, so that a pipe
// nobody writes to is refused at once instead of hanging; the check is made
// on the opened file itself, so the name cannot be swapped between check and
// use.
int openRegularForReading(const char* name) {
  const int fd = ::open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// The same for a text file read as a stream; null if it cannot be opened.
File openTextForReading(const char* name) {
  const int fd = openRegularForReading(name);
  if (fd < 0) return nullptr;
  File f(::fdopen(fd, "r"));
  if (!f) ::close(fd);
  return f;
}

void printOpenError(const char* name) { std::printf("\nRecode:Error opening %s\n", name); }

// Reads one "label number" entry of the size file. The label is not used; a
// label longer than the 29 characters that are kept is read to its end and
// the number after it is still found. A number that does not read leaves
// count as it was.
void readSizeEntry(std::FILE* f, char (&label)[30], long& count) {
  if (std::fscanf(f, "%29s", label) != 1) return;
  // The rest of an over-long label, if any; matches nothing otherwise.
  if (std::fscanf(f, "%*[^ \t\n\v\f\r]") == EOF) return;
  if (std::fscanf(f, "%ld", &count) != 1) return;
}

// Replaces every byte of p[0..n) by its table entry. Eight pixels are loaded
// and stored as one word: the table lookups stay one per pixel while the
// loads and stores drop eightfold.
void recodeRange(unsigned char* p, std::int64_t n, const unsigned char* lut) {
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    std::uint64_t out = 0;
    for (int b = 0; b < 8; ++b) out |= std::uint64_t{lut[(w >> (8 * b)) & 0xff]} << (8 * b);
    std::memcpy(p + i, &out, 8);
  }
  for (; i < n; ++i) p[i] = lut[p[i]];
}

// Reads up to n bytes, fewer only at the end of the file or on an error;
// returns how many arrived.
std::int64_t readFull(int fd, unsigned char* p, std::int64_t n) {
  std::int64_t done = 0;
  while (done < n) {
    const ssize_t got = ::read(fd, p + done, static_cast<std::size_t>(n - done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += got;
  }
  return done;
}

// Writes all n bytes; false if the file took fewer.
bool writeFull(int fd, const unsigned char* p, std::int64_t n) {
  std::int64_t done = 0;
  while (done < n) {
    const ssize_t put = ::write(fd, p + done, static_cast<std::size_t>(n - done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += put;
  }
  return true;
}

// Size of the open file now; 0 if it cannot be told.
std::int64_t currentSize(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
}

// Cuts the file written back to its first length bytes.
void cutBack(int fd, std::int64_t length) {
  if (::ftruncate(fd, length) != 0) {
    // Only a regular file can be cut: what went to a pipe or a device stays.
  }
}

struct ImageSize {
  std::int64_t rows;
  std::int64_t cols;  // above 0
};

enum class CopyResult { Done, ReadShort, WriteFailed };

// Rows of at most a block: as many whole rows as fit in a block are read,
// recoded and written at once. Of a group that comes short, the rows that
// arrived whole are written before the short read is reported.
CopyResult copyRowGroups(int in, int out, ImageSize image, unsigned char* block,
                         const unsigned char* lut) {
  const std::int64_t rowsPerBlock = kBlockBytes / image.cols;
  for (std::int64_t row = 0; row < image.rows; row += rowsPerBlock) {
    const std::int64_t want = std::min(rowsPerBlock, image.rows - row) * image.cols;
    const std::int64_t got = readFull(in, block, want);
    const std::int64_t whole = got / image.cols * image.cols;
    recodeRange(block, whole, lut);
    if (!writeFull(out, block, whole)) return CopyResult::WriteFailed;
    if (got < want) return CopyResult::ReadShort;
  }
  return CopyResult::Done;
}

// Rows wider than a block: each row is read, recoded and written a block at
// a time. A row is started only when the input, whose size was inputBytes
// when last looked at, holds all of it; so a row the input ends inside is
// not written at all. Should the input shrink while a row is being copied,
// the pieces of that row already written are cut off again (where recoutput
// is a regular file), leaving the whole rows before it.
CopyResult copyRowPieces(int in, int out, ImageSize image, std::int64_t inputBytes,
                         unsigned char* block, const unsigned char* lut) {
  for (std::int64_t row = 0; row < image.rows; ++row) {
    if (inputBytes / image.cols <= row) inputBytes = currentSize(in);  // it may have grown
    if (inputBytes / image.cols <= row) return CopyResult::ReadShort;
    for (std::int64_t done = 0; done < image.cols; done += kBlockBytes) {
      const std::int64_t piece = std::min(kBlockBytes, image.cols - done);
      if (readFull(in, block, piece) < piece) {
        if (done > 0) cutBack(out, row * image.cols);
        return CopyResult::ReadShort;
      }
      recodeRange(block, piece, lut);
      if (!writeFull(out, block, piece)) return CopyResult::WriteFailed;
    }
  }
  return CopyResult::Done;
}

// Copies the image from in to out through the table, in blocks of about
// kBlockBytes: whole rows grouped when a row fits in a block, a row cut into
// pieces when it does not. block holds rowBufferBytes(image.cols) bytes.
CopyResult copyImage(int in, int out, ImageSize image, unsigned char* block,
                     const unsigned char* lut) {
  if (image.cols <= kBlockBytes) return copyRowGroups(in, out, image, block, lut);
  return copyRowPieces(in, out, image, currentSize(in), block, lut);
}

// Bytes of the row buffer: one row, at least, as the program has always
// held, so that a row too large for memory is refused before anything is
// read; as many whole rows as fit in a block when rows are narrow. Of a
// wider row buffer only the first block is used.
std::size_t rowBufferBytes(long cols) {
  if (cols <= 0) return 1;  // an empty row still gets a buffer
  if (cols > kBlockBytes) return static_cast<std::size_t>(cols);
  return static_cast<std::size_t>(kBlockBytes / cols * cols);
}

void printHelp(const char* name) {
  std::printf(
      "Usage: %s [OPTION]\n"
      "Recodes a raw single-band byte image through a 256-entry lookup table. Run\n"
      "without arguments, it works on four files of fixed names in the current\n"
      "directory, and reports its progress and its errors on standard output.\n"
      "\n"
      "Files:\n"
      "  recode.txt   the table: pairs of decimal integers OLD NEW, one pair a line;\n"
      "               reading stops at the first pair that does not read, and codes\n"
      "               not named keep their value. A new code is written as its low\n"
      "               8 bits, as the image holds bytes (256 gives 0, 300 gives 44,\n"
      "               -1 gives 255); an old code outside 0 to 255 is skipped.\n"
      "  recsize.txt  the image size: a label and the row count, then a label and\n"
      "               the column count (\"rows 480\" and \"columns 640\")\n"
      "  recinput     the image: rows times columns bytes, row after row, no header\n"
      "  recoutput    the recoded image, created or emptied\n"
      "\n"
      "Options:\n"
      "  -h, --help   print this help and exit\n"
      "  --version    print the version and exit\n"
      "\n"
      "Exit status:\n"
      "  0    all rows written\n"
      "  2    the row buffer could not be allocated\n"
      "  3    recoutput could not be opened\n"
      "  4    recinput could not be opened (missing, unreadable or not a regular file)\n"
      "  5    recode.txt could not be opened (the same)\n"
      "  7    recsize.txt could not be opened (the same)\n"
      "  8    a row could not be read or written in full (the rows before it stay\n"
      "       written)\n"
      "  9    a negative row or column count\n"
      "  64   usage error: an argument other than --help or --version\n",
      name);
}

// Answers the command line: the exit status when the program is done with it
// (help, version, usage error), -1 when it should go on and recode.
int answerCommandLine(int argc, char** argv) {
  if (argc <= 1) return -1;
  // The name it was run as: the build tree's "recode", or the installed name.
  std::string name = argv[0] != nullptr ? argv[0] : "recode";
  name.erase(0, name.find_last_of('/') + 1);
  const std::string_view first = argv[1];
  const bool help = first == "--help" || first == "-h";
  const bool version = first == "--version";
  if (argc == 2 && help) {
    printHelp(name.c_str());
    return kStatusOk;
  }
  if (argc == 2 && version) {
    std::printf("%s %s\n", name.c_str(), VYR_VERSION);
    return kStatusOk;
  }
  // The first argument that is not a lone --help or --version.
  const char* unexpected = help || version ? argv[2] : argv[1];
  std::fprintf(stderr,
               "%s: unexpected argument '%s': the program takes none (it works on\n"
               "recode.txt, recsize.txt, recinput and recoutput in the current directory)\n"
               "Run with --help for more information.\n",
               name.c_str(), unexpected);
  return kStatusUsage;
}

int run() {
  std::setvbuf(stdout, nullptr, _IONBF, 0);

  static const char filename_rec[100] = "recode.txt";
  static const char filename_siz[100] = "recsize.txt";
  static const char filename_in[100] = "recinput";
  static const char filename_out[100] = "recoutput";
  static long recode_table[256];
  for (int v = 0; v < 256; ++v) recode_table[v] = v;

  long vold = 0;
  long vnew = 0;
  {
    File recfile = openTextForReading(filename_rec);
    if (!recfile) {
      printOpenError(filename_rec);
      return kStatusCannotOpenTable;
    }
    std::printf("Pixels are being recoded using recode file %s.\n", filename_rec);
    std::puts("   Old code ---> New code");
    while (std::fscanf(recfile.get(), "%ld %ld", &vold, &vnew) == 2) {
      // The table has an entry for each byte value only; a pair for any
      // other old code could never match a pixel and is left out, with a
      // line that says so.
      if (vold < 0 || vold > 255) {
        std::printf("   %8ld ---> %3ld   skipped: old code not in 0 to 255\n", vold, vnew);
        continue;
      }
      recode_table[vold] = vnew;
      std::printf("   %8ld ---> %3ld\n", vold, vnew);
    }
  }

  Fd infile(openRegularForReading(filename_in));
  if (!infile) {
    printOpenError(filename_in);
    return kStatusCannotOpenInput;
  }
  // Created or emptied, as fopen's "wb" does.
  Fd outfile(::open(filename_out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!outfile) {
    printOpenError(filename_out);
    return kStatusCannotOpenOutput;
  }

  long nrows_in = 0;
  long ncols_in = 0;
  {
    File sizfile = openTextForReading(filename_siz);
    if (!sizfile) {
      printOpenError(filename_siz);
      return kStatusCannotOpenSize;
    }
    char dummy[30] = {};
    readSizeEntry(sizfile.get(), dummy, nrows_in);
    readSizeEntry(sizfile.get(), dummy, ncols_in);
  }
  std::printf("Reading %ld columns and %ld rows from file %s.\n", ncols_in, nrows_in, filename_in);

  // A negative count describes no image; it is refused before any buffer
  // is sized from it.
  if (nrows_in < 0 || ncols_in < 0) {
    std::printf("\nRecode: negative row or column count in %s.\n", filename_siz);
    return kStatusNegativeSize;
  }

  RowBuffer matrix_in(static_cast<unsigned char*>(std::calloc(rowBufferBytes(ncols_in), 1)));
  if (!matrix_in) {
    std::puts("\nRecode:malloc failed, matrix_in.");
    return kStatusNoRowBuffer;
  }

  unsigned char lut[256];
  for (int v = 0; v < 256; ++v) lut[v] = static_cast<unsigned char>(recode_table[v] & 0xff);

  // Rows of no pixels read and write nothing; a huge row count with no
  // columns would otherwise spin for nothing.
  if (ncols_in > 0) {
    switch (copyImage(infile.get(), outfile.get(), {nrows_in, ncols_in}, matrix_in.get(), lut)) {
      case CopyResult::Done:
        break;
      case CopyResult::ReadShort:
        std::puts("\nRecode: error reading input bsq.");
        return kStatusRowIo;
      case CopyResult::WriteFailed:
        std::puts("\nRecode: error writing output file.");
        return kStatusRowIo;
    }
  }

  // A failure the system reports only when the file is closed is a write
  // error, not a finished file.
  if (!outfile.close()) {
    std::puts("\nRecode: error writing output file.");
    return kStatusRowIo;
  }
  std::puts("File written OK.");
  matrix_in.reset();
  std::puts("Recode:Normal Finish.");
  return kStatusOk;
}

}  // namespace

int main(int argc, char** argv) {
  if (const int status = answerCommandLine(argc, argv); status >= 0) return status;
  return run();
}
