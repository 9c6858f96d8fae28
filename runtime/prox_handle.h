// The reporting side of the pin runtime: the reporting client, driven by the "prox" thread
// (runtime/threads.h), sending the reports of the journal's outbox.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "journal/journal.h"
#include "prox_client/transfer.h"

namespace runtime {

class ProxHolder {
 public:
  // Time limit of one report call.
  static constexpr prox_client::transfer::Duration kReportTimeout{60'000};
  // How long reports that were given up (the service could not be reached) wait before they are
  // tried again, whatever else arrives meanwhile.
  static constexpr std::chrono::milliseconds kRetryGivenUpAfter{60'000};

  // Builds the reporting client for the endpoint (nothing is dialled yet). Fails with
  // InvalidUri when "http://" + endpoint is not a usable URI; start-up cannot go on then.
  // `security`: plain HTTP/2 (the default) or TLS.
  static common::Result<std::shared_ptr<ProxHolder>, prox_client::transfer::Error> create(
      std::string_view device_id, std::string_view owner_id, std::string_view endpoint,
      std::shared_ptr<journal::Journal> journal,
      const prox_client::transfer::ChannelSecurity& security = {});

  ProxHolder(std::shared_ptr<journal::Journal> journal,
             std::shared_ptr<prox_client::transfer::TransferConnection> connection,
             std::chrono::milliseconds retry_given_up_after = kRetryGivenUpAfter);

  // Body of the "prox" thread: sends the outbox's reports in order, one at a time, each retried
  // until accepted or given up, and logs the outcome. A report leaves the outbox only once the
  // service accepted it, so every report is sent at least once, also across restarts, or once
  // the service refused it to the end of its retries (an error answer each time, not an
  // unreachable service): that one is marked rejected, with a warning, and not sent again. A
  // report given up because the service could not be reached stays pending; the given-up
  // reports get their turn again, oldest first, at least every retry_given_up_after, between
  // the new ones. Returns when `stop` is triggered (also while it waits for a report, between
  // retries or during a call) or when the journal closes.
  void update_pin_info(std::stop_token stop) const { update_pin_info(stop, stop); }
  // The same for a graceful stop: `stop` ends the waits and lets no further call start, while a
  // call in flight runs on until it returns (its report marked sent when accepted) or
  // `cancel_call` is requested.
  void update_pin_info(std::stop_token stop, std::stop_token cancel_call) const;

 private:
  enum class Sent { accepted, rejected, given_up, unreadable, stopped };
  // Over TLS, logs once each distinct reason why a call did not get through (an unknown CA, a
  // wrong name, a refused client certificate: the operator must act, and each attempt of each
  // report would say the same); a call that gets through again clears them.
  void note_call(const common::Result<void, prox_client::transfer::Error>& outcome) const;
  // Sends one report of the outbox and records the outcome.
  Sent send(const journal::Report& report, std::stop_token stop, std::stop_token cancel_call) const;

  std::shared_ptr<journal::Journal> journal_;
  std::shared_ptr<prox_client::transfer::TransferConnection> connection_;
  std::chrono::milliseconds retry_given_up_after_;
  // The reasons logged since the last call that got through; the prox thread's own.
  mutable std::vector<std::string> logged_failures_;
};

}  // namespace runtime
