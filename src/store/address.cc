#include "store/address.h"

#include "store/error.h"
#include "store/ids.h"

namespace pelk {

std::string Address::text() const { return machine ? perch + "@" + *machine : perch; }

std::optional<Address> parse_address(std::string_view text) {
  std::size_t at = text.find('@');
  if (at == std::string_view::npos) {
    if (!is_valid_id(text)) return std::nullopt;
    return Address{std::string(text), std::nullopt};
  }
  std::string_view perch = text.substr(0, at);
  std::string_view machine = text.substr(at + 1);
  // The id alphabet has no '@', so a second one makes the machine part invalid.
  if (!is_valid_id(perch) || !is_valid_id(machine)) return std::nullopt;
  return Address{std::string(perch), std::string(machine)};
}

Address validate_address(std::string_view text, std::string_view what) {
  if (std::optional<Address> address = parse_address(text)) return *address;
  std::size_t at = text.find('@');
  if (at == std::string_view::npos) validate_id(text, std::string(what) + " perch id");
  // Whichever part is wrong is named with the id rules.
  validate_id(text.substr(0, at), std::string(what) + " perch id");
  validate_id(text.substr(at + 1), std::string(what) + " machine name");
  throw usage_error("invalid " + std::string(what) + " address");  // not reached: one part failed above
}

Address remote_address(std::string_view text, std::string_view what) {
  Address address = validate_address(text, what);
  if (!address.remote()) {
    throw usage_error("invalid " + std::string(what) + " '" + address.perch +
                      "': a perch on another machine is named <perch>@<machine>");
  }
  return address;
}

}  // namespace pelk
