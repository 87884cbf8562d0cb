// What a connection to the broker expects of its peer: a host free of control bytes,
// the server name it sends over TLS and the names a certificate must hold.
// Certificates are made here in memory and checked by OpenSSL's chain verification
// with the connection's own settings, as the handshake checks them.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/tls1.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "broker/transport.h"

namespace {

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509_free>>;
using Context = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX_free>>;
using Connection = std::unique_ptr<SSL, Deleter<SSL_free>>;
using Store = std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>>;
using StoreContext = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX_free>>;

// A self-signed server certificate with the common name `commonName` and, unless
// `altNames` is empty, a subjectAltName extension such as "DNS:a.b.test,IP:127.0.0.1".
Certificate makeCertificate(EVP_PKEY* key, const std::string& commonName,
                            const std::string& altNames) {
  Certificate certificate(X509_new());
  X509* cert = certificate.get();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  if (!altNames.empty()) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension =
        X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, altNames.c_str());
    EXPECT_NE(extension, nullptr) << altNames;
    if (extension != nullptr) {
      X509_add_ext(cert, extension, -1);
      X509_EXTENSION_free(extension);
    }
  }
  EXPECT_GT(X509_sign(cert, key, EVP_sha256()), 0);
  return certificate;
}

// The verdict of OpenSSL's chain verification on `certificate` (trusted as it is) with
// the checks that `connection` asks for.
int verdict(SSL* connection, X509* certificate) {
  Store store(X509_STORE_new());
  X509_STORE_add_cert(store.get(), certificate);
  StoreContext context(X509_STORE_CTX_new());
  if (X509_STORE_CTX_init(context.get(), store.get(), certificate, nullptr) != 1) return -1;
  X509_VERIFY_PARAM* checks = X509_STORE_CTX_get0_param(context.get());
  X509_VERIFY_PARAM_set1(checks, SSL_get0_param(connection));
  X509_VERIFY_PARAM_set_flags(checks, X509_V_FLAG_PARTIAL_CHAIN);
  X509_verify_cert(context.get());
  return X509_STORE_CTX_get_error(context.get());
}

class ExpectPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    key_.reset(EVP_EC_gen("P-256"));
    ASSERT_NE(key_, nullptr);
    context_.reset(SSL_CTX_new(TLS_client_method()));
    ASSERT_NE(context_, nullptr);
  }

  // A connection set up for `host` (as RequestURL holds it), with verification on.
  Connection connectionFor(const std::string& host) {
    Connection connection(SSL_new(context_.get()));
    const auto failure = broker::expectPeer(connection.get(), host, true);
    EXPECT_FALSE(failure) << host << ": " << (failure ? failure->message() : "");
    return connection;
  }

  Key key_;
  Context context_;
};

TEST_F(ExpectPeer, NamesTheHostWithoutItsFinalDot) {
  struct Case {
    std::string host;
    std::optional<std::string> serverName;  // none: no server name is sent
  };
  const Case cases[] = {
      {"broker.test", "broker.test"},  {"broker.test.", "broker.test"},
      {"Broker.Test.", "Broker.Test"}, {"localhost", "localhost"},
      {"127.0.0.1", std::nullopt},     {"::1", std::nullopt},
      {"fe80::1%eth0", std::nullopt},
  };
  for (const auto& c : cases) {
    const Connection connection = connectionFor(c.host);
    const char* sent = SSL_get_servername(connection.get(), TLSEXT_NAMETYPE_host_name);
    EXPECT_EQ(sent == nullptr ? std::nullopt : std::optional<std::string>(sent), c.serverName)
        << c.host;
  }
}

TEST_F(ExpectPeer, ChecksTheSubjectAltNameAsCurrentPracticeDoes) {
  struct Case {
    const char* name;
    std::string commonName, altNames, host;
    int want;
  };
  constexpr int ok = X509_V_OK;
  constexpr int nameMismatch = X509_V_ERR_HOSTNAME_MISMATCH;
  constexpr int addressMismatch = X509_V_ERR_IP_ADDRESS_MISMATCH;
  const Case cases[] = {
      {"the name in the subjectAltName", "x", "DNS:broker.test", "broker.test", ok},
      {"an absolute name is the same name", "x", "DNS:broker.test", "broker.test.", ok},
      {"letter case does not count", "x", "DNS:broker.test", "BROKER.test.", ok},
      {"another name", "broker.test", "DNS:other.test", "broker.test", nameMismatch},
      {"a name in the common name alone", "localhost", "", "localhost", nameMismatch},
      {"nor with a subjectAltName of addresses", "broker.test", "IP:127.0.0.1", "broker.test",
       nameMismatch},
      {"a whole-label wildcard", "x", "DNS:*.b.test", "a.b.test", ok},
      {"a whole-label wildcard, absolute name", "x", "DNS:*.b.test", "a.b.test.", ok},
      {"a wildcard is one label only", "x", "DNS:*.b.test", "x.a.b.test", nameMismatch},
      {"a partial wildcard", "x", "DNS:f*.b.test", "foo.b.test", nameMismatch},
      {"a partial wildcard after the letters", "x", "DNS:*o.b.test", "foo.b.test", nameMismatch},
      {"an IPv4 address", "x", "IP:127.0.0.1", "127.0.0.1", ok},
      {"an IPv4 address in the common name alone", "127.0.0.1", "DNS:localhost", "127.0.0.1",
       addressMismatch},
      {"an IPv6 address", "x", "IP:::1", "::1", ok},
      {"an IPv6 address with a zone", "x", "IP:fe80::1", "fe80::1%eth0", ok},
      {"another address", "x", "IP:127.0.0.2", "127.0.0.1", addressMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Certificate certificate = makeCertificate(key_.get(), c.commonName, c.altNames);
    const Connection connection = connectionFor(c.host);
    EXPECT_EQ(verdict(connection.get(), certificate.get()), c.want)
        << X509_verify_cert_error_string(verdict(connection.get(), certificate.get()));
  }
}

TEST_F(ExpectPeer, WithoutVerificationSetsNoCheck) {
  Connection connection(SSL_new(context_.get()));
  ASSERT_FALSE(broker::expectPeer(connection.get(), "broker.test.", false));
  EXPECT_STREQ(SSL_get_servername(connection.get(), TLSEXT_NAMETYPE_host_name), "broker.test");
  EXPECT_EQ(X509_VERIFY_PARAM_get0_host(SSL_get0_param(connection.get()), 0), nullptr);
}

TEST(Transport, RefusesAControlByteInTheHostBeforeConnecting) {
  namespace ip = boost::asio::ip;
  boost::asio::io_context io;
  ip::tcp::acceptor listener(io, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
  const std::string port = std::to_string(listener.local_endpoint().port());
  struct Case {
    std::string scheme, host, message;
  };
  const Case cases[] = {
      // Cut at the NUL, the lookup would find 127.0.0.1 and connect there.
      {"http", std::string("127.0.0.1\0.broker.test", 22),
       R"(invalid control character in host "127.0.0.1\x00.broker.test")"},
      {"https", std::string("127.0.0.1\0.broker.test", 22),
       R"(invalid control character in host "127.0.0.1\x00.broker.test")"},
      {"http", "localhost\r\nX-Injected: 1",
       R"(invalid control character in host "localhost\r\nX-Injected: 1")"},
      {"http", "localhost\x7f", R"(invalid control character in host "localhost\x7f")"},
  };
  for (const auto& c : cases) {
    auto url = broker::parseRequestURL(c.scheme + "://127.0.0.1:" + port + "/v1");
    ASSERT_TRUE(url);
    url.value().hostName = c.host;
    broker::Transport transport(
        broker::Deadline::after(std::chrono::seconds(5), broker::Deadline::Clock::now()), true, {});
    const auto head = transport.roundTrip(url.value(), {"POST", "/v1", {{"Host", "h"}}, ""});
    ASSERT_FALSE(head) << c.host;
    EXPECT_EQ(head.error().message(), c.message);
  }
  listener.non_blocking(true);
  ip::tcp::socket peer(io);
  boost::system::error_code accepted;
  listener.accept(peer, accepted);
  EXPECT_EQ(accepted, boost::asio::error::would_block) << "a connection was made";
}

}  // namespace
