/*
 * Collects benchmark figures line by line, judges each against its goal and lays them out as an
 * aligned text table. Rows and section titles share one ordered list, and nothing is computed on
 * insertion: verdicts, ratios and column widths are worked out from that list on every call. The
 * rendered "met" column and the overall pass check both use the same per-row verdict, so they
 * agree.
 */
#include "bench/budget_table.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

namespace bench {

namespace {

// Every format must consume a double and then a string, which is why callers without a unit pass
// "". Text beyond 63 bytes is cut off.
std::string printf_text(const char* format, double value, const char* unit) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, value, unit);
  return buf;
}

// Display width: one column per UTF-8 character ("µ", "≤", "×").
std::size_t width(const std::string& text) {
  // Skips UTF-8 continuation bytes (10xxxxxx), so "≤ 2.00x" counts as 7 columns though it takes 9
  // bytes.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string pad(const std::string& text, std::size_t to) {
  // The min keeps the unsigned subtraction from wrapping when the text is already wider than the
  // column.
  return text + std::string(to - std::min(to, width(text)), ' ');
}

std::string goal_text(const Goal& goal) {
  switch (goal.kind) {
    case Goal::Kind::None:
      return "-";
    case Goal::Kind::RatioAtMost:
      return "≤ " + format({goal.limit, Unit::Factor});
    case Goal::Kind::RatioAtLeast:
      return "≥ " + format({goal.limit, Unit::Factor});
    case Goal::Kind::AtMost:
      return goal.limit == 0 ? "0" : "≤ " + format({goal.limit, goal.unit});
  }
  return "";
}

}  // namespace

std::string format(const Quantity& q) {
  switch (q.unit) {
    case Unit::Seconds:
      // Precision follows magnitude: 0.0125 gives "12.5 ms", 0.005 gives "5.00 ms" and 0.00025
      // gives "250 µs".
      if (q.value >= 1) return printf_text("%.2f %s", q.value, "s");
      if (q.value >= 0.01) return printf_text("%.1f %s", q.value * 1e3, "ms");
      if (q.value >= 0.001) return printf_text("%.2f %s", q.value * 1e3, "ms");
      return printf_text("%.0f %s", q.value * 1e6, "µs");
    case Unit::PerSecond:
      return printf_text("%.0f%s", q.value, "/s");
    case Unit::Bytes:
      return printf_text("%.1f %s", q.value / 1e6, "MB");
    case Unit::Count:
      return printf_text("%.0f%s", q.value, "");
    case Unit::Factor:
      return printf_text("%.2f%s", q.value, "x");
    case Unit::Dollars:
      return printf_text("$%.4f%s", q.value, "");
  }
  return "";
}

std::optional<double> Row::ratio() const {
  if (!figure || !floor || floor->value <= 0 || figure->value <= 0) return std::nullopt;
  // Rates are inverted so that above 1 means worse than the floor for either kind: 800/s against a
  // floor of 1000/s gives 1.25, as does 1.25 s against 1 s.
  return figure->unit == Unit::PerSecond ? floor->value / figure->value : figure->value / floor->value;
}

std::string Row::verdict() const {
  // A recorded failure wins over any measured figure, even under a goal of None.
  if (!figure || !failure.empty()) return "FAILED: " + failure;
  switch (goal.kind) {
    case Goal::Kind::None:
      return "-";
    case Goal::Kind::RatioAtMost:
    case Goal::Kind::RatioAtLeast: {
      std::optional<double> r = ratio();
      if (!r) return "FAILED: no floor";
      return (goal.kind == Goal::Kind::RatioAtMost ? *r <= goal.limit : *r >= goal.limit) ? "ok" : "MISSED";
    }
    case Goal::Kind::AtMost:
      // Compares raw values, so the limit must be in the figure's own base unit, such as seconds
      // rather than ms.
      return figure->value <= goal.limit ? "ok" : "MISSED";
  }
  return "";
}

void Table::section(std::string title) { lines_.push_back({std::move(title), {}}); }

void Table::add(Row row) { lines_.push_back({std::nullopt, std::move(row)}); }

bool Table::all_met() const {
  return std::all_of(lines_.begin(), lines_.end(), [](const Line& line) {
    // Titles carry only a placeholder row, which must not be judged. A table without rows counts
    // as met.
    if (line.title) return true;
    std::string v = line.row.verdict();
    return v == "ok" || v == "-";
  });
}

std::string Table::render() const {
  using Cells = std::array<std::string, 6>;
  std::vector<std::optional<Cells>> cells;  // std::nullopt: a section title
  Cells header{"figure", "value", "floor", "ratio", "goal", "met"};
  std::array<std::size_t, 6> widths{};
  auto measure = [&widths](const Cells& c) {
    for (std::size_t i = 0; i < c.size(); ++i) widths[i] = std::max(widths[i], width(c[i]));
  };
  measure(header);
  for (const Line& line : lines_) {
    if (line.title) {
      // The empty entry keeps cells index-aligned with lines_ for the final loop, and leaving
      // titles unmeasured stops a long one from widening the first column.
      cells.emplace_back();
      continue;
    }
    const Row& row = line.row;
    std::optional<double> r = row.ratio();
    Cells c{"  " + row.what,
            row.figure ? format(*row.figure) : "?",
            row.floor ? format(*row.floor) + " " + row.floor_what : "-",
            r ? format({*r, Unit::Factor}) : "-",
            goal_text(row.goal),
            row.verdict()};
    measure(c);
    cells.push_back(c);
  }
  auto render_cells = [&widths](const Cells& c) {
    std::string text;
    for (std::size_t i = 0; i < c.size(); ++i) text += i + 1 < c.size() ? pad(c[i], widths[i] + 2) : c[i];
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text + "\n";
  };
  // Rendering starts only after every row is measured, since padding reads the final widths.
  std::string out = render_cells(header);
  for (std::size_t i = 0; i < lines_.size(); ++i) out += cells[i] ? render_cells(*cells[i]) : *lines_[i].title + "\n";
  return out;
}

}  // namespace bench
