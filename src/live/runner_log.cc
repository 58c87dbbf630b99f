#include "live/runner_log.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "store/error.h"
#include "store/files.h"
#include "text/controls.h"

namespace pelk::live {

RunnerLog::RunnerLog(StateRoot root, LiveFiles files, std::function<void(std::string_view)> console)
    : root_(std::move(root)), files_(std::move(files)), console_(std::move(console)) {}

void RunnerLog::open() {
  root_.make_dirs(files_.dir);
  file_ = root_.open_file(files_.log(), O_WRONLY | O_APPEND | O_CREAT);
  struct stat st;
  size_ = ::fstat(file_.get(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
}

void RunnerLog::operator()(std::string_view text) {
  // Lines quote messages and the host's errors: nothing in them may act on a terminal that shows them.
  std::string line = utc_now_rfc3339() + " " + text::visible_text(text) + "\n";
  if (console_) console_(text);
  // The log must never end the runner: a line it cannot keep is lost, the runner goes on.
  try {
    if (!file_ || size_ >= kRotateAt) {
      if (file_ && size_ >= kRotateAt) {
        file_.reset();
        root_.rename_entry(files_.log(), files_.old_log());
      }
      open();
    }
    write_all(file_.get(), line, files_.log().string());
    size_ += line.size();
  } catch (const Error&) {
    file_.reset();
  }
}

}  // namespace pelk::live
