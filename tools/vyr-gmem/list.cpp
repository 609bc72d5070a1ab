// list.cpp -- `vyr-gmem list`: every segment of this machine, one line (or
// one JSON object) each.
#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>

#include "tool.h"

namespace vyrgmem {
namespace {

struct ListOptions {
  bool json = false, detail = false;
};

using Json = nlohmann::ordered_json;

template <typename T>
Json OrNull(const std::optional<T>& v) {
  return v ? Json(*v) : Json();
}

std::string Joined(const std::vector<std::int64_t>& dims) {
  if (dims.empty()) return "scalar";
  std::string text;
  for (std::size_t i = 0; i < dims.size(); ++i) text += (i ? "," : "") + std::to_string(dims[i]);
  return text;
}

std::string JsonText(const std::vector<vyr::named::Row>& rows, bool detail) {
  Json out = Json::array();
  for (const auto& r : rows) {
    Json j;
    j["name"] = r.name;
    j["type"] = OrNull(r.type);
    j["dims"] = OrNull(r.dims);
    j["bytes"] = OrNull(r.bytes);
    j["status"] = r.status;
    if (detail) {
      j["used"] = OrNull(r.used);
      j["mapped"] = r.mapped;
      j["hidden"] = OrNull(r.hidden);
      j["lock"] = OrNull(r.lock);
      j["mark"] = OrNull(r.mark);
    }
    j["owner"] = OrNull(r.owner);
    out.push_back(std::move(j));
  }
  return out.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Columns padded to their widest cell (counted in characters), two blanks
// apart; the last column is not padded. Fields that do not apply print "-".
std::string TableText(const std::vector<vyr::named::Row>& rows, bool detail) {
  std::vector<std::string> headings{"NAME", "TYPE", "DIMS", "BYTES", "STATUS"};
  if (detail) headings.insert(headings.end(), {"USED", "MAPPED", "HIDDEN", "LOCK", "MARK"});
  std::vector<std::vector<std::string>> table{headings};
  auto text = [](const auto& v) -> std::string {
    if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, std::string>) return v ? *v : "";
    else return v ? std::to_string(*v) : "";
  };
  for (const auto& r : rows) {
    std::vector<std::string> cells{r.name, text(r.type), r.dims ? Joined(*r.dims) : "",
                                   text(r.bytes), r.status};
    if (detail)
      cells.insert(cells.end(), {text(r.used), std::to_string(r.mapped),
                                 r.hidden ? (*r.hidden ? "yes" : "no") : "", text(r.lock),
                                 text(r.mark)});
    for (auto& c : cells)
      if (c.empty()) c = "-";
    table.push_back(std::move(cells));
  }
  auto width = [](const std::string& s) {
    return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) {
      return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
  };
  std::vector<std::size_t> widths(headings.size(), 0);
  for (const auto& line : table)
    for (std::size_t i = 0; i < line.size(); ++i) widths[i] = std::max(widths[i], width(line[i]));
  std::string out;
  for (const auto& line : table) {
    for (std::size_t i = 0; i < line.size(); ++i) {
      out += line[i];
      if (i + 1 < line.size()) out += std::string(widths[i] - width(line[i]) + 2, ' ');
    }
    out += "\n";
  }
  return out;
}

int List(const ListOptions& o) {
  const auto rows = vyr::named::ListRows(o.detail);
  WriteOut(o.json ? JsonText(rows, o.detail) : TableText(rows, o.detail));
  return kExitOk;
}

}  // namespace

void registerList(CLI::App& app, ToolContext& ctx) {
  auto o = std::make_shared<ListOptions>();
  auto* list = app.add_subcommand(
      "list",
      "List the segments of this machine: NAME  TYPE  DIMS  BYTES  STATUS, one line each.\n"
      "BYTES is the most data the segment holds; STATUS is ok, write failed: ..., write under\n"
      "way or interrupted, (being written) (a creator has not yet set up the header; after\n"
      "two seconds such a file counts as foreign), (not a global memory segment) or\n"
      "(owned by user NAME (uid N)) for another user's segment");
  list->add_flag("--detail", o->detail,
                 "Also hidden segments, and the columns USED (data bytes of the value), MAPPED "
                 "(bytes of the shared object), HIDDEN, LOCK (lock name) and MARK (write mark)");
  list->add_flag("--json", o->json,
                 "Print an array of objects with the same fields (name, type, dims, bytes, "
                 "status, owner; with --detail also used, mapped, hidden, lock, mark); null "
                 "where a field does not apply (owner is null for this user's segments)");
  list->callback([&ctx, o] { ctx.run = [o] { return List(*o); }; });
}

}  // namespace vyrgmem
