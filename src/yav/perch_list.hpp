#pragma once
// The `list` and `list-working` commands: an aligned table of perches on standard output.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace yav::perch_list {

// Printed in place of the table when no perch is shown.
inline constexpr std::string_view kNoPerches = "no perches";

// One shown perch.
struct Row {
  std::string id;
  std::string state;   // the record's state word
  bool online = false;
  std::string age;     // relative_time of `started`, or "?" when it does not read as a stamp
};

// Unix seconds of a format_timestamp text ("2026-01-01 00:00:00 PST"); PST and PDT give their
// offsets, PT the local offset now. nullopt when the text is not such a stamp.
std::optional<std::int64_t> parse_started(std::string_view text);

// The table: a header line (ID, STATE, STATUS, STARTED) and one line per row, columns padded to
// the widest cell; kNoPerches and a line end when `rows` is empty.
std::string render(const std::vector<Row>& rows);

// `list`: online perches, with `all` also offline ones, with `offline` only those; `here` keeps
// perches whose project history names a repository of the current directory. Returns 0.
int run_list(bool all, bool offline, bool here);

// `list-working`: the online working perches, of `self_id` only when given (ids of the form
// <self_id>-w<digits>). Returns 0, or 1 after reporting an invalid id.
int run_list_working(const std::optional<std::string>& self_id);

}  // namespace yav::perch_list
