// libFuzzer entry for the stack client's reading of replies: status, headers and body in the
// text form of common/fuzz/fuzz_text.h (start line: the status number). Every input goes
// through the error reading of a failed reply and through each reply parser, as the client
// applies them to what a stack sends.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/fuzz/fuzz_text.h"
#include "common/text.h"
#include "stack/client_wire.h"

namespace {

using namespace stack;
using namespace stack::wire;

bool is_utf8(std::string_view s) {
  return common::is_valid_utf8(s);
}

// A reply that does not fit is InvalidData, never an error the caller acts on (NotFound, ...).
template <class T>
bool refused_as_invalid(const StackResult<T>& r) {
  return r.has_value() || r.error().code() == StackErrorCode::InvalidData;
}

// An id read from a reply prints as the text it was read from.
bool same_text(const ObjId& id, const std::string* text) {
  return text != nullptr && id.to_base58() == *text;
}

bool reply_holds(std::string_view text) {
  const common::fuzz::TextMessage m = common::fuzz::parse_text_message(text);
  HttpReply reply;
  for (char c : m.start_line) {
    if (c < '0' || c > '9' || reply.status > 99999) break;
    reply.status = reply.status * 10 + static_cast<unsigned>(c - '0');
  }
  reply.headers = m.headers;
  reply.body = m.body;

  // A failed reply's error: its text is bounded, and cut between characters.
  const StackError e = error_from_reply(reply.status, reply.body);
  if (e.to_string().empty()) return false;
  if (is_utf8(reply.body) && !is_utf8(e.msg())) return false;
  if (e.msg().size() > reply.body.size() + 64 && e.msg().size() > 512) return false;

  const auto got = parse_get_object(reply);
  if (!refused_as_invalid(got)) return false;
  if (got && !same_text(got->object_id, reply.header("cyfs-object-id"))) return false;
  if (!refused_as_invalid(parse_put_object(reply))) return false;
  if (!parse_delete_object(reply)) return false;
  if (!refused_as_invalid(parse_device(reply))) return false;
  if (!refused_as_invalid(parse_resolve_ood(reply))) return false;
  if (!refused_as_invalid(parse_noc_stat(reply))) return false;
  if (!refused_as_invalid(parse_publish_file(reply))) return false;
  const auto sid = parse_create_op_env(reply);
  if (!refused_as_invalid(sid) || (sid && sid.value() == 0)) return false;
  if (!refused_as_invalid(parse_optional_id(reply, "value"))) return false;
  if (!refused_as_invalid(parse_commit(reply))) return false;
  return refused_as_invalid(parse_list(reply));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
#if defined(FUZZ_TARGET_client_reply)
  bool ok = reply_holds(common::fuzz::as_text(data, size));
#else
#error "define one FUZZ_TARGET_<name>"
#endif
  if (!ok) __builtin_trap();
  return 0;
}
