// libFuzzer entry for what the journal reads back from its database file, which a disk fault or
// another program may have changed: the stored form of a report in the outbox, and request ids.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "journal/report_codec.h"
#include "journal/request_id.h"

namespace {

// A report that decodes encodes to a form that is no longer (paths share their longest prefix)
// and that decodes to the same report.
[[maybe_unused]] bool report_holds(std::span<const std::uint8_t> bytes) {
  if (auto id = journal::RequestId::from_bytes(bytes)) {
    if (bytes.size() != 16 || !std::equal(bytes.begin(), bytes.end(), id->bytes().begin()))
      return false;
  } else if (bytes.size() == 16) {
    return false;
  }
  auto report = journal::decode_report(bytes);
  if (!report) return !report.error().empty();
  const auto again = journal::encode_report(report.value());
  if (again.size() > bytes.size()) return false;
  auto decoded = journal::decode_report(again);
  return decoded && decoded.value() == report.value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
#if defined(FUZZ_TARGET_report)
  bool ok = report_holds(std::span<const std::uint8_t>(data, size));
#else
#error "define one FUZZ_TARGET_<name>"
#endif
  if (!ok) __builtin_trap();
  return 0;
}
