#include "common/session_perch.hpp"

#include <chrono>
#include <cstdint>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/atomic_file.hpp"
#include "common/id_validate.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "common/types.hpp"
#include "common/utf8.hpp"
#include "common/yavery.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/utf8.hpp"

namespace common::session_perch {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCacheEntries = 64;
// Far above what kCacheEntries entries of the longest ids take (about 12 KB): a larger file was
// not written by this trim, and is read as empty so that the next store writes it small again.
constexpr std::size_t kCacheLimit = 64 * 1024;

// --- perches ---

bool is_self_state(types::PerchState state) {
  using types::PerchState;
  return state != PerchState::Psyche && state != PerchState::Spine && state != PerchState::Touch;
}

// Files a session's lookups read only when they are the user's own: in a home that others may
// write, another user's record or remembered answer would hand this session their messages.
platform::fs::ReadOptions own_file(std::size_t max_bytes = platform::fs::READ_LIMIT) {
  platform::fs::ReadOptions options;
  options.max_bytes = max_bytes;
  options.owner = platform::fs::Owner::user;
  return options;
}

// The record of the perch in `dir` when it is a self perch named `name` whose record is the user's.
std::optional<types::InfoJson> self_record(const fs::path& dir, std::string_view name) {
  if (!id_validate::validate_id(name)) return std::nullopt;
  std::error_code ec;
  if (!fs::exists(dir / yavery::kReadyFileName, ec)) return std::nullopt;
  auto text = platform::fs::read_file(dir / yavery::kInfoFileName, own_file());
  if (!text) return std::nullopt;
  auto info = types::InfoJson::from_json(*text);
  if (!info || info->yav_id != name || !is_self_state(info->state)) return std::nullopt;
  return std::move(*info);
}

// --- the session cache: one JSON object from session id to perch id ---

// The JSON object in `file` (the session cache or the sessions without a perch); an empty one when
// there is none.
nlohmann::ordered_json read_map(const fs::path& file) {
  auto text = utf8::read_file(file, own_file(kCacheLimit));
  if (!text) return nlohmann::ordered_json::object();
  auto doc = json::parse(*text);
  if (!doc || !doc->value.is_object()) return nlohmann::ordered_json::object();
  return std::move(doc->value);
}

// `root` is the yavery directory, looked up once by a caller that needs it more than once.
nlohmann::ordered_json read_cache(const fs::path& root) { return read_map(root / ".session-cache"); }

// --- the hooks' answers: "<session id>": {"stamp": "<stamp>", "perches": [<perch id>, ...]} in a
// file of their own, outside the yavery directory, so that remembering an answer does not change
// that directory's time, which guards the answer ---

// A directory time this close to the moment it was read may be shared by a change that comes
// right after, in the same tick of the file system's clock: such a time vouches for nothing.
// Whole seconds suggest a clock of a second or two (FAT keeps two).
constexpr std::chrono::milliseconds kFineSettle{100};
constexpr std::chrono::milliseconds kCoarseSettle{3000};

bool settled(fs::file_time_type time, fs::file_time_type now) {
  const bool whole_second = (time.time_since_epoch() % std::chrono::seconds(1)).count() == 0;
  return time + (whole_second ? kCoarseSettle : kFineSettle) <= now;
}

// What a search for a session's perch depends on: the perch mark, which every record write and
// every `ready` marker made moves; and the yavery directory's own time, which every perch
// directory made by anyone changes, a writer that moves no mark included (an older yav, a
// restore). One file read and one look at one directory, however many perch directories the home
// has kept. A home without a mark gets one. nullopt when there is no mark; `trusted`, judged only
// with `judge`, is false when the directory's time is too fresh to vouch for what comes next.
struct PerchStamp {
  std::string text;
  bool trusted = false;
};

std::optional<PerchStamp> perch_stamp(const fs::path& root, bool judge) {
  auto mark = yavery::read_perch_mark(root);
  if (!mark) mark = yavery::move_perch_mark(root);
  if (!mark) return std::nullopt;
  std::error_code ec;
  // The clock's first look costs a hook two page faults: only an answer about to be remembered
  // needs it.
  const auto now = judge ? fs::file_time_type::clock::now() : fs::file_time_type{};
  const auto time = fs::last_write_time(root, ec);
  if (ec) return std::nullopt;
  // "<mark>/<time>", without the formatting library a hook need not load.
  std::string text = std::move(*mark);
  text += '/';
  text += std::to_string(time.time_since_epoch().count());
  return PerchStamp{std::move(text), judge && settled(time, now)};
}

// The perches remembered for `session_id` when they were found under `stamp`; nullopt when the
// entry is missing, of another stamp or of a shape this version does not write.
std::optional<std::vector<std::string>> known_perches(const nlohmann::ordered_json& known,
                                                      std::string_view session_id, const std::string& stamp) {
  auto it = known.find(session_id);
  if (it == known.end() || !it->is_object()) return std::nullopt;
  auto at = it->find("stamp");
  auto list = it->find("perches");
  if (at == it->end() || !at->is_string() || at->get_ref<const std::string&>() != stamp) return std::nullopt;
  if (list == it->end() || !list->is_array()) return std::nullopt;
  std::vector<std::string> perches;
  for (const auto& perch : *list) {
    if (!perch.is_string() || !id_validate::validate_id(perch.get_ref<const std::string&>())) return std::nullopt;
    perches.push_back(perch.get<std::string>());
  }
  return perches;
}

std::optional<std::string> cache_hit(const nlohmann::ordered_json& cache, std::string_view session_id,
                                     const fs::path& root) {
  auto it = cache.find(session_id);
  if (it == cache.end() || !it->is_string()) return std::nullopt;
  std::string perch = it->get<std::string>();
  // The perch may have gone offline, changed role or moved on to another session since.
  auto info = self_record(root / utf8::to_path(perch), perch);
  if (!info || info->session_id != session_id) return std::nullopt;
  return perch;
}

// Sets the entry of `session_id` in `cache`, as read from `file`, to `value` unless it holds that
// already.
void store(const fs::path& file, nlohmann::ordered_json cache, std::string_view session_id,
           nlohmann::ordered_json value) {
  auto it = cache.find(session_id);
  if (it != cache.end() && *it == value) return;
  if (it != cache.end()) cache.erase(it);
  // Sessions come and go: the oldest entries make way, so the file stays small to read. Kept in
  // one pass: erasing from the front one at a time moves every later entry each time.
  if (cache.size() >= kCacheEntries) {
    nlohmann::ordered_json kept = nlohmann::ordered_json::object();
    std::size_t skip = cache.size() - (kCacheEntries - 1);
    for (auto entry = cache.begin(); entry != cache.end(); ++entry) {
      if (skip > 0) {
        --skip;
        continue;
      }
      kept[entry.key()] = std::move(*entry);
    }
    cache = std::move(kept);
  }
  cache[std::string(session_id)] = std::move(value);
  // A lost race with another hook only costs that hook's entry one more scan.
  (void)atomic_file::write(file, cache.dump());
}

void remember(std::string_view session_id, std::string_view perch) {
  store(session_cache_path(), read_cache(yavery::yavery_dir()), session_id, std::string(perch));
}

// The self perches, listed at most once for one resolution.
class Perches {
 public:
  const std::optional<std::vector<SelfPerch>>& get() {
    if (!listed_) {
      list_ = list_self_perches();
      listed_ = true;
    }
    return list_;
  }

 private:
  bool listed_ = false;
  std::optional<std::vector<SelfPerch>> list_;
};

// The cache, then the first self perch recording the session.
std::optional<std::string> lookup_session(std::string_view session_id, Perches& perches) {
  const fs::path dir = yavery::yavery_dir();
  if (auto hit = cache_hit(read_cache(dir), session_id, dir)) return hit;
  if (!perches.get()) return std::nullopt;
  for (const auto& p : *perches.get()) {
    if (p.info.session_id == session_id) {
      remember(session_id, p.id);
      return p.id;
    }
  }
  return std::nullopt;
}

// Whether `p` was recorded by the host process `host`, not by an ended one whose id it now holds.
bool recorded_by(const SelfPerch& p, std::uint32_t host) {
  return p.info.parent_pid && *p.info.parent_pid == host &&
         process::record_parent_alive(p.info, yavery::info_file(p.id));
}

// How many of a session's perches a caller takes: a command acts as one perch, the hooks give
// the messages of every perch of the session.
enum class Want { first, every };

// The perches whose records name `session`, in listing order; for one, the cache's first.
std::vector<std::string> named_by_records(std::string_view session, Want want, Perches& perches) {
  std::vector<std::string> found;
  if (want == Want::first) {
    if (auto perch = lookup_session(session, perches)) found.push_back(std::move(*perch));
    return found;
  }
  if (!perches.get()) return found;
  for (const auto& p : *perches.get())
    if (p.info.session_id == session) found.push_back(p.id);
  return found;
}

// The self perches recorded by the host process we run under, in listing order.
std::vector<std::string> of_the_host(Want want, Perches& perches) {
  std::vector<std::string> found;
  // Without self perches nothing can match, and the process table is the costly part.
  if (!perches.get() || perches.get()->empty()) return found;
  auto host = process::get_parent_pid();
  if (!host) return found;
  for (const auto& p : *perches.get()) {
    if (!recorded_by(p, *host)) continue;
    found.push_back(p.id);
    if (want == Want::first) break;
  }
  return found;
}

// What a resolution found. `by_records` is false for perches the host-process fallback found:
// such an answer is not to be remembered, as the adoption moves the mark and the next hook finds
// those perches by their records anew. An absence depends on the records alone.
struct Found {
  std::vector<std::string> perches;
  bool by_records = true;
};

// The one chain of every lookup of a session's perches: the perches whose records name
// `session`; else those of the host process, which record `session` from now on (after a clear,
// a compact or a restart the host's session has an id its records do not know yet). Without a
// session, the host's perches as they are.
Found session_chain(std::optional<std::string_view> session, Want want, Perches& perches) {
  if (session) {
    if (auto named = named_by_records(*session, want, perches); !named.empty()) return {std::move(named)};
  }
  Found hosted{of_the_host(want, perches), false};
  if (hosted.perches.empty()) return {};
  if (session) {
    for (const auto& perch : hosted.perches) patch_session_id(perch, *session);
    remember(*session, hosted.perches.front());
  }
  return hosted;
}

// The session a caller belongs to: the hook input's id where it is usable, else YAV_SESSION_ID's.
// A host run nested in another session's shell inherits that session's variable, so the variable
// never speaks over an id the input carries.
std::optional<std::string> calling_session(std::optional<std::string_view> hook_session_id) {
  if (hook_session_id && usable_session_id(*hook_session_id)) return std::string(*hook_session_id);
  auto env = platform::env::get("YAV_SESSION_ID");
  if (env && usable_session_id(*env)) return env;
  return std::nullopt;
}

std::optional<std::string> first_of(Found found) {
  if (found.perches.empty()) return std::nullopt;
  return std::move(found.perches.front());
}

}  // namespace

std::optional<std::vector<SelfPerch>> list_self_perches() {
  auto perches = yavery::perch_dirs(yavery::yavery_dir());
  if (!perches) return std::nullopt;
  std::vector<SelfPerch> out;
  for (auto& perch : *perches)
    if (auto info = self_record(perch.dir, perch.id)) out.push_back({std::move(perch.id), std::move(*info)});
  return out;
}

std::optional<std::string> find_perch_by_parent_pid(std::uint32_t host_pid) {
  auto perches = list_self_perches();
  if (!perches) return std::nullopt;
  for (const auto& p : *perches) {
    if (p.info.parent_pid && *p.info.parent_pid == host_pid) return p.id;
  }
  return std::nullopt;
}

std::optional<std::string> find_perch_by_parent_pid() {
  Perches perches;
  return first_of(session_chain(std::nullopt, Want::first, perches));
}

std::optional<std::string> find_perch_by_session(std::string_view session_id) {
  Perches perches;
  // An empty or odd id would match the records that have not learnt their session yet.
  std::optional<std::string_view> session;
  if (usable_session_id(session_id)) session = session_id;
  return first_of(session_chain(session, Want::first, perches));
}

void move_session_perches(std::string_view from, std::string_view to) {
  if (from == to || !usable_session_id(to)) return;
  auto perches = list_self_perches();
  if (!perches || perches->empty()) return;
  auto host = process::get_parent_pid();
  if (!host) return;
  for (const auto& p : *perches)
    if (p.info.session_id == from && recorded_by(p, *host)) patch_session_id(p.id, to);
}

void patch_session_id(std::string_view perch, std::string_view session_id) {
  if (!id_validate::validate_id(perch)) return;
  auto info = types::read_info(perch);
  if (!info || info->session_id == session_id) return;
  info->session_id = std::string(session_id);
  (void)types::write_info(perch, *info);
}

bool usable_session_id(std::string_view id) { return id_validate::validate_id(id).has_value(); }

std::optional<std::string> resolve_session_perch(std::optional<std::string_view> hook_session_id) {
  Perches perches;
  return first_of(session_chain(calling_session(hook_session_id), Want::first, perches));
}

std::vector<std::string> resolve_hook_perches(std::optional<std::string_view> hook_session_id) {
  Perches perches;
  // Only an id of the input's own keys a remembered answer.
  if (!hook_session_id || !usable_session_id(*hook_session_id))
    return session_chain(calling_session(hook_session_id), Want::every, perches).perches;
  const std::string_view session = *hook_session_id;
  const fs::path dir = yavery::yavery_dir();
  // Taken before the search: a perch that comes while it runs moves the mark or the directory's
  // time for the next hook.
  auto stamp = perch_stamp(dir, false);
  if (!stamp) return session_chain(session, Want::every, perches).perches;
  const fs::path file = session_perches_path();
  auto known = read_map(file);
  if (auto remembered = known_perches(known, session, stamp->text)) {
    // No record was written since: only a stop, which takes the `ready` marker, can have changed
    // what they are.
    std::vector<std::string> online;
    std::error_code ec;
    for (auto& perch : *remembered)
      if (fs::exists(dir / utf8::to_path(perch) / yavery::kReadyFileName, ec)) online.push_back(std::move(perch));
    return online;
  }
  // Taken anew with the clock, before the search.
  stamp = perch_stamp(dir, true);
  auto found = session_chain(session, Want::every, perches);
  if (stamp && found.by_records && stamp->trusted) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["stamp"] = stamp->text;
    entry["perches"] = found.perches;
    store(file, std::move(known), session, std::move(entry));
  }
  return std::move(found.perches);
}

std::filesystem::path session_cache_path() { return yavery::yavery_dir() / ".session-cache"; }

std::filesystem::path session_perches_path() { return yavery::kdt_home() / ".session-perches"; }

void clear_session_cache() {
  std::error_code ec;
  std::filesystem::remove(session_cache_path(), ec);
  std::filesystem::remove(session_perches_path(), ec);
  // Where an earlier version remembered the sessions without a perch.
  std::filesystem::remove(yavery::kdt_home() / ".perchless-sessions", ec);
}

}  // namespace common::session_perch
