/*
 * Parses the interface's source selections, serialises progress records, and holds the naming and
 * cancel helpers shared by transfers. from_json accepts either a two-element array or an object,
 * and rejects any other shape with a runtime_error that names the faulty field. to_json writes
 * every Progress field, and writes a missing error as null.
 */
#include "transfert/transfert.hpp"

#include <stdexcept>

namespace velmor::transfert {

void from_json(const Json& j, Source& s) {
  if (j.is_array()) {
    if (j.size() != 2) throw std::runtime_error("invalid length " + std::to_string(j.size()) + ", expected 2 elements");
    if (!j[0].is_string()) throw std::runtime_error("invalid type for `path`, expected a string");
    if (!j[1].is_boolean()) throw std::runtime_error("invalid type for `is_dir`, expected a boolean");
    s.path = j[0].get<std::string>();
    s.is_dir = j[1].get<bool>();
    return;
  }
  if (!j.is_object()) throw std::runtime_error("invalid type, expected struct Source");
  auto p = j.find("path");
  if (p == j.end()) throw std::runtime_error("missing field `path`");
  if (!p->is_string()) throw std::runtime_error("invalid type for `path`, expected a string");
  auto d = j.find("is_dir");
  if (d == j.end()) throw std::runtime_error("missing field `is_dir`");
  if (!d->is_boolean()) throw std::runtime_error("invalid type for `is_dir`, expected a boolean");
  s.path = p->get<std::string>();
  s.is_dir = d->get<bool>();
}

void to_json(Json& j, const Progress& p) {
  j = Json::object();
  j["id"] = p.id;
  j["upload"] = p.upload;
  j["label"] = p.label;
  j["name"] = p.name;
  j["target"] = p.target;
  j["done"] = p.done;
  j["total"] = p.total;
  j["files_done"] = p.files_done;
  j["files_total"] = p.files_total;
  j["current"] = p.current;
  j["state"] = p.state;
  j["error"] = p.error ? Json(*p.error) : Json(nullptr);
}

std::string base_name(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "";
  // The search starts at the last non-slash character, so trailing slashes are ignored. For
  // "/a/docs/", end is the 's' at 5 and slash is at 2, which gives "docs". A path with no slash is
  // returned up to end.
  size_t slash = path.rfind('/', end);
  return slash == std::string::npos ? path.substr(0, end + 1) : path.substr(slash + 1, end - slash);
}

std::string display_name(const std::vector<Source>& sources) {
  if (sources.size() == 1) return base_name(sources[0].path);
  return std::to_string(sources.size()) + " éléments";
}

void cancel(Transfers& t, uint32_t id) {
  // The flag is only set here. The worker's item loop checks it before each item and fails with
  // kCancelled.
  if (auto p = t.running.find(id)) p->cancel->store(true);
}

}  // namespace velmor::transfert
