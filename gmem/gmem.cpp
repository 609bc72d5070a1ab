// gmem.cpp -- the run-time loader and the segment registry.
#include "gmem.h"

#include <ctype.h>
#include <dlfcn.h>
#include <emmintrin.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

// ---------------------------------------------------------------------------
// DynamicLoadLibrary

namespace {

// Remembers the working directory as a descriptor and goes back to it when
// the scope ends, however long its path is.
class WorkingDirectoryGuard {
 public:
  WorkingDirectoryGuard() : fd_(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)) {}
  ~WorkingDirectoryGuard() {
    if (fd_ >= 0) {
      if (changed_ && ::fchdir(fd_) != 0) {
        // Nothing better to do: the directory we came from is gone.
      }
      ::close(fd_);
    }
  }
  WorkingDirectoryGuard(const WorkingDirectoryGuard&) = delete;
  WorkingDirectoryGuard& operator=(const WorkingDirectoryGuard&) = delete;
  // Changes into dir only when the way back is known; the result of chdir is
  // not needed (a missing dir simply fails the open later).
  void ChangeInto(const std::string& dir) {
    if (fd_ < 0) return;
    changed_ = true;
    if (::chdir(dir.c_str()) != 0) changed_ = false;
  }

 private:
  int fd_;
  bool changed_ = false;
};

// The system search applies this library's run path only when the loader
// sees this library as the caller; a sanitizer or another interposer that
// wraps dlopen hides it. So a failed search tries the run-path directories
// ($ORIGIN/, $ORIGIN/../, $ORIGIN/../lib/) itself, in their order, standing
// in for the search it completes: the module path stays the name alone, as
// after the system search. The loader's own error text is kept for the
// report when none has the library.
void* OpenBesideThisLibrary(const std::string& name, int mode) {
  if (name.find('/') != std::string::npos) return nullptr;
  Dl_info info{};
  if (!::dladdr(reinterpret_cast<void*>(&OpenBesideThisLibrary), &info) || !info.dli_fname)
    return nullptr;
  std::string origin = info.dli_fname;
  origin = origin.substr(0, origin.find_last_of('/') + 1);
  if (origin.empty()) origin = "./";
  for (const char* sub : {"", "../", "../lib/"}) {
    const std::string candidate = origin + sub + name;
    if (void* handle = ::dlopen(candidate.c_str(), mode)) return handle;
  }
  return nullptr;
}

}  // namespace

DynamicLoadLibrary::DynamicLoadLibrary() : module_(nullptr) {}

DynamicLoadLibrary::~DynamicLoadLibrary() = default;

std::string DynamicLoadLibrary::GetError() {
  try {
    return error_;
  } catch (...) {
    return {};
  }
}

bool DynamicLoadLibrary::IsLoaded() { return module_ != nullptr; }

std::string DynamicLoadLibrary::BuildLibraryName(const char* base) {
  try {
    return std::string("lib") + (base ? base : "") + "." + "so";
  } catch (...) {
    return {};
  }
}

bool DynamicLoadLibrary::LoadLibrary(const std::string& name, const std::string& dir, bool global) {
  try {
    libraryDir_ = dir;
    std::string path = dir;
    if (!dir.empty() && dir.back() != '/' && dir.back() != '\\') path += '/';
    path += name;
    void* handle = nullptr;
    {
      // With a directory the open runs inside it, so a relative dir is
      // applied twice (the path begins with it and is resolved from it).
      WorkingDirectoryGuard cwd;
      if (!dir.empty()) cwd.ChangeInto(dir);
      const int mode = RTLD_LAZY | (global ? RTLD_GLOBAL : 0);
      ::dlerror();
      handle = ::dlopen(path.c_str(), mode);
      if (!handle) {
        const char* text = ::dlerror();
        const std::string reason = (text && *text) ? text : "<unknown reason>";
        if (dir.empty()) handle = OpenBesideThisLibrary(name, mode);
        if (!handle) error_ = "LoadLibrary(" + dir + ") failed: " + reason;
      }
    }
    module_ = handle;
    if (!handle) return false;
    fullModulePath_ = path;
    return true;
  } catch (...) {
    return false;
  }
}

void DynamicLoadLibrary::SetModule(void* module) {
  CloseLibrary();
  module_ = module;
}

void* DynamicLoadLibrary::GetModule() { return module_; }

void DynamicLoadLibrary::CloseLibrary() {
  if (!module_) return;
  ::dlclose(module_);
  module_ = nullptr;
  error_.clear();
}

void DynamicLoadLibrary::Release(bool close) {
  if (close) CloseLibrary();
  error_.clear();
  libraryDir_.clear();
  fullModulePath_.clear();
}

void* DynamicLoadLibrary::GetRoutineAddress(const std::string& name) {
  try {
    if (!module_) {
      error_ = "Module handle is null.  Library has not been loaded";
      return nullptr;
    }
    ::dlerror();
    void* address = ::dlsym(module_, name.c_str());
    if (address) return address;
    error_ = "GetRoutineAddress(" + name + ") failed for library: " + libraryDir_;
    return nullptr;
  } catch (...) {
    return nullptr;
  }
}

std::string DynamicLoadLibrary::GetFullModulePath() {
  try {
    return fullModulePath_;
  } catch (...) {
    return {};
  }
}

std::string DynamicLoadLibrary::GetLibPath() {
  try {
    return libraryDir_;
  } catch (...) {
    return {};
  }
}

// ---------------------------------------------------------------------------
// CGlobalMemDLM

CGlobalMemDLM::CGlobalMemDLM() { ClearHostRoutines(); }

void CGlobalMemDLM::ClearHostRoutines() {
  for (auto& routine : hostRoutines) routine = nullptr;
}

// ---------------------------------------------------------------------------
// Client error texts

const char* GetIPCErrorSring(const _vyr_ipcclient_errstate* state) {
  static char text[2048];
  static const char* const kTexts[] = {"",
                                       "Unable to unmap global memory.",
                                       "Unable to unlink/destroy global memory.",
                                       "Unable to create global memory.",
                                       "Unable to map global memory.",
                                       "Unable to set global memory length.",
                                       "Unable to close file."};
  std::uint32_t kind = state ? state->kind : 0;
  std::snprintf(text, sizeof text, "%s", kind <= 6 ? kTexts[kind] : "");
  return text;
}

// ---------------------------------------------------------------------------
// CGlobalMem

VYR_IPCClientShmGetSegment_t CGlobalMem::VYR_IPCClientShmGetSegment = nullptr;
VYR_IPCClientShmFreeSegment_t CGlobalMem::VYR_IPCClientShmFreeSegment = nullptr;
VYR_IPCClientGetErrorString_t CGlobalMem::VYR_IPCClientGetErrorString = nullptr;
VYR_IPCClientGetSyserrorString_t CGlobalMem::VYR_IPCClientGetSyserrorString = nullptr;

namespace {
constexpr const char* kUnknownSegment = "Unknown global memory segment.";
constexpr const char* kNotInitialized =
    "Global memory library is not initialized: call VYR_GMEM_Initialize first.";
constexpr const char* kClientLibraryBase = "vyr_ipcclient";
}  // namespace

CGlobalMem::CGlobalMem() : initialised_(0), status_(0), lastError_{} {}

CGlobalMem::~CGlobalMem() {
  try {
    Release();
  } catch (...) {
  }
}

void CGlobalMem::Prologue() {
  status_ = 0;
  lastError_[0] = '\0';
}

void CGlobalMem::Fail(const char* format, ...) {
  status_ = -1;
  va_list args;
  va_start(args, format);
  std::vsnprintf(lastError_, sizeof lastError_, format, args);
  va_end(args);
}

void CGlobalMem::FailWith(int status, const char* text) {
  status_ = status;
  std::snprintf(lastError_, sizeof lastError_, "%s", text ? text : "");
}

void CGlobalMem::ReportException(const char* what) {
  Fail("Internal error: %s", what ? what : "unknown exception");
}

namespace {

// The case folding of registry keys as one table: byte c becomes toupper(c)
// when isalpha(c) and islower(c) hold in the calling thread's locale, else
// stays. Building it costs 256 classifications, so it is kept and built
// again only when the calling thread's classification table changes
// (setlocale or uselocale install other tables). `ascii` records that bytes
// below 0x80 fold as in the C locale (a-z to A-Z, nothing else), which lets
// a lookup fold 16 such bytes at once.
struct CaseFold {
  const unsigned short* classes;
  bool ascii;
  unsigned char table[256];
};

// One table for the process: calls into the library do not overlap (one
// thread at a time), and a thread with other tables simply rebuilds it.
CaseFold caseFold{};  // null tables: built on first use

const CaseFold& CurrentCaseFold() {
  CaseFold& fold = caseFold;
  // The classification and case tables come from the same locale data and
  // change together, so the first tells whether the table is current.
  const unsigned short* classes = *__ctype_b_loc();
  if (fold.classes != classes) {
    fold.ascii = true;
    for (int c = 0; c < 256; ++c) {
      const int folded = (std::isalpha(c) && std::islower(c)) ? std::toupper(c) : c;
      fold.table[c] = static_cast<unsigned char>(folded);
      if (c < 0x80 && folded != ((c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c)) fold.ascii = false;
    }
    fold.classes = classes;
  }
  return fold;
}

// Length of a name as the lookups use it: at most GMEM_MAX_NAME + 1, so an
// over-long name is seen as too long without being scanned to its end.
std::size_t NameLength(const char* name) { return strnlen(name, GMEM_MAX_NAME + 1); }

// Whether bytes [from, to) of name fold to those of key.
bool BytesMatch(const char* key, const char* name, std::size_t from, std::size_t to,
                const CaseFold& fold) {
  for (std::size_t i = from; i < to; ++i)
    if (static_cast<unsigned char>(key[i]) != fold.table[static_cast<unsigned char>(name[i])])
      return false;
  return true;
}

// Whether the first n bytes of name (no NUL among them, n <= 1000), folded,
// equal key and key ends there. key is a segment's key buffer of 1001 bytes,
// so reading 16 bytes of it below n stays inside it; no copy is made, so a
// lookup allocates nothing.
bool KeyMatches(const char* key, const char* name, std::size_t n, const CaseFold& fold) {
  // Whether the 16 bytes at `at` fold to the key's; a block that holds bytes
  // above 0x7F goes through the table instead.
  auto blockMatches = [&](std::size_t at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(name + at));
    if (_mm_movemask_epi8(v) != 0) return BytesMatch(key, name, at, at + 16, fold);
    const __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + at));
    const __m128i lower = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('a' - 1)),
                                        _mm_cmplt_epi8(v, _mm_set1_epi8('z' + 1)));
    const __m128i folded = _mm_sub_epi8(v, _mm_and_si128(lower, _mm_set1_epi8(0x20)));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(folded, k)) == 0xFFFF;
  };
  if (fold.ascii && n >= 16) {
    // Whole blocks, the last one overlapping its predecessor so that no byte
    // is left for a slower loop.
    for (std::size_t at = 0;; at += 16) {
      if (at + 16 > n) at = n - 16;
      if (!blockMatches(at)) return false;
      if (at + 16 == n) break;
    }
    return key[n] == '\0';
  }
  return BytesMatch(key, name, 0, n, fold) && key[n] == '\0';
}

}  // namespace

void CGlobalMem::ToUpper(char* text) {
  if (!text) return;
  const CaseFold& fold = CurrentCaseFold();
  for (; *text; ++text) *text = static_cast<char>(fold.table[static_cast<unsigned char>(*text)]);
}

std::string CGlobalMem::MakeKey(const char* name) {
  std::string key(name ? name : "", name ? strnlen(name, GMEM_MAX_NAME) : 0);
  ToUpper(key.data());
  return key;
}

void CGlobalMem::UnbindClient() {
  VYR_IPCClientShmGetSegment = nullptr;
  VYR_IPCClientShmFreeSegment = nullptr;
  VYR_IPCClientGetErrorString = nullptr;
  VYR_IPCClientGetSyserrorString = nullptr;
}

bool CGlobalMem::ClientBound() const {
  return VYR_IPCClientShmGetSegment && VYR_IPCClientShmFreeSegment && VYR_IPCClientGetErrorString &&
         VYR_IPCClientGetSyserrorString;
}

int CGlobalMem::ExternalInitialize(VYR_GMEM_INIT_DATA* init) {
  if (Initialize(init)) return 0;
  return status_ != 0 ? status_ : -1;
}

int CGlobalMem::Initialize(VYR_GMEM_INIT_DATA* init) {
  Prologue();
  if (initialised_) return 1;
  if (clientLoader_.IsLoaded()) {
    // An earlier Initialize loaded the client but could not bind every
    // routine: bind again rather than run with unbound routines. (Release
    // unloads it, so that a different directory can be tried.)
    if (!ConnectWithIpcClient()) return 0;
    initialised_ = 1;
    return 1;
  }
  const std::string file = clientLoader_.BuildLibraryName(kClientLibraryBase);
  std::string dir;
  if (init && (*reinterpret_cast<const unsigned char*>(&init->flags) & VYR_GMEM_INIT_PATH) &&
      init->path)
    dir = init->path;
  if (!clientLoader_.LoadLibrary(file, dir, false)) {
    Fail("%s\n", clientLoader_.GetError().c_str());
    return 0;
  }
  if (!ConnectWithIpcClient()) return 0;
  initialised_ = 1;
  return 1;
}

int CGlobalMem::ConnectWithIpcClient() {
  if (!clientLoader_.IsLoaded()) return 0;
  if (ClientBound()) return 1;
  struct Binding {
    const char* name;
    void** slot;
  };
  // The four routines in their binding order; the first missing one stops
  // the binding and leaves none bound, so nothing can call a stale pointer.
  const Binding bindings[] = {
      {"VYR_IPCClientShmGetSegment", reinterpret_cast<void**>(&VYR_IPCClientShmGetSegment)},
      {"VYR_IPCClientShmFreeSegment", reinterpret_cast<void**>(&VYR_IPCClientShmFreeSegment)},
      {"VYR_IPCClientGetErrorString", reinterpret_cast<void**>(&VYR_IPCClientGetErrorString)},
      {"VYR_IPCClientGetSyserrorString", reinterpret_cast<void**>(&VYR_IPCClientGetSyserrorString)},
  };
  for (const Binding& b : bindings) {
    void* address = clientLoader_.GetRoutineAddress(b.name);
    if (!address) {
      UnbindClient();
      Fail("Get routine address failed on: %s", b.name);
      return 0;
    }
    *b.slot = address;
  }
  return 1;
}

CMemSegment* CGlobalMem::FindSegment(const char* name, std::size_t n) const {
  const CaseFold& fold = CurrentCaseFold();
  for (const auto& segment : registry_)
    if (KeyMatches(segment->GetKey(), name, n, fold)) return segment.get();
  return nullptr;
}

CMemSegment* CGlobalMem::GetSegment(const char* name, std::uint64_t size, int lockProtect,
                                    int hidden, int create) {
  Prologue();
  try {
    if (!name || !*name) {
      Fail("Global memory name is NULL.");
      return nullptr;
    }
    const std::size_t length = NameLength(name);
    if (length > GMEM_MAX_NAME) {
      Fail("Length of global memory segment name exceeds maximum length for VYR variable names.");
      return nullptr;
    }
    if (create && size == 0) {
      Fail("Global memory size must be greater than zero.");
      return nullptr;
    }
    if (create && size > std::numeric_limits<std::uint64_t>::max() - GMEM_SEGMENT_OVERHEAD) {
      Fail("Global memory size is too large: %llu bytes requested, at most %llu possible.",
           static_cast<unsigned long long>(size),
           static_cast<unsigned long long>(std::numeric_limits<std::uint64_t>::max() -
                                           GMEM_SEGMENT_OVERHEAD));
      return nullptr;
    }
    if (CMemSegment* found = FindSegment(name, length)) return found;
    if (!create) return nullptr;
    char key[GMEM_MAX_NAME + 1];  // the key, made without a heap copy
    std::memcpy(key, name, length);
    key[length] = '\0';
    ToUpper(key);
    std::unique_ptr<CMemSegment> segment(new (std::nothrow)
                                             CMemSegment(key, size, lockProtect, hidden));
    if (!segment) {
      Fail("Failed to create internal global memory segment class.");
      return nullptr;
    }
    registry_.push_back(std::move(segment));
    return registry_.back().get();
  } catch (const std::bad_alloc&) {
    Fail("Failed to create internal global memory segment class.");
    return nullptr;
  }
}

int CGlobalMem::MapSegment(const char* name, std::uint64_t size, int lockProtect, int hidden) {
  Prologue();
  if (!name || !*name) {
    Fail("Global memory segment name is NULL or empty.");
    return -1;
  }
  if (!initialised_ || !ClientBound()) {
    Fail("%s", kNotInitialized);
    return -1;
  }
  CMemSegment* segment = GetSegment(name, size, lockProtect, hidden, 1);
  if (!segment) return status_ != 0 ? status_ : -1;
  if (segment->IsMapped()) {
    Fail("Cannot remapped a global memory segment that already exists.");
    return -1;
  }
  _vyr_ipcclient_errstate* err = segment->GetClientErrorState();
  *err = {};
  int ok = VYR_IPCClientShmGetSegment(name, segment->GetMappedSize(), 0, segment->GetClientRecord(),
                                      err);
  if (!ok)
    ok = VYR_IPCClientShmGetSegment(name, segment->GetMappedSize(), 1, segment->GetClientRecord(),
                                    err);
  if (!ok) {
    const char* reason = GetIPCErrorSring(err);
    // The client's own account of the failure (the system's reason, or why
    // it refused an existing segment and whose that is) follows in brackets.
    const char* detail = VYR_IPCClientGetSyserrorString(err);
    const std::string more = detail && *detail ? std::string(" (") + detail + ")" : std::string();
    if (*reason)
      Fail("Failed to create/attach to global memory segment '%s'.: %s%s", name, reason,
           more.c_str());
    else
      Fail("Failed to create/attach to global memory segment '%s'.%s", name, more.c_str());
    return -1;
  }
  if (!segment->SetMapping()) {
    const std::string message =
        std::string("Unable to map global memory.") + ": " + segment->GetErrorText();
    // The client did map it: give the mapping back (without destroying the
    // segment) before the entry is dropped, so that nothing stays mapped.
    _vyr_ipcclient_errstate ignored{};
    VYR_IPCClientShmFreeSegment(segment->GetClientRecord(), 0, &ignored);
    DelSegment(name);
    FailWith(-1, message.c_str());
    return -1;
  }
  return 0;
}

int CGlobalMem::FreeSegment(CMemSegment* segment, const char* name, int destroy) {
  if (!ClientBound()) {
    Fail("%s", kNotInitialized);
    return -1;
  }
  _vyr_ipcclient_errstate* err = segment->GetClientErrorState();
  if (VYR_IPCClientShmFreeSegment(segment->GetClientRecord(), static_cast<std::uint32_t>(destroy),
                                  err))
    return 0;
  const char* reason = GetIPCErrorSring(err);
  if (*reason)
    Fail("Failed to unmap/destroy global memory segment '%s'.: %s", name, reason);
  else
    Fail("Failed to unmap/destroy global memory segment '%s'.", name);
  return -1;
}

int CGlobalMem::UnmapSegment(const char* name, int destroy) {
  Prologue();
  CMemSegment* segment = GetSegment(name, 0, 0, 0, 0);
  if (!segment) {
    // Before Initialize nothing can be mapped: say why.
    Fail("%s", initialised_ ? kUnknownSegment : kNotInitialized);
    return -1;
  }
  // Also an entry left behind by a failed client mapping goes through the
  // client's free with its record as the client left it; the entry is
  // forgotten only when the client reports success.
  if (FreeSegment(segment, name, destroy) != 0) return -1;
  DropSegment(name);
  return 0;
}

void CGlobalMem::DropSegment(const char* name) {
  const std::size_t n = strnlen(name, GMEM_MAX_NAME);
  const CaseFold& fold = CurrentCaseFold();
  for (auto it = registry_.begin(); it != registry_.end(); ++it) {
    if (KeyMatches((*it)->GetKey(), name, n, fold)) {
      registry_.erase(it);  // the segment releases its variable objects
      return;
    }
  }
}

void CGlobalMem::DelSegment(const char* name) {
  Prologue();
  if (!name) return;
  DropSegment(name);
}

int CGlobalMem::WriteVar(const char* name, VYR_VARIABLE* variable, int scalarOnly, int noWriteMark,
                         VYR_GMEM_ERROR_STATE* state) {
  Prologue();
  CMemSegment* segment = GetSegment(name, 0, 0, 0, 0);
  if (!segment) {
    Fail("%s", kUnknownSegment);
    return -1;
  }
  if (!variable) {
    Fail("VYR variable reference is NULL.");
    return -1;
  }
  int result = segment->WriteVar(variable, scalarOnly, noWriteMark, state);
  if (result != 0) {
    FailWith(result, segment->GetErrorText());
    return result;
  }
  return 0;
}

VYR_VARIABLE* CGlobalMem::ReadVar(const char* name, int noCopy, VYR_GMEM_ERROR_STATE* state) {
  Prologue();
  CMemSegment* segment = GetSegment(name, 0, 0, 0, 0);
  if (!segment) {
    Fail("%s", kUnknownSegment);
    return nullptr;
  }
  VYR_GMEM_ERROR_STATE local{};
  VYR_GMEM_ERROR_STATE& st = state ? *state : local;
  VYR_VARIABLE* record = segment->ReadVar(noCopy, &st);
  if (st.status != 0) FailWith(st.status, segment->GetErrorText());
  if (record) return record;
  // A null record reports the slot's status (0 when the slot itself was
  // fine and the read failed for want of a mapping or of memory); the null
  // result and the error text tell the caller that it failed.
  FailWith(st.status, segment->GetErrorText());
  return nullptr;
}

VYR_VARIABLE* CGlobalMem::GetTempVar(const char* name, VYR_GMEM_ERROR_STATE* state) {
  Prologue();
  CMemSegment* segment = GetSegment(name, 0, 0, 0, 0);
  if (!segment) {
    Fail("%s", kUnknownSegment);
    return nullptr;
  }
  VYR_GMEM_ERROR_STATE local{};
  VYR_GMEM_ERROR_STATE& st = state ? *state : local;
  VYR_VARIABLE* record = segment->GetTempVar(&st);
  if (st.status != 0) FailWith(st.status, segment->GetErrorText());
  if (record) return record;
  FailWith(st.status, segment->GetErrorText());
  return nullptr;
}

void CGlobalMem::CleanupTempVars(const char* name) {
  if (!name || !*name) return;
  Prologue();
  CMemSegment* segment = GetSegment(name, 0, 0, 0, 0);
  if (!segment) {
    Fail("%s", kUnknownSegment);
    return;
  }
  segment->CleanupTempVars();
}

void CGlobalMem::Reset() {
  Prologue();
  if (!initialised_) return;
  // Every segment is offered to the client's free (also an entry left by a
  // failed client mapping) and leaves the registry, even one whose free the
  // client refuses: its mapping then stays in the address space, untouched,
  // until the process ends, and the refusal is reported in the last error.
  std::string failure;
  int failureStatus = 0;
  while (!registry_.empty()) {
    CMemSegment* segment = registry_.front().get();
    if (FreeSegment(segment, segment->GetKey(), 0) != 0 && failure.empty()) {
      failure = lastError_;
      failureStatus = status_;
    }
    registry_.erase(registry_.begin());
  }
  listingTexts_.clear();
  if (failureStatus != 0)
    FailWith(failureStatus, failure.c_str());
  else
    Prologue();
}

void CGlobalMem::ExternalReset() { Reset(); }

int CGlobalMem::Release() {
  Prologue();
  Reset();
  listingArray_.reset();
  if (clientLoader_.IsLoaded()) clientLoader_.CloseLibrary();
  UnbindClient();
  initialised_ = 0;
  return 0;
}

int CGlobalMem::ExternalRelease() { return Release(); }

char** CGlobalMem::Info(std::int64_t* count, long detail) {
  Prologue();
  listingTexts_.clear();
  listingArray_.reset();
  try {
    long index = 0;
    for (const auto& segment : registry_) {
      const char* text = segment->Info(index++, detail);
      if (text && *text) listingTexts_.emplace_back(text);
    }
    auto array = std::make_unique<char*[]>(listingTexts_.size() + 1);
    for (std::size_t i = 0; i < listingTexts_.size(); ++i) array[i] = listingTexts_[i].data();
    array[listingTexts_.size()] = nullptr;
    listingArray_ = std::move(array);
    if (count) *count = static_cast<std::int64_t>(listingTexts_.size());
    return listingArray_.get();
  } catch (const std::bad_alloc&) {
    listingTexts_.clear();
    listingArray_.reset();
    Fail("Failed to allocate memory for internal objects.");
    return nullptr;
  }
}
