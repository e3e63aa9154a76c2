/*
 * Builds a self-signed certificate with OpenSSL. Create generates a P-256 key, FillCertificate
 * sets the fields, extensions and signature in one short-circuit chain, and PemOf renders the
 * result as text. On any failure both OpenSSL objects are freed and nullptr is returned; otherwise
 * the object owns them until its destructor.
 */
#include "stand_in_certificate.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace corvane::standin {
namespace {

// One day: 24 × 60 × 60 = 86400 seconds.
constexpr long kValiditySeconds = 24 * 60 * 60;

bool AddExtension(X509* certificate, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // Issuer and subject are the same certificate, because it signs itself.
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) return false;
  const bool added = X509_add_ext(certificate, extension, -1) == 1;
  // X509_add_ext keeps its own copy, so this one is freed whether or not it was added.
  X509_EXTENSION_free(extension);
  return added;
}

// Every certificate gets a random serial, so two stand-ins never present the same issuer and
// serial with different keys.
bool SetRandomSerial(X509* certificate) {
  uint64_t serial = 0;
  // Shifted right one bit so the top bit is clear and the serial stays a positive value below
  // 2^63.
  return RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) == 1 &&
         ASN1_INTEGER_set_uint64(X509_get_serialNumber(certificate), serial >> 1) == 1;
}

bool FillCertificate(X509* certificate, EVP_PKEY* key) {
  X509_NAME* name = X509_get_subject_name(certificate);
  const auto* commonName = reinterpret_cast<const unsigned char*>("corvane stand-in cloud");
  // Version 2 means X.509 v3, which extensions need; the chain stops at the first call that fails.
  return X509_set_version(certificate, 2) == 1 && SetRandomSerial(certificate) &&
         X509_gmtime_adj(X509_getm_notBefore(certificate), -60) != nullptr &&
         X509_gmtime_adj(X509_getm_notAfter(certificate), kValiditySeconds) != nullptr &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, commonName, -1, -1, 0) == 1 &&
         X509_set_issuer_name(certificate, name) == 1 && X509_set_pubkey(certificate, key) == 1 &&
         AddExtension(certificate, NID_basic_constraints, "critical,CA:TRUE") &&
         AddExtension(certificate, NID_subject_alt_name, "IP:127.0.0.1") &&
         X509_sign(certificate, key, EVP_sha256()) > 0;
}

std::string PemOf(X509* certificate) {
  BIO* memory = BIO_new(BIO_s_mem());
  if (memory == nullptr) return {};
  std::string pem;
  if (PEM_write_bio_X509(memory, certificate) == 1) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(memory, &data);
    // The BIO's buffer is copied out before BIO_free releases it.
    pem.assign(data, static_cast<size_t>(size));
  }
  BIO_free(memory);
  return pem;
}

}  // namespace

std::shared_ptr<const StandInCertificate> StandInCertificate::Create() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* certificate = X509_new();
  std::string pem;
  if (key != nullptr && certificate != nullptr && FillCertificate(certificate, key)) {
    pem = PemOf(certificate);
  }
  if (pem.empty()) {
    X509_free(certificate);
    EVP_PKEY_free(key);
    return nullptr;
  }
  // Built with new because make_shared cannot reach the private constructor.
  return std::shared_ptr<const StandInCertificate>(
      new StandInCertificate(certificate, key, std::move(pem)));
}

StandInCertificate::StandInCertificate(X509* certificate, EVP_PKEY* key, std::string pem)
    : _certificate(certificate), _key(key), _pem(std::move(pem)) {}

StandInCertificate::~StandInCertificate() {
  X509_free(_certificate);
  EVP_PKEY_free(_key);
}

}  // namespace corvane::standin
