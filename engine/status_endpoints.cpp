/*
 * Turns journal reads and the metrics scrape into HTTP replies. Both pin handlers take the same
 * path: parse the request text, answer a bad one without asking the journal, await the listener's
 * read, then render the result as JSON. A failed read goes through one shared helper, which logs
 * it and answers 503.
 */
#include "engine/status_endpoints.h"

#include "engine/endpoints.h"
#include "engine/pin_status.h"
#include "engine/refusal_log.h"
#include "metrics/exposition.h"
#include "metrics/node_metrics.h"

namespace engine {

namespace asio = boost::asio;

namespace {

Reply json_reply(unsigned status, std::string body) {
  return Reply{status, kContentTypeApplicationJson, std::move(body)};
}

// The journal could not answer: too many reads wait already, or its file cannot be read. The
// client may try again.
Reply unavailable(const runtime::StatusReadError& error) {
  Reply reply;
  if (error.kind == runtime::StatusReadError::Kind::busy) {
    log_read_refused(error.message);
    reply = json_reply(503, error_json(kReadsBusyText));
    // Sent as "1", in whole seconds; the other 503 carries no such hint.
    reply.fields.push_back({"retry-after", std::to_string(kReadsBusyRetryAfter.count())});
  } else {
    // The cause goes to the log only; the client gets a fixed text.
    log_read_refused("the pin journal cannot be read: " + error.message);
    reply = json_reply(503, error_json("the pin journal cannot be read"));
  }
  reply.logged = true;
  return reply;
}

}  // namespace

asio::awaitable<Reply> pin_status_endpoint(runtime::ListenerHandle& listener,
                                           std::string_view raw_request_id) {
  auto id = runtime::RequestId::parse(raw_request_id);
  if (!id) co_return json_reply(404, error_json("not a request id"));
  auto pin = co_await listener.pin_status(*id);
  if (!pin) co_return unavailable(pin.error());
  // The outer result says whether the read worked, the inner optional whether the pin exists,
  // hence the double dereference below.
  if (!pin->has_value()) co_return json_reply(404, error_json("no pin with this request id"));
  co_return json_reply(200, pin_json(**pin));
}

asio::awaitable<Reply> pin_list_endpoint(runtime::ListenerHandle& listener,
                                         std::string_view query) {
  auto filter = parse_pin_list_query(query);
  if (!filter) co_return json_reply(400, error_json(filter.error()));
  auto page = co_await listener.list_pins(std::move(*filter));
  if (!page) co_return unavailable(page.error());
  co_return json_reply(200, pin_page_json(*page));
}

Reply metrics_endpoint() {
  return Reply{200, metrics::kContentType, metrics::node().scrape()};
}

}  // namespace engine
