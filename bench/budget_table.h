// The table of the performance budget: each row a figure, the floor it is measured against, the
// ratio between the two, the goal and whether it is met.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace bench {

enum class Unit { Seconds, PerSecond, Bytes, Count, Factor, Dollars };

struct Quantity {
  double value = 0;
  Unit unit = Unit::Count;
};

std::string format(const Quantity& q);

// A cost is judged by its ratio to the floor (figure / floor; floor / figure for a rate, so that a
// ratio above 1 always means "dearer than the floor"), or by the figure itself. A ratio that must
// be large (a row that shows a cost would grow without what pelk does) has a least ratio.
struct Goal {
  enum class Kind { None, RatioAtMost, RatioAtLeast, AtMost };
  Kind kind = Kind::None;
  double limit = 0;
  Unit unit = Unit::Count;

  static Goal none() { return {}; }
  static Goal ratio_at_most(double limit) { return {Kind::RatioAtMost, limit, Unit::Factor}; }
  static Goal ratio_at_least(double limit) { return {Kind::RatioAtLeast, limit, Unit::Factor}; }
  static Goal at_most(Quantity q) { return {Kind::AtMost, q.value, q.unit}; }
};

struct Row {
  std::string what;
  std::optional<Quantity> figure;  // std::nullopt when it could not be measured (see failure)
  std::optional<Quantity> floor;
  std::string floor_what;  // what the floor is: "/bin/true", "bare inotify waiter", ...
  Goal goal;
  std::string failure;  // a figure that was taken but does not count fails the row too

  std::optional<double> ratio() const;
  // "ok", "MISSED", "-" (no goal) or "FAILED: <why>".
  std::string verdict() const;
};

class Table {
 public:
  void section(std::string title);
  void add(Row row);
  // Aligned plain text: a header line, then each section's title and rows.
  std::string render() const;
  bool all_met() const;

 private:
  struct Line {
    std::optional<std::string> title;
    Row row;
  };
  std::vector<Line> lines_;
};

}  // namespace bench
