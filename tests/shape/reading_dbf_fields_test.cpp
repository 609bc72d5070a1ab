// Attribute values taken from a record's own bytes against Shapelib's typed
// readers: field texts written byte by byte into fields of every .dbf type,
// read by the module's staging (stageRecord, storeRecord) and by
// DBFReadDoubleAttribute, DBFReadIntegerAttribute and DBFReadStringAttribute
// on the same handle, every value compared bit for bit. A table of the forms
// that matter (blanks, signs, '*' overflow fills, decimal commas, exponents,
// hexadecimal, inf and nan, integers past 32 and 64 bits, non-ASCII bytes,
// NULs inside a field), numbers as writers format them, and random bytes.
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include "shape_fixture.h"

// The unit under test, linked from the module's own objects; it talks to the
// same host runtime the module does.
#include "ffShapeThreadGetAttributes.h"

namespace {

// The native field types a .dbf may hold, each read with every reader.
constexpr char kFieldTypes[] = {'C', 'N', 'F', 'D', 'L'};
constexpr int kReaders[] = {VYR_TYP_DOUBLE, VYR_TYP_LONG, VYR_TYP_STRING};
constexpr int kFieldsPerText = std::size(kFieldTypes) * std::size(kReaders);

// Forms a field may hold, shorter than most widths (padded with spaces to the
// width, on the right and on the left).
const std::vector<std::string>& tableTexts() {
  static const std::vector<std::string> texts = {
      "",
      "0",
      "1.5",
      "+1.5",
      "-1.5",
      "-0",
      "-0.0",
      ".5",
      "-.5",
      "5.",
      "-.",
      ".",
      "+",
      "-",
      "+-1",
      "-+1",
      "- 1",
      "+ 1",
      "1,5",
      "-1,25",
      "1e3",
      "1E+3",
      "2.5e-3",
      "1e",
      "1e+",
      "1.2.3",
      "12abc",
      "abc",
      "0x1A",
      "0X1p3",
      "-0x10",
      "inf",
      "-INF",
      "infinity",
      "nan",
      "NaN(12)",
      "*",
      "**********",
      "\t12",
      "\n-7",
      "\v7",
      "\f7",
      "\r7",
      "12\t",
      std::string("12\0"
                  "34",
                  5),
      std::string("\0"
                  "12",
                  3),
      std::string(" \0"
                  " 9",
                  4),
      "2147483647",
      "2147483648",
      "-2147483648",
      "-2147483649",
      "3000000000",
      "4294967296",
      "-4294967297",
      "999999999999999999",
      "1000000000000000000",
      "9223372036854775807",
      "9223372036854775808",
      "-9223372036854775809",
      "99999999999999999999999",
      "000000000000000000000000001",
      "-000000000000000000000012",
      "1.9e9",
      "123.456",
      "0.1",
      "0.30000000000000004",
      "9007199254740993",
      "1e308",
      "1e309",
      "-1e400",
      "1e-400",
      "4.9e-324",
      "2.4703282292062328e-324",
      "2.2250738585072011e-308",
      "1.7976931348623157e308",
      "123456789012345678901234567890",
      "0.000000000000000000000000000001",
      "20240229",
      "T",
      "?",
      "a b",
      "\xe9t\xe9",
      "\xc3\xa9t\xc3\xa9",
      "\xa0"
      "1",
      "\xff\xfe",
  };
  return texts;
}

// Numbers as writers format them: fixed and exponent forms of random doubles
// and integers, right-aligned in the field as .dbf writers put them.
std::string formattedNumber(std::mt19937_64& rng, int width) {
  char buf[64];
  const int form = static_cast<int>(rng() % 5);
  const double magnitude =
      std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 140) - 100);
  const double value = rng() % 2 ? -magnitude : magnitude;
  switch (form) {
    case 0:
      std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(rng() % 12), value);
      break;
    case 1:
      std::snprintf(buf, sizeof buf, "%.*e", static_cast<int>(rng() % 18), value);
      break;
    case 2:
      std::snprintf(buf, sizeof buf, "%.17g", value);
      break;
    case 3:
      std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(rng()) >> (rng() % 63));
      break;
    default:
      std::snprintf(buf, sizeof buf, "%d", static_cast<int>(rng() % 2000001) - 1000000);
      break;
  }
  std::string s(buf);
  if (static_cast<int>(s.size()) > width) s.resize(width);
  return std::string(width - s.size(), ' ') + s;
}

// Random bytes, mostly of the ones numbers are made of.
std::string randomBytes(std::mt19937_64& rng, int width) {
  static const std::string alphabet = std::string("0123456789012345678901234567890123456789") +
                                      "     ++--..eEeE*,xXpPinfaINFty\t\n" + std::string(1, '\0') +
                                      "\xe9\xff";
  std::string s(width, ' ');
  for (char& c : s) c = alphabet[rng() % alphabet.size()];
  return s;
}

// The texts of one width: the table's, padded both ways, then formatted
// numbers and random bytes.
std::vector<std::string> textsOfWidth(int width, std::mt19937_64& rng) {
  std::vector<std::string> out;
  for (const std::string& t : tableTexts()) {
    if (static_cast<int>(t.size()) > width) continue;
    out.push_back(t + std::string(width - t.size(), ' '));
    out.push_back(std::string(width - t.size(), ' ') + t);
  }
  for (int i = 0; i < 300; ++i) out.push_back(formattedNumber(rng, width));
  for (int i = 0; i < 300; ++i) out.push_back(randomBytes(rng, width));
  return out;
}

// Writes `base`.dbf with one record per text: kFieldsPerText fields of
// `width` bytes (every native type, once per reader), each holding the
// text's bytes exactly. Every third record is marked deleted.
void writeTable(const std::string& base, int width, const std::vector<std::string>& texts) {
  DBFHandle dbf = DBFCreate(base.c_str());
  ASSERT_NE(dbf, nullptr);
  for (int k = 0; k < kFieldsPerText; ++k) {
    const char type = kFieldTypes[k / std::size(kReaders)];
    const std::string name = "F" + std::to_string(k);
    ASSERT_GE(
        DBFAddNativeFieldType(dbf, name.c_str(), type, width, type == 'N' || type == 'F' ? 2 : 0),
        0);
  }
  for (size_t r = 0; r < texts.size(); ++r) {
    ASSERT_TRUE(DBFWriteStringAttribute(dbf, static_cast<int>(r), 0, "x"));
    if (r % 3 == 2) {
      ASSERT_TRUE(DBFMarkRecordDeleted(dbf, static_cast<int>(r), 1));
    }
  }
  DBFClose(dbf);
  // The field bytes themselves, past anything Shapelib would write.
  FILE* f = std::fopen((base + ".dbf").c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  unsigned char header[12];
  ASSERT_EQ(std::fread(header, 1, sizeof header, f), sizeof header);
  const long headerLength = header[8] | header[9] << 8;
  const long recordLength = header[10] | header[11] << 8;
  ASSERT_EQ(recordLength, 1 + static_cast<long>(kFieldsPerText) * width);
  for (size_t r = 0; r < texts.size(); ++r) {
    for (int k = 0; k < kFieldsPerText; ++k) {
      ASSERT_EQ(std::fseek(f, headerLength + static_cast<long>(r) * recordLength + 1 + k * width,
                           SEEK_SET),
                0);
      ASSERT_EQ(std::fwrite(texts[r].data(), 1, width, f), static_cast<size_t>(width));
    }
  }
  std::fclose(f);
}

std::string printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    char buf[8];
    if (c >= 32 && c < 127) {
      out += static_cast<char>(c);
    } else {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

class DbfFields : public shapetest::ShapeTest {
 protected:
  // The attribute structure the table is read into: tag k of the reader
  // type k % 3.
  void SetUp() override {
    ShapeTest::SetUp();
    for (int k = 0; k < kFieldsPerText; ++k) names.push_back("T" + std::to_string(k));
    std::vector<VYR_STRUCT_TAG_DEF> tags;
    for (int k = 0; k < kFieldsPerText; ++k) {
      tags.push_back(
          {names[k].c_str(), nullptr,
           reinterpret_cast<void*>(static_cast<intptr_t>(kReaders[k % std::size(kReaders)])), 0});
    }
    tags.push_back({nullptr, nullptr, nullptr, 0});
    sdef = VYR_MakeStruct(nullptr, tags.data());
    ASSERT_NE(sdef, nullptr);
    // An anonymous definition lives while a variable holds it.
    ASSERT_NE(VYR_MakeTempStructVector(sdef, 1, &holder, 1), nullptr);
  }
  void TearDown() override {
    if (holder != nullptr) VYR_Deltmp(holder);
  }
  // Writes `texts` (each `width` bytes) into a table, reads it through
  // stageRecord and storeRecord and compares every value with the typed
  // readers' on the same handle; counts the values compared in `compared`.
  void compareWithReaders(int width, const std::vector<std::string>& texts, size_t& compared) {
    const std::string base = file("w" + std::to_string(width));
    writeTable(base, width, texts);
    DBFHandle dbf = DBFOpen(base.c_str(), "rb");
    ASSERT_NE(dbf, nullptr);
    const int n = DBFGetRecordCount(dbf);
    ASSERT_EQ(n, static_cast<int>(texts.size()));

    VYR_VARIABLE* result = nullptr;
    char* data = VYR_MakeTempStructVector(sdef, n, &result, 1);
    ASSERT_NE(data, nullptr);
    const VYR_MEMINT eltSize = result->value.s.arr->eltSize;
    // In batches, as the readers stage them.
    ffShapeAttributes::StagedRecords staged;
    for (int first = 0; first < n; first += 100) {
      staged.clear();
      const int end = std::min(n, first + 100);
      for (int r = first; r < end; ++r) {
        ASSERT_TRUE(ffShapeAttributes::stageRecord(dbf, r, sdef, kFieldsPerText, eltSize, staged));
      }
      for (int r = first; r < end; ++r) {
        ffShapeAttributes::storeRecord(staged, r - first, data + r * eltSize);
      }
    }

    for (int r = 0; r < n; ++r) {
      const char* element = data + r * eltSize;
      for (int k = 0; k < kFieldsPerText; ++k) {
        SCOPED_TRACE("text [" + printable(texts[r]) + "] in a field of type " +
                     kFieldTypes[k / std::size(kReaders)]);
        const char* at = element + sdef->tags[k].offset;
        switch (kReaders[k % std::size(kReaders)]) {
          case VYR_TYP_DOUBLE: {
            const double want = DBFReadDoubleAttribute(dbf, r, k);
            uint64_t wantBits = 0, gotBits = 0;
            std::memcpy(&wantBits, &want, sizeof want);
            std::memcpy(&gotBits, at, sizeof gotBits);
            EXPECT_EQ(gotBits, wantBits) << "double reader gives " << want;
            break;
          }
          case VYR_TYP_LONG: {
            int32_t got = 0;
            std::memcpy(&got, at, sizeof got);
            EXPECT_EQ(got, DBFReadIntegerAttribute(dbf, r, k));
            break;
          }
          default: {
            const std::string want = DBFReadStringAttribute(dbf, r, k);
            VYR_STRING_DESC desc;
            std::memcpy(&desc, at, sizeof desc);
            const std::string got = desc.length > 0 ? std::string(desc.text, desc.length) : "";
            EXPECT_EQ(printable(got), printable(want));
            break;
          }
        }
        ++compared;
      }
    }
    VYR_Deltmp(result);
    DBFClose(dbf);
  }

  std::vector<std::string> names;
  VYR_StructDefPtr sdef = nullptr;
  VYR_VARIABLE* holder = nullptr;
};

TEST_F(DbfFields, EveryFieldTextReadsAsShapelibsTypedReadersReadIt) {
  std::mt19937_64 rng(20261218);
  size_t compared = 0;
  for (int width : {1, 2, 5, 8, 11, 19, 24, 40, 255}) {
    SCOPED_TRACE("width " + std::to_string(width));
    compareWithReaders(width, textsOfWidth(width, rng), compared);
  }
  // Every width held every row of the table it fits, and the random rows.
  EXPECT_GT(compared, 9u * 600 * kFieldsPerText);
}

// In a locale whose decimal point is a comma the double reader reads "1,5"
// as 1.5 and "1.5" as 1: the conversions then take the C library's path.
// The locale is compiled from the system's locale sources (Debian's
// `locales` package) into the test's directory.
TEST_F(DbfFields, ACommaDecimalLocaleReadsAsTheReadersReadIt) {
  const std::string locales = dir.file("locales");
  std::filesystem::create_directories(locales);
  const std::string make =
      "localedef -i de_DE -f UTF-8 '" + locales + "/de_DE.UTF-8' >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0) GTEST_SKIP() << "localedef could not make de_DE.UTF-8";
  shapetest::ScopedEnv path{"LOCPATH", locales.c_str()};
  ASSERT_NE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr);
  struct Restore {
    ~Restore() { std::setlocale(LC_NUMERIC, "C"); }
  } restore;
  ASSERT_EQ(std::atof("1,5"), 1.5);
  std::mt19937_64 rng(1812);
  size_t compared = 0;
  for (int width : {5, 24}) {
    SCOPED_TRACE("width " + std::to_string(width));
    compareWithReaders(width, textsOfWidth(width, rng), compared);
  }
  EXPECT_GT(compared, 2u * 600 * kFieldsPerText);
}

}  // namespace
