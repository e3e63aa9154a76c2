// A self-signed TLS certificate for 127.0.0.1, made at run time for the stand-in cloud. Clients
// trust it by its PEM text (OpenSSL's SSL_CERT_FILE), so TLS stays verified in tests and demos
// without any key or certificate kept in the source tree.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace corvane::standin {

class StandInCertificate {
 public:
  // A fresh P-256 key and a certificate for IP 127.0.0.1, valid from a minute ago for a day;
  // nullptr when OpenSSL fails.
  static std::shared_ptr<const StandInCertificate> Create();

  ~StandInCertificate();
  StandInCertificate(const StandInCertificate&) = delete;
  StandInCertificate& operator=(const StandInCertificate&) = delete;

  // Owned by this object; a TLS context that uses them takes references of its own.
  X509* certificate() const { return _certificate; }
  EVP_PKEY* key() const { return _key; }
  // The certificate in PEM form, the text a client's trust file holds.
  const std::string& pem() const { return _pem; }

 private:
  StandInCertificate(X509* certificate, EVP_PKEY* key, std::string pem);

  X509* _certificate;
  EVP_PKEY* _key;
  std::string _pem;
};

}  // namespace corvane::standin
