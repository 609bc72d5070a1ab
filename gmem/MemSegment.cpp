// MemSegment.cpp -- CMemSegment: mapping setup, variable operations and the
// listing line of one segment.
#include "MemSegment.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

// Holds one process's view of a global memory segment: its key, sizes and flags, and the variable
// objects laid over the mapping. Initialize only records the request; the mapped address has to be
// in clientRecord_ before SetMapping, which builds the main variable object that WriteVar, ReadVar
// and Info work through. GetTempVar instead lays a further object over the same address and keeps
// it until CleanupTempVars or Release. Failures leave their text in errorText_, which the next
// operation clears, so a caller must fetch it first.
CMemSegment::CMemSegment() : CMemSegment(nullptr, 0, 0, 0) {}

CMemSegment::CMemSegment(const char* key, std::uint64_t requestedSize, int lockProtect,
                         int hidden) {
  Initialize(key, requestedSize, lockProtect, hidden);
}

CMemSegment::~CMemSegment() { Release(); }

int CMemSegment::Initialize(const char* key, std::uint64_t requestedSize, int lockProtect,
                            int hidden) {
  requestedSize_ = requestedSize;
  // The registry refuses sizes whose mapped size would overflow.
  mappedSize_ = requestedSize + GMEM_SEGMENT_OVERHEAD;
  lockProtect_ = lockProtect;
  hidden_ = hidden;
  mapped_ = 0;
  mappedAddress_ = nullptr;
  mainVar_.reset();
  lockName_[0] = '\0';
  errorText_[0] = '\0';
  status_ = 0;
  std::memset(clientRecord_, 0, sizeof clientRecord_);
  std::memset(&clientErrorState_, 0, sizeof clientErrorState_);
  // The whole buffer is zeroed: a lookup compares keys 16 bytes at a time.
  std::memset(key_, 0, sizeof key_);
  // Copying at most one byte less than the buffer leaves the last zero in place as terminator; a
  // null or empty key stays all zeros.
  if (key && *key) std::memcpy(key_, key, strnlen(key, sizeof key_ - 1));
  return 1;
}

void CMemSegment::Prologue() {
  status_ = 0;
  errorText_[0] = '\0';
}

// The text is cut to fit errorText_, and a later call replaces an earlier one. Text from other
// objects is passed through "%s" so that a percent sign in it is not taken as a format.
void CMemSegment::Fail(const char* format, ...) {
  status_ = -1;
  va_list args;
  va_start(args, format);
  std::vsnprintf(errorText_, sizeof errorText_, format, args);
  va_end(args);
}

int CMemSegment::SetMapping() {
  Prologue();
  std::unique_ptr<CMemVar> main(new (std::nothrow) CMemVar());
  if (!main) {
    Fail("Failed to allocate memory for internal objects.");
    return 0;
  }
  char* address = nullptr;
  // The address is the first pointer-sized part of clientRecord_; Initialize zeroed it, so null
  // means nobody has stored a mapping yet.
  std::memcpy(&address, clientRecord_, sizeof address);
  if (!address) {
    Fail("Global memory has not yet been mapped.");
    return 0;
  }
  if (!main->Initialize(address, mappedSize_)) {
    Fail("Failed to initialize internal VYR variable object.  %s", main->GetErrorText());
    return 0;
  }
  // A new header takes this process's settings; process 1234 with lockProtect_ set stores the lock
  // name GMEMLOCK_1234.
  if (main->IsNewHeader()) {
    main->SetHidden(hidden_);
    main->SetLockProtect(lockProtect_);
    if (lockProtect_) {
      std::snprintf(lockName_, 31, "GMEMLOCK_%d", static_cast<int>(::getpid()));
      main->SetLockName(lockName_);
    }
  } else {
    // The creator's settings win, whatever this process asked for.
    hidden_ = main->IsHidden();
    lockProtect_ = main->IsLockProtect();
    lockName_[0] = '\0';
    if (lockProtect_) {
      const char* stored = main->GetLockName();
      // The header may lack a terminator: at most 31 characters.
      if (stored) std::memcpy(lockName_, stored, strnlen(stored, 31));
      lockName_[stored ? strnlen(stored, 31) : 0] = '\0';
    }
  }
  // Members take over the new object only once nothing can fail any more, so a failed call keeps
  // the previous mainVar_.
  mainVar_ = std::move(main);
  mapped_ = 1;
  mappedAddress_ = address;
  return 1;
}

// Returns 0 on success and -1 on failure, unlike SetMapping, where 0 means failure.
int CMemSegment::WriteVar(VYR_VARIABLE* variable, int scalarOnly, int noWriteMark,
                          VYR_GMEM_ERROR_STATE* state) {
  Prologue();
  if (!mainVar_) {
    Fail("Global memory segment '%s' is not mapped.", key_);
    return -1;
  }
  if (mainVar_->WriteVar(variable, scalarOnly, noWriteMark, state) != 0) {
    Fail("%s", mainVar_->GetErrorText());
    return -1;
  }
  return 0;
}

VYR_VARIABLE* CMemSegment::InternalReadVar(CMemVar* object, int noCopy,
                                           VYR_GMEM_ERROR_STATE* state) {
  Prologue();
  if (!object) return nullptr;
  VYR_GMEM_ERROR_STATE local{};
  VYR_VARIABLE* record = object->ReadVar(noCopy, &local);
  // The state is handed over before the record is checked, so the caller gets it on failure too. A
  // non-zero status with a record sets the error text but still returns the record.
  if (state) *state = local;
  if (local.status != 0) Fail("%s", object->GetErrorText());
  if (!record) {
    Fail("%s", object->GetErrorText());
    return nullptr;
  }
  return record;
}

VYR_VARIABLE* CMemSegment::ReadVar(int noCopy, VYR_GMEM_ERROR_STATE* state) {
  if (!mainVar_) {
    Prologue();
    Fail("Global memory segment '%s' is not mapped.", key_);
    return nullptr;
  }
  return InternalReadVar(mainVar_.get(), noCopy, state);
}

VYR_VARIABLE* CMemSegment::GetTempVar(VYR_GMEM_ERROR_STATE* state) {
  Prologue();
  if (!mapped_ || !mappedAddress_) {
    Fail("Global memory segment '%s' is not mapped.", key_);
    return nullptr;
  }
  std::unique_ptr<CMemVar> temp(new (std::nothrow) CMemVar());
  if (!temp) {
    Fail("Failed to allocate memory for internal objects.");
    return nullptr;
  }
  if (!temp->Initialize(mappedAddress_, mappedSize_)) {
    Fail("Failed to initialize internal VYR variable object.  %s", temp->GetErrorText());
    return nullptr;
  }
  // The record belongs to temp, so it is returned only after temporaries_ has taken ownership; if
  // that fails, temp is destroyed and null is returned.
  VYR_VARIABLE* record = InternalReadVar(temp.get(), 0, state);
  if (!record) return nullptr;
  try {
    temporaries_.push_back(std::move(temp));
  } catch (const std::bad_alloc&) {
    Fail("Failed to allocate memory for internal objects.");
    return nullptr;
  }
  return record;
}

void CMemSegment::CleanupTempVars() {
  Prologue();
  temporaries_.clear();  // each temporary frees its buffer as it goes
}

void CMemSegment::Release() {
  mainVar_.reset();
  CleanupTempVars();
}

const char* CMemSegment::Info(long index, long detail) {
  Prologue();
  if (!mapped_ || !mainVar_) return nullptr;
  // A hidden segment is listed only when detail is asked for; null here comes with no error text.
  if (hidden_ && !detail) return nullptr;
  try {
    return InfoLine(index, detail);
  } catch (const std::bad_alloc&) {
    Fail("Failed to allocate memory for internal objects.");
    return nullptr;
  }
}

const char* CMemSegment::InfoLine(long index, long detail) {
  // Grows with the line: keys of up to 1000 characters do not fit 512 bytes.
  static std::string line;
  const std::string description = mainVar_->Info(detail);
  char head[GMEM_MAX_NAME + 128];
  if (detail) {
    char tag[8];
    // A hidden, lock-protected segment shows as [-x], one with neither flag as two blanks in
    // brackets.
    std::snprintf(tag, sizeof tag, "[%c%c]", hidden_ ? '-' : ' ', lockProtect_ ? 'x' : ' ');
    std::snprintf(head, sizeof head, "%ld %s %s   %lld   %lld  ", index, tag, key_,
                  static_cast<long long>(requestedSize_), static_cast<long long>(mappedSize_));
  } else {
    char tag[8];
    std::snprintf(tag, sizeof tag, "[%c]", lockProtect_ ? 'x' : ' ');
    std::snprintf(head, sizeof head, "%s %s   %lld   ", tag, key_,
                  static_cast<long long>(requestedSize_));
  }
  line = head;
  line += description;
  return line.c_str();
}
