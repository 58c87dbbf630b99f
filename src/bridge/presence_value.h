// A machine's value in the presence bucket: {"machine":"<name>","updated":"<RFC 3339>","perches":
// [{"id":"<perch>","state":"listening"|"alive"|"offline"}]}, "listening" when a poller or a
// watcher serves the perch. The other machines' values are outside input and are checked like it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "bridge/status.h"

namespace pelk::bridge {

std::string encode_presence(const RemoteMachine& machine);
// The value under `key`, checked: std::nullopt when it is not a presence value of that machine.
std::optional<RemoteMachine> parse_presence(std::string_view key, std::string_view value);

}  // namespace pelk::bridge
