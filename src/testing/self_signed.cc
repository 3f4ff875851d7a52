// Makes an EC P-256 key and a self-signed X509v3 certificate for it with the
// OpenSSL 3 API. The certificate is marked as a CA so that OpenSSL accepts it
// as its own trust anchor when a client loads it through SSL_CERT_FILE.
#include "testing/self_signed.h"

#include <cstdio>
#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "util/format.h"

namespace testsupport {
namespace {

// The free function is part of the type, so the deleter carries no pointer of its own. F must
// return void, which is why BioPtr uses BIO_free_all and not BIO_free.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// The certificate is named as both issuer and subject, as it signs itself; the "hash" value reads
// the public key through this context, so the key must be set before. X509_add_ext stores a copy,
// so ext is freed whether or not it succeeds.
util::Error AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return util::Errorf("cannot make certificate extension %s", value);
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (!ok) return util::Errorf("cannot add certificate extension %s", value);
  return {};
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

util::Error WriteWhole(const std::string& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return util::Errorf("cannot create %s", path);
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose flushes the buffer, so a full disk may only show here. It stands first in the condition
  // so that the file is closed even after a short write.
  ok = std::fclose(f) == 0 && ok;
  if (!ok) return util::Errorf("cannot write %s", path);
  return {};
}

}  // namespace

// Fills in the certificate, signs it and turns it into PEM text. *out is written only once all of
// that has succeeded.
util::Error MakeSelfSignedCert(SelfSignedCert* out) {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return util::Error::New("cannot make an EC P-256 key");

  X509Ptr cert(X509_new());
  if (!cert) return util::Error::New("cannot allocate a certificate");
  X509_set_version(cert.get(), 2);  // X509v3

  // Every certificate made here has the same issuer name, so the random serial number is what
  // tells two of them apart.
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1)
    return util::Error::New("cannot draw a serial number");
  serial[0] &= 0x7f;  // a positive number
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  // A failed BN_bin2bn leaves sn null as well, so the one check below covers both calls; BN_free
  // accepts null.
  ASN1_INTEGER* sn = bn ? BN_to_ASN1_INTEGER(bn, nullptr) : nullptr;
  BN_free(bn);
  if (sn == nullptr) return util::Error::New("cannot set the serial number");
  X509_set_serialNumber(cert.get(), sn);
  ASN1_INTEGER_free(sn);

  constexpr long kDay = 24L * 60 * 60;
  // Valid from 86400 seconds before now to 86400 after, so a clock slightly behind does not find
  // it not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kDay);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), kDay);
  X509_set_pubkey(cert.get(), key.get());

  // This pointer belongs to the certificate and must not be freed. Setting the same name as issuer
  // below makes the certificate self-issued.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);

  if (util::Error err = AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE"))
    return err;
  // keyCertSign lets the key vouch for its own certificate as a CA; digitalSignature lets the
  // server sign the TLS handshake with it.
  if (util::Error err =
          AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign"))
    return err;
  if (util::Error err = AddExtension(cert.get(), NID_subject_key_identifier, "hash")) return err;
  // Clients match the host they connect to against these entries, and an address in a URL needs an
  // IP entry, not a DNS one.
  if (util::Error err =
          AddExtension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost"))
    return err;

  // Comes after every field and extension is set, since the signature covers them all. It returns
  // the signature's size, so 0 means failure.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
    return util::Error::New("cannot sign the certificate");

  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  // The key is written without a cipher, so loading it takes no password.
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1)
    return util::Error::New("cannot write the certificate as PEM");
  out->cert_pem = BioText(cert_bio.get());
  out->key_pem = BioText(key_bio.get());
  return {};
}

// Files already in dir under these names are overwritten. The paths are handed back only after
// both writes succeed, and a null pointer skips that path.
util::Error WriteSelfSignedCert(const SelfSignedCert& cert, const std::string& dir,
                                std::string* cert_path, std::string* key_path) {
  std::string c = dir + "/cert.pem";
  std::string k = dir + "/key.pem";
  if (util::Error err = WriteWhole(c, cert.cert_pem)) return err;
  if (util::Error err = WriteWhole(k, cert.key_pem)) return err;
  if (cert_path) *cert_path = c;
  if (key_path) *key_path = k;
  return {};
}

}  // namespace testsupport
