#include "runtime/prox_handle.h"

#include "logger/logger.h"
#include "runtime/log_text.h"

namespace runtime {

common::Result<std::shared_ptr<ProxHolder>, prox_client::transfer::Error> ProxHolder::create(
    std::string_view device_id, std::string_view owner_id, std::string_view endpoint,
    CyfsPinInfoReceiver receiver) {
  auto conn = prox_client::transfer::TransferConnection::create(device_id, owner_id, endpoint,
                                                                kReportTimeout);
  if (!conn) return common::unexpected(std::move(conn).error());
  return std::make_shared<ProxHolder>(
      std::move(receiver),
      std::make_shared<prox_client::transfer::TransferConnection>(std::move(conn).value()));
}

ProxHolder::ProxHolder(CyfsPinInfoReceiver receiver,
                       std::shared_ptr<prox_client::transfer::TransferConnection> connection)
    : receiver_(std::move(receiver)), connection_(std::move(connection)) {}

void ProxHolder::update_pin_info(std::stop_token stop) const {
  while (!stop.stop_requested()) {
    auto info = receiver_.receive(stop);
    // Stopped, or nothing can arrive any more: waiting on would only spin.
    if (!info) return;
    auto sent = connection_->put_cyfs_info_with_retry(info.value(), stop);
    if (sent) {
      PIN_LOG_INFO(kProxHandleTarget, "update cyfs pin info successful");
    } else {
      PIN_LOG_ERROR(kProxHandleTarget, "update cyfs pin info failed: {}", sent.error().debug());
    }
  }
}

}  // namespace runtime
