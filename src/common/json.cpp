#include "common/json.hpp"

#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "platform/fs.hpp"

namespace common::json {

namespace {

using nlohmann::ordered_json;

// Escapes a key as one JSON pointer reference token.
std::string pointer_token(const std::string& key) {
  std::string out;
  for (char c : key) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

// An object's members as the vector they are kept in, indexed by position (the object's own
// operator[] takes a key).
using Members = ordered_json::object_t::Container;
Members& members_of(ordered_json& object) { return object.get_ref<ordered_json::object_t&>(); }

// Deeper than any file of the system nests; a deeper text is refused before it costs anything.
constexpr std::size_t kMaxDepth = 64;

// Builds the document from the parser's events. nlohmann's own builder finds each key by a
// linear search of the object so far, quadratic in the number of keys of one object; here an
// object of many members gets a hash index of its keys while it is read. Where each object sits
// (its JSON pointer) is built only when a repeat is found: building it for every container cost
// time and memory quadratic in the nesting depth.
class Builder {
 public:
  explicit Builder(Document& doc) : doc_(doc) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(ordered_json::number_integer_t v) { return put(v); }
  bool number_unsigned(ordered_json::number_unsigned_t v) { return put(v); }
  bool number_float(ordered_json::number_float_t v, const ordered_json::string_t&) { return put(v); }
  bool string(ordered_json::string_t& v) { return put(std::move(v)); }
  bool binary(ordered_json::binary_t& v) { return put(ordered_json::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(ordered_json::object(), true); }
  bool start_array(std::size_t) { return open(ordered_json::array(), false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(ordered_json::string_t& key) {
    Frame& f = frames_.back();
    Members& members = members_of(*f.value);
    if (auto at = position_of(f, key)) {
      // Repeated: its last value at its first position.
      doc_.duplicates.push_back(Duplicate{pointer_of_top(), key});
      members[*at].second = nullptr;
      slot_ = &members[*at].second;
      f.current = *at;
      return true;
    }
    members.emplace_back(std::move(key), nullptr);
    slot_ = &members.back().second;
    f.current = members.size() - 1;
    if (!f.index.empty()) {
      f.index.emplace(members.back().first, members.size() - 1);
    } else if (members.size() == kIndexFrom) {
      for (std::size_t i = 0; i < members.size(); ++i) f.index.emplace(members[i].first, i);
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // The message may quote the offending bytes.
    error_ = utf8::sanitize(e.what());
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // Below this many members a linear search is cheaper than building an index.
  static constexpr std::size_t kIndexFrom = 32;

  struct Frame {
    ordered_json* value;
    bool is_object;
    std::string token;  // this container's reference token within its parent ("" at the top)
    std::size_t current = 0;  // position of the member being read (objects)
    std::size_t next = 0;     // the next element (arrays)
    std::unordered_map<std::string, std::size_t> index;  // key -> position, once the object is large
  };

  static std::optional<std::size_t> position_of(const Frame& f, const std::string& key) {
    const Members& members = members_of(*f.value);
    if (!f.index.empty()) {
      auto it = f.index.find(key);
      if (it == f.index.end()) return std::nullopt;
      return it->second;
    }
    for (std::size_t i = 0; i < members.size(); ++i)
      if (members[i].first == key) return i;
    return std::nullopt;
  }

  // Where the next value goes: the document, the next element of an array, or the member whose
  // key came last.
  ordered_json* next_slot() {
    if (frames_.empty()) return &doc_.value;
    Frame& f = frames_.back();
    if (f.is_object) return slot_;
    return &f.value->get_ref<ordered_json::array_t&>().emplace_back();
  }

  template <class V>
  bool put(V&& v) {
    *next_slot() = std::forward<V>(v);
    return true;
  }

  bool open(ordered_json empty, bool is_object) {
    if (frames_.size() >= kMaxDepth) {
      error_ = fmt::format("nesting deeper than {} levels", kMaxDepth);
      return false;
    }
    std::string token = child_token();
    ordered_json* slot = next_slot();
    *slot = std::move(empty);
    frames_.push_back(Frame{slot, is_object, std::move(token), {}, 0, {}});
    return true;
  }

  bool close() {
    frames_.pop_back();
    return true;
  }

  // Reference token of a container that starts now, as a member or element of the current frame.
  std::string child_token() {
    if (frames_.empty()) return "";
    Frame& f = frames_.back();
    if (f.is_object) return pointer_token(members_of(*f.value)[f.current].first);
    return std::to_string(f.next++);
  }

  std::string pointer_of_top() const {
    std::string pointer;
    for (std::size_t i = 1; i < frames_.size(); ++i) pointer += "/" + frames_[i].token;
    return pointer;
  }

  Document& doc_;
  std::vector<Frame> frames_;
  ordered_json* slot_ = nullptr;
  std::string error_;
};

}  // namespace

const Duplicate* Document::first_duplicate_in(std::string_view object) const {
  for (const auto& d : duplicates)
    if (d.object == object) return &d;
  return nullptr;
}

std::expected<Document, std::string> parse(std::string_view text) {
  // nlohmann skips a byte order mark silently; it is not JSON whitespace.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("byte order mark before the JSON value"));
  Document doc;
  Builder builder(doc);
  bool ok = false;
  try {
    ok = ordered_json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const ordered_json::exception& e) {
    return std::unexpected(utf8::sanitize(e.what()));
  }
  if (!ok) return std::unexpected(builder.error().empty() ? std::string("unreadable JSON") : builder.error());
  return doc;
}

std::expected<Document, std::string> parse_file(const std::filesystem::path& path) {
  // Read as every other record reader does: on Windows a writer may rename a new version over
  // the file meanwhile.
  auto text = platform::fs::read_file(path);
  if (!text) return std::unexpected("cannot read " + utf8::from_path(path) + ": " + text.error().message());
  return parse(*text);
}

std::optional<std::uint32_t> as_u32(const nlohmann::ordered_json& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n >= 0 && n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
  }
  return std::nullopt;
}

}  // namespace common::json
