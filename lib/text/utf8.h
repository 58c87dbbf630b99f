// UTF-8 validation: well-formed sequences only (no overlong forms, no surrogates, nothing past
// U+10FFFF), as Unicode defines them. Callers decide what to do with what is not.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace text {

// The sequence at the front of non-empty `bytes`: a character's length when `valid`; otherwise
// the length of its maximal subpart (the longest start of a well-formed sequence, at least one
// byte), the unit that Unicode's recommended lossy decoding replaces by one U+FFFD.
struct Utf8Sequence {
  std::size_t length;
  bool valid;
};
Utf8Sequence next_utf8_sequence(std::string_view bytes);

// How many bytes at the front of `bytes` are valid UTF-8.
std::size_t valid_utf8_prefix(std::string_view bytes);

inline bool is_valid_utf8(std::string_view bytes) { return valid_utf8_prefix(bytes) == bytes.size(); }

// Where to cut `bytes` at most at `at` so that no character is split: `at` (or the size) moved back
// over continuation bytes, but not below `floor`.
inline std::size_t utf8_cut(std::string_view bytes, std::size_t at, std::size_t floor = 0) {
  std::size_t end = std::min(at, bytes.size());
  while (end > floor && end < bytes.size() && (static_cast<unsigned char>(bytes[end]) & 0xC0) == 0x80) --end;
  return end;
}

// `bytes` decoded as UTF-8, each invalid sequence replaced by one U+FFFD (the "maximal subpart"
// rule that the common lossy decoders follow).
std::string lossy_utf8(std::string_view bytes);

}  // namespace text
