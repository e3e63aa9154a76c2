// What the test programs that run the stand-in cloud share: the program's one certificate,
// trusted through OpenSSL's SSL_CERT_FILE; loopback requests kept away from proxies; packages to
// publish; the MD5 a download is checked against; bytes that do not compress; and the fixture of
// a test that runs against a fresh stand-in. Header-only: a program that includes it links
// corvane_cloud_stand_in (tools/corvane_cloud).
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "stand_in_certificate.h"
#include "stand_in_cloud.h"
#include "support/temp_root.h"

namespace corvane::test {

// The program's stand-in certificate, made on the first call and trusted from then on: its PEM
// lies beside the test root (which every test empties) until the program ends, and SSL_CERT_FILE
// names it. Call it before any TLS request runs (SetUpTestSuite). nullptr when OpenSSL cannot
// make a certificate; nothing is trusted then.
inline std::shared_ptr<const standin::StandInCertificate> TrustedStandInCertificate() {
  struct Trust {
    std::shared_ptr<const standin::StandInCertificate> certificate =
        standin::StandInCertificate::Create();
    std::string path = TestRoot() + ".pem";

    Trust() {
      if (!certificate) return;
      std::ofstream(path) << certificate->pem();
      ::setenv("SSL_CERT_FILE", path.c_str(), 1);
    }
    ~Trust() {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    }
  };
  static Trust trust;
  return trust.certificate;
}

// Loopback requests must not go to a proxy the environment may name.
inline void BypassProxies() {
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY"}) {
    ::unsetenv(name);
  }
}

// A package held in memory, served with status 200 and its true MD5.
inline standin::StandInPackage Package(std::string model, std::string category, std::string version,
                                       std::string fileName, std::string contents) {
  standin::StandInPackage package;
  package.model = std::move(model);
  package.category = std::move(category);
  package.version = std::move(version);
  package.fileName = std::move(fileName);
  package.contents = std::move(contents);
  return package;
}

// The MD5 of `bytes`, the checksum a download is given.
inline std::array<std::uint8_t, 16> Md5Of(const std::string& bytes) {
  std::array<std::uint8_t, 16> digest{};
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_md5(), nullptr);
  return digest;
}

// `size` bytes that do not compress, the same in every run (xorshift from a fixed seed).
inline std::string RandomBytes(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t state = 2463534242u;
  for (char& c : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    c = static_cast<char>(state);
  }
  return bytes;
}

// A test on a fresh root with a fresh stand-in cloud, started before the test and checked after
// it: any request that broke the cloud contract fails the test.
class StandInCloudTest : public RootTest {
 protected:
  // One certificate for the whole program, trusted before any request runs.
  static void SetUpTestSuite() {
    BypassProxies();
    certificate_ = TrustedStandInCertificate();
    ASSERT_NE(certificate_, nullptr);
  }

  void SetUp() override {
    RootTest::SetUp();
    ASSERT_TRUE(cloud_.Start());
  }

  void TearDown() override {
    if (breachesExpected_) return;
    for (const std::string& breach : cloud_.UnexpectedRequests()) {
      ADD_FAILURE() << "request against the contract: " << breach;
    }
  }

  // For a test that breaks the contract on purpose and checks the stand-in's verdict itself.
  void ExpectContractBreaches() { breachesExpected_ = true; }

  static inline std::shared_ptr<const standin::StandInCertificate> certificate_;
  standin::StandInCloud cloud_{certificate_};

 private:
  bool breachesExpected_ = false;
};

}  // namespace corvane::test
