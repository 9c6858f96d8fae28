// The reporting side of the pin runtime: the receiving end of the pin report queue and the
// reporting client, driven by the "prox" thread (runtime/threads.h).
#pragma once

#include <memory>
#include <stop_token>
#include <string_view>

#include "common/meta.h"
#include "common/result.h"
#include "prox_client/transfer.h"
#include "runtime/report_queue.h"

namespace runtime {

class ProxHolder {
 public:
  // Time limit of one report call.
  static constexpr prox_client::transfer::Duration kReportTimeout{60'000};

  // Builds the reporting client for the endpoint (nothing is dialled yet). Fails with
  // InvalidUri when "http://" + endpoint is not a usable URI; start-up cannot go on then.
  static common::Result<std::shared_ptr<ProxHolder>, prox_client::transfer::Error> create(
      std::string_view device_id, std::string_view owner_id, std::string_view endpoint,
      CyfsPinInfoReceiver receiver);

  ProxHolder(CyfsPinInfoReceiver receiver,
             std::shared_ptr<prox_client::transfer::TransferConnection> connection);

  // Body of the "prox" thread: reports the queued records one at a time, each retried until
  // accepted or given up, and logs the outcome. Returns when `stop` is triggered (also while
  // it waits for a record or between retries) or when the queue has no sender left.
  void update_pin_info(std::stop_token stop) const;

 private:
  CyfsPinInfoReceiver receiver_;
  std::shared_ptr<prox_client::transfer::TransferConnection> connection_;
};

}  // namespace runtime
