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
// Memory is one row buffer plus the table, whatever the image size. Rows are
// read, recoded and written strictly in order. A row is recoded on all
// processors only when it is wide enough for that to pay (see RowRecoder);
// every other row is recoded on the calling thread.

#include <fcntl.h>
#include <omp.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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

// Buffer of each image stream: row-sized reads and writes of narrow rows are
// served from memory and reach the kernel once per 128 KiB, a block that
// stays in the processor's cache between the kernel's copy and ours (larger
// buffers measured slower, as each copy then goes through main memory); rows
// wider than this go straight between the row buffer and the file.
constexpr std::size_t kStreamBufferBytes = std::size_t{128} << 10;

struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};
using RowBuffer = std::unique_ptr<unsigned char[], FreeDeleter>;

// Opens one of the program's input files for reading. Only a regular file
// (or a link to one) counts: a directory, a device or a pipe of that name is
// answered like a missing file, with a null stream. Opening a directory for
// reading succeeds on Linux and would then read as an empty file. The file is
// opened without blocking, so that a pipe nobody writes to is refused at once
// instead of hanging; the check is made on the opened file itself, so the
// name cannot be swapped between check and use.
std::FILE* openRegularForReading(const char* name, const char* mode) {
  const int fd = ::open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::FILE* f = ::fdopen(fd, mode);
  if (f == nullptr) ::close(fd);
  return f;
}

// An image file opened as a stream with a large buffer of its own (the C
// library sizes a buffer it allocates itself from the file system's block
// size, whatever size is asked for). The stream is closed before its buffer
// is freed. Only the main thread touches the stream, so stdio's per-call
// locking is switched off for it. Takes over an already opened stream (or
// null, for a file that could not be opened).
class ImageStream {
 public:
  explicit ImageStream(std::FILE* opened)
      : buffer_(std::make_unique_for_overwrite<char[]>(kStreamBufferBytes)),
        file_(opened) {
    if (file_) {
      std::setvbuf(file_.get(), buffer_.get(), _IOFBF, kStreamBufferBytes);
      __fsetlocking(file_.get(), FSETLOCKING_BYCALLER);
    }
  }
  explicit operator bool() const { return file_ != nullptr; }
  std::FILE* get() const { return file_.get(); }
  // Writes out what is buffered and closes the stream; false if either
  // fails.
  bool close() {
    const bool flushed = std::fflush(file_.get()) == 0;
    const bool closed = std::fclose(file_.release()) == 0;
    return flushed && closed;
  }

 private:
  std::unique_ptr<char[]> buffer_;  // declared first: outlives file_
  File file_;
};

void printOpenError(const char* name) {
  std::printf("\nRecode:Error opening %s\n", name);
}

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
// loads and stores of the row drop eightfold.
void recodeRange(unsigned char* p, std::int64_t n, const unsigned char* lut) {
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    std::uint64_t out = 0;
    for (int b = 0; b < 8; ++b)
      out |= std::uint64_t{lut[(w >> (8 * b)) & 0xff]} << (8 * b);
    std::memcpy(p + i, &out, 8);
  }
  for (; i < n; ++i) p[i] = lut[p[i]];
}

// Recodes one row in a parallel region: with T threads, q = n / T and
// r = n % T, thread t takes the q + 1 pixels from t * (q + 1) when t < r and
// the q pixels from r + t * q otherwise. The calling thread is thread 0.
void recodeRowParallel(unsigned char* row, std::int64_t n,
                       const unsigned char* lut) {
#pragma omp parallel
  {
    const std::int64_t threads = omp_get_num_threads();
    const std::int64_t t = omp_get_thread_num();
    const std::int64_t q = n / threads;
    const std::int64_t r = n % threads;
    const std::int64_t size = t < r ? q + 1 : q;
    const std::int64_t start = t < r ? t * (q + 1) : r + t * q;
    recodeRange(row + start, size, lut);
  }
}

// Reads and recodes the rows of one image, deciding row by row whether a row
// is recoded in a parallel region or on the calling thread.
//
// Waking the runtime's threads costs microseconds on an idle machine and can
// cost milliseconds on a loaded one, while recoding a row on one thread costs
// about a nanosecond per pixel. On an idle machine the region starts to pay
// at about 16 Ki pixels; with all processors busy a region of any width can
// take milliseconds. Rows narrower than kMinParallelPixels (256 Ki, about
// 0.2 ms of work on one thread) therefore never enter the runtime: what they
// could gain is small next to reading and writing them, what they could lose
// is many times their own cost.
//
// For wider rows both ways are timed over the whole row, from the start of
// its read to the end of its write: the runtime's threads keep spinning for a
// while after a region and on a busy machine take the processor from the
// reads and writes that follow, which timing the recoding alone would miss.
// On a machine without a free processor for every thread of the team a
// region is never opened: its threads then wait for processors held by
// other work, and the processor time they spin away is charged to this
// program, whose reads and writes are held back for hundreds of
// milliseconds afterwards (measured: rows three times slower for about ten
// rows after one region of eight threads on a machine loaded with twenty
// running tasks). Free processors are counted as the processors this program
// may use minus the one-minute load average, which counts this program's own
// thread. The choice otherwise leans to the calling thread, whose cost is
// steady, while a region's cost swings with the load:
//   - the first kSerialFirstRows rows are done on the calling thread, then
//     one row in a region;
//   - the region is kept while its running cost stays below kParallelGain
//     times the calling thread's, and left after any single row that took
//     longer than one on the calling thread would have;
//   - once left, it is tried again only when the rows done since have taken
//     kRetryFactor times what one row in a region last cost, so a machine
//     that becomes idle is noticed while the tries cost at most about
//     1 / kRetryFactor of the time on a busy one.
class RowRecoder {
 public:
  static constexpr std::int64_t kMinParallelPixels = std::int64_t{1} << 18;
  // Piece of a wide row read and recoded at once on the calling thread:
  // small enough to stay in the processor's cache, and as large as the
  // stream buffer, so that the C library reads it straight into the row.
  static constexpr std::int64_t kPiecePixels = kStreamBufferBytes;
  static constexpr int kSerialFirstRows = 2;
  static constexpr double kParallelGain = 0.85;
  static constexpr double kRetryFactor = 32.0;

  RowRecoder(const unsigned char* lut, int threads, std::int64_t pixelsPerRow)
      : lut_(lut),
        threads_(threads),
        timed_(threads > 1 && pixelsPerRow >= kMinParallelPixels),
        pixels_(pixelsPerRow) {}

  // Call before reading each row.
  void startRow() {
    if (!timed_) return;
    if (!parallel_ && serialRows_ >= kSerialFirstRows &&
        sinceParallel_ >= kRetryFactor * parallelNs_)
      parallel_ = true;
    if (parallel_ && !roomForTeam()) parallel_ = false;
    rowStart_ = std::chrono::steady_clock::now();
  }

  // Reads the next row of the image into row and recodes it; false when
  // the row could not be read in full. On the calling thread the row is read
  // and recoded piece by piece, each piece while it is still in the cache;
  // a region recodes the row once it has been read whole.
  bool readAndRecode(std::FILE* in, unsigned char* row) const {
    if (parallel_) {
      const auto bytes = static_cast<std::size_t>(pixels_);
      if (std::fread(row, 1, bytes, in) != bytes) return false;
      recodeRowParallel(row, pixels_, lut_);
      return true;
    }
    for (std::int64_t done = 0; done < pixels_; done += kPiecePixels) {
      const std::int64_t piece = std::min(kPiecePixels, pixels_ - done);
      const auto bytes = static_cast<std::size_t>(piece);
      if (std::fread(row + done, 1, bytes, in) != bytes) return false;
      recodeRange(row + done, piece, lut_);
    }
    return true;
  }

  // Call after the row has been written.
  void finishRow() {
    if (!timed_) return;
    const double ns = std::chrono::duration<double, std::nano>(
                          std::chrono::steady_clock::now() - rowStart_)
                          .count();
    if (!parallel_) {
      serialNs_ = serialRows_ == 0 ? ns : 0.75 * serialNs_ + 0.25 * ns;
      ++serialRows_;
      sinceParallel_ += ns;
      return;
    }
    // A row in a region: the first after a pause starts the average afresh.
    parallelNs_ = sinceParallel_ > 0 ? ns : 0.75 * parallelNs_ + 0.25 * ns;
    sinceParallel_ = 0;
    if (ns > serialNs_ || parallelNs_ > kParallelGain * serialNs_) {
      parallel_ = false;
      parallelNs_ = std::max(parallelNs_, ns);
    }
  }

 private:
  // True when the machine has a free processor for each thread of the team
  // (or when the load cannot be read, leaving the choice to the timings).
  bool roomForTeam() const {
    double load[1];
    if (getloadavg(load, 1) != 1) return true;
    return load[0] + threads_ <= omp_get_num_procs() + 1.0;
  }

  const unsigned char* lut_;
  const int threads_;
  const bool timed_;  // wide rows and more than one thread
  const std::int64_t pixels_;
  bool parallel_ = false;       // the way of the current row
  int serialRows_ = 0;          // rows timed on the calling thread
  double serialNs_ = 0;         // running cost of a row on the calling thread
  double parallelNs_ = 0;       // running cost of a row in a region
  double sinceParallel_ = 0;    // ns spent on the calling thread since then
  std::chrono::steady_clock::time_point rowStart_;
};

void printHelp(const char* name) {
  std::printf(
      "Usage: %s [OPTION]\n"
      "Recodes a raw single-band byte image through a 256-entry lookup table, row by\n"
      "row, on all processors. Run without arguments, it works on four files of\n"
      "fixed names in the current directory, and reports its progress and its errors\n"
      "on standard output.\n"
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
      "  64   usage error: an argument other than --help or --version\n"
      "\n"
      "Environment:\n"
      "  OMP_NUM_THREADS  threads that recode a row (default: one per processor)\n",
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
    File recfile(openRegularForReading(filename_rec, "r"));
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
        std::printf("   %8ld ---> %3ld   skipped: old code not in 0 to 255\n",
                    vold, vnew);
        continue;
      }
      recode_table[vold] = vnew;
      std::printf("   %8ld ---> %3ld\n", vold, vnew);
    }
  }

  ImageStream infile(openRegularForReading(filename_in, "rb"));
  if (!infile) {
    printOpenError(filename_in);
    return kStatusCannotOpenInput;
  }
  ImageStream outfile(std::fopen(filename_out, "wb"));
  if (!outfile) {
    printOpenError(filename_out);
    return kStatusCannotOpenOutput;
  }

  long nrows_in = 0;
  long ncols_in = 0;
  {
    File sizfile(openRegularForReading(filename_siz, "r"));
    if (!sizfile) {
      printOpenError(filename_siz);
      return kStatusCannotOpenSize;
    }
    char dummy[30] = {};
    readSizeEntry(sizfile.get(), dummy, nrows_in);
    readSizeEntry(sizfile.get(), dummy, ncols_in);
  }
  std::printf("Reading %ld columns and %ld rows from file %s.\n", ncols_in,
              nrows_in, filename_in);

  // A negative count describes no image; it is refused before any buffer
  // is sized from it.
  if (nrows_in < 0 || ncols_in < 0) {
    std::printf("\nRecode: negative row or column count in %s.\n",
                filename_siz);
    return kStatusNegativeSize;
  }

  // One byte at least, so that an empty row still has a buffer. A count too
  // large for memory fails here, not later.
  RowBuffer matrix_in(static_cast<unsigned char*>(
      std::calloc(ncols_in > 0 ? static_cast<std::size_t>(ncols_in) : 1, 1)));
  if (!matrix_in) {
    std::puts("\nRecode:malloc failed, matrix_in.");
    return kStatusNoRowBuffer;
  }

  unsigned char lut[256];
  for (int v = 0; v < 256; ++v)
    lut[v] = static_cast<unsigned char>(recode_table[v] & 0xff);

  const int threads = omp_get_max_threads();
  omp_set_num_threads(threads);
  RowRecoder recoder(lut, threads, ncols_in);

  // Rows of no pixels read and write nothing, so their loop is skipped; a
  // huge row count with no columns would otherwise spin for nothing.
  const auto rowBytes = static_cast<std::size_t>(ncols_in);
  for (long row = 0; ncols_in > 0 && row < nrows_in; ++row) {
    recoder.startRow();
    if (!recoder.readAndRecode(infile.get(), matrix_in.get())) {
      std::puts("\nRecode: error reading input bsq.");
      return kStatusRowIo;
    }
    if (std::fwrite(matrix_in.get(), 1, rowBytes, outfile.get()) != rowBytes) {
      std::puts("\nRecode: error writing output file.");
      return kStatusRowIo;
    }
    recoder.finishRow();
  }

  // The last rows may still sit in the stream buffer: they are written out
  // and the file closed before success is reported, so a failure there is
  // reported as a write error and not as a finished file.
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
