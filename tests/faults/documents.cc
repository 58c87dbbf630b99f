/*
 * Makes a fresh copy of the plugin directory and applies a fault's changes to it in order, so a
 * later change to a file sees the result of an earlier one. A removal or replacement that finds
 * nothing throws, leaving the copy partly changed.
 */
#include "faults/documents.h"

#include <fstream>
#include <stdexcept>

#include "testkit/read_file.h"

namespace faults {

namespace fs = std::filesystem;

namespace {

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // Closes before the test, because buffered bytes may fail to reach the file only at this point.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string replaced(const std::string& text, const DocumentChange& c) {
  std::string out;
  std::size_t at = 0;
  // Goes on after each match in the original text, so inserted text is not searched: "aa" to "a"
  // turns "aaaa" into "aa".
  for (std::size_t hit; (hit = text.find(c.from, at)) != std::string::npos; at = hit + c.from.size()) {
    out.append(text, at, hit - at);
    out += c.to;
  }
  out.append(text, at);
  return out;
}

}  // namespace

void write_documents(const Fault& fault, const fs::path& project_root, const fs::path& out) {
  // Files left from an earlier copy would make fs::copy fail.
  fs::remove_all(out / "plugin");
  fs::create_directories(out);
  fs::copy(project_root / "plugin", out / "plugin", fs::copy_options::recursive);
  for (const DocumentChange& c : fault.documents) {
    fs::path path = out / c.path;
    switch (c.kind) {
      case DocumentChange::Kind::Remove:
        if (!fs::remove(path)) throw std::runtime_error(c.path + " does not exist, so it cannot be removed");
        break;
      case DocumentChange::Kind::Append:
        write_bytes(path, testkit::read_file(path) + c.to);
        break;
      case DocumentChange::Kind::Replace: {
        std::string text = testkit::read_file(path);
        if (text.find(c.from) == std::string::npos) {
          throw std::runtime_error("\"" + c.from + "\" does not occur in " + c.path +
                                   ", so replacing it alters nothing");
        }
        write_bytes(path, replaced(text, c));
        break;
      }
    }
  }
}

}  // namespace faults
