// The perch store: one directory per perch below pelkery/, workers nested below their parent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "layout.h"
#include "record.h"

namespace pelk {

struct Perch {
  std::string id;
  PerchPaths paths;
  // Set for a worker in the nested layout: pelkery/<parent>/nested/<id>.
  std::optional<std::string> nested_parent;
};

// A record as read from disk: the record, or why it could not be read.
struct RecordRead {
  std::optional<Record> record;
  std::string error;  // empty when the record was read; "missing" when there is none
  bool ok() const { return record.has_value(); }
};

class Store {
 public:
  explicit Store(Layout layout) : layout_(std::move(layout)) {}
  static Store from_environment() { return Store(Layout::from_environment()); }

  const Layout& layout() const { return layout_; }

  // An existing perch: pelkery/<id>, else, for a worker name, pelkery/<parent>/nested/<id>.
  // A link in such a place is found too; writing through it fails. `id` must already be valid.
  std::optional<Perch> find(std::string_view id) const;

  // Every perch directory: top-level ones in name order, each followed by its nested workers.
  std::vector<Perch> all() const;

  RecordRead read_record(const Perch& perch) const;
  void write_record(const Perch& perch, const Record& record) const;

  // Alive: the ready marker exists and the record's pid names a running process.
  bool is_alive(const Perch& perch) const;
  bool is_alive(const Perch& perch, const RecordRead& read) const;

  // A worker: nested, or state "working", or a flat "<parent>-w<N>" beside an existing parent.
  bool is_worker(const Perch& perch, const RecordRead& read) const;

  // Creates or revives a perch for process `pid`, keeping its inbox. Returns the perch.
  Perch setup(std::string_view id, std::int64_t pid, std::string_view session_id) const;

  // Takes a perch out of service: removes ready, marks the record stopped, keeps messages.
  // Returns false when there is no such perch.
  bool stop(std::string_view id) const;
  void stop(const Perch& perch) const;

 private:
  Perch top(std::string_view id) const;
  Layout layout_;
};

}  // namespace pelk
