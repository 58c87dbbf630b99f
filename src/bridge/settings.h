// What a bridge is told: where the servers are, which machine it serves, its credentials and the
// limits of the stream. From bridge.json below the state root, each command-line option replacing
// its key; the caller (pelk bridge) builds them, the bridge never looks them up itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/state_root.h"

namespace pelk::bridge {

struct Settings {
  std::vector<std::string> servers{"nats://127.0.0.1:4222"};
  std::string machine;
  std::optional<fs::path> creds;   // a NATS credentials file (user JWT and seed)
  std::optional<fs::path> tls_ca;  // CA certificates to verify the servers with; implies TLS

  // The stream, when the bridge creates it.
  std::int64_t max_age_seconds = 7 * 24 * 3600;
  std::int64_t max_bytes = std::int64_t{1} << 30;
  std::int64_t duplicate_window_seconds = 120;
  std::int64_t replicas = 1;
  // How many messages may wait unacknowledged (for a missing perch, say) before the consumer stops.
  std::int64_t max_ack_pending = 10000;

  // The largest body the bridge accepts from the network or sends; the server's max_payload bounds
  // what it sends too.
  std::int64_t max_message_bytes = 8 << 20;
  // A machine that has not renewed its presence for this long is gone.
  std::int64_t presence_ttl_seconds = 30;
  // The longest pause between two tries of a message the bridge cannot hand on yet.
  std::int64_t retry_max_seconds = 10;
  // How long the ids of delivered messages are kept to recognise a message that comes again.
  std::int64_t seen_keep_seconds = 7 * 24 * 3600;
  // How much each sending machine may have held for perches that this machine does not have
  // (held.h); past it, its oldest held messages are dropped.
  std::int64_t held_max_messages = 1000;
  std::int64_t held_max_bytes = std::int64_t{64} << 20;

  bool operator==(const Settings&) const = default;
};

// What the command line may set; each one given replaces the file's value.
struct SettingsOverrides {
  std::vector<std::string> servers;
  std::optional<std::string> machine;
  std::optional<fs::path> creds;
  std::optional<fs::path> tls_ca;
};

// The settings in a bridge.json text on top of the defaults. Throws pelk::Error (Failure) naming
// `origin` and the key: not JSON, an unknown key, a value of the wrong type or out of range.
Settings parse_settings(std::string_view json, std::string_view origin);
// All settings as a bridge.json text that parse_settings reads back the same.
std::string encode_settings(const Settings& settings);

// The file's settings (the defaults when there is none) with the overrides applied, checked.
// A machine named nowhere is `default_machine` (the host's name); throws pelk::Error when none fits.
Settings resolve_settings(const StateRoot& root, const SettingsOverrides& overrides, std::string_view default_machine);

// Throws a usage error for settings a bridge cannot run with.
void check_settings(const Settings& settings);

// Whether the bridge presents credentials: a creds file, or a user and password or a token in a
// server URL.
bool has_credentials(const Settings& settings);
// Why the connection must be TLS, for messages ("the credentials"); "" when nothing asks for it.
// Credentials do, so that they never cross the network in the clear; so do tls_ca and a tls://
// URL, which libnats 3.4 would otherwise take for a plain one.
std::string tls_required_by(const Settings& settings);

// A server URL fit to show: its user information, as libnats reads it (up to the last '@', with
// or without a scheme), is "***".
std::string redact_url(std::string_view url);
// The settings' server URLs, each redacted, joined with ", ".
std::string shown_servers(const Settings& settings);
// `text` fit to show: the user and password of every URL in it ("nats://user:pass@host") are "***".
std::string redact(std::string_view text);

}  // namespace pelk::bridge
