// The Psyche's prompt template (plugin/qev/prompts/psyche.md): found, read and filled in. Its
// placeholders are {{psyche_id}}, {{self_id}} and {{period}}; a template that lacks one, or
// names another, is refused rather than sent half filled.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace pelk::live {

namespace fs = std::filesystem;

// Where the template is looked for, relative to an installed pelk and to the source tree.
inline constexpr std::string_view kTemplateBelowShare = "share/pelk/plugin/qev/prompts/psyche.md";
inline constexpr std::string_view kTemplateInSource = "plugin/qev/prompts/psyche.md";

// A prompt goes to the agent host as one argument, which the kernel takes up to 128 KiB.
inline constexpr std::size_t kMaxTemplateBytes = 100 * 1024;

struct TemplateValues {
  std::string psyche_id;
  std::string self_id;
  int period_seconds = 0;
};

// The first of `candidates` that exists. Throws pelk::Error naming them all when none does.
fs::path find_template(const std::vector<fs::path>& candidates);

// The template at `path`: valid UTF-8, at most kMaxTemplateBytes. Throws pelk::Error.
std::string read_template(const fs::path& path);

// `text` with each placeholder replaced. Throws pelk::Error (naming `source`) when one of the
// three is missing or another {{name}} appears.
std::string fill_template(std::string_view text, const TemplateValues& values, std::string_view source);

}  // namespace pelk::live
