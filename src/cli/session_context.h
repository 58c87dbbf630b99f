// The context that the SessionStart hook gives the agent, in sections: who the agent is in pelk
// and how it hears, what waits for it, the live context it saved, and the perches of the machine.
// The agent host passes on at most 8,000 UTF-16 code units and 200 lines of a plugin hook's
// context and cuts the rest without a word, so each section has a budget of its own, in bytes
// (never fewer than code units) and lines, and is cut to it with a note; the four together stay
// below the host's limit. Each section's text is its owner's: this file only lays them out.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace pelk::cli {

struct ContextSection {
  std::string text;
  std::size_t budget = 0;     // bytes
  std::size_t max_lines = 0;  // lines
};

inline constexpr std::size_t kIdentityBudget = 2200;
inline constexpr std::size_t kWaitingBudget = 600;
inline constexpr std::size_t kSavedContextBudget = 3200;
inline constexpr std::size_t kPerchesBudget = 1600;
inline constexpr std::size_t kSavedContextLines = 150;
// The whole, as the host counts it: below its 8,000 code units and 200 lines.
inline constexpr std::size_t kContextBudget = kIdentityBudget + kWaitingBudget + kSavedContextBudget + kPerchesBudget;
inline constexpr std::size_t kContextLines = 4 + kSavedContextLines;

// `text` cut to `budget` bytes and `max_lines` lines, with the note that says so (and how much
// was left out) inside the budget; `text` itself when it fits. Cuts fall between UTF-8 characters.
std::string fit_section(const std::string& text, std::size_t budget, std::size_t max_lines);

// The sections that have text, each fitted, in order, a blank line between them.
std::string compose_context(const std::vector<ContextSection>& sections);

}  // namespace pelk::cli
