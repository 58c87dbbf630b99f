// The Psyche prompt template (plugin/qev/prompts/psyche.md) exactly as it was when this
// executable was built; the build regenerates it whenever the file changes.
#pragma once

#include <string_view>

namespace native_pelk {

extern const std::string_view kPsycheTemplate;

}  // namespace native_pelk
