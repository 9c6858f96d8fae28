// How the channel to the reporting service is secured: plain HTTP/2 (the default) or TLS
// through grpc++'s SslCredentials, with the node's own client certificate for mutual TLS.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"

namespace prox_client::transfer {

struct ChannelSecurity {
  bool tls = false;
  std::string root_certs;   // PEM: the CA certificates that vouch for the service
  std::string cert_chain;   // PEM: the node's client certificate; empty: none
  std::string private_key;  // PEM: its key
  // The name the service's certificate must carry; empty: the host of the endpoint.
  std::string server_name;
  bool operator==(const ChannelSecurity&) const = default;
};

// Where the TLS material lives, as configured.
struct TlsFiles {
  std::string ca_file;  // empty: the system's trust store (OpenSSL's default file)
  std::string cert_file;
  std::string key_file;
  std::string server_name;
};

struct LoadedTls {
  ChannelSecurity security;
  // Things to tell the operator that do not stop start-up: a key file readable by every user.
  std::vector<std::string> warnings;
};

// Reads and checks the TLS material: each file must hold PEM of its kind (certificates, an
// unencrypted private key), and the key must belong to the certificate. The error is one line
// naming the setting, the file and the problem.
common::Result<LoadedTls, std::string> load_tls(const TlsFiles& files);

}  // namespace prox_client::transfer
