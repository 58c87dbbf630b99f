/*
 * Tells whether a headless host can still start a turn, from two sources: a small JSON note per
 * host pid and the host's standard input. The note functions read the note, change one part and
 * write it back whole. HostInput reads the host's command line to decide whether its input matters
 * and, if so, watches it for a hang-up. RunEnd joins both in one epoll descriptor: a caller waits
 * on it, then asks over(). Turn ends and process starts are both counted from boot, so they can be
 * compared.
 */
#include "store/host_run.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "store/error.h"
#include "store/ids.h"
#include "store/record.h"

namespace pelk {

namespace {

fs::path note_path(const StateRoot& root, std::int64_t host_pid) {
  return root.hosts() / (std::to_string(host_pid) + ".json");
}

void write_note(const StateRoot& root, std::int64_t host_pid, const HostNote& note) {
  OrderedJson json = OrderedJson::object();
  // An unset field is left out of the object, so read_host_note gives it back as unset.
  if (note.session_id) json["session_id"] = *note.session_id;
  if (note.turn_ended) json["turn_ended"] = *note.turn_ended;
  root.make_dirs(root.hosts());
  root.write_file_atomic(note_path(root, host_pid), json.dump());
}

// The host's command line, its arguments apart.
std::vector<std::string> command_line(std::int64_t pid) {
  std::vector<std::string> args;
  std::optional<std::string> text;
  try {
    text = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  } catch (const Error&) {
    return args;
  }
  if (!text) return args;
  // Each argument ends with a NUL: "sh\0-c\0" gives "sh" and "-c", and the last NUL adds no empty
  // argument because the loop stops at the end of the text.
  for (std::size_t start = 0; start < text->size();) {
    std::size_t end = text->find('\0', start);
    if (end == std::string::npos) end = text->size();
    args.push_back(text->substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// The option may be one argument with '=' or two in a row; the bound on i + 1 covers an option
// that ends the command line.
bool reads_stream_json(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--input-format=stream-json") return true;
    if (args[i] == "--input-format" && i + 1 < args.size() && args[i + 1] == "stream-json") return true;
  }
  return false;
}

// The host's standard input, the same open file: taken from the host through a pidfd (a socket,
// as Node gives its children, cannot be opened again), else opened again through /proc (a pipe).
UniqueFd host_stdin(std::int64_t host_pid) {
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(host_pid), 0)));
  if (pidfd) {
    // The 0 after the pidfd is the descriptor number in the host, its standard input.
    UniqueFd taken(static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd.get(), 0, 0)));
    if (taken) {
      ::fcntl(taken.get(), F_SETFD, FD_CLOEXEC);
      return taken;
    }
  }
  const std::string path = "/proc/" + std::to_string(host_pid) + "/fd/0";
  // O_NONBLOCK lets the open of a pipe return at once even when no writer is left.
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
}

}  // namespace

HostMode host_mode(const Environment& environment) {
  return environment.host_attended == "1" && environment.host_entrypoint == "cli" ? HostMode::Terminal
                                                                                  : HostMode::Headless;
}

HostNote read_host_note(const StateRoot& root, std::int64_t host_pid) {
  HostNote note;
  std::optional<std::string> text;
  try {
    text = read_file(note_path(root, host_pid));
  } catch (const Error&) {
    return note;
  }
  if (!text) return note;
  // With exceptions off, broken JSON gives a discarded value, which is not an object and so ends
  // as an empty note.
  OrderedJson json = OrderedJson::parse(*text, nullptr, false);
  if (!json.is_object()) return note;
  // Each field is checked on its own, so a bad session id does not cost a good turn_ended.
  if (auto it = json.find("session_id"); it != json.end() && it->is_string() && is_valid_id(it->get<std::string>())) {
    note.session_id = it->get<std::string>();
  }
  if (auto it = json.find("turn_ended"); it != json.end() && it->is_number_integer()) {
    note.turn_ended = it->get<std::int64_t>();
  }
  return note;
}

void note_host_session(const StateRoot& root, std::int64_t host_pid, std::string_view session_id) {
  HostNote note = read_host_note(root, host_pid);
  if (note.session_id != session_id) note.turn_ended.reset();  // another session: none of its turns ended yet
  note.session_id = std::string(session_id);
  write_note(root, host_pid, note);
}

void note_turn_ended(const StateRoot& root, std::int64_t host_pid) {
  HostNote note = read_host_note(root, host_pid);
  note.turn_ended = boot_time_ns();
  write_note(root, host_pid, note);
}

void forget_host_session(const StateRoot& root, std::int64_t host_pid, std::string_view session_id) {
  // A missing note has no session id, which equals no string, so nothing is removed then.
  if (read_host_note(root, host_pid).session_id == session_id) root.remove_file(note_path(root, host_pid));
}

std::int64_t boot_time_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::int64_t process_started_ns() {
  std::optional<std::string> stat = read_file("/proc/self/stat");
  const std::size_t close = stat ? stat->rfind(')') : std::string::npos;
  if (close == std::string::npos) throw failure("cannot read /proc/self/stat");
  // Field 22, starttime; the fields after the name start with the third.
  std::size_t at = close + 2;
  // Nineteen steps lead from field 3 to field 22. Counting starts after the last ')' because
  // blanks in the name would shift the fields.
  for (int field = 3; field < 22 && at != std::string::npos; ++field) {
    at = stat->find(' ', at);
    if (at != std::string::npos) ++at;
  }
  if (at == std::string::npos) throw failure("cannot read this process's start time");
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  const std::int64_t ticks = std::stoll(stat->substr(at, stat->find(' ', at) - at));
  // With 100 ticks a second, one tick is 10,000,000 ns, so 250 ticks give 2,500,000,000 ns.
  return ticks * (1'000'000'000 / (ticks_per_second > 0 ? ticks_per_second : 100));
}

// Three outcomes are kept apart for finished(): not streamed means finished, never_ends_ means
// open for good, and a streamed input without a descriptor means finished. Only a pipe or a socket
// keeps its descriptor.
HostInput::HostInput(std::int64_t host_pid) {
  streamed_ = reads_stream_json(command_line(host_pid));
  if (!streamed_) return;
  fd_ = host_stdin(host_pid);
  struct stat st {};
  if (!fd_ || ::fstat(fd_.get(), &st) != 0 || ::isatty(fd_.get())) {
    never_ends_ = true;
    fd_.reset();
    return;
  }
  if (!S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode)) fd_.reset();  // a file: read to its end at once
}

bool HostInput::finished() const {
  if (!streamed_) return true;
  if (never_ends_) return false;
  if (!fd_) return true;
  // POLLIN is not asked for, so input waiting to be read does not count as an end. POLLRDHUP
  // covers a socket whose peer has shut down its writing side. The timeout of 0 makes this a look,
  // not a wait.
  pollfd hang_up{fd_.get(), POLLRDHUP, 0};
  return ::poll(&hang_up, 1, 0) > 0 && (hang_up.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
}

RunEnd::RunEnd(const StateRoot& root, std::int64_t host_pid)
    : root_(root), host_pid_(host_pid), started_(process_started_ns()), input_(host_pid) {
  // The directory must exist before a watch can be put on it.
  root_.make_dirs(root_.hosts());
  // IN_MOVED_TO reports a note renamed into place, IN_CLOSE_WRITE one written directly.
  notes_.add(root_.hosts(), IN_MOVED_TO | IN_CLOSE_WRITE);
  poll_fd_ = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
  if (!poll_fd_) throw failure(errno_text("cannot wait for the agent host", errno));
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = notes_.fd();
  ::epoll_ctl(poll_fd_.get(), EPOLL_CTL_ADD, notes_.fd(), &event);
  // The input may have ended before this point; it is then never added to the set, and over() has
  // nothing to take out.
  input_finished_ = input_.finished();
  if (!input_finished_ && input_.fd() >= 0) {
    event.events = EPOLLRDHUP;  // a hang-up is reported whatever is asked
    event.data.fd = input_.fd();
    ::epoll_ctl(poll_fd_.get(), EPOLL_CTL_ADD, input_.fd(), &event);
  }
}

bool RunEnd::over() {
  // Draining comes before the note is read: a note written after the drain makes the descriptor
  // readable again, so its change is not lost.
  notes_.drain();
  // Once seen, the end of the input is remembered, and the descriptor is taken out of the set only
  // once.
  if (!input_finished_ && input_.finished()) {
    input_finished_ = true;
    ::epoll_ctl(poll_fd_.get(), EPOLL_CTL_DEL, input_.fd(), nullptr);  // else it stays readable
  }
  if (!input_finished_) return false;
  const std::optional<std::int64_t> ended = read_host_note(root_, host_pid_).turn_ended;
  // A turn that ended before this process started belongs to the time before the listener and does
  // not end the run.
  return ended && *ended >= started_;
}

}  // namespace pelk
