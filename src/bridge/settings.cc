#include "bridge/settings.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "store/error.h"
#include "store/files.h"
#include "store/ids.h"

namespace pelk::bridge {

namespace {

using nlohmann::json;

// Each numeric setting with its key and the least value it may take.
struct NumberKey {
  const char* key;
  std::int64_t Settings::*field;
  std::int64_t least;
};
constexpr NumberKey kNumbers[] = {
    {"max_age_seconds", &Settings::max_age_seconds, 1},
    {"max_bytes", &Settings::max_bytes, 1024},
    {"duplicate_window_seconds", &Settings::duplicate_window_seconds, 1},
    {"replicas", &Settings::replicas, 1},
    {"max_ack_pending", &Settings::max_ack_pending, 1},
    {"max_message_bytes", &Settings::max_message_bytes, 1},
    {"presence_ttl_seconds", &Settings::presence_ttl_seconds, 3},
    {"retry_max_seconds", &Settings::retry_max_seconds, 1},
    {"seen_keep_seconds", &Settings::seen_keep_seconds, 1},
    {"held_max_messages", &Settings::held_max_messages, 1},
    {"held_max_bytes", &Settings::held_max_bytes, 1},
};

Error bad(std::string_view origin, const std::string& what) { return failure(std::string(origin) + ": " + what); }

std::string text_of(const json& value, std::string_view origin, const std::string& key) {
  if (!value.is_string() || value.get<std::string>().empty())
    throw bad(origin, "\"" + key + "\" must be a non-empty string");
  return value.get<std::string>();
}

}  // namespace

Settings parse_settings(std::string_view text, std::string_view origin) {
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) throw bad(origin, "not a JSON object");
  Settings settings;
  for (const auto& [key, value] : doc.items()) {
    if (key == "servers") {
      if (!value.is_array() || value.empty()) throw bad(origin, "\"servers\" must be a non-empty list of URLs");
      settings.servers.clear();
      for (const json& url : value) settings.servers.push_back(text_of(url, origin, "servers"));
    } else if (key == "machine") {
      settings.machine = text_of(value, origin, key);
    } else if (key == "creds") {
      settings.creds = text_of(value, origin, key);
    } else if (key == "tls_ca") {
      settings.tls_ca = text_of(value, origin, key);
    } else {
      const NumberKey* number = nullptr;
      for (const NumberKey& candidate : kNumbers) {
        if (key == candidate.key) number = &candidate;
      }
      if (!number) throw bad(origin, "unknown key \"" + key + "\"");
      if (!value.is_number_integer() || value.get<std::int64_t>() < number->least) {
        throw bad(origin, "\"" + key + "\" must be a whole number of at least " + std::to_string(number->least));
      }
      settings.*number->field = value.get<std::int64_t>();
    }
  }
  return settings;
}

std::string encode_settings(const Settings& settings) {
  nlohmann::ordered_json doc;
  doc["servers"] = settings.servers;
  doc["machine"] = settings.machine;
  if (settings.creds) doc["creds"] = settings.creds->string();
  if (settings.tls_ca) doc["tls_ca"] = settings.tls_ca->string();
  for (const NumberKey& number : kNumbers) doc[number.key] = settings.*number.field;
  return doc.dump();
}

void check_settings(const Settings& settings) {
  validate_id(settings.machine, "machine name");
  for (const std::string& url : settings.servers) {
    if (url.find_first_of(" \t\r\n,") != std::string::npos) {
      throw usage_error("invalid server URL '" + redact_url(url) + "': one URL per --server, without spaces or commas");
    }
  }
  if (settings.replicas > 5) throw usage_error("replicas must be 1 to 5");
}

Settings resolve_settings(const StateRoot& root, const SettingsOverrides& overrides, std::string_view default_machine) {
  const fs::path file = root.bridge_settings();
  std::optional<std::string> text = read_file(file);
  Settings settings = text ? parse_settings(*text, file.string()) : Settings{};
  if (!overrides.servers.empty()) settings.servers = overrides.servers;
  if (overrides.machine) settings.machine = *overrides.machine;
  if (overrides.creds) settings.creds = overrides.creds;
  if (overrides.tls_ca) settings.tls_ca = overrides.tls_ca;
  if (settings.machine.empty()) {
    if (!is_valid_id(default_machine)) {
      throw usage_error("no machine name: give --machine <name> or \"machine\" in " + file.string() +
                        " (the host's name is no valid machine name)");
    }
    settings.machine = default_machine;
  }
  check_settings(settings);
  return settings;
}

namespace {

// Where a server URL's user information starts and the '@' that ends it, as libnats 3.4 reads a
// URL: after the scheme (the whole URL when it has none), up to its last '@', so that a password
// may hold '/' or '@'. std::nullopt when there is none.
std::optional<std::pair<std::size_t, std::size_t>> user_information(std::string_view url) {
  const std::size_t scheme = url.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < start) return std::nullopt;
  return std::pair{start, at};
}

}  // namespace

bool has_credentials(const Settings& settings) {
  return settings.creds || std::ranges::any_of(settings.servers, [](const std::string& url) {
           return user_information(url).has_value();
         });
}

std::string tls_required_by(const Settings& settings) {
  if (settings.creds) return "credentials need TLS (the creds file)";
  if (has_credentials(settings)) return "credentials need TLS (the user and password or token in a server URL)";
  if (settings.tls_ca) return "tls_ca asks for TLS";
  for (const std::string& url : settings.servers) {
    std::string scheme = url.substr(0, 6);
    std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (scheme == "tls://") return "a tls:// server URL asks for TLS";
  }
  return "";
}

std::string redact_url(std::string_view url) {
  const auto user = user_information(url);
  if (!user) return std::string(url);
  return std::string(url.substr(0, user->first)) + "***" + std::string(url.substr(user->second));
}

std::string shown_servers(const Settings& settings) {
  std::string shown;
  for (const std::string& url : settings.servers) shown += (shown.empty() ? "" : ", ") + redact_url(url);
  return shown;
}

std::string redact(std::string_view text) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t scheme; (scheme = text.find("://", from)) != std::string_view::npos;) {
    const std::size_t start = scheme + 3;
    // A URL ends where the text around it goes on; '/' may be part of a password.
    const std::size_t end = std::min(text.find_first_of(" \t\r\n,'\"", start), text.size());
    const std::size_t at = text.substr(start, end - start).rfind('@');
    out += text.substr(from, start - from);
    if (at != std::string_view::npos) {
      out += "***";
      from = start + at;
    } else {
      from = start;
    }
  }
  out += text.substr(from);
  return out;
}

}  // namespace pelk::bridge
