// The Windows build has no TLS server: the plain test server goes behind a TLS front run by
// Node (under Wine, the Linux one: Wine starts a program that is not a Windows one as a native
// process), and the front's certificate goes into the user's root store for the test's length.
#include <windows.h>
// After windows.h, which they need.
#include <wincrypt.h>

#include <boost/asio.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/utf16.h"
#include "platform/secure_ws_server.h"

namespace qv::platform::testing {

namespace {

namespace net = boost::asio;
using Tcp = net::ip::tcp;

// Node's start and openssl's key, on a loaded machine under Wine.
constexpr auto kFrontStart = std::chrono::seconds(60);
constexpr std::size_t kMaxAnnouncementBytes = 64 * 1024;

// For the command line of a test program: the arguments here have no quotes of their own.
std::wstring Quoted(const std::string& argument) {
  if (argument.find('"') != std::string::npos)
    throw std::runtime_error("a quote in an argument of the TLS front: " + argument);
  return L"\"" + utf16::FromUtf8(argument) + L"\"";
}

// The build's paths are this machine's (under Wine, Linux ones): on Windows itself the
// environment names a Windows node.exe, a copy of tls_front.mjs and an openssl.exe instead.
std::string Setting(const wchar_t* name, const char* built_in) {
  wchar_t value[MAX_PATH];
  const DWORD n = ::GetEnvironmentVariableW(name, value, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return built_in;
  return utf16::ToUtf8(std::wstring_view(value, n));
}

std::string SystemError(const char* what) {
  return std::string(what) + " failed with error " + std::to_string(::GetLastError());
}

// The user's root store in the registry, opened for one change: a change reaches the registry,
// where the chain engine reads it, only when the store closes (and a removal made through the
// system store's view, which takes in the machine's roots, may never reach it).
class RootStore {
 public:
  RootStore()
      : store_(::CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0,
                               CERT_SYSTEM_STORE_CURRENT_USER, L"Root")) {
    if (store_ == nullptr) throw std::runtime_error(SystemError("opening the user's root store"));
  }
  ~RootStore() { ::CertCloseStore(store_, 0); }
  RootStore(const RootStore&) = delete;
  RootStore& operator=(const RootStore&) = delete;
  HCERTSTORE get() const { return store_; }

 private:
  HCERTSTORE store_;
};

}  // namespace

struct SecureWsServer::Impl {
  std::unique_ptr<WsTestServer> backend;
  net::io_context io;
  Tcp::socket lifeline{io};  // the front ends when it closes
  unsigned short port = 0;
  std::string certificate;  // PEM
  std::string der;          // the certificate once it is trusted

  // Runs the io context until `done` or the front's start bound.
  void RunUntil(const bool& done, const char* step) {
    io.restart();
    io.run_for(kFrontStart);
    if (!done) throw std::runtime_error(std::string("the TLS front did not ") + step);
  }
};

SecureWsServer::SecureWsServer(WsTestServer::Script script) : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  d.backend = std::make_unique<WsTestServer>(std::move(script));
  Tcp::acceptor acceptor(d.io, {net::ip::address_v4::loopback(), 0});

  const std::string node = Setting(L"QV_TLS_FRONT_NODE", QV_TLS_FRONT_NODE);
  std::wstring command = Quoted(node) + L" " +
                         Quoted(Setting(L"QV_TLS_FRONT_SCRIPT", QV_TLS_FRONT_SCRIPT)) + L" " +
                         Quoted(Setting(L"QV_OPENSSL_PROGRAM", QV_OPENSSL_PROGRAM)) + L" " +
                         Quoted(std::to_string(acceptor.local_endpoint().port())) + L" " +
                         Quoted(std::to_string(d.backend->Port()));
  const std::wstring program = utf16::FromUtf8(node);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                        nullptr, nullptr, &startup, &process)) {
    throw std::runtime_error(SystemError("starting the TLS front"));
  }
  // It is waited for through the lifeline (Wine gives no handle for a native process).
  for (HANDLE h : {process.hThread, process.hProcess})
    if (h != nullptr) ::CloseHandle(h);

  bool accepted = false;
  acceptor.async_accept(d.lifeline, [&](boost::system::error_code ec) { accepted = !ec; });
  d.RunUntil(accepted, "call back");
  std::string line;
  bool announced = false;
  net::async_read_until(d.lifeline, net::dynamic_buffer(line, kMaxAnnouncementBytes), '\n',
                        [&](boost::system::error_code ec, std::size_t) { announced = !ec; });
  d.RunUntil(announced, "announce its port");
  auto announcement = nlohmann::json::parse(line, nullptr, false);
  if (!announcement.is_object() || !announcement["port"].is_number_unsigned() ||
      !announcement["certificate"].is_string()) {
    throw std::runtime_error("the TLS front's announcement is not valid: " + line);
  }
  d.port = announcement["port"].get<unsigned short>();
  d.certificate = announcement["certificate"].get<std::string>();
}

SecureWsServer::~SecureWsServer() {
  Impl& d = *impl_;
  if (!d.der.empty()) {
    RootStore root;
    PCCERT_CONTEXT added = ::CertCreateCertificateContext(
        X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(d.der.data()),
        static_cast<DWORD>(d.der.size()));
    if (added != nullptr) {
      PCCERT_CONTEXT found = ::CertFindCertificateInStore(root.get(), X509_ASN_ENCODING, 0,
                                                          CERT_FIND_EXISTING, added, nullptr);
      if (found != nullptr) ::CertDeleteCertificateFromStore(found);  // frees it too
      ::CertFreeCertificateContext(added);
    }
  }
  boost::system::error_code ignored;
  d.lifeline.close(ignored);
}

std::string SecureWsServer::Url() const {
  return "wss://127.0.0.1:" + std::to_string(impl_->port) + "/query";
}

std::vector<std::map<std::string, std::string>> SecureWsServer::Handshakes() const {
  return impl_->backend->Handshakes();
}

void SecureWsServer::Trust(SubscriptionSettings&) {
  Impl& d = *impl_;
  if (!d.der.empty()) return;
  DWORD size = 0;
  if (!::CryptStringToBinaryA(d.certificate.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size,
                              nullptr, nullptr)) {
    throw std::runtime_error(SystemError("reading the TLS front's certificate"));
  }
  std::string der(size, '\0');
  if (!::CryptStringToBinaryA(d.certificate.c_str(), 0, CRYPT_STRING_BASE64HEADER,
                              reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr)) {
    throw std::runtime_error(SystemError("reading the TLS front's certificate"));
  }
  der.resize(size);
  RootStore root;
  if (!::CertAddEncodedCertificateToStore(root.get(), X509_ASN_ENCODING,
                                          reinterpret_cast<const BYTE*>(der.data()), size,
                                          CERT_STORE_ADD_NEW, nullptr)) {
    throw std::runtime_error(SystemError("adding the certificate to the user's root store"));
  }
  d.der = std::move(der);
}

}  // namespace qv::platform::testing
