/*
 * Splits a turn's final text into at most one block per kind: read_sections gets one marker pair
 * for each entry of kBlockKinds, and each result goes to text or to dropped. One index runs
 * through kBlockKinds, the reads and TurnBlocks::text, and of() uses the enum value as that index,
 * so enum and array must keep the same order.
 */
#include "live/blocks.h"

#include "live/sections.h"

namespace pelk::live {

std::string block_marker(BlockKind kind) {
  switch (kind) {
    case BlockKind::Reply:
      return "[REPLY]";
    case BlockKind::Notify:
      return "[NOTIFY]";
    case BlockKind::Commune:
      return "[COMMUNE]";
  }
  return "[?]";
}

TurnBlocks parse_blocks(std::string_view turn_text) {
  std::vector<SectionMarkers> markers;
  for (BlockKind kind : kBlockKinds) {
    const std::string open = block_marker(kind);
    // "[REPLY]" without its first bracket is "REPLY]", which gives "[/REPLY]".
    markers.push_back({open, "[/" + open.substr(1)});
  }
  const std::vector<SectionRead> reads = read_sections(turn_text, markers);
  TurnBlocks blocks;
  for (std::size_t k = 0; k < kBlockKinds.size(); ++k) {
    const std::string name = block_marker(kBlockKinds[k]);
    if (reads[k].problem) {
      blocks.dropped.push_back(name + " dropped: " + *reads[k].problem);
    } else if (reads[k].body && reads[k].body->find_first_not_of(" \t\r\n") == std::string::npos) {
      // A message that says nothing would still wake its reader.
      blocks.dropped.push_back(name + " dropped: the block is empty");
    } else {
      // A kind the turn never marked also lands here: no problem, no body, so its text stays unset
      // and nothing is reported.
      blocks.text[k] = reads[k].body;
    }
  }
  return blocks;
}

}  // namespace pelk::live
