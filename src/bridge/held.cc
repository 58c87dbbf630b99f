/*
 * Keeps messages in batch files, one directory for each sending machine, with an index of them in
 * memory; the bodies stay on disk and are read back by offset when a message is delivered. Loading
 * fills batches_, then hold and release change the records there and leave it to settle to bring
 * the files into line by rewriting, removing or marking them. ids_ and per_perch_ mirror those
 * records, so a record joins or leaves a batch together with a call of add or forget. The batch
 * names are the keys of batches_, which makes each walk over it run from oldest to newest. Nothing
 * here locks, so calls that change an area must not overlap.
 */
#include "bridge/held.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>

#include <nlohmann/json.hpp>

#include "store/address.h"
#include "store/dir_entries.h"
#include "store/error.h"
#include "store/files.h"
#include "store/ids.h"

namespace pelk::bridge {

namespace {

constexpr std::string_view kBatchSuffix = ".held";
constexpr const char* kDroppedFile = "dropped";
// Room for any 64-bit number, as the largest, 18446744073709551615, has 20 digits. Padded with
// zeros to one width, the names sort as text in the order of their numbers.
constexpr std::size_t kDigits = 20;

// Wall-clock time, since the number outlives the process in a file name and held_since turns it
// back into a date. That clock can step back, which next_name makes up for.
std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

std::string batch_name(std::uint64_t ns) {
  char text[32];
  std::snprintf(text, sizeof text, "%020" PRIu64, ns);
  return std::string(text) + std::string(kBatchSuffix);
}

// The arrival time of a batch, from its name: "2026-01-01T00:00:00Z".
std::string held_since(const std::string& name) {
  // The fraction of a second is cut off: "01767225600000000000.held" gives 1767225600, which is
  // 2026-01-01T00:00:00Z.
  return utc_rfc3339(
      std::chrono::sys_seconds(std::chrono::seconds(std::stoull(name.substr(0, kDigits)) / 1000000000ULL)));
}

bool is_batch_name(std::string_view name) {
  // The length has to match exactly, so neither a hidden temporary (".<name>.tmp") nor a batch set
  // aside as "<name>.unreadable" passes for a batch.
  if (name.size() != kDigits + kBatchSuffix.size() || !name.ends_with(kBatchSuffix)) return false;
  for (char c : name.substr(0, kDigits)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

HeldArea::HeldArea(StateRoot root, fs::path dir, HeldBounds bounds)
    : root_(std::move(root)), dir_(std::move(dir)), bounds_(bounds) {
  load(true);
}

std::vector<HeldFigures> HeldArea::read_figures(const fs::path& dir) {
  // This constructor leaves root_ and bounds_ at their defaults. That is enough here, because
  // load(false) does not use root_ and figures() works from memory.
  HeldArea area(dir);
  area.load(false);
  return area.figures();
}

void HeldArea::load(bool tidy) {
  DirEntries machines(dir_, IfAbsent::EmptyIfNoEntry);
  while (std::optional<DirEntries::Entry> entry = machines.next()) {
    const std::string machine(entry->name);
    if (machines.is_dir(*entry) && is_valid_id(machine)) load_machine(machine, tidy);
  }
}

void HeldArea::add(const Record& record) {
  ids_.insert(record.id);
  ++per_perch_[record.to];
}

void HeldArea::forget(const Record& record) {
  ids_.erase(record.id);
  // The entry goes with its last message, because holds_for and perches take the mere presence of
  // a perch to mean that something is held for it.
  if (auto it = per_perch_.find(record.to); it != per_perch_.end() && --it->second == 0) per_perch_.erase(it);
}

void HeldArea::load_machine(const std::string& machine, bool tidy) {
  const fs::path dir = dir_ / machine;
  // "<batch name> <n>": the first n of that batch are dropped; anything else marks nothing.
  std::string dropped_batch;
  std::size_t dropped = 0;
  try {
    if (const std::optional<std::string> mark = read_file(dir / kDroppedFile)) {
      const std::size_t space = mark->find(' ');
      if (space != std::string::npos && is_batch_name(mark->substr(0, space))) {
        dropped_batch = mark->substr(0, space);
        dropped = std::stoul(mark->substr(space + 1));
      }
    }
  } catch (const std::exception&) {
    // dropped_batch may be set by now, but with a count of zero it drops nothing: a damaged mark
    // brings messages back rather than losing any.
    dropped = 0;
  }
  std::vector<std::string> names, temporaries;
  {
    // The listing is closed before anything is removed or renamed, as a directory that changes
    // while it is read may or may not show the changed entries. The order of the names does not
    // matter, since batches_ sorts them.
    DirEntries entries(dir, IfAbsent::EmptyIfNoEntry);
    while (std::optional<DirEntries::Entry> entry = entries.next()) {
      if (entry->name.starts_with(".")) temporaries.emplace_back(entry->name);
      if (is_batch_name(entry->name) && entries.is_regular(*entry)) names.emplace_back(entry->name);
    }
  }
  // The temporaries of a write that never finished: none of their messages was acknowledged.
  if (tidy) {
    for (const std::string& name : temporaries) root_.remove_file(dir / name);
  }
  for (const std::string& name : names) {
    Batch batch{machine, {}, false};
    try {
      const std::optional<std::string> bytes = read_file(dir / name);
      if (!bytes) continue;
      const std::size_t end = bytes->find('\n');
      if (end == std::string::npos) throw failure("it has no index line");
      const nlohmann::json index = nlohmann::json::parse(std::string_view(*bytes).substr(0, end));
      // Offsets are not in the index but summed up from the sizes. After an index line of 200
      // bytes, its newline included, bodies of 5 and 7 bytes start at 200 and 205, and the file
      // must end at 212.
      std::uint64_t offset = end + 1;
      for (const nlohmann::json& entry : index.at("messages")) {
        Record record{entry.at("id").get<std::string>(),     entry.at("to").get<std::string>(),
                      entry.at("from").get<std::string>(),   entry.at("sent").get<std::string>(),
                      entry.at("deferred").get<bool>(),      offset,
                      entry.at("bytes").get<std::uint64_t>()};
        offset += record.bytes;
        // release relies on this check, as it uses the parsed sender without testing that there is
        // one.
        if (!is_valid_id(record.to) || !parse_address(record.from)) throw failure("a message has no valid perch");
        batch.records.push_back(std::move(record));
      }
      if (offset != bytes->size()) throw failure("its bodies do not add up to its size");
    } catch (const std::exception& e) {
      const fs::path path = dir / name;
      if (!tidy) continue;
      root_.rename_entry(path, dir / (name + ".unreadable"));
      notes_.push_back("held batch " + path.string() + " is unreadable (" + e.what() + "); renamed " + name +
                       ".unreadable, its messages are not delivered");
      continue;
    }
    if (name == dropped_batch) {
      // The mark counts from the front of the file as it was written, so the number is kept for
      // settle to write again, and later drops add to it. The offsets of the remaining records
      // were worked out above and stay right.
      batch.dropped = std::min(dropped, batch.records.size());
      batch.records.erase(batch.records.begin(), batch.records.begin() + static_cast<std::ptrdiff_t>(batch.dropped));
    }
    if (batch.records.empty()) {
      if (tidy) root_.remove_file(dir / name);
    } else {
      for (const Record& record : batch.records) add(record);
      batches_.emplace(name, std::move(batch));
    }
  }
}

fs::path HeldArea::batch_path(const std::string& name, const Batch& batch) const { return dir_ / batch.machine / name; }

std::string HeldArea::next_name() {
  std::uint64_t ns = now_ns();
  // One past the newest name when the clock has stepped back or has not moved on: with a newest
  // name ending in 500 and a clock at 400, the new one ends in 501.
  if (!batches_.empty()) ns = std::max<std::uint64_t>(ns, std::stoull(batches_.rbegin()->first.substr(0, kDigits)) + 1);
  return batch_name(ns);
}

bool HeldArea::holds(std::string_view id) const { return ids_.contains(std::string(id)); }

bool HeldArea::holds_for(std::string_view perch) const { return per_perch_.find(perch) != per_perch_.end(); }

std::vector<std::string> HeldArea::perches() const {
  std::vector<std::string> perches;
  for (const auto& [perch, count] : per_perch_) perches.push_back(perch);
  return perches;
}

std::uint64_t HeldArea::count() const { return ids_.size(); }

std::vector<HeldFigures> HeldArea::figures() const {
  std::map<std::string, HeldFigures> by_perch;
  for (const auto& [name, batch] : batches_) {
    for (const Record& record : batch.records) {
      // Batches come oldest first and try_emplace leaves an existing entry alone, so the time
      // stays that of the perch's oldest message.
      auto [it, added] = by_perch.try_emplace(record.to, HeldFigures{record.to, 0, held_since(name)});
      ++it->second.messages;
    }
  }
  std::vector<HeldFigures> list;
  for (auto& [perch, figures] : by_perch) list.push_back(std::move(figures));
  return list;
}

// records[i] goes with bodies[i]. The records come back with their offsets in the new file, and
// the caller must keep those in place of its own: a rewritten batch has a shorter index line and
// fewer bodies, so the old offsets point elsewhere.
std::deque<HeldArea::Record> HeldArea::write_batch(const std::string& machine, const std::string& name,
                                                   const std::deque<Record>& records,
                                                   const std::vector<std::string_view>& bodies) {
  const fs::path dir = dir_ / machine;
  // Asked before the directory is opened below, after which a new one could no longer be told from
  // an old one.
  const bool made = !is_dir(dir);
  const UniqueFd dir_fd = root_.open_directory(dir, true);
  if (made) {
    // The new directories' own entries, so that the batch in them is found after a power loss.
    for (const fs::path& parent : {dir_, dir_.parent_path()}) {
      sync_fd(root_.open_directory(parent).get(), parent.string());
    }
  }
  nlohmann::ordered_json index = nlohmann::ordered_json::array();
  for (const Record& record : records) {
    index.push_back({{"id", record.id},
                     {"to", record.to},
                     {"from", record.from},
                     {"sent", record.sent},
                     {"deferred", record.deferred},
                     {"bytes", record.bytes}});
  }
  const std::string head = nlohmann::ordered_json{{"messages", index}}.dump() + "\n";
  const std::string tmp = "." + name + ".tmp";
  const fs::path shown = dir / tmp;
  UniqueFd fd(::openat(dir_fd.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kFileMode));
  if (fd.get() < 0) throw failure(errno_text("cannot create " + shown.string(), errno));
  std::deque<Record> written = records;
  try {
    write_all(fd.get(), head, shown.string());
    std::uint64_t offset = head.size();
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      write_all(fd.get(), bodies[i], shown.string());
      written[i].offset = offset;
      offset += bodies[i].size();
    }
    // The contents are synced and the file closed before the rename, so that a write error shows
    // up while an earlier file of that name still stands, and a power loss cannot leave the final
    // name on half a batch.
    sync_fd(fd.get(), shown.string());
    close_checked(fd, shown.string());
    if (::renameat(dir_fd.get(), tmp.c_str(), dir_fd.get(), name.c_str()) != 0) {
      throw failure(errno_text("cannot rename " + shown.string() + " to " + name, errno));
    }
    sync_fd(dir_fd.get(), dir.string());
  } catch (...) {
    ::unlinkat(dir_fd.get(), tmp.c_str(), 0);
    throw;
  }
  return written;
}

std::string HeldArea::read_body(const std::string& name, const Batch& batch, const Record& record) const {
  const fs::path path = batch_path(name, batch);
  const UniqueFd fd = root_.open_file(path, O_RDONLY);
  std::string body(record.bytes, '\0');
  std::size_t done = 0;
  while (done < body.size()) {
    const ssize_t n =
        ::pread(fd.get(), body.data() + done, body.size() - done, static_cast<off_t>(record.offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw failure(errno_text("cannot read " + path.string(), errno));
    // Without this, a file that ends early would keep the loop reading nothing for ever.
    if (n == 0) throw failure("held batch " + path.string() + " is shorter than its index says");
    done += static_cast<std::size_t>(n);
  }
  return body;
}

// A step that throws leaves its batch empty or `changed` as it was, so the next call takes it up
// again.
void HeldArea::settle() {
  std::map<std::string, std::string> marks;  // each machine's, "" for none
  for (auto it = batches_.begin(); it != batches_.end();) {
    Batch& batch = it->second;
    // The entry is made even for a batch that is removed next, so that a machine whose last batch
    // goes loses its mark too.
    std::string& mark = marks[batch.machine];
    if (batch.records.empty()) {
      root_.remove_file(batch_path(it->first, batch));
      it = batches_.erase(it);
      continue;
    }
    if (batch.changed) {
      std::vector<std::string> bodies;
      // All bodies are read first, because write_batch replaces the file they are in. The name is
      // kept, and with it the batch's place in the order and its arrival time.
      for (const Record& record : batch.records) bodies.push_back(read_body(it->first, batch, record));
      batch.records = write_batch(batch.machine, it->first, batch.records, {bodies.begin(), bodies.end()});
      batch.changed = false;
      batch.dropped = 0;
    }
    // Only a machine's oldest batch can have lost its front.
    if (batch.dropped > 0 && mark.empty()) mark = it->first + " " + std::to_string(batch.dropped);
    ++it;
  }
  for (const auto& [machine, mark] : marks) {
    const fs::path file = dir_ / machine / kDroppedFile;
    if (mark.empty()) {
      root_.remove_file(file);
    } else {
      root_.write_file_atomic(file, mark);
    }
  }
}

std::vector<DroppedMessage> HeldArea::hold(const std::vector<InboundMessage>& messages) {
  // Each machine's messages, in the order they came.
  std::vector<std::pair<std::string, std::vector<const InboundMessage*>>> groups;
  for (const InboundMessage& message : messages) {
    // Each sender must carry a machine, as the value is taken without a test.
    const std::string& machine = *message.from.machine;
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& group) { return group.first == machine; });
    if (it == groups.end()) it = groups.insert(groups.end(), {machine, {}});
    it->second.push_back(&message);
  }
  std::vector<DroppedMessage> dropped;
  for (const auto& [machine, group] : groups) {
    // What the machine has held already, oldest first.
    std::vector<Batch*> earlier;
    std::uint64_t count = 0, bytes = 0;
    for (auto& [name, batch] : batches_) {
      if (batch.machine != machine) continue;
      earlier.push_back(&batch);
      count += batch.records.size();
      // Only bodies count towards the byte bound, not the index lines.
      for (const Record& record : batch.records) bytes += record.bytes;
    }
    for (const InboundMessage* message : group) {
      ++count;
      bytes += message->body.size();
    }
    // How many go, oldest first: the earlier ones, then the first of these.
    std::size_t drop_earlier = 0, drop_new = 0;
    auto batch = earlier.begin();
    std::size_t in_batch = 0;
    // With a bound of 3 messages, 1 held and 5 new, the count falls from 6 to 3: drop_earlier is
    // 1, drop_new is 2, and the last three are written. A single body above the byte bound pushes
    // out all before it and then itself. Both totals are zero once everything is dropped, so the
    // loop ends.
    while (count > bounds_.messages || bytes > bounds_.bytes) {
      --count;
      while (batch != earlier.end() && in_batch == (*batch)->records.size()) {
        ++batch;
        in_batch = 0;
      }
      if (batch != earlier.end()) {
        bytes -= (*batch)->records[in_batch++].bytes;
        ++drop_earlier;
      } else {
        bytes -= group[drop_new++]->body.size();
      }
    }
    std::deque<Record> records;
    std::vector<std::string_view> bodies;
    for (std::size_t i = drop_new; i < group.size(); ++i) {
      const InboundMessage& message = *group[i];
      records.push_back(
          {message.id, message.to, message.from.text(), message.sent, message.deferred, 0, message.body.size()});
      bodies.push_back(message.body);
    }
    // Held first: when that fails, nothing was dropped either.
    if (!records.empty()) {
      const std::string name = next_name();
      Batch held{machine, write_batch(machine, name, records, bodies), false, 0};
      for (const Record& record : held.records) add(record);
      // The pointers in `earlier` survive this, since a std::map does not move its elements.
      batches_.emplace(name, std::move(held));
    }
    for (Batch* from : earlier) {
      for (; drop_earlier > 0 && !from->records.empty(); --drop_earlier) {
        const Record& record = from->records.front();
        // The record is a reference into the deque, so it is copied and forgotten before pop_front
        // ends it. `changed` stays unset: the file is left alone and only the mark moves.
        dropped.push_back({machine, record.id, record.to});
        forget(record);
        from->records.pop_front();
        ++from->dropped;
      }
    }
    for (std::size_t i = 0; i < drop_new; ++i) dropped.push_back({machine, group[i]->id, group[i]->to});
  }
  settle();
  return dropped;
}

// Messages leave memory one by one but the files only in settle, so if the process ends in
// between, the next load finds them held and they are handed over again.
std::size_t HeldArea::release(std::string_view perch, const std::function<void(const InboundMessage&)>& deliver) {
  std::size_t released = 0;
  try {
    for (auto& [name, batch] : batches_) {
      for (auto it = batch.records.begin(); it != batch.records.end();) {
        if (it->to != perch) {
          ++it;
          continue;
        }
        std::optional<Address> from = parse_address(it->from);
        // The offsets hold for the whole loop, because no batch is rewritten before settle.
        deliver(InboundMessage{it->id, std::move(*from), it->to, it->sent, it->deferred, read_body(name, batch, *it)});
        forget(*it);
        it = batch.records.erase(it);
        batch.changed = true;
        ++released;
      }
    }
  } catch (...) {
    try {
      // What was delivered before the throw still has to leave the files. An Error from this is
      // swallowed, so that the caller gets the one that stopped the delivery.
      settle();
    } catch (const Error&) {
      // Written again with the next change.
    }
    throw;
  }
  settle();
  return released;
}

}  // namespace pelk::bridge
