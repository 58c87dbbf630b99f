/*
 * Takes a prompt template from a list of possible places to finished text. find_template picks the
 * path, read_template loads it and checks its size and encoding, and fill_template puts the values
 * in during a single pass from left to right. Whatever goes wrong is thrown as an error that says
 * which template or which places were involved.
 */
#include "live/prompt_template.h"

#include <array>
#include <optional>
#include <utility>

#include "store/error.h"
#include "store/files.h"
#include "text/utf8.h"

namespace pelk::live {

// Order is precedence: an earlier candidate hides the later ones. Existence is all that counts
// here; whether the file can be used shows in read_template.
fs::path find_template(const std::vector<fs::path>& candidates) {
  std::string looked;
  for (const fs::path& candidate : candidates) {
    if (path_exists(candidate)) return candidate;
    looked += (looked.empty() ? "" : ", ") + candidate.string();
  }
  throw failure("cannot find the Psyche's prompt template (looked at " + looked +
                "); install pelk with its plugin, or name one with --template <file>");
}

std::string read_template(const fs::path& path) {
  std::optional<std::string> text;
  try {
    text = read_file(path);
  } catch (const Error& e) {
    throw failure("cannot read the Psyche's prompt template: " + std::string(e.what()));
  }
  if (!text) throw failure("the Psyche's prompt template " + path.string() + " does not exist");
  // The size is taken before filling, so the values come on top of it; the limit of 100 KiB leaves
  // 28 KiB below the kernel's 128.
  if (text->size() > kMaxTemplateBytes) {
    throw failure("the Psyche's prompt template " + path.string() + " has " + std::to_string(text->size()) +
                  " bytes; the agent host takes a prompt of at most " + std::to_string(kMaxTemplateBytes));
  }
  if (!text::is_valid_utf8(*text)) {
    throw failure("the Psyche's prompt template " + path.string() + " is not UTF-8 text");
  }
  return std::move(*text);
}

std::string fill_template(std::string_view text, const TemplateValues& values, std::string_view source) {
  const std::array<std::pair<std::string_view, std::string>, 3> fills = {
      {{"psyche_id", values.psyche_id},
       {"self_id", values.self_id},
       {"period", std::to_string(values.period_seconds)}}};
  // Runs parallel to `fills`: used[i] says whether fills[i] has appeared.
  std::array<bool, 3> used = {};
  std::string filled;
  filled.reserve(text.size() + 1024);
  for (std::size_t at = 0;;) {
    const std::size_t open = text.find("{{", at);
    if (open == std::string_view::npos) {
      filled += text.substr(at);
      break;
    }
    const std::size_t close = text.find("}}", open + 2);
    // An unclosed "{{" gets an empty name, which matches no fill, so it ends in the same error as
    // an unknown name.
    const std::string_view name =
        close == std::string_view::npos ? std::string_view() : text.substr(open + 2, close - open - 2);
    std::size_t index = fills.size();
    for (std::size_t i = 0; i < fills.size(); ++i) {
      // The match is exact: "{{ period }}" with blanks is unknown, and so is "{{{period}}", whose
      // name is read as "{period".
      if (fills[i].first == name) index = i;
    }
    if (index == fills.size()) {
      throw failure("the Psyche's prompt template " + std::string(source) + " has an unknown placeholder \"" +
                    std::string(text.substr(open, std::min<std::size_t>(40, text.size() - open))) +
                    "\"; it knows {{psyche_id}}, {{self_id}} and {{period}}");
    }
    filled += text.substr(at, open - at);
    // The value goes to the output and the search resumes in `text` behind the closing braces, so
    // braces inside a value are not expanded.
    filled += fills[index].second;
    used[index] = true;
    at = close + 2;
  }
  for (std::size_t i = 0; i < fills.size(); ++i) {
    if (!used[i]) {
      throw failure("the Psyche's prompt template " + std::string(source) + " lacks {{" + std::string(fills[i].first) +
                    "}}: a Psyche must be told its id, its Self's id and its period");
    }
  }
  return filled;
}

}  // namespace pelk::live
