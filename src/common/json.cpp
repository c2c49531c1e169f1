#include "common/json.hpp"

#include <set>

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

// Deeper than any file of the system nests; a deeper text is refused before it costs anything.
constexpr std::size_t kMaxDepth = 64;

struct TooDeep {};

// Follows the parser's events to know where each object sits and the keys it has seen. The
// pointer text is built only when a repeat is found: building it for every container cost time
// and memory quadratic in the nesting depth.
class DuplicateTracker {
 public:
  explicit DuplicateTracker(std::vector<Duplicate>& out) : out_(out) {}

  bool on_event(ordered_json::parse_event_t event, const ordered_json& parsed) {
    using E = ordered_json::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start:
        if (frames_.size() >= kMaxDepth) throw TooDeep{};
        frames_.push_back(Frame{event == E::object_start, child_token(), {}, {}, 0});
        break;
      case E::object_end:
      case E::array_end:
        if (!frames_.empty()) frames_.pop_back();
        break;
      case E::key: {
        Frame& f = frames_.back();
        f.key = parsed.get<std::string>();
        if (!f.keys.insert(f.key).second) out_.push_back(Duplicate{pointer_of_top(), f.key});
        break;
      }
      case E::value:
        if (!frames_.empty() && !frames_.back().is_object) ++frames_.back().index;
        break;
    }
    return true;
  }

 private:
  struct Frame {
    bool is_object;
    std::string token;  // this container's reference token within its parent ("" at the top)
    std::set<std::string> keys;
    std::string key;    // the member being read (objects)
    std::size_t index;  // the next element (arrays)
  };

  // Reference token of a container that starts now, as a member or element of the current frame.
  std::string child_token() {
    if (frames_.empty()) return "";
    Frame& f = frames_.back();
    if (f.is_object) return pointer_token(f.key);
    return std::to_string(f.index++);
  }

  std::string pointer_of_top() const {
    std::string pointer;
    for (std::size_t i = 1; i < frames_.size(); ++i) pointer += "/" + frames_[i].token;
    return pointer;
  }

  std::vector<Frame> frames_;
  std::vector<Duplicate>& out_;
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
  DuplicateTracker tracker(doc.duplicates);
  try {
    doc.value = ordered_json::parse(
        text.begin(), text.end(),
        [&tracker](int, ordered_json::parse_event_t event, ordered_json& parsed) {
          return tracker.on_event(event, parsed);
        });
  } catch (const TooDeep&) {
    return std::unexpected(fmt::format("nesting deeper than {} levels", kMaxDepth));
  } catch (const ordered_json::exception& e) {
    // The message may quote the offending bytes.
    return std::unexpected(utf8::sanitize(e.what()));
  }
  return doc;
}

std::expected<Document, std::string> parse_file(const std::filesystem::path& path) {
  // Read as every other record reader does: on Windows a writer may rename a new version over
  // the file meanwhile.
  auto text = platform::fs::read_file(path);
  if (!text) return std::unexpected("cannot read " + utf8::from_path(path) + ": " + text.error().message());
  return parse(*text);
}

}  // namespace common::json
