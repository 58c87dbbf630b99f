/*
 * Classifies UTF-8 one sequence at a time. next_utf8_sequence judges the front of its input and
 * reports a length of at least one, valid or not, so the loops built on it advance and end. It
 * reads the first byte unchecked; both callers here make sure that one is left.
 */
#include "text/utf8.h"

namespace text {

Utf8Sequence next_utf8_sequence(std::string_view bytes) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  const unsigned char lead = at(0);
  if (lead < 0x80) return {1, true};
  std::size_t length;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  // C0 and C1 are left out because they could only encode ASCII in two bytes.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) lo = 0xA0;  // overlong
    if (lead == 0xED) hi = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) lo = 0x90;  // overlong
    if (lead == 0xF4) hi = 0x8F;  // past U+10FFFF
  } else {
    return {1, false};
  }
  // `k` counts the bytes accepted so far, so it is the length to report on failure. E2 9B at the
  // end of input gives {2, false}; ED A0 gives {1, false}, as A0 is above the limit of 9F.
  for (std::size_t k = 1; k < length; ++k) {
    if (k >= bytes.size()) return {k, false};
    const unsigned char b = at(k);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return {k, false};
  }
  return {length, true};
}

std::size_t valid_utf8_prefix(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // ASCII runs are the common case: no call per byte.
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Sequence sequence = next_utf8_sequence(bytes.substr(i));
    // Stops at the start of the bad sequence, so a character cut off at the end is not counted.
    if (!sequence.valid) return i;
    i += sequence.length;
  }
  return i;
}

std::string lossy_utf8(std::string_view bytes) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const Utf8Sequence sequence = next_utf8_sequence(bytes);
    // One replacement per reported length: a cut F0 9F 92 gives one U+FFFD, ED A0 80 gives three.
    out.append(sequence.valid ? bytes.substr(0, sequence.length) : kReplacement);
    bytes.remove_prefix(sequence.length);
  }
  return out;
}

}  // namespace text
