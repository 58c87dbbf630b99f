// A message as a test finds it: handed out by pelk read --format jsonl, or read from a perch's
// directories. What a source does not tell stays empty.
#pragma once

#include <string>

namespace pelk::testing {

struct Received {
  std::string id;
  std::string from;
  std::string sent;  // RFC 3339 UTC
  std::string body;
  bool deferred = false;
};

}  // namespace pelk::testing
