// Text decoding shared by the request handlers: percent-decoding, the pin route's object
// parameter and the check that keeps pinned paths below the mount point.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace engine {

// Replaces every "%" followed by two hexadecimal digits with that byte; a "%" without two hex
// digits stays as it is. With `plus_as_space` (form encoding) a "+" becomes a space.
std::string percent_decode(std::string_view text, bool plus_as_space);

// The `object` route parameter as the pin endpoint uses it: percent-decoded ("+" stays "+");
// when the decoded bytes are not UTF-8 the parameter text exactly as received; nothing when
// that is not UTF-8 either (no reply or stack request could carry it).
std::optional<std::string> decode_object_param(std::string_view raw);

// True when `path` has a ".." component or a NUL byte: such a bucket or object could name a
// path outside the mount point, or be cut short by the file system.
bool is_unsafe_path(std::string_view path);

}  // namespace engine
