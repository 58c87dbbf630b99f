/*
 * Fits each non-empty section to its line and byte limits and joins the results with blank lines.
 */
#include "cli/session_context.h"

#include <algorithm>

#include "text/utf8.h"

namespace pelk::cli {

std::string fit_section(const std::string& text, std::size_t budget, std::size_t max_lines) {
  // The end of the first `max_lines` lines.
  std::size_t end = text.size();
  std::size_t lines = 0;
  for (std::size_t at = 0; at < text.size() && max_lines > 0;) {
    const std::size_t eol = text.find('\n', at);
    // A newline that ends the text opens no further line, so "a\nb\nc\n" fits in three.
    if (++lines == max_lines && eol != std::string::npos && eol + 1 < text.size()) {
      end = eol;
      break;
    }
    if (eol == std::string::npos) break;
    at = eol + 1;
  }
  if (max_lines == 0) end = 0;
  if (end == text.size() && text.size() <= budget) return text;
  // Room for the note as it is at its longest.
  const std::size_t room = std::string(" [cut here: " + std::to_string(text.size()) + " more bytes]").size();
  // A 20000-byte line with a budget of 600 reserves 29 bytes, keeps at most 571 and, cut there,
  // reports 19429 more. That count never has more digits than the whole size, so the reserve
  // suffices.
  end = text::utf8_cut(text, std::min(end, budget > room ? budget - room : 0));
  return text.substr(0, end) + " [cut here: " + std::to_string(text.size() - end) + " more bytes]";
}

std::string compose_context(const std::vector<ContextSection>& sections) {
  std::string whole;
  for (const ContextSection& section : sections) {
    if (section.text.empty()) continue;
    if (!whole.empty()) whole += "\n\n";
    whole += fit_section(section.text, section.budget, section.max_lines);
  }
  return whole;
}

}  // namespace pelk::cli
