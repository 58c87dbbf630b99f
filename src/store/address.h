// Where a message goes: a perch on this machine is named by its id, a perch on another machine by
// "<perch>@<machine>". A machine name follows the perch id rules (see ids.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelk {

struct Address {
  std::string perch;
  std::optional<std::string> machine;  // set for a perch on another machine

  bool remote() const { return machine.has_value(); }
  // "<perch>", or "<perch>@<machine>".
  std::string text() const;
  bool operator==(const Address&) const = default;
};

// A valid address, or std::nullopt: one perch id, optionally followed by '@' and one machine name.
std::optional<Address> parse_address(std::string_view text);

// The same; throws a usage error naming `what` (for example "target") when `text` is no address.
Address validate_address(std::string_view text, std::string_view what);

// "<perch>@<machine>" for a perch on another machine, with both parts checked; throws a usage error.
Address remote_address(std::string_view text, std::string_view what);

}  // namespace pelk
