#include "node/config_checks.h"

#include "engine/listener_addr.h"
#include "prox_client/transfer.h"

namespace node {

std::vector<std::function<std::optional<std::string>(const common::Config&)>> config_checks() {
  std::vector<std::function<std::optional<std::string>(const common::Config&)>> checks;
  checks.push_back([](const common::Config& c) -> std::optional<std::string> {
    if (engine::socket_addr_form(c.bind_address)) return std::nullopt;
    auto url = engine::parse_listener_url(c.bind_address);
    if (url) return std::nullopt;
    return "bind_address \"" + c.bind_address + "\" cannot be used: " + url.error().to_string();
  });
  checks.push_back([](const common::Config& c) -> std::optional<std::string> {
    auto target = prox_client::transfer::channel_target(c.prox_endpoint);
    if (target) return std::nullopt;
    const auto* uri = target.error().get<prox_client::transfer::InvalidUri>();
    return "prox_endpoint \"" + c.prox_endpoint +
           "\" does not form a valid URI: " + (uri ? uri->reason : target.error().debug());
  });
  return checks;
}

}  // namespace node
