// Reads a slot made of arbitrary bytes, as a reader meets whatever another
// process left in a segment. The mapping is a heap block of exactly the
// input's size, so ASan reports any byte read outside it.
#include <cstdint>
#include <cstring>
#include <memory>

#include "MemVar.h"

namespace {

volatile unsigned char sink;

void Touch(const void* p, std::size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  unsigned char x = 0;
  for (std::size_t i = 0; i < n; ++i) x ^= b[i];
  sink = x;
}

// Reads every byte the record hands out, as a caller would.
void TouchRecord(const VYR_VARIABLE* v) {
  if (!v) return;
  if (v->flags & VYR_VFLAG_ARRAY) {
    const VYR_ARRAY_DESC* d = v->value.arr;
    Touch(d->data, static_cast<std::size_t>(d->byteSize));
    if (v->type == VYR_TYP_STRING) {
      const auto* s = reinterpret_cast<const VYR_STRING_DESC*>(d->data);
      for (VYR_MEMINT i = 0; i < d->count; ++i)
        if (s[i].length > 0) Touch(s[i].text, static_cast<std::size_t>(s[i].length) + 1);
    }
  } else if (v->type == VYR_TYP_STRING && v->value.str.length > 0) {
    Touch(v->value.str.text, static_cast<std::size_t>(v->value.str.length) + 1);
  }
}

// Room for a numeric array in memory of its own, as a caller gives it.
struct HeapTarget : GMemCopyTarget {
  void* Room(const VYR_VARIABLE&, std::uint64_t bytes) noexcept override {
    memory = std::make_unique<unsigned char[]>(bytes ? bytes : 1);
    return memory.get();
  }
  std::unique_ptr<unsigned char[]> memory;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto mapping = std::make_unique<unsigned char[]>(size ? size : 1);
  std::memcpy(mapping.get(), data, size);
  CMemVar var;
  if (!var.Initialize(mapping.get(), size)) return 0;
  for (int noCopy : {0, 1}) {
    VYR_GMEM_ERROR_STATE state{};
    TouchRecord(var.ReadVar(noCopy, &state));
    TouchRecord(var.ReadVar(noCopy, nullptr));
  }
  Touch(var.Info(0), 1);
  Touch(var.Info(1), 1);

  // The same bytes as the tool and the Python module meet them: classified,
  // attached for reading only, described, copied into a caller's memory.
  const char* why = nullptr;
  GMemClassifyHeader(data, size, size, &why);
  CMemVar reader;
  if (reader.Attach(mapping.get(), size)) {
    GMemSlotInfo info{};
    if (reader.Describe(&info))
      Touch(info.dims, sizeof(std::int64_t) * static_cast<std::size_t>(info.nDims));
    HeapTarget target;
    VYR_GMEM_ERROR_STATE state{};
    TouchRecord(reader.ReadVarInto(target, &state));
    sink = static_cast<unsigned char>(reader.StillCurrent());
  }
  return 0;
}
