// vyr_gmem_module.cpp -- the Python module vyr_gmem: interpreter variables
// in global memory segments, as numpy arrays, without a copy where asked.
//
// Each function is argument handling plus one body (WriteImpl, ReadImpl,
// ListImpl, DestroyImpl), all listed in the module definition at the end.
// Segments are found, looked at, written, listed and removed through
// vyr_gmem_named exactly as vyr-gmem does it, and the slot is decoded by the
// library's reader; nothing here knows the slot format. The GIL is released
// while segments are looked at, copied, written and removed.
#include <pybind11/eval.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "NamedSegment.h"
#include "SegmentNames.h"
#include "ShmName.h"

namespace py = pybind11;
using namespace vyr::named;

namespace {

// ---------------------------------------------------------------------------
// Errors

// vyr_gmem.Error, created when the module is loaded.
py::object errorClass;

[[noreturn]] void RaiseError(const std::string& message, int status) {
  py::object error = errorClass(message, status);
  PyErr_SetObject(errorClass.ptr(), error.ptr());
  throw py::error_already_set();
}

Phrases PythonPhrases() { return {"destroy(name, force=True)", "resize=True"}; }

// ---------------------------------------------------------------------------
// Types

struct TypeInfo {
  int code;
  const char* dtype;
};
// The interpreter's numeric types and their numpy dtypes. An object reference
// is read as its 32-bit number; it cannot be written from Python.
constexpr TypeInfo kTypes[] = {
    {VYR_TYP_BYTE, "uint8"},        {VYR_TYP_INT, "int16"},           {VYR_TYP_UINT, "uint16"},
    {VYR_TYP_LONG, "int32"},        {VYR_TYP_ULONG, "uint32"},        {VYR_TYP_LONG64, "int64"},
    {VYR_TYP_ULONG64, "uint64"},    {VYR_TYP_FLOAT, "float32"},       {VYR_TYP_DOUBLE, "float64"},
    {VYR_TYP_COMPLEX, "complex64"}, {VYR_TYP_DCOMPLEX, "complex128"},
};

const char* DtypeOf(int type) {
  if (type == VYR_TYP_OBJREF) return "uint32";
  for (const auto& t : kTypes)
    if (t.code == type) return t.dtype;
  return nullptr;
}

// The dtype of an interpreter type DtypeOf knows, made once (under the GIL)
// and kept for the life of the process.
py::dtype DtypeObject(int type) {
  static PyObject* made[32] = {};
  PyObject*& slot = made[static_cast<unsigned>(type) % 32];
  if (!slot) slot = py::dtype(DtypeOf(type)).release().ptr();
  return py::reinterpret_borrow<py::dtype>(slot);
}

// The interpreter's type of a numpy dtype, or 0.
int TypeOf(const py::dtype& dt) {
  const char kind = dt.kind();
  const auto size = dt.itemsize();
  if (kind == 'u')
    return size == 1   ? VYR_TYP_BYTE
           : size == 2 ? VYR_TYP_UINT
           : size == 4 ? VYR_TYP_ULONG
           : size == 8 ? VYR_TYP_ULONG64
                       : 0;
  if (kind == 'i')
    return size == 2 ? VYR_TYP_INT : size == 4 ? VYR_TYP_LONG : size == 8 ? VYR_TYP_LONG64 : 0;
  if (kind == 'f') return size == 4 ? VYR_TYP_FLOAT : size == 8 ? VYR_TYP_DOUBLE : 0;
  if (kind == 'c') return size == 8 ? VYR_TYP_COMPLEX : size == 16 ? VYR_TYP_DCOMPLEX : 0;
  return 0;
}

[[noreturn]] void NotWritable(const py::handle& value) {
  throw py::type_error(
      "vyr_gmem.write takes a numpy array or scalar of dtype uint8, int16, uint16, int32, uint32, "
      "int64, uint64, float32, float64, complex64 or complex128, a Python int, float, complex or "
      "str, or a sequence of str; not " +
      std::string(py::str(py::type::of(value).attr("__name__"))));
}

// ---------------------------------------------------------------------------
// Strings: the interpreter's are bytes; Python's are UTF-8 with the bytes
// that are not UTF-8 kept as surrogate escapes, so nothing is lost either way.

std::string ToBytes(const py::handle& text) {
  PyObject* bytes = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogateescape");
  if (!bytes) throw py::error_already_set();
  py::bytes owned = py::reinterpret_steal<py::bytes>(bytes);
  std::string out = owned;
  if (out.find('\0') != std::string::npos)
    throw py::value_error("the interpreter's strings cannot hold NUL characters");
  if (out.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    throw py::value_error("a string is too long for the interpreter");
  return out;
}

py::str FromBytes(const char* text, std::size_t length) {
  PyObject* s = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(length), "surrogateescape");
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

// ---------------------------------------------------------------------------
// write

// A variable built from a Python value, with everything it points to.
struct Built {
  VYR_VARIABLE var{};
  GMemArrayDesc desc{};
  py::array array;                 // numeric data, C order, native byte order
  std::vector<std::string> texts;  // string data
  std::vector<VYR_STRING_DESC> strings;
};

void SetDims(Built& b, const std::vector<py::ssize_t>& shape) {
  // The interpreter's first dimension varies fastest: C order reversed.
  if (shape.empty()) throw py::value_error("an array needs at least one dimension");
  std::int64_t count = 1;
  for (auto d : shape) {
    if (d < 1)
      throw py::value_error("an empty array cannot be stored: every dimension must be at least 1");
    count *= d;
  }
  auto* dims = reinterpret_cast<VYR_MEMINT*>(reinterpret_cast<char*>(&b.desc) +
                                             offsetof(VYR_ARRAY_DESC, dims));
  for (std::size_t i = 0; i < shape.size(); ++i) dims[i] = shape[shape.size() - 1 - i];
  b.desc.desc.nDims = static_cast<std::uint8_t>(shape.size());
  b.desc.desc.count = count;
  b.var.flags = VYR_VFLAG_ARRAY;
  b.var.value.arr = &b.desc.desc;
}

void BuildStrings(Built& b, const std::vector<py::handle>& items,
                  const std::vector<py::ssize_t>& shape) {
  for (const auto& item : items) {
    if (!PyUnicode_Check(item.ptr())) NotWritable(item);
    b.texts.push_back(ToBytes(item));
  }
  for (auto& t : b.texts) {
    VYR_STRING_DESC s{};
    s.length = static_cast<std::int32_t>(t.size());
    s.kind = 1;
    s.text = t.empty() ? nullptr : t.data();
    b.strings.push_back(s);
  }
  b.var.type = VYR_TYP_STRING;
  SetDims(b, shape);
  b.desc.desc.eltSize = sizeof(VYR_STRING_DESC);
  b.desc.desc.byteSize = static_cast<VYR_MEMINT>(b.strings.size() * sizeof(VYR_STRING_DESC));
  b.desc.desc.data = reinterpret_cast<char*>(b.strings.data());
}

void BuildScalarString(Built& b, const py::handle& text) {
  b.texts.push_back(ToBytes(text));
  b.var.type = VYR_TYP_STRING;
  b.var.value.str.length = static_cast<std::int32_t>(b.texts[0].size());
  b.var.value.str.text = b.texts[0].empty() ? nullptr : b.texts[0].data();
}

void BuildInt(Built& b, const py::handle& value) {
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow == 0 && v >= INT32_MIN && v <= INT32_MAX) {
    b.var.type = VYR_TYP_LONG;
    b.var.value.l = static_cast<std::int32_t>(v);
  } else if (overflow == 0) {
    b.var.type = VYR_TYP_LONG64;
    b.var.value.l64 = v;
  } else if (overflow > 0) {
    const unsigned long long u = PyLong_AsUnsignedLongLong(value.ptr());
    if (PyErr_Occurred()) {
      PyErr_Clear();
      throw py::value_error("an int above 2**64 - 1 has no interpreter type");
    }
    b.var.type = VYR_TYP_ULONG64;
    b.var.value.ul64 = u;
  } else {
    throw py::value_error("an int below -2**63 has no interpreter type");
  }
}

void BuildNumpy(Built& b, py::array array) {
  const py::dtype dt = array.dtype();
  if (dt.kind() == 'U') {
    std::vector<py::ssize_t> shape(array.shape(), array.shape() + array.ndim());
    if (shape.empty()) return BuildScalarString(b, array.attr("item")());
    std::vector<py::handle> items;
    py::list flat = array.attr("ravel")().attr("tolist")();
    for (const auto& item : flat) items.push_back(item);
    return BuildStrings(b, items, shape);
  }
  const int type = TypeOf(dt);
  if (!type) NotWritable(array);
  // C order and the machine's byte order; other layouts are copied first. An
  // array that has them already is taken as it is, without asking numpy.
  constexpr int kReady =
      py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_ | py::detail::npy_api::NPY_ARRAY_ALIGNED_;
  constexpr char kNative = std::endian::native == std::endian::little ? '<' : '>';
  const char order = dt.byteorder();
  if ((order == '=' || order == '|' || order == kNative) && (array.flags() & kReady) == kReady)
    b.array = array;
  else
    b.array =
        py::array::ensure(array.attr("astype")(dt.attr("newbyteorder")("="), py::arg("order") = "C",
                                               py::arg("copy") = false),
                          py::array::c_style);
  if (!b.array) throw py::error_already_set();
  b.var.type = static_cast<std::uint8_t>(type);
  if (b.array.ndim() == 0) {
    std::memcpy(b.var.value.bytes, b.array.data(), static_cast<std::size_t>(b.array.itemsize()));
    return;
  }
  SetDims(b, std::vector<py::ssize_t>(b.array.shape(), b.array.shape() + b.array.ndim()));
  b.desc.desc.eltSize = b.array.itemsize();
  b.desc.desc.byteSize = static_cast<VYR_MEMINT>(b.array.nbytes());
  b.desc.desc.data = static_cast<char*>(const_cast<void*>(b.array.data()));
}

void BuildValue(Built& b, const py::handle& value) {
  if (PyBool_Check(value.ptr()) || value.is_none()) NotWritable(value);
  if (PyUnicode_Check(value.ptr())) return BuildScalarString(b, value);
  if (py::isinstance<py::array>(value))
    return BuildNumpy(b, py::reinterpret_borrow<py::array>(value));
  const py::module_ numpy = py::module_::import("numpy");
  if (py::isinstance(value, numpy.attr("generic")))
    return BuildNumpy(b, numpy.attr("asarray")(value));
  if (PyLong_Check(value.ptr())) return BuildInt(b, value);
  if (PyFloat_Check(value.ptr())) {
    b.var.type = VYR_TYP_DOUBLE;
    b.var.value.d = PyFloat_AsDouble(value.ptr());
    return;
  }
  if (PyComplex_Check(value.ptr())) {
    b.var.type = VYR_TYP_DCOMPLEX;
    b.var.value.dcmp.r = PyComplex_RealAsDouble(value.ptr());
    b.var.value.dcmp.i = PyComplex_ImagAsDouble(value.ptr());
    return;
  }
  if (PySequence_Check(value.ptr()) && !PyBytes_Check(value.ptr()) &&
      !PyByteArray_Check(value.ptr())) {
    // Held while they are read: a sequence may make its items anew.
    std::vector<py::object> held;
    for (auto item : py::reinterpret_borrow<py::sequence>(value))
      held.push_back(py::reinterpret_borrow<py::object>(item));
    std::vector<py::handle> items(held.begin(), held.end());
    return BuildStrings(b, items, {static_cast<py::ssize_t>(items.size())});
  }
  NotWritable(value);
}

void WriteImpl(const std::string& name, const py::handle& value, bool resize) {
  Built b;
  BuildValue(b, value);
  WriteRequest request;
  request.name = name;
  request.variable = &b.var;
  request.resize = resize;
  request.keep = true;  // this process likely writes the segment again
  try {
    py::gil_scoped_release release;  // b.array keeps its data; nothing touches it meanwhile
    WriteNamed(request, PythonPhrases());
  } catch (const NamedError& e) {
    RaiseError(e.what(), e.status());
  }
}

// ---------------------------------------------------------------------------
// read

// Keeps a segment's mapping alive for as long as a numpy view uses it.
struct SharedMapping {
  std::shared_ptr<ReadOnlyMapping> mapping;
};

std::vector<py::ssize_t> ShapeOf(const VYR_ARRAY_DESC& d) {
  const auto* dims = reinterpret_cast<const VYR_MEMINT*>(reinterpret_cast<const char*>(&d) +
                                                         offsetof(VYR_ARRAY_DESC, dims));
  std::vector<py::ssize_t> shape(d.nDims);
  for (int i = 0; i < d.nDims; ++i) shape[static_cast<std::size_t>(d.nDims - 1 - i)] = dims[i];
  return shape;
}

// numpy holds at most 32 dimensions; the slot up to 64.
void CheckNumpyDims(int nDims) {
  if (nDims > 32)
    RaiseError(
        "The variable has " + std::to_string(nDims) + " dimensions; numpy arrays hold at most 32.",
        GMEM_FAILURE);
}

// numpy's memory for a numeric array, made (under the GIL) when the reader
// knows what it holds.
struct NumpyTarget : GMemCopyTarget {
  void* Room(const VYR_VARIABLE& v, std::uint64_t bytes) noexcept override {
    py::gil_scoped_acquire gil;
    try {
      const char* dtype = DtypeOf(v.type);
      if (!dtype || v.value.arr->nDims > 32) return nullptr;  // said after the read
      const py::dtype dt = DtypeObject(v.type);
      const std::vector<py::ssize_t> shape = ShapeOf(*v.value.arr);
      // A read retried after a write overlapped it copies into the array of
      // the attempt before when it has the same dtype and shape: its pages
      // are already touched, so the retry's copy is short and less likely
      // to meet the next write.
      if (made && array.dtype().is(dt) &&
          std::equal(shape.begin(), shape.end(), array.shape(), array.shape() + array.ndim()) &&
          static_cast<std::size_t>(array.ndim()) == shape.size())
        return array.mutable_data();
      array = py::array(dt, shape);
      if (static_cast<std::uint64_t>(array.nbytes()) != bytes) return nullptr;
      made = true;
      return array.mutable_data();
    } catch (py::error_already_set& e) {
      failure = e.what();
      return nullptr;
    } catch (const std::exception& e) {
      failure = e.what();
      return nullptr;
    }
  }
  py::array array;
  bool made = false;  // array holds the read's numbers
  std::string failure;
};

// Nested lists of str, outermost the last interpreter dimension.
py::object StringsOf(const VYR_VARIABLE& v) {
  const VYR_ARRAY_DESC& d = *v.value.arr;
  const auto* s = reinterpret_cast<const VYR_STRING_DESC*>(d.data);
  py::list flat;
  for (VYR_MEMINT i = 0; i < d.count; ++i)
    flat.append(s[i].length > 0 ? FromBytes(s[i].text, static_cast<std::size_t>(s[i].length))
                                : py::str(""));
  const auto shape = ShapeOf(d);
  if (shape.size() == 1) return flat;
  // Group from the fastest dimension outwards.
  py::list level = flat;
  for (std::size_t k = shape.size() - 1; k >= 1; --k) {
    py::list grouped;
    const auto width = static_cast<std::size_t>(shape[k]);
    for (std::size_t i = 0; i < py::len(level); i += width)
      grouped.append(level[py::slice(i, i + width, 1)]);
    level = grouped;
  }
  return level;
}

py::object ScalarOf(const VYR_VARIABLE& v) {
  if (v.type == VYR_TYP_UNDEF) return py::none();
  if (v.type == VYR_TYP_STRING)
    return v.value.str.length > 0
               ? FromBytes(v.value.str.text, static_cast<std::size_t>(v.value.str.length))
               : py::str("");
  const char* dtype = DtypeOf(v.type);
  if (!dtype)
    RaiseError(std::string("Unsupported VYR data type: ") + VYRTypeToString(v.type) + ".",
               GMEM_ERR_UNSUPPORTED_TYPE);
  py::array one(py::dtype(dtype), std::vector<py::ssize_t>{});
  std::memcpy(one.mutable_data(), v.value.bytes, static_cast<std::size_t>(one.itemsize()));
  return one[py::tuple()];
}

// Gives the look of a read that succeeded back for the next read of the
// same segment, once the value is out of it (when this goes out of scope).
struct LookReturn {
  Look& look;
  bool succeeded = false;
  ~LookReturn() {
    try {
      if (succeeded) KeepLook(std::move(look));
    } catch (...) {
      // Not kept (no memory): the next read maps the segment afresh.
    }
  }
};

py::object ReadImpl(const std::string& name, bool copy) {
  Look look;
  VYR_GMEM_ERROR_STATE state{};
  VYR_VARIABLE* record = nullptr;
  NumpyTarget target;
  LookReturn giveBack{look};
  try {
    py::gil_scoped_release release;
    std::optional<struct stat> named;
    const std::string object = ResolveObject(name, named);
    auto readLook = [&] {
      // The look read in place; numbers are copied straight into numpy. A
      // kept look has not read: the target is offered, and a read whose
      // array numpy cannot hold fails and is taken again with a fresh look.
      const bool numbers =
          look.kept || (look.record && (look.record->flags & VYR_VFLAG_ARRAY) &&
                        look.record->type != VYR_TYP_STRING && look.record->value.arr->nDims <= 32);
      state = {};
      return ReadSettled(name, look, copy ? 0 : 1, copy && numbers ? &target : nullptr, state);
    };
    if (std::optional<Look> kept = named ? TakeKeptLook(object, named) : std::nullopt) {
      look = std::move(*kept);
      try {
        record = readLook();
      } catch (const NamedError& e) {
        // Writes that kept overlapping the read, or one that never ended,
        // are what a fresh look would meet too (after waiting as long
        // again): said at once. Anything else is looked at afresh below,
        // which says what is wrong.
        if (e.kind() == NamedError::Kind::kChanged || e.kind() == NamedError::Kind::kInterrupted)
          throw;
        record = nullptr;
      }
    }
    if (!record) {
      if (target.made) {
        py::gil_scoped_acquire gil;
        target.array = py::array();
        target.made = false;
      }
      target.failure.clear();
      look = InspectSettled(object, std::chrono::milliseconds(500));
      if (look.kind == LookKind::kSegment) record = readLook();
    }
  } catch (const NamedError& e) {
    RaiseError(e.what(), e.status());
  }
  switch (look.kind) {
    case LookKind::kAbsent:
      RaiseError("Unknown global memory segment '" + name + "'.", GMEM_FAILURE);
    case LookKind::kNoAccess:
      RaiseError("Global memory segment '" + name + "' belongs to " + OwnerText(look.owner) +
                     " and cannot be read.",
                 GMEM_FAILURE);
    case LookKind::kBeingWritten:
      RaiseError("Global memory segment '" + name +
                     "' is being written (another process has created it and not yet set it up).",
                 GMEM_FAILURE);
    case LookKind::kForeign:
      RaiseError("'" + name + "' is not a global memory segment (" + look.why + ").", GMEM_FAILURE);
    case LookKind::kSegment:
      break;
  }
  giveBack.succeeded = record != nullptr && state.status == 0;
  if (!record) {
    if (!target.failure.empty()) {
      PyErr_SetString(PyExc_MemoryError, ("cannot make the array: " + target.failure).c_str());
      throw py::error_already_set();
    }
    RaiseError(look.slot->GetErrorText(), state.status);
  }
  if (state.status != 0) RaiseError(look.slot->GetErrorText(), state.status);
  if (!(record->flags & VYR_VFLAG_ARRAY)) return ScalarOf(*record);
  CheckNumpyDims(record->value.arr->nDims);
  if (record->type == VYR_TYP_STRING) return StringsOf(*record);
  const char* dtype = DtypeOf(record->type);
  if (!dtype)
    RaiseError(std::string("Unsupported VYR data type: ") + VYRTypeToString(record->type) + ".",
               GMEM_ERR_UNSUPPORTED_TYPE);
  if (copy) {
    if (target.made) return std::move(target.array);
    // The look found something else than the read (another process wrote
    // in between): the numbers are in the reader's own memory.
    py::array copied(py::dtype(dtype), ShapeOf(*record->value.arr));
    std::memcpy(copied.mutable_data(), record->value.arr->data,
                static_cast<std::size_t>(copied.nbytes()));
    return copied;
  }
  // A view of the shared memory itself, read-only, keeping the mapping.
  py::object base = py::cast(SharedMapping{look.mapping});
  py::array view(py::dtype(dtype), ShapeOf(*record->value.arr), {}, record->value.arr->data, base);
  view.attr("setflags")(py::arg("write") = false);
  return view;
}

// ---------------------------------------------------------------------------
// list and destroy

py::list ListImpl(bool hidden) {
  std::vector<Row> rows;
  {
    py::gil_scoped_release release;
    rows = ListRows(hidden);
  }
  py::list out;
  auto orNone = [](const auto& v) -> py::object { return v ? py::cast(*v) : py::none(); };
  for (const auto& r : rows) {
    py::dict d;
    d["name"] = r.name;
    d["type"] = orNone(r.type);
    d["dims"] = orNone(r.dims);
    d["bytes"] = orNone(r.bytes);
    d["status"] = r.status;
    d["used"] = orNone(r.used);
    d["mapped"] = r.mapped;
    d["hidden"] = orNone(r.hidden);
    d["lock"] = orNone(r.lock);
    d["mark"] = orNone(r.mark);
    d["owner"] = orNone(r.owner);
    out.append(d);
  }
  return out;
}

void DestroyImpl(const std::string& name, bool force) {
  try {
    py::gil_scoped_release release;
    DestroyNamed(name, force, PythonPhrases());
  } catch (const NamedError& e) {
    RaiseError(e.what(), e.status());
  }
}

constexpr const char* kErrorClass = R"(
class Error(Exception):
    """A global memory operation failed.

    str(error) is the message (the library's, where it comes from the
    library); error.status is the library's status code: 0 success, -1 a
    failure of any kind (also a write under way or one that kept overlapping
    a read), -2 an unsupported type, -4 a value too big for the segment, -8
    invalid data, -16 an array where only scalars were allowed.
    """

    def __init__(self, message, status=-1):
        super().__init__(message)
        self.status = status
)";

}  // namespace

PYBIND11_MODULE(vyr_gmem, m) {
  m.doc() = R"doc(Interpreter variables in global memory segments, shared with the interpreter
and any other process of this machine, as numpy arrays.

A segment is named; ASCII letters in names compare without regard to case
(abc and ABC are one segment), every other byte exactly. Names may be given
as list() prints them. Values are the interpreter's: numeric arrays become
numpy arrays of the matching dtype with the dimensions reversed (the
interpreter's first dimension varies fastest, so its [3, 4] array is a
numpy array of shape (4, 3), element for element the same bytes).

    write(name, value)         store a variable (the segment is made if needed)
    read(name, copy=True)      the variable; copy=False: a read-only view
    list(hidden=False)         the segments of this machine
    destroy(name, force=False) remove a segment
    forget_mappings()          let go of the mappings kept between calls
    Error                      what every failure raises

Between calls the module keeps the mappings of the last segments it read
and wrote (up to 8 of each, 1 GiB of each, only this user's segments that
no other user may write), so that reading or writing the same segment again
copies through pages already mapped. A segment destroyed through this module
is let go at once; one removed or re-created by another process at this
process's next read (the mappings kept for reading) or next write (those
kept for writing); forget_mappings() lets go of all of them.

The module uses libvyr_gmem and decodes segments exactly as vyr-gmem does;
another user's segment is never written into.)doc";
  m.attr("__version__") = VYR_VERSION;
  py::exec(kErrorClass, m.attr("__dict__"));
  errorClass = m.attr("Error");
  errorClass.attr("__module__") = "vyr_gmem";

  py::class_<SharedMapping>(m, "_SharedMapping",
                            "The mapping of a segment behind read(name, copy=False) views; "
                            "unmapped when the last view is gone.");

  m.def("write", &WriteImpl, py::arg("name"), py::arg("value"), py::kw_only(),
        py::arg("resize") = false,
        R"doc(Store value in the segment `name`, making the segment when it is not there.

value is one of:
  - a numpy array of dtype uint8, int16, uint16, int32, uint32, int64, uint64,
    float32, float64, complex64 or complex128: the interpreter's byte, int,
    uint, long, ulong, long64, ulong64, float, double, complex or dcomplex
    array; a C-ordered array of shape (a, b) becomes dims [b, a] with its
    bytes as they are, other layouts and byte orders are copied to C order
    first; a 0-d array or numpy scalar becomes a scalar of that type;
  - a Python int (long, long64 when it needs 64 bits, ulong64 above
    2**63 - 1), float (double), complex (dcomplex) or str (string);
  - a sequence of str, or a numpy array of str: a string array.
Strings are stored as UTF-8 (surrogate escapes as the bytes they stand for)
and cannot hold NUL. Anything else (bool, None, object or structured arrays,
other dtypes) raises TypeError; an empty array ValueError.

A new segment holds what the value needs, at least 4096 data bytes; an
existing one keeps its size, and a value that does not fit raises Error
(status -4) with the old value intact, unless resize=True re-creates the
segment large enough (processes that still map the old one keep seeing it).
A name that holds no usable segment, or another user's segment, raises
Error and is left alone. The GIL is released while the data is copied.)doc");

  m.def("read", &ReadImpl, py::arg("name"), py::arg("copy") = true,
        R"doc(Return the variable held by the segment `name`.

A numeric array comes back as a numpy array with the dimensions reversed
(shape (4, 3) for the interpreter's [3, 4] array), a scalar as a numpy
scalar of its dtype (an object reference as its uint32 number), a string as
str, a string array as a list of str (nested lists for more dimensions,
outermost the interpreter's last), an undefined variable as None.

With copy=True (the default) the value is a private copy, taken while no
write overlapped it: a read that keeps meeting writes of another process
raises Error rather than return values of two writes.

With copy=False a numeric array is a read-only view of the shared memory
itself: nothing is copied, whatever the size. The view keeps the segment's
mapping alive as long as it lives, also after the name is destroyed, and it
shows what other processes write there later, as they write it: a view is
not a snapshot. While another process writes, the view may show part old,
part new values; a write of another shape or type leaves the view with its
own shape and dtype over bytes that now mean something else (and stale bytes
beyond a smaller value); a segment re-created under the name (resize) is a
new object the view does not see. Take a copy (numpy's copy(), or
read(name)) when the values must hold still. Other values are copies either
way.

Raises Error when there is no such segment, when the name holds something
that is not a usable segment, another user's segment that cannot be read,
or a failed last write (status as the writer left it). The GIL is released
while the segment is read.)doc");

  m.def("list", &ListImpl, py::arg("hidden") = false,
        R"doc(The segments of this machine, sorted by name, as dicts.

Keys: name (as printed: upper-cased, with \\, \n, \t and \xHH escapes, a long
name as #HASH, a file that is no segment's as its /dev/shm path; every form
is accepted back by read and destroy), type (the interpreter's type name,
e.g. "LONG"), dims (the interpreter's order, [] for a scalar), bytes (data
bytes the segment holds), status ("ok", "write failed: ...", "write under
way or interrupted", "(being written)", "(not a global memory segment)" or
"(owned by user NAME (uid N))"), used (data bytes of the value), mapped
(bytes of the shared object), hidden, lock (lock name), mark (write mark)
and owner (the user of another user's segment, else None). Keys that do not
apply are None. Hidden segments are listed only with hidden=True.)doc");

  m.def(
      "forget_mappings",
      [] {
        py::gil_scoped_release release;
        ForgetKept();
      },
      R"doc(Let go of every segment mapping the module keeps between calls.

A segment another process removes stays in memory while some process maps
it; the module lets go of the mappings it keeps of removed segments at its
next read or write. A process that goes idle for long after reading or
writing large segments may call this to let go of them at once. Views from
read(name, copy=False) keep their own mappings.)doc");

  m.def("destroy", &DestroyImpl, py::arg("name"), py::arg("force") = false,
        R"doc(Remove the segment `name`.

A file under the segment prefix that is not a usable segment is removed only
with force=True; another user's segment only with force=True and when this
process may (as root may), and otherwise raises Error saying whose it is.
Processes that map the segment keep their mapping.)doc");
}
