// libFuzzer entry for the text and byte codecs of this folder and the configuration readers; the
// build compiles this file once per target with one FUZZ_TARGET_<name> definition. Each target
// checks, besides "no crash", that what decodes is the canonical form of its value.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "common/base58.h"
#include "common/cid.h"
#include "common/config.h"
#include "common/fuzz/fuzz_text.h"
#include "common/multibase.h"
#include "common/multihash.h"
#include "common/node_config.h"

namespace {

using namespace common;
using Bytes = std::vector<std::uint8_t>;

bool same(const Bytes& a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Decoding a text and encoding the bytes again gives the text; bytes encode and decode back.
[[maybe_unused]] bool base58_holds(std::string_view text, std::span<const std::uint8_t> bytes) {
  if (auto decoded = base58_decode(text); decoded && base58_encode(*decoded) != text) return false;
  auto back = base58_decode(base58_encode(bytes));
  return back && same(*back, bytes);
}

constexpr std::array kBases{
    Multibase::Identity,
    Multibase::Base16,
    Multibase::Base16Upper,
    Multibase::Base32,
    Multibase::Base32Upper,
    Multibase::Base32Pad,
    Multibase::Base32PadUpper,
    Multibase::Base32Hex,
    Multibase::Base32HexUpper,
    Multibase::Base32HexPad,
    Multibase::Base32HexPadUpper,
    Multibase::Base36,
    Multibase::Base36Upper,
    Multibase::Base58Btc,
    Multibase::Base64,
    Multibase::Base64Pad,
    Multibase::Base64Url,
    Multibase::Base64UrlPad,
};

// Each base takes one spelling per value, so a decoded text is what encoding gives; and the
// input's tail encoded in the base its first byte picks decodes back.
[[maybe_unused]] bool multibase_holds(std::string_view text, std::span<const std::uint8_t> bytes) {
  if (auto d = multibase_decode(text); d && multibase_encode(d->base, d->bytes) != text)
    return false;
  if (bytes.empty()) return true;
  const Multibase base = kBases[bytes[0] % kBases.size()];
  const auto tail = bytes.subspan(1);
  auto back = multibase_decode(multibase_encode(base, tail));
  return back && back->base == base && same(back->bytes, tail);
}

// Varints are minimal, so a multihash has exactly one byte form.
[[maybe_unused]] bool multihash_holds(std::span<const std::uint8_t> bytes) {
  auto mh = Multihash::from_bytes(bytes);
  if (!mh) return true;
  ByteReader in(bytes);
  auto read = Multihash::read(in);
  return mh->to_bytes() == Bytes(bytes.begin(), bytes.end()) && read && *read == *mh && in.empty();
}

// A parsed CID prints as a text that parses to the same CID; byte forms are canonical.
[[maybe_unused]] bool cid_holds(std::string_view text, std::span<const std::uint8_t> bytes) {
  if (auto cid = Cid::parse(text)) {
    auto again = Cid::parse(cid->to_string());
    if (!again || *again != *cid) return false;
  }
  if (auto cid = Cid::from_bytes(bytes)) {
    if (!same(cid->to_bytes(), bytes)) return false;
  }
  return true;
}

bool one_line(std::string_view s) {
  return s.find_first_of("\r\n") == std::string_view::npos;
}

std::string toml_text(const toml::table& t) {
  std::ostringstream out;
  out << t;
  return out.str();
}

// The node prints a configuration error as one line: the nine settings and the [node] table
// alike. What parses is read the same when written out again, durations included.
[[maybe_unused]] bool config_holds(std::string_view text) {
  if (auto d = parse_duration(text)) {
    auto again = parse_duration(format_duration(*d));
    if (!again || *again != *d) return false;
  }
  auto node = NodeConfig::parse(text);
  if (!node) {
    if (node.error().empty()) return false;
    for (const std::string& problem : node.error())
      if (!one_line(problem)) return false;
  } else {
    NodeConfig n = node.value();
    toml::array roots;
    for (const std::string& root : n.allowed_roots) roots.push_back(root);
    toml::table t{
        {"node", toml::table{{"state_dir", n.state_dir},
                             {"max_queued", static_cast<std::int64_t>(n.max_queued)},
                             {"retention", format_duration(n.retention)},
                             {"max_finished", static_cast<std::int64_t>(n.max_finished)},
                             {"pin_workers", static_cast<std::int64_t>(n.pin_workers)},
                             {"sync", n.sync == NodeConfig::Sync::full ? "full" : "normal"},
                             {"walk_in_flight", static_cast<std::int64_t>(n.walk_in_flight)},
                             {"stack_request_timeout", format_duration(n.stack_request_timeout)},
                             {"stack_publish_timeout", format_duration(n.stack_publish_timeout)},
                             {"allowed_roots", roots},
                             {"tokens_file", n.tokens_file},
                             {"protect_probes", n.protect_probes},
                             {"report_tls", n.report_tls},
                             {"report_ca_file", n.report_ca_file},
                             {"report_cert_file", n.report_cert_file},
                             {"report_key_file", n.report_key_file},
                             {"report_server_name", n.report_server_name},
                             {"recheck_interval", format_duration(n.recheck_interval)},
                             {"recheck_rate", static_cast<std::int64_t>(n.recheck_rate)}}}};
    if (n.socket_mode) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(*n.socket_mode));
      t["node"].as_table()->insert("socket_mode", std::string(mode));
    }
    auto again = NodeConfig::parse(toml_text(t));
    n.state_dir_given = true;  // written out, it is given
    if (!again || again.value() != n) return false;
  }
  auto cfg = Config::parse(text);
  if (!cfg) return one_line(cfg.error());
  const Config& c = cfg.value();
  const toml::table t{{"device_id", c.device_id},
                      {"owner_id", c.owner_id},
                      {"bind_address", c.bind_address},
                      {"prox_endpoint", c.prox_endpoint},
                      {"mount_point", c.mount_point},
                      {"support_cyfs", c.support_cyfs},
                      {"people_id", c.people_id},
                      {"server_tls", c.server_tls},
                      {"timeout", c.timeout}};
  auto again = Config::parse(toml_text(t));
  return again && again.value() == c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const std::string_view text = common::fuzz::as_text(data, size);
#if defined(FUZZ_TARGET_base58)
  bool ok = base58_holds(text, bytes);
#elif defined(FUZZ_TARGET_multibase)
  bool ok = multibase_holds(text, bytes);
#elif defined(FUZZ_TARGET_multihash)
  bool ok = multihash_holds(bytes);
  (void)text;
#elif defined(FUZZ_TARGET_cid)
  bool ok = cid_holds(text, bytes);
#elif defined(FUZZ_TARGET_config)
  bool ok = config_holds(text);
  (void)bytes;
#else
#error "define one FUZZ_TARGET_<name>"
#endif
  if (!ok) __builtin_trap();
  return 0;
}
