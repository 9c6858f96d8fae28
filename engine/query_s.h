// The query record that the request handlers decode from the URL's query string.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace engine {

struct QueryS {
  std::string id;
  std::string file_id;
  std::string pubkey;
  std::string scroll;
  std::string key;
  std::string bucket;
  std::string st_type;
  // Shared so that copies of the record stay cheap; absent key: a list holding one empty text.
  std::shared_ptr<const std::vector<std::string>> keys = default_keys();
  std::uint64_t new_w = 0;
  std::string delimiter;
  std::string marker;
  std::string prefix;
  std::string hash_prefix;
  std::string forward;

  // One list shared by every record that has no `keys` in its query.
  static std::shared_ptr<const std::vector<std::string>> default_keys();
};

struct QueryError {
  std::string message;  // what was wrong, for the debug log only: the client gets an empty 400
};

// Decodes a URL-encoded form with bracket nesting (keys[0]=a, keys[]=b, keys=c). Fails on a
// single-valued key given twice, brackets on a key that takes none, unbalanced brackets, a
// `new_w` that is not unsigned decimal and a known text field that is not UTF-8 once decoded.
// Unknown keys are ignored whatever their value.
common::Result<QueryS, QueryError> decode_query(std::string_view query);

}  // namespace engine
