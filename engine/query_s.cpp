/*
 * Decodes a URL query into one record in a single pass over its pairs, and stops at the first
 * error. Each pair's key is split at its brackets while still encoded, then name and value are
 * decoded and matched to a field. Text fields and `new_w` are written at once, with their
 * addresses noted to catch a second use. `keys` entries are only collected, because their final
 * order is known once the whole query has been read.
 */
#include "engine/query_s.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

#include "common/text.h"
#include "engine/decode.h"

namespace engine {

namespace {

using common::unexpected;

// A query key split at its brackets: "keys[0]" -> name "keys", segments {"0"}.
struct Key {
  // Views into the query text, still encoded, so they must not outlive it. "keys" has no segment
  // and "keys[]" has one empty segment, which is how id[]=1 can be refused while id=1 passes.
  std::string_view name;
  std::vector<std::string_view> segments;
};

common::Result<Key, QueryError> split_key(std::string_view raw) {
  Key key;
  std::size_t open = raw.find_first_of("[]");
  if (open == std::string_view::npos) {
    key.name = raw;
    return key;
  }
  // Refuses "keys]", closed before it is opened, and "[a]", which has no name.
  if (raw[open] == ']' || open == 0)
    return unexpected(QueryError{"malformed brackets in key `" + std::string(raw) + "`"});
  key.name = raw.substr(0, open);
  std::size_t pos = open;
  while (pos < raw.size()) {
    // Only another bracket may follow a closed one: in "x[a]b" the b stops here.
    if (raw[pos] != '[')
      return unexpected(QueryError{"malformed brackets in key `" + std::string(raw) + "`"});
    // Looks for either bracket, so that in "x[a[b]]" the inner [ is found first and refused rather
    // than taken as part of the segment.
    std::size_t close = raw.find_first_of("[]", pos + 1);
    if (close == std::string_view::npos || raw[close] != ']')
      return unexpected(QueryError{"malformed brackets in key `" + std::string(raw) + "`"});
    key.segments.push_back(raw.substr(pos + 1, close - pos - 1));
    pos = close + 1;
  }
  return key;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t v = 0;
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character that is no digit, so the end is compared to refuse
  // "12a". It takes no sign for an unsigned type and reports a value above 64 bits through ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The address returned is both where the value goes and the field's identity in SeenSet. Null also
// comes back for `new_w` and `keys`, which decode_query handles itself.
std::string* text_field(QueryS& q, std::string_view name) {
  if (name == "id") return &q.id;
  if (name == "file_id") return &q.file_id;
  if (name == "pubkey") return &q.pubkey;
  if (name == "scroll") return &q.scroll;
  if (name == "key") return &q.key;
  if (name == "bucket") return &q.bucket;
  if (name == "st_type") return &q.st_type;
  if (name == "delimiter") return &q.delimiter;
  if (name == "marker") return &q.marker;
  if (name == "prefix") return &q.prefix;
  if (name == "hash_prefix") return &q.hash_prefix;
  if (name == "forward") return &q.forward;
  return nullptr;
}

// Which single-valued fields were seen, to refuse a key given twice.
class SeenSet {
 public:
  // Goes by address and not by content, so "id=&id=1" is refused although the first value left the
  // field empty. A linear search is enough for the 13 single-valued fields.
  bool insert(const void* field) {
    if (std::find(seen_.begin(), seen_.end(), field) != seen_.end()) return false;
    seen_.push_back(field);
    return true;
  }

 private:
  std::vector<const void*> seen_;
};

}  // namespace

std::shared_ptr<const std::vector<std::string>> QueryS::default_keys() {
  // The 1 is a size: one empty string. The static is set up once, even when several threads come
  // here first.
  static const auto kDefault = std::make_shared<const std::vector<std::string>>(1);
  return kDefault;
}

common::Result<QueryS, QueryError> decode_query(std::string_view query) {
  QueryS q;
  SeenSet seen;
  // `keys` entries: an explicit index, or none for "keys=" and "keys[]=" (appended in order).
  std::vector<std::pair<std::optional<std::uint64_t>, std::string>> keys;

  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;

    std::size_t eq = pair.find('=');
    // Without a = the whole pair is the key and the value is empty, so "key" reads like "key=".
    std::string_view raw_key = pair.substr(0, eq);
    std::string_view raw_value = eq == std::string_view::npos ? "" : pair.substr(eq + 1);

    // Split before decoding, so %5B in a key is part of the name and not a bracket. This also runs
    // for unknown keys: "x[a]b=1" fails the whole query though x itself would be ignored.
    auto key = split_key(raw_key);
    if (!key) return unexpected(std::move(key).error());
    std::string name = percent_decode(key->name, true);
    std::string value = percent_decode(raw_value, true);
    const auto& segs = key->segments;

    if (std::string* field = text_field(q, name)) {
      if (!segs.empty())
        return unexpected(QueryError{"`" + name + "` takes a single value, not a nested one"});
      if (!seen.insert(field)) return unexpected(QueryError{"`" + name + "` given twice"});
      // Checked after decoding, since "%FF" is plain ASCII until then.
      if (!common::is_valid_utf8(value))
        return unexpected(QueryError{"`" + name + "` is not UTF-8"});
      *field = std::move(value);
    } else if (name == "new_w") {
      if (!segs.empty()) return unexpected(QueryError{"`new_w` takes a single value"});
      if (!seen.insert(&q.new_w)) return unexpected(QueryError{"`new_w` given twice"});
      auto n = parse_u64(value);
      if (!n) return unexpected(QueryError{"`new_w` is not an unsigned integer: " + value});
      q.new_w = *n;
    } else if (name == "keys") {
      if (segs.size() > 1) return unexpected(QueryError{"`keys` nested too deep"});
      if (!common::is_valid_utf8(value)) return unexpected(QueryError{"`keys` entry is not UTF-8"});
      std::optional<std::uint64_t> index;
      if (segs.size() == 1 && !segs[0].empty()) {
        // The index is decoded too, so keys[%31] is entry 1.
        index = parse_u64(percent_decode(segs[0], true));
        if (!index) return unexpected(QueryError{"`keys` index is not a number"});
      }
      keys.emplace_back(index, std::move(value));
    }
    // Any other key is not ours: ignored.
  }

  if (!keys.empty()) {
    // Indexed entries in index order, then the unindexed ones in the order given.
    std::stable_partition(keys.begin(), keys.end(), [](const auto& e) { return e.first; });
    // The boundary limits the sort below, whose comparison reads the index and must not meet an
    // entry without one. For keys[]=z&keys[5]=x&keys[2]=y the list becomes y, x, z: an index gives
    // order only, and gaps are not filled.
    auto unindexed = std::find_if(keys.begin(), keys.end(), [](const auto& e) { return !e.first; });
    std::stable_sort(keys.begin(), unindexed,
                     [](const auto& a, const auto& b) { return *a.first < *b.first; });
    // Equal indexes are neighbours after the sort, so comparing each entry with the next finds any
    // repeat.
    for (auto it = keys.begin(); it != unindexed && it + 1 != unindexed; ++it) {
      if (*it->first == *(it + 1)->first) return unexpected(QueryError{"`keys` index given twice"});
    }
    auto list = std::make_shared<std::vector<std::string>>();
    list->reserve(keys.size());
    for (auto& e : keys) list->push_back(std::move(e.second));
    // Points the record at a new list; the shared default is left untouched.
    q.keys = std::move(list);
  }
  return q;
}

}  // namespace engine
