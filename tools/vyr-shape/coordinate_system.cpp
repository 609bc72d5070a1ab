// coordinate_system.cpp -- a shapefile's .prj through PROJ.
#include "coordinate_system.h"

#include <proj.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "shape_file.h"

namespace vyrshape {
namespace {

struct ContextDeleter {
  void operator()(PJ_CONTEXT* c) const { proj_context_destroy(c); }
};
struct ObjectDeleter {
  void operator()(PJ* p) const { proj_destroy(p); }
};
struct ListDeleter {
  void operator()(PJ_OBJ_LIST* l) const { proj_list_destroy(l); }
};
struct IntListDeleter {
  void operator()(int* l) const { proj_int_list_destroy(l); }
};
using ProjObject = std::unique_ptr<PJ, ObjectDeleter>;

// A PROJ context that keeps PROJ's last error message instead of printing it.
// Declared before the objects made in it, so that they go first.
class ProjContext {
 public:
  ProjContext() : ctx_(proj_context_create()) {
    if (ctx_ == nullptr) throw std::bad_alloc();
    proj_log_func(ctx_.get(), &message_, [](void* data, int, const char* text) {
      *static_cast<std::string*>(data) = text != nullptr ? text : "";
    });
    proj_log_level(ctx_.get(), PJ_LOG_ERROR);
  }
  ProjContext(const ProjContext&) = delete;
  ProjContext& operator=(const ProjContext&) = delete;

  PJ_CONTEXT* get() const { return ctx_.get(); }
  // PROJ's message about the last failure, or the text of its error number.
  std::string lastError() const {
    if (!message_.empty()) return message_;
    const int err = proj_context_errno(ctx_.get());
    const char* text = err != 0 ? proj_context_errno_string(ctx_.get(), err) : nullptr;
    return text != nullptr ? text : "unknown error";
  }

 private:
  std::unique_ptr<PJ_CONTEXT, ContextDeleter> ctx_;
  std::string message_;  // lives at a fixed address: the context points at it
};

std::string idOf(const PJ* object) {
  const char* auth = proj_get_id_auth_name(object, 0);
  const char* code = proj_get_id_code(object, 0);
  if (auth == nullptr || code == nullptr) return "";
  return std::string(auth) + ":" + code;
}

// "file:///dir/a%20b.prj" for the absolute form of `path`.
std::string fileUri(const std::string& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  const std::string text = ec ? path : abs.lexically_normal().string();
  static const char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  return uri;
}

// A .prj is a line or a few of WKT; anything much larger is not one.
constexpr std::uintmax_t kMaxPrjBytes = 1 << 20;

}  // namespace

CoordinateSystem CoordinateSystem::forShapefile(const std::string& name) {
  CoordinateSystem cs;
  const std::string prj = shapelibFileName(name, "prj");
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(prj, ec))) return cs;
  cs.file_ = prj;
  if (const auto why = fileProblem(prj)) {
    cs.error_ = *why;
    return cs;
  }
  const auto size = std::filesystem::file_size(prj, ec);
  if (ec || size > kMaxPrjBytes) {
    cs.error_ = ec ? ec.message() : "too large for a coordinate system";
    return cs;
  }
  std::string text(static_cast<size_t>(size), '\0');
  std::ifstream in(prj, std::ios::binary);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) {  // an empty .prj states nothing
    cs.file_.clear();
    return cs;
  }
  text.erase(text.find_last_not_of(" \t\r\n") + 1);
  text.erase(0, first);

  ProjContext ctx;
  ProjObject crs(proj_create(ctx.get(), text.c_str()));
  if (crs == nullptr) {
    cs.error_ = "PROJ cannot read it: " + ctx.lastError();
    return cs;
  }
  if (!proj_is_crs(crs.get())) {
    cs.error_ = "PROJ reads no coordinate system in it";
    return cs;
  }
  cs.definition_ = text;
  cs.name_ = proj_get_name(crs.get()) != nullptr ? proj_get_name(crs.get()) : "";
  cs.identifier_ = idOf(crs.get());
  if (cs.identifier_.empty()) {
    // Most .prj files hold ESRI WKT without an identifier: take the EPSG
    // system PROJ matches best, when the match is close and unambiguous, and
    // work in it (its definition is the one GIS software agrees on).
    int* raw = nullptr;
    std::unique_ptr<PJ_OBJ_LIST, ListDeleter> found(
        proj_identify(ctx.get(), crs.get(), "EPSG", nullptr, &raw));
    std::unique_ptr<int, IntListDeleter> confidence(raw);
    const int n = found ? proj_list_get_count(found.get()) : 0;
    if (n > 0 && confidence.get()[0] >= 90 &&
        (n == 1 || confidence.get()[1] < confidence.get()[0])) {
      ProjObject match(proj_list_get(ctx.get(), found.get(), 0));
      if (match != nullptr && !idOf(match.get()).empty()) {
        cs.identifier_ = idOf(match.get());
        cs.definition_ = cs.identifier_;
        if (const char* matchName = proj_get_name(match.get())) cs.name_ = matchName;
        crs = std::move(match);
      }
    }
  }
  ProjObject wgs84(proj_create(ctx.get(), "OGC:CRS84"));
  cs.wgs84_ = cs.identifier_ == "EPSG:4326" || cs.identifier_ == "OGC:CRS84" ||
              (wgs84 != nullptr &&
               proj_is_equivalent_to_with_ctx(ctx.get(), crs.get(), wgs84.get(),
                                              PJ_COMP_EQUIVALENT_EXCEPT_AXIS_ORDER_GEOGCRS));
  return cs;
}

std::string CoordinateSystem::geoJsonMember() const {
  if (!stated()) return "";
  std::string urn;
  if (wgs84_) {
    urn = "urn:ogc:def:crs:OGC:1.3:CRS84";
  } else if (const auto colon = identifier_.find(':'); colon != std::string::npos) {
    urn = "urn:ogc:def:crs:" + identifier_.substr(0, colon) + "::" + identifier_.substr(colon + 1);
  }
  // Identifiers and file URIs hold no character that needs escaping in JSON
  // (the URI escapes everything but letters, digits and "/-._~").
  if (!urn.empty()) return R"({"type":"name","properties":{"name":")" + urn + "\"}}";
  return R"({"type":"link","properties":{"href":")" + fileUri(file_) + R"(","type":"esriwkt"}})";
}

struct Transformer::Impl {
  ProjContext ctx;  // first: destroyed after the objects made in it
  ProjObject operation;
};

Transformer::Transformer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Transformer::~Transformer() = default;

std::unique_ptr<Transformer> CoordinateSystem::transformer() const {
  auto impl = std::make_unique<Transformer::Impl>();
  PJ_CONTEXT* ctx = impl->ctx.get();
  ProjObject source(proj_create(ctx, definition_.c_str()));
  ProjObject target(proj_create(ctx, "OGC:CRS84"));
  if (source == nullptr || target == nullptr) {
    throw std::runtime_error("PROJ cannot build " + name_ + ": " + impl->ctx.lastError());
  }
  // With no area of interest PROJ chooses, point by point, the most accurate
  // operation whose area holds the point.
  ProjObject operation(
      proj_create_crs_to_crs_from_pj(ctx, source.get(), target.get(), nullptr, nullptr));
  if (operation == nullptr) {
    throw std::runtime_error("PROJ finds no transformation from " + name_ +
                             " to WGS 84: " + impl->ctx.lastError());
  }
  // Shapefiles hold x before y whatever the system's official axis order.
  impl->operation.reset(proj_normalize_for_visualization(ctx, operation.get()));
  if (impl->operation == nullptr) {
    throw std::runtime_error("PROJ cannot order the axes of " + name_ + ": " +
                             impl->ctx.lastError());
  }
  return std::make_unique<Transformer>(std::move(impl));
}

std::unique_ptr<Transformer> Transformer::clone() const {
  auto impl = std::make_unique<Impl>();
  impl->operation.reset(proj_clone(impl->ctx.get(), impl_->operation.get()));
  if (impl->operation == nullptr) {
    throw std::runtime_error("PROJ cannot copy a transformation: " + impl->ctx.lastError());
  }
  return std::make_unique<Transformer>(std::move(impl));
}

void Transformer::transform(double* points, size_t dim, size_t count) {
  if (count == 0) return;
  const size_t stride = dim * sizeof(double);
  proj_trans_generic(impl_->operation.get(), PJ_FWD, points, stride, count, points + 1, stride,
                     count, dim >= 3 ? points + 2 : nullptr, dim >= 3 ? stride : 0,
                     dim >= 3 ? count : 0, nullptr, 0, 0);
}

}  // namespace vyrshape
