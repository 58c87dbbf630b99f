#include "session.h"

#include <cstdlib>

#include "error.h"
#include "files.h"
#include "ids.h"

namespace pelk {

std::optional<std::string> session_from_environment() {
  const char* value = std::getenv(kSessionVariable);
  if (!value || !*value) return std::nullopt;
  validate_id(value, kSessionVariable);
  return std::string(value);
}

std::string session_file_text(std::string_view perch_id) {
  OrderedJson json = {{"pelk_id", perch_id}};
  return json.dump();
}

std::string parse_session_text(std::string_view text) {
  OrderedJson json = OrderedJson::parse(text, nullptr, false);
  auto it = json.is_object() ? json.find("pelk_id") : json.end();
  if (json.is_discarded() || !json.is_object() || it == json.end() || !it->is_string()) {
    throw failure("has no \"pelk_id\" string");
  }
  std::string id = it->get<std::string>();
  if (!is_valid_id(id)) throw failure("names an invalid perch id");
  return id;
}

void write_session_file(const Layout& layout, std::string_view session_id, std::string_view perch_id) {
  make_dirs(layout.sessions());
  write_file_atomic(layout.session_file(session_id), session_file_text(perch_id));
}

std::string read_session_file(const Layout& layout, std::string_view session_id) {
  fs::path path = layout.session_file(session_id);
  std::optional<std::string> text = read_file(path);
  if (!text) throw failure("no session file " + path.string());
  try {
    return parse_session_text(*text);
  } catch (const Error& e) {
    throw failure("session file " + path.string() + " " + e.what());
  }
}

Perch resolve_caller(const Store& store) {
  const std::string prefix = "Could not determine your perch: ";
  std::optional<std::string> session;
  try {
    session = session_from_environment();
  } catch (const Error& e) {
    throw Error(e.exit(), prefix + e.what());  // an invalid id stays a usage error
  }
  if (!session) throw failure(prefix + std::string(kSessionVariable) + " is not set");
  std::string id;
  try {
    id = read_session_file(store.layout(), *session);
  } catch (const Error& e) {
    throw failure(prefix + e.what());
  }
  std::optional<Perch> perch = store.find(id);
  if (!perch) throw failure(prefix + "session " + *session + " names perch '" + id + "', which does not exist");
  return *perch;
}

}  // namespace pelk
