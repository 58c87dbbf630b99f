// What a Psyche sends: the marked blocks of the final text of its turn, [REPLY], [NOTIFY] and
// [COMMUNE], each marker on a line of its own, no nesting, at most one block of each kind (see
// sections.h for what makes a block malformed). Everything outside the blocks is dropped.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelk::live {

enum class BlockKind { Reply, Notify, Commune };
inline constexpr std::array<BlockKind, 3> kBlockKinds = {BlockKind::Reply, BlockKind::Notify, BlockKind::Commune};

// "[REPLY]", "[NOTIFY]", "[COMMUNE]".
std::string block_marker(BlockKind kind);

struct TurnBlocks {
  // The text of each kind's one well-formed, non-empty block, byte for byte.
  std::array<std::optional<std::string>, 3> text;
  // One line per kind that sends nothing although the turn marked it: "[REPLY] dropped: <why>".
  std::vector<std::string> dropped;

  const std::optional<std::string>& of(BlockKind kind) const { return text[static_cast<std::size_t>(kind)]; }
};

TurnBlocks parse_blocks(std::string_view turn_text);

}  // namespace pelk::live
