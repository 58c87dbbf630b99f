// The perch store: one directory per perch below pelkery/, workers nested below their parent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/ids.h"
#include "store/record.h"
#include "store/state_root.h"

namespace pelk {

class DirEntries;

struct Perch {
  std::string id;
  PerchPaths paths;
  // Set for a worker in the nested layout: pelkery/<parent>/nested/<id>.
  std::optional<std::string> nested_parent;
};

enum class RecordStatus { Read, Missing, Unreadable };

// A record as read from disk: the record, or why it could not be read.
struct RecordRead {
  RecordStatus status = RecordStatus::Missing;
  std::optional<Record> record;  // set when Read
  std::string error;             // set when Unreadable
  bool ok() const { return status == RecordStatus::Read; }
  bool missing() const { return status == RecordStatus::Missing; }
  // Why there is no record, as poll and list --json word it: "missing", or the error.
  std::string why() const { return missing() ? "missing" : error; }
};

// The record `name` ("info.json", or "<perch>/info.json") below the open directory `dir_fd`,
// which is open on `dir`, reached without following a link (see read_beneath). A record that
// cannot be read is reported, never thrown.
RecordRead read_record_at(int dir_fd, const fs::path& dir, std::string_view name);

// The subdirectories in a listing whose names are valid perch ids, sorted.
std::vector<std::string> perch_names(DirEntries& dir);

// What makes a perch alive and what makes it a worker, apart from how the facts are found:
// Store looks each one up on disk, the census answers from its listing and asks about each pid once.
//
// The record's pid names a running process; `pid_alive` answers for a pid.
template <typename PidAlive>
bool record_pid_running(const RecordRead& read, PidAlive&& pid_alive) {
  return read.ok() && pid_alive(read.record->pid());
}
// Alive: the ready marker exists and the record's pid names a running process.
inline bool alive_by(bool ready, bool pid_running) { return ready && pid_running; }
// A worker: nested, or state "working", or a flat "<parent>-w<N>" beside an existing parent;
// `parent_exists` answers for the parent's id.
template <typename ParentExists>
bool worker_by(const Perch& perch, const RecordRead& read, ParentExists&& parent_exists) {
  if (perch.nested_parent) return true;
  if (read.ok() && read.record->state() == kStateWorking) return true;
  std::optional<WorkerName> name = parse_worker_name(perch.id);
  return name && parent_exists(name->parent);
}

class Store {
 public:
  explicit Store(StateRoot root) : root_(std::move(root)) {}

  const StateRoot& root() const { return root_; }

  // An existing perch: pelkery/<id>, else, for a worker name, pelkery/<parent>/nested/<id>.
  // A link in such a place is found too; writing through it fails. `id` must already be valid.
  std::optional<Perch> find(std::string_view id) const;

  // The perch `id` as found, else a new top-level perch of that id, which is not on disk until it
  // is set up. `id` must already be valid.
  Perch find_or_new(std::string_view id) const;

  // Every perch directory: top-level ones in name order, each followed by its nested workers.
  std::vector<Perch> all() const;

  RecordRead read_record(const Perch& perch) const;
  void write_record(const Perch& perch, const Record& record) const;

  // Set up and not stopped since: its ready marker exists.
  bool is_ready(const Perch& perch) const;

  // Alive: see alive_by.
  bool is_alive(const Perch& perch) const;
  bool is_alive(const Perch& perch, const RecordRead& read) const;

  // A worker: see worker_by.
  bool is_worker(const Perch& perch, const RecordRead& read) const;

  // Creates or revives a perch for process `pid`, keeping its inbox. Returns the perch. A new
  // perch is made with create(), so a setup that fails leaves none.
  Perch setup(std::string_view id, std::int64_t pid, std::string_view session_id) const;

  // Makes the new perch `perch` whole or not at all: its inbox, `record` and ready marker are made
  // below a hidden name beside it, which is then renamed into place; a perch that a send finds
  // always has its record. False, and nothing left behind, when something is at its place by then.
  // Throws pelk::Error, nothing left behind either (a full disk, say).
  bool create(const Perch& perch, const Record& record) const;

  // Takes a perch out of service: removes ready, marks the record stopped, keeps messages.
  // Returns false when there is no such perch.
  bool stop(std::string_view id) const;
  void stop(const Perch& perch) const;

 private:
  Perch top(std::string_view id) const;
  StateRoot root_;
};

}  // namespace pelk
