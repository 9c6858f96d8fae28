// libFuzzer entry for the request decoders of the HTTP node and the listen-address reader; the
// build compiles this file once per target with one FUZZ_TARGET_<name> definition.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/parse.hpp>

#include "common/fuzz/fuzz_text.h"
#include "common/text.h"
#include "engine/decode.h"
#include "engine/listener_addr.h"
#include "engine/pin_status.h"
#include "engine/query_s.h"
#include "runtime/pin_status.h"

namespace {

using namespace engine;
using common::is_valid_utf8;

// A decoded query holds only UTF-8 texts and always at least one `keys` entry.
[[maybe_unused]] bool query_holds(std::string_view text) {
  auto q = decode_query(text);
  if (!q) return true;
  const QueryS& v = q.value();
  for (const std::string* s :
       {&v.id, &v.file_id, &v.pubkey, &v.scroll, &v.key, &v.bucket, &v.st_type, &v.delimiter,
        &v.marker, &v.prefix, &v.hash_prefix, &v.forward}) {
    if (!is_valid_utf8(*s)) return false;
  }
  if (!v.keys || v.keys->empty()) return false;
  for (const auto& k : *v.keys) {
    if (!is_valid_utf8(k)) return false;
  }
  return true;
}

// Strict UTF-8 the long way, by code point value, as a reference for the shared check.
bool utf8_reference(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    const std::size_t len = b0 < 0x80         ? 1
                            : (b0 >> 5) == 6  ? 2
                            : (b0 >> 4) == 14 ? 3
                            : (b0 >> 3) == 30 ? 4
                                              : 0;
    if (len == 0 || s.size() - i < len) return false;
    std::uint32_t cp = len == 1 ? b0 : b0 & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b >> 6) != 2) return false;
      cp = cp << 6 | (b & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

bool utf8_agrees(std::string_view s) {
  return is_valid_utf8(s) == utf8_reference(s);
}

// Percent-decoding never grows a text and undoes percent-encoding of every byte; the UTF-8 check
// agrees with the reference; the object parameter is the decoded text or the text as received,
// whichever is UTF-8, and nothing when neither is.
[[maybe_unused]] bool decode_holds(std::string_view text) {
  for (bool plus : {false, true}) {
    const std::string d = percent_decode(text, plus);
    if (d.size() > text.size() || !utf8_agrees(d)) return false;
  }
  if (!utf8_agrees(text)) return false;
  // Every byte as "%xx", upper and lower case digits in turn.
  static constexpr std::string_view kHex[] = {"0123456789abcdef", "0123456789ABCDEF"};
  std::string encoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    encoded += '%';
    encoded += kHex[i % 2][c >> 4];
    encoded += kHex[i % 2][c & 15];
  }
  if (percent_decode(encoded, true) != text) return false;
  const auto object = decode_object_param(text);
  if (!object) {
    if (is_valid_utf8(text) || is_valid_utf8(percent_decode(text, false))) return false;
  } else if (!is_valid_utf8(*object) ||
             (*object != text && *object != percent_decode(text, false))) {
    return false;
  }
  (void)is_unsafe_path(text);
  return true;
}

std::string host_port_text(const HostPort& hp) {
  const bool v6 = hp.host.find(':') != std::string::npos;
  return (v6 ? "[" + hp.host + "]" : hp.host) + ":" + std::to_string(hp.port);
}

// A socket address form reads back the same from its own text; a listener always names a host
// or a socket path.
[[maybe_unused]] bool listener_addr_holds(std::string_view text) {
  if (auto hp = socket_addr_form(text)) {
    if (hp->host.empty()) return false;
    auto again = socket_addr_form(host_port_text(*hp));
    if (!again || *again != *hp) return false;
  }
  auto url = parse_listener_url(text);
  if (!url) return !url.error().to_string().empty() && !url.error().debug_string().empty();
  if (const auto* hp = std::get_if<HostPort>(&url.value())) return !hp->host.empty();
  return !std::get<UnixPath>(url.value()).path.empty();
}

// The /pins query gives a bounded page or an error that makes a valid JSON reply; a request id
// reads back as the same text, in lower case.
[[maybe_unused]] bool pin_status_holds(std::string_view text) {
  if (auto id = runtime::RequestId::parse(text)) {
    std::string lower(text);
    for (char& c : lower) c = (c >= 'A' && c <= 'F') ? char(c - 'A' + 'a') : c;
    if (id->to_string() != lower) return false;
  }
  auto filter = parse_pin_list_query(text);
  if (filter) return filter->limit >= 1 && filter->limit <= kMaxPinListLimit;
  boost::system::error_code ec;
  boost::json::parse(error_json(filter.error()), ec);
  return !ec;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = common::fuzz::as_text(data, size);
#if defined(FUZZ_TARGET_query)
  bool ok = query_holds(text);
#elif defined(FUZZ_TARGET_decode)
  bool ok = decode_holds(text);
#elif defined(FUZZ_TARGET_listener_addr)
  bool ok = listener_addr_holds(text);
#elif defined(FUZZ_TARGET_pin_status)
  bool ok = pin_status_holds(text);
#else
#error "define one FUZZ_TARGET_<name>"
#endif
  if (!ok) __builtin_trap();
  return 0;
}
