// Helpers of the writing tests (see writing_util.h).
#include "writing_util.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace writingtest {

namespace {
struct DbfCloser {
  void operator()(DBFInfo* h) const { DBFClose(h); }
};
struct ShpCloser {
  void operator()(SHPInfo* h) const { SHPClose(h); }
};
struct ObjDestroyer {
  void operator()(SHPObject* o) const { SHPDestroyObject(o); }
};

// Computes the address as data + element * element size + tag offset: element 2 of 24-byte
// elements with a tag at offset 8 gives byte 56. `s` must already be a structure variable, as its
// structure part is read before any check.
char* tagAddress(const vyrhost::Var& s, int64_t elt, int tag, int expectType) {
  const VYR_STRUCTURE* sdef = s->value.s.sdef;
  const VYR_ARRAY_DESC* arr = s->value.s.arr;
  if (tag < 0 || tag >= sdef->ntags || elt < 0 || elt >= arr->count) {
    throw std::out_of_range("no such tag or element");
  }
  // The type must match exactly because the callers store raw bytes of that type's size. It is
  // tested after the range, since it reads tags[tag].
  if (sdef->tags[tag].type != expectType) throw std::invalid_argument("tag of another type");
  return arr->data + elt * arr->eltSize + sdef->tags[tag].offset;
}
}  // namespace

// A file that cannot be opened gives an empty vector, the same as a table without records. A
// record with 7, NULL and 2.5 reads "7|-|2.5".
std::vector<std::string> dbfRecords(const std::string& base) {
  std::unique_ptr<DBFInfo, DbfCloser> dbf(DBFOpen(base.c_str(), "rb"));
  std::vector<std::string> out;
  if (!dbf) return out;
  const int fields = DBFGetFieldCount(dbf.get());
  for (int r = 0; r < DBFGetRecordCount(dbf.get()); ++r) {
    std::string line;
    for (int f = 0; f < fields; ++f) {
      if (f > 0) line += '|';
      // Shapelib leaves the fields of an appended record blank; a blank
      // field is shown as NULL whatever its type.
      const char* raw = DBFReadStringAttribute(dbf.get(), r, f);
      if (DBFIsAttributeNULL(dbf.get(), r, f) || raw == nullptr || raw[0] == '\0') {
        line += '-';
        continue;
      }
      char buf[64];
      switch (DBFGetFieldInfo(dbf.get(), f, nullptr, nullptr, nullptr)) {
        case FTInteger:
        case FTDate:
          line += std::to_string(DBFReadIntegerAttribute(dbf.get(), r, f));
          break;
        case FTDouble:
          // %g keeps six significant digits: 0.5 reads "0.5", but 1234567 reads "1.23457e+06".
          // Expected lines have to be written in that form.
          std::snprintf(buf, sizeof buf, "%g", DBFReadDoubleAttribute(dbf.get(), r, f));
          line += buf;
          break;
        case FTLogical:
          line += DBFReadLogicalAttribute(dbf.get(), r, f);
          break;
        default:
          // Read again because Shapelib returns a buffer of its own that it reuses from one read
          // to the next.
          line += DBFReadStringAttribute(dbf.get(), r, f);
          break;
      }
    }
    out.push_back(line);
  }
  return out;
}

vyrhost::Var attrStructs(const std::vector<int>& tagTypes, int64_t count) {
  std::vector<std::string> names;
  // All names are built before any c_str() is taken below, since a growing vector may move its
  // strings.
  for (size_t i = 0; i < tagTypes.size(); ++i) names.push_back("ATTRIBUTE_" + std::to_string(i));
  // One entry more than there are tags: the zeroed last one ends the list.
  std::vector<VYR_STRUCT_TAG_DEF> tags(tagTypes.size() + 1);
  for (size_t i = 0; i < tagTypes.size(); ++i) {
    tags[i].name = names[i].c_str();
    tags[i].dims = nullptr;
    // The member is a pointer, and for a basic type it carries the type code itself as its value.
    tags[i].type = reinterpret_cast<void*>(static_cast<intptr_t>(tagTypes[i]));
    tags[i].flags = 0;
  }
  std::memset(&tags.back(), 0, sizeof tags.back());
  VYR_StructDefPtr sdef = VYR_MakeStruct(nullptr, tags.data());
  if (sdef == nullptr) throw std::runtime_error("VYR_MakeStruct failed");
  return vyrhost::Var::structs(sdef, count);
}

// Replaces the text through the runtime's string descriptor. As the text is passed by c_str(), it
// ends at its first null character.
void setTag(const vyrhost::Var& s, int64_t elt, int tag, const std::string& text) {
  VYR_StrStore(reinterpret_cast<VYR_STRING_DESC*>(tagAddress(s, elt, tag, VYR_TYP_STRING)),
               text.c_str());
}
// Nothing is converted: an int32 stored into a double tag throws from tagAddress. The argument's
// C++ type picks the overload, so 5 needs a long tag and 5.0 a double tag.
void setTag(const vyrhost::Var& s, int64_t elt, int tag, int32_t value) {
  std::memcpy(tagAddress(s, elt, tag, VYR_TYP_LONG), &value, sizeof value);
}
void setTag(const vyrhost::Var& s, int64_t elt, int tag, double value) {
  std::memcpy(tagAddress(s, elt, tag, VYR_TYP_DOUBLE), &value, sizeof value);
}

// Nothing here frees the heap variable; it lives on until the caller or the module releases it,
// and heapExists tells which state an identifier is in.
VYR_HVID heapVar(const vyrhost::Var& value) {
  vyr_heap_variable* h = VYR_HeapVarNew(VYR_TYP_PTR, value.get(), 1, 0);
  if (h == nullptr) throw std::runtime_error("VYR_HeapVarNew failed");
  return h->hash_id;
}

bool heapExists(VYR_HVID id) { return VYR_HeapVarHashFind(id) != nullptr; }

vyrhost::Var entities(int64_t count) {
  // The structure is defined by the module, so the lookup goes through module(), which loads it
  // first.
  VYR_StructDefPtr sdef = shapetest::module().findStruct("VYR_SHAPE_ENTITY");
  if (sdef == nullptr) throw std::runtime_error("VYR_SHAPE_ENTITY is not defined");
  return vyrhost::Var::structs(sdef, count);
}

VYR_ShapeEntity_t* entityAt(const vyrhost::Var& v, int64_t k) {
  const VYR_ARRAY_DESC* arr = v->value.s.arr;
  if (k < 0 || k >= arr->count) throw std::out_of_range("no such entity");
  // Points into the variable's own data, so it is valid only while `v` keeps that array. The step
  // is the runtime's element size.
  return reinterpret_cast<VYR_ShapeEntity_t*>(arr->data + k * arr->eltSize);
}

std::vector<ShapeRead> readShapes(const std::string& base) {
  std::unique_ptr<SHPInfo, ShpCloser> shp(SHPOpen(base.c_str(), "rb"));
  std::vector<ShapeRead> out;
  if (!shp) return out;
  int n = 0;
  SHPGetInfo(shp.get(), &n, nullptr, nullptr, nullptr);
  for (int i = 0; i < n; ++i) {
    std::unique_ptr<SHPObject, ObjDestroyer> o(SHPReadObject(shp.get(), i));
    ShapeRead s;
    if (!o) {
      // An unreadable shape still takes its place, so out[i] stays entity i of the file.
      s.type = -1;  // unreadable
      out.push_back(s);
      continue;
    }
    s.type = o->nSHPType;
    // The arrays belong to the Shapelib object, which is destroyed at the end of this round, so
    // they are copied.
    s.x.assign(o->padfX, o->padfX + o->nVertices);
    s.y.assign(o->padfY, o->padfY + o->nVertices);
    s.z.assign(o->padfZ, o->padfZ + o->nVertices);
    s.m.assign(o->padfM, o->padfM + o->nVertices);
    s.partStarts.assign(o->panPartStart, o->panPartStart + o->nParts);
    s.partTypes.assign(o->panPartType, o->panPartType + o->nParts);
    out.push_back(s);
  }
  return out;
}

// A single quote cannot be escaped inside single quotes, so each one closes the text, adds \' and
// opens it again: it's becomes 'it'\''s'.
std::string shellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

CommandResult runCommand(const std::string& command, const std::string& scratchDir) {
  static int serial = 0;
  // The serial number gives each call its own pair of files, cmd1.out and cmd1.err, then cmd2 and
  // so on, even in the same directory.
  const std::string stem = scratchDir + "/cmd" + std::to_string(++serial);
  // The parentheses make the redirections cover the whole command, so for "a; b" the output of
  // both is captured.
  const std::string full =
      "(" + command + ") >" + shellQuote(stem + ".out") + " 2>" + shellQuote(stem + ".err");
  const int raw = std::system(full.c_str());
  auto slurp = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  CommandResult r;
  // system() returns a wait status, not the exit code, or -1 when no shell could be started. Only
  // a normal exit carries a code to extract.
  r.status = (raw != -1 && WIFEXITED(raw)) ? WEXITSTATUS(raw) : -1;
  r.out = slurp(stem + ".out");
  r.err = slurp(stem + ".err");
  return r;
}

}  // namespace writingtest
