/*
 * Feeds await_marker from a real pipe that is filled before the call, so no second thread is
 * needed. The cases differ in the text and in whether the write end is closed: an open end without
 * the marker can only run into the deadline, a closed one gives the end of the output. The
 * callback gathers the lines for comparison with the expected ones.
 */
#include "live/start.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "posix/unique_fd.h"

namespace pelk::live {
namespace {

struct Pipe {
  Pipe() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  }
  // A gtest ASSERT needs a function that returns void; on failure it leaves only this one, not the
  // test.
  void write(std::string_view text) const {
    ASSERT_EQ(::write(write_end.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  posix::UniqueFd read_end, write_end;
};

TEST(AwaitMarker, PassesEachLineOnUntilTheMarkersOwnOrTheEnd) {
  struct Case {
    const char* what;
    std::string written;
    bool close;
    StartEnd end;
    std::vector<std::string> lines;
  } cases[] = {
      {"the marker",
       "pelk live: starting\nLIVE:lead-psyche\nnot read\n",
       false,
       StartEnd::Marked,
       {"pelk live: starting", "LIVE:lead-psyche"}},
      {"a line that only holds the marker is not it",
       "x LIVE:lead-psyche\nLIVE:lead-psyche-2\n",
       false,
       StartEnd::TimedOut,
       {"x LIVE:lead-psyche", "LIVE:lead-psyche-2"}},
      {"the runner ended",
       "pelk: cannot start\nno line feed",
       true,
       StartEnd::Ended,
       {"pelk: cannot start", "no line feed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pipe pipe;
    pipe.write(c.written);
    if (c.close) pipe.write_end.reset();
    // Holds copies, since the views given to the callback do not outlast it.
    std::vector<std::string> lines;
    // The 50 ms are spent in full only by the case that times out.
    const StartEnd end = await_marker(pipe.read_end.get(), "LIVE:lead-psyche",
                                      std::chrono::steady_clock::now() + std::chrono::milliseconds(50),
                                      [&](std::string_view line) { lines.emplace_back(line); });
    EXPECT_EQ(end, c.end);
    EXPECT_EQ(lines, c.lines);
  }
}

}  // namespace
}  // namespace pelk::live
