/*
 * Has the openssl program write a self-signed certificate and its key into a temporary directory,
 * then starts the test server on both files.
 */
#include <cstdlib>
#include <stdexcept>

#include "common/utf16.h"
#include "platform/secure_ws_server.h"
#include "support/temp_dir.h"

namespace qv::platform::testing {

struct SecureWsServer::Impl {
  // Declared first because both paths below are built from it; the server, declared last, is
  // destroyed before it.
  qv::testing::TempDir dir;
  std::string certificate = Utf8FromPath(dir / "cert.pem");
  std::string key = Utf8FromPath(dir / "key.pem");
  std::unique_ptr<WsTestServer> server;
};

SecureWsServer::SecureWsServer(WsTestServer::Script script) : impl_(std::make_unique<Impl>()) {
  const std::string command =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
      "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
      impl_->key + "' -out '" + impl_->certificate + "' 2>/dev/null";
  if (std::system(command.c_str()) != 0)
    throw std::runtime_error("openssl could not make the test certificate");
  impl_->server =
      std::make_unique<WsTestServer>(std::move(script), TlsFiles{impl_->certificate, impl_->key});
}

SecureWsServer::~SecureWsServer() = default;

std::string SecureWsServer::Url() const {
  return "wss://127.0.0.1:" + std::to_string(impl_->server->Port()) + "/query";
}

std::vector<std::map<std::string, std::string>> SecureWsServer::Handshakes() const {
  return impl_->server->Handshakes();
}

void SecureWsServer::Trust(SubscriptionSettings& settings) {
  // Only the path is handed over, so the settings rely on the file in dir.
  settings.ca_file = impl_->certificate;
}

}  // namespace qv::platform::testing
