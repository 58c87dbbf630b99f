#include "cli/context.h"

#include <cerrno>

#include "store/error.h"
#include "store/files.h"
#include "text/controls.h"

namespace pelk::cli {

namespace {

// A stream that cannot be written (a closed pipe, a full disk) loses the text, not the command:
// what the command did stays done and its exit status says how it went.
void write_quietly(int fd, std::string_view bytes) {
  try {
    write_all(fd, bytes, "a standard stream");
  } catch (const Error&) {
  }
}

}  // namespace

const Store& Context::store() {
  if (!store_) store_.emplace(StateRoot::locate(environment_));
  return *store_;
}

std::string Context::read_input() const {
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(streams_.in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw failure(errno_text("cannot read standard input", errno));
    }
    if (n == 0) return bytes;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
}

void Context::out(std::string_view bytes) const { write_all(streams_.out, bytes, "standard output"); }

void Context::marker(std::string_view text) const {
  std::string line = text::visible_text(text);
  if (diverted_) {
    try {
      diverted_(line);
      return;
    } catch (const std::exception&) {
      // Standard error, then: better said where it may alarm than not at all.
    }
  }
  line += '\n';
  write_quietly(streams_.err, line);
}

void Context::note(std::string_view text) const { marker(text); }

void Context::err(std::string_view bytes) const { write_quietly(streams_.err, text::visible_text(bytes)); }

int Context::failed(const std::exception& e) const {
  if (*e.what() != '\0') write_quietly(streams_.err, text::visible_text(std::string("pelk: ") + e.what()) + "\n");
  const auto* error = dynamic_cast<const Error*>(&e);
  return static_cast<int>(error ? error->exit() : Exit::Failure);
}

}  // namespace pelk::cli
