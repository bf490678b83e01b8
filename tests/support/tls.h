// A throw-away certificate authority and a server certificate for 127.0.0.1,
// made with the openssl command for one test; and the search node over HTTPS.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "tests/support/peers.h"
#include "tests/support/search.h"

namespace escheck::testing {

class TestCertificates {
 public:
  TestCertificates() {
    static int made = 0;
    dir_ = std::filesystem::temp_directory_path() /
           ("escheck-tls-" + std::to_string(::getpid()) + "-" + std::to_string(made++));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "ext.cnf") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
    const std::string d = dir_.string();
    const std::string script =
        "cd '" + d +
        "' && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
        "-subj '/CN=escheck test CA' && "
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "
        "'/CN=127.0.0.1' && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem "
        "-days 2 -extfile ext.cnf && chmod 644 server.key";
    ok_ = std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
    EXPECT_TRUE(ok_) << "openssl could not make the test certificates";
  }
  ~TestCertificates() { std::filesystem::remove_all(dir_); }
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  bool Ok() const { return ok_; }
  std::string CaFile() const { return (dir_ / "ca.pem").string(); }
  std::string CertFile() const { return (dir_ / "server.pem").string(); }
  std::string KeyFile() const { return (dir_ / "server.key").string(); }

 private:
  std::filesystem::path dir_;
  bool ok_ = false;
};

// HttpsSearchNode is the search node over HTTPS, with a certificate from a
// CA that the system does not know. On Elasticsearch that is the node
// itself, with its own CA and the job's user. On OpenSearch, which serves
// plain HTTP here, it is an HTTPS nginx of the test's own in front of the
// node, with a test CA, and with basic authentication for user and password
// when they are given.
class HttpsSearchNode {
 public:
  explicit HttpsSearchNode(const std::string& user = "", const std::string& password = "") {
    if (TestEngine() == Engine::Elasticsearch) {
      url_ = PeerEnv("ESCHECK_TEST_ES_URL");
      ca_ = PeerEnv("ESCHECK_TEST_ES_CA_FILE");
      user_ = PeerEnv("ESCHECK_TEST_ES_USER");
      password_ = PeerEnv("ESCHECK_TEST_ES_PASSWORD");
      ok_ = true;
      return;
    }
    certs_ = std::make_unique<TestCertificates>();
    if (!certs_->Ok()) return;
    std::string auth;
    if (!user.empty()) {
      const std::string htpasswd = certs_->CaFile() + ".htpasswd";
      // A {SHA} hash: nginx's quick one (see scripts/peers).
      const std::string make = "printf '%s:{SHA}%s\\n' '" + user + "' \"$(printf %s '" + password +
                               "' | openssl dgst -binary -sha1 | openssl base64)\" > " + htpasswd +
                               " && chmod 644 " + htpasswd;
      if (std::system(make.c_str()) != 0) {
        ADD_FAILURE() << "could not write the proxy's password file";
        return;
      }
      auth = "  auth_basic \"escheck\";\n  auth_basic_user_file " + htpasswd + ";";
      user_ = user;
      password_ = password;
    }
    proxy_ = std::make_unique<FaultProxy>("", auth, certs_->CertFile(), certs_->KeyFile());
    url_ = proxy_->Url();
    ca_ = certs_->CaFile();
    ok_ = true;
  }

  bool Ok() const { return ok_; }
  std::string Url() const { return url_; }
  std::string CaFile() const { return ca_; }
  // The credentials the node takes; empty when it asks for none.
  std::string User() const { return user_; }
  std::string Password() const { return password_; }

 private:
  std::unique_ptr<TestCertificates> certs_;
  std::unique_ptr<FaultProxy> proxy_;
  std::string url_, ca_, user_, password_;
  bool ok_ = false;
};

}  // namespace escheck::testing
