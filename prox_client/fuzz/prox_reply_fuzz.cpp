// libFuzzer entry for the reporting service's reply: the bytes of a CyfsInfoResp, decoded the
// way gRPC decodes a reply, then read as a call's outcome.
#include <cstddef>
#include <cstdint>
#include <string>

#include <google/protobuf/stubs/logging.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include "prox_client/transfer.h"

namespace {

using namespace prox_client::transfer;

// A reply that does not decode fails the call; one that decodes succeeds exactly when its
// status is "ok", and encodes to bytes that decode to the same reply. Error descriptions, which
// end up in log lines, stay on one line.
bool reply_holds(const std::uint8_t* data, std::size_t size) {
  grpc::Slice slice(data, size);
  grpc::ByteBuffer buffer(&slice, 1);
  proto::CyfsInfoResp reply;
  const grpc::Status decoded =
      grpc::SerializationTraits<proto::CyfsInfoResp>::Deserialize(&buffer, &reply);
  const auto outcome = call_outcome(decoded, reply, false, false);
  if (!outcome && outcome.error().debug().find('\n') != std::string::npos) return false;
  if (!decoded.ok()) return !outcome && outcome.error().is<Rpc>();
  if (outcome.has_value() != (reply.status() == "ok")) return false;
  proto::CyfsInfoResp again;
  return again.ParseFromString(reply.SerializeAsString()) && again.status() == reply.status() &&
         again.cause() == reply.cause();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A reply with text that is not UTF-8 is refused, and logged by protobuf each time.
  google::protobuf::SetLogHandler(
      [](google::protobuf::LogLevel, const char*, int, const std::string&) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
#if defined(FUZZ_TARGET_prox_reply)
  bool ok = reply_holds(data, size);
#else
#error "define one FUZZ_TARGET_<name>"
#endif
  if (!ok) __builtin_trap();
  return 0;
}
