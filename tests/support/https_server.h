#pragma once
// Starts tests/support/https_server.py for the updater tests (under Wine too).
#include <filesystem>
#include <string>
#include <vector>

#include "update/update_check.h"

namespace kx::testkit {

class HttpsServer {
 public:
  HttpsServer();  // starts the server and waits until it listens
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const;  // "https://127.0.0.1:PORT" + path
  std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
  std::filesystem::path www() const { return dir_ / "www"; }
  std::string requests() const;  // the logged request lines and headers
  void put(const std::string& name, const std::string& bytes) const;
  // The update host at this server, for the program "Kestrelynx Pro" 2.10.6 trusting `keys`.
  update::Endpoint update_endpoint(const std::vector<update::PublicKey>& keys) const;

 private:
  std::filesystem::path dir_;
  int port_ = 0;
};

}  // namespace kx::testkit
