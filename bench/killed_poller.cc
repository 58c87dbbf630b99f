// Killed-poller loss: `count` messages of 1 KB are queued at one perch, then `pelk poll x --format
// jsonl` hands them out into a slow reader and is killed with SIGKILL at a random moment, again
// and again, a new poller started after each kill, until every message is out. The ids in the
// output show which message was lost (never handed out whole) and which came twice; a repeat is
// charged to the kill before it. At most the message being written at a kill may repeat.
//
//   killed_poller [--json] [count] [pelk]      (defaults: 1000, the pelk built beside it)
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "process/process.h"
#include "support/scratch_home.h"

namespace {

using Clock = std::chrono::steady_clock;

// The body of message i: "m<i>" and filling to 1 KB. Its first word is its number in the output.
std::string body(int i) {
  std::string text = "m";
  text += std::to_string(i) + " ";
  text.resize(1023, '.');
  return text + "\n";
}

// The message numbers of the whole lines of jsonl output ("body":"m<i> ....").
std::vector<int> numbers_in(const std::string& output) {
  std::vector<int> numbers;
  const std::string key = "\"body\":\"m";
  std::size_t at = 0;
  for (std::size_t end; (end = output.find('\n', at)) != std::string::npos; at = end + 1) {
    std::size_t found = output.find(key, at);
    if (found == std::string::npos || found > end) continue;
    numbers.push_back(std::atoi(output.c_str() + found + key.size()));
  }
  return numbers;
}

// Reads a poller's output slowly: 4 KB, then a pause of 1 ms, until it ends.
std::string read_slowly(int fd) {
  std::string text;
  process::read_chunks(
      fd,
      [&text](std::string_view chunk) {
        text.append(chunk);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      },
      4096);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  bool json = argc > 1 && std::string(argv[1]) == "--json";
  int first = json ? 2 : 1;
  int count = argc > first ? std::atoi(argv[first]) : 1000;
  std::string pelk = argc > first + 1 ? argv[first + 1] : PELK_LOCATION;
  if (count < 1 || argc > first + 2) {
    std::fprintf(stderr, "usage: killed_poller [--json] [count] [pelk]\n");
    return 2;
  }
  try {
    ::signal(SIGPIPE, SIG_IGN);
    pelk::testing::ScratchHome home("killed_poller", pelk);
    if (!home.run({"setup", "x"}).status.success()) throw std::runtime_error("pelk setup x failed");
    for (int i = 0; i < count; ++i) {
      process::Output sent = home.run({"deliver", "x", "s"}, body(i));
      if (!sent.status.success()) throw std::runtime_error("pelk deliver failed: " + sent.stderr_bytes);
    }

    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> moment_us(0, 60000);
    std::map<int, int> seen;  // message -> times handed out whole
    int kills = 0, most_repeats_after_a_kill = 0, rounds = 0;
    // Each round hands some messages out; a round without a kill ends the run.
    for (bool last = false; !last; ++rounds) {
      last = static_cast<int>(seen.size()) >= count || rounds >= 500;
      std::vector<std::string> args = {"poll", "x", "--format", "jsonl"};
      if (last) args.insert(args.end(), {"--once", "--timeout", "0"});
      process::Child poller = home.pelk(args)
                                  .stdin_mode(process::Stdio::Null)
                                  .stdout_mode(process::Stdio::Piped)
                                  .stderr_mode(process::Stdio::Null)
                                  .spawn();
      process::Fd out = *poller.take_stdout();
      std::string output;
      std::thread reader([&output, fd = out.get()] { output = read_slowly(fd); });
      if (!last) {
        std::this_thread::sleep_for(std::chrono::microseconds(moment_us(random)));
        poller.kill();
        ++kills;
      }
      poller.wait();
      reader.join();
      int repeats = 0;
      for (int n : numbers_in(output)) {
        if (seen[n]++ > 0) ++repeats;
      }
      if (rounds > 0) most_repeats_after_a_kill = std::max(most_repeats_after_a_kill, repeats);
    }
    std::size_t lost = 0, duplicated = 0;
    for (int i = 0; i < count; ++i) {
      auto it = seen.find(i);
      if (it == seen.end()) {
        ++lost;
      } else {
        duplicated += static_cast<std::size_t>(it->second - 1);
      }
    }
    if (json) {
      std::printf("{\"messages\":%d,\"kills\":%d,\"lost\":%zu,\"duplicated\":%zu,\"most_repeats_after_a_kill\":%d}\n",
                  count, kills, lost, duplicated, most_repeats_after_a_kill);
    } else {
      std::printf("%d messages of 1 KB into a slow reader, %d kills at random moments:\n", count, kills);
      std::printf("  lost %zu, repeated %zu (at most %d after one kill)\n", lost, duplicated,
                  most_repeats_after_a_kill);
    }
    return lost == 0 && most_repeats_after_a_kill <= 1 ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "killed_poller: %s\n", e.what());
    return 1;
  }
}
