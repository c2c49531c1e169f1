#include "common/registry_snapshot.hpp"

#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/file_stamp.hpp"
#include "common/yavery.hpp"
#include "platform/fs.hpp"

namespace common::registry {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSnapshotName = ".registry-snapshot";
constexpr std::size_t kSnapshotLimit = 64 * 1024;

struct Row {
  std::string id;
  Registration registration;
};

// The user's own plain file at `file`, not empty; nullopt otherwise.
std::optional<std::string> read_own(const fs::path& file, std::size_t limit) {
  platform::fs::ReadOptions options;
  options.max_bytes = limit;
  options.links = platform::fs::Links::refuse;
  options.owner = platform::fs::Owner::user;
  auto text = platform::fs::read_file(file, options);
  if (!text || text->empty()) return std::nullopt;
  return std::move(*text);
}

// The sizes and times of the registry's files: a change that went past this module (another
// program, an older one) still changes them.
std::string files_stamp(const fs::path& dir) {
  std::string stamp;
  for (const auto& file : file_stamp::of(dir, {".registry", ".registry-wal"}))
    stamp += file ? fmt::format("{}:{} ", file->first, file->second.time_since_epoch().count()) : "- ";
  return stamp;
}

std::optional<std::uint32_t> parse_pid(std::string_view text) {
  std::uint32_t pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return pid;
}

// Lines of the snapshot: the mark, the files' stamp, then one row per line as id, address and
// process id apart by tabs (an empty field for a value that is not there).
std::optional<std::vector<Row>> read_snapshot(const fs::path& dir, std::string_view mark, std::string_view stamp) {
  auto text = read_own(dir / kSnapshotName, kSnapshotLimit);
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  auto line = [&rest]() -> std::optional<std::string_view> {
    auto end = rest.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view got = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    return got;
  };
  if (line() != mark || line() != stamp) return std::nullopt;
  std::vector<Row> rows;
  while (!rest.empty()) {
    auto row = line();
    if (!row) return std::nullopt;
    auto tab1 = row->find('\t');
    auto tab2 = tab1 == std::string_view::npos ? tab1 : row->find('\t', tab1 + 1);
    if (tab2 == std::string_view::npos) return std::nullopt;
    Row r{std::string(row->substr(0, tab1)), {}};
    if (auto address = row->substr(tab1 + 1, tab2 - tab1 - 1); !address.empty()) r.registration.address = address;
    if (auto pid = row->substr(tab2 + 1); !pid.empty()) {
      r.registration.pid = parse_pid(pid);
      if (!r.registration.pid) return std::nullopt;
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

bool fits_a_line(std::string_view text) { return text.find_first_of("\t\n\r") == std::string_view::npos; }

// Every row, read as lookup reads one; nullopt when the table cannot be listed or a value cannot
// stand in a line of the snapshot.
std::optional<std::vector<Row>> all_rows(sqlite::Database& db) {
  auto stmt = db.prepare("SELECT id, address, pid FROM agents");
  if (!stmt) return std::nullopt;
  std::vector<Row> rows;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::nullopt;
    if (!*more) return rows;
    auto id = stmt->column_text(0);
    if (!id) continue;  // no text id is ever looked up
    Row r{std::move(*id), registration_at(*stmt, 1)};
    if (r.registration.address && r.registration.address->empty()) r.registration.address.reset();
    if (!fits_a_line(r.id) || (r.registration.address && !fits_a_line(*r.registration.address))) return std::nullopt;
    rows.push_back(std::move(r));
  }
}

std::optional<Registration> find(const std::vector<Row>& rows, std::string_view id) {
  for (const auto& row : rows)
    if (row.id == id) return row.registration;
  return std::nullopt;
}

void write_snapshot(const fs::path& dir, std::string_view mark, std::string_view stamp, const std::vector<Row>& rows) {
  std::string text = fmt::format("{}\n{}\n", mark, stamp);
  for (const auto& row : rows) {
    text += fmt::format("{}\t{}\t", row.id, row.registration.address.value_or(""));
    if (row.registration.pid) text += std::to_string(*row.registration.pid);
    text += '\n';
  }
  if (text.size() <= kSnapshotLimit) (void)atomic_file::write(dir / kSnapshotName, text);
}

}  // namespace

SendLookup lookup_for_send(std::string_view id, const fs::path& dir) {
  auto mark = yavery::read_mark(mark_file(dir));
  const std::string stamp = files_stamp(dir);
  if (mark)
    if (auto rows = read_snapshot(dir, *mark, stamp)) return {true, find(*rows, id)};
  // The mark the rows will be filed under is read before they are: a change made meanwhile moves
  // it, and no snapshot is left that looks current. Only the registry's writers set the mark: a
  // crowd of sends to a new home would otherwise each write one and keep the others' stale.
  SendLookup out;
  std::optional<std::vector<Row>> rows;
  {
    auto db = open_registry_to_read(dir);
    if (!db) return out;
    out.read = true;
    rows = all_rows(*db);
    if (!rows) {
      out.found = lookup(*db, id);
      return out;
    }
  }
  out.found = find(*rows, id);
  // Written once: of a crowd of sends that all found it stale, those that come later find it
  // current again and leave it.
  if (mark && yavery::read_mark(mark_file(dir)) == mark && files_stamp(dir) == stamp &&
      !read_snapshot(dir, *mark, stamp))
    write_snapshot(dir, *mark, stamp, *rows);
  return out;
}

}  // namespace common::registry
