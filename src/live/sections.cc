/*
 * Reads the text once, line by line, and tracks at most one open section across all kinds. Each
 * kind gathers its outcome in a Kind while the scan runs; a line that breaks a rule records a
 * problem but the scan goes on, so other kinds can still be read. The bodies are copied out only
 * after the last line, because a later line can still spoil a section that was already closed.
 */
#include "live/sections.h"

#include <cstddef>

namespace pelk::live {

namespace {

std::string_view trimmed(std::string_view s) {
  const std::size_t first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// Whether `line` is `marker` with something added: spaces around it, or words before its last
// character ("[REPLY to=x]" for "[REPLY]").
bool looks_like(std::string_view line, std::string_view marker) {
  const std::string_view bare = trimmed(line);
  // An exact marker is no lookalike; the same text with blanks around it is.
  if (bare == marker) return bare != line;
  const std::string_view head = marker.substr(0, marker.size() - 1);
  // For "[REPLY]" the head is "[REPLY": "[REPLY to=x]" matches, while "[REPLYING]" does not, since
  // a blank must follow the head.
  return bare.size() > marker.size() && bare.starts_with(head) && bare.back() == marker.back() &&
         (bare[head.size()] == ' ' || bare[head.size()] == '\t');
}

struct Kind {
  std::size_t opened = 0;
  std::optional<std::size_t> start, end;  // the body's bytes
  std::optional<std::string> problem;
  void fail(std::string why) {
    if (!problem) problem = std::move(why);
  }
};

}  // namespace

std::vector<SectionRead> read_sections(std::string_view text, const std::vector<SectionMarkers>& markers) {
  std::vector<Kind> kinds(markers.size());
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t open = kNone;  // the kind whose section is open
  std::size_t body_start = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t eol = text.find('\n', at);
    const std::size_t next = eol == std::string_view::npos ? text.size() : eol + 1;
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(at, eol - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    for (std::size_t k = 0; k < markers.size(); ++k) {
      const SectionMarkers& m = markers[k];
      if (line == m.open) {
        // The outer section stays open after this, so its own closing line is still matched and
        // not reported as a stray one.
        if (open != kNone) {
          kinds[open].fail("it holds a " + m.open + " line: sections do not nest");
          kinds[k].fail(m.open + " inside " + markers[open].open + ": sections do not nest");
          break;
        }
        if (++kinds[k].opened > 1) kinds[k].fail("more than one " + m.open + " section");
        open = k;
        body_start = next;
      } else if (line == m.close) {
        if (open == k) {
          kinds[k].start = body_start;
          // `at` is where the closing line begins, so the body keeps the line feed before it. A
          // closing line right after the opening gives an empty body, not an unset one.
          kinds[k].end = at;
          open = kNone;
        } else if (open != kNone) {
          kinds[open].fail("it holds a " + m.close + " line: sections do not nest");
          kinds[k].fail(m.close + " inside " + markers[open].open + ": sections do not nest");
        } else {
          kinds[k].fail(m.close + " without an open " + m.open);
        }
      } else if (looks_like(line, m.open) || looks_like(line, m.close)) {
        const bool closing = looks_like(line, m.close);
        kinds[k].fail("a marker line that is not exactly " + m.open + " or " + m.close + ": \"" +
                      std::string(line.substr(0, 80)) + "\"");
        if (open != kNone && open != k) {
          kinds[open].fail("it holds a line like " + (closing ? m.close : m.open) + ": sections do not nest");
        } else if (open == k && closing) {
          // A malformed closing still ends its section, so that the next kind's opening is not
          // taken for a nested one.
          open = kNone;
        } else if (open == kNone && !closing) {
          // An opening with words in it still opens, so that what it holds is not taken for more.
          ++kinds[k].opened;
          open = k;
          body_start = next;
        }
      } else {
        // Not a marker of this kind, so the next is tried; the first kind that matches takes the
        // line and leaves the loop.
        continue;
      }
      break;
    }
    at = next;
  }
  if (open != kNone) kinds[open].fail(markers[open].open + " is never closed by " + markers[open].close);

  std::vector<SectionRead> reads(markers.size());
  for (std::size_t k = 0; k < markers.size(); ++k) {
    // A problem outweighs a body: two complete [REPLY] sections set start and end, yet only the
    // problem is handed back. A kind that never appeared leaves both fields unset.
    if (kinds[k].problem) {
      reads[k].problem = kinds[k].problem;
    } else if (kinds[k].start) {
      reads[k].body = std::string(text.substr(*kinds[k].start, *kinds[k].end - *kinds[k].start));
    }
  }
  return reads;
}

}  // namespace pelk::live
