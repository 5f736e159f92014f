// Certificate contexts made from PEM files: encoded form, name blobs and
// serial as the Windows interface stores them, the PEM texts for the TLS
// layer, and refusal of unusable files.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "wincrypt.h"

namespace {

struct Files {
  std::string dir, good, keyFirst, certOnly, encrypted, mismatched;
  unsigned char serial[4] = {0x0a, 0x0b, 0x0c, 0x0d};
};

EVP_PKEY* key() { return EVP_EC_gen("P-256"); }

X509* cert(EVP_PKEY* k, long serial, const char* cn, const char* issuerCn) {
  X509* c = X509_new();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  X509_gmtime_adj(X509_getm_notBefore(c), 0);
  X509_gmtime_adj(X509_getm_notAfter(c), 3600);
  X509_set_pubkey(c, k);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_NAME* issuer = X509_NAME_new();
  X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(issuerCn), -1, -1, 0);
  X509_set_issuer_name(c, issuer);
  X509_NAME_free(issuer);
  X509_sign(c, k, EVP_sha256());
  return c;
}

const Files& files() {
  static Files f = [] {
    Files out;
    char tmpl[] = "/tmp/wincrypt-test-XXXXXX";
    out.dir = mkdtemp(tmpl);
    out.good = out.dir + "/good.pem";
    out.keyFirst = out.dir + "/keyfirst.pem";
    out.certOnly = out.dir + "/certonly.pem";
    out.encrypted = out.dir + "/encrypted.pem";
    out.mismatched = out.dir + "/mismatched.pem";
    EVP_PKEY* k = key();
    EVP_PKEY* other = key();
    X509* c = cert(k, 0x0a0b0c0d, "Alice", "Issuing CA");
    auto write = [](const std::string& path, X509* x, EVP_PKEY* pk, bool keyFirst,
                    const char* pass) {
      FILE* fp = std::fopen(path.c_str(), "w");
      if (keyFirst && pk) PEM_write_PrivateKey(fp, pk, nullptr, nullptr, 0, nullptr, nullptr);
      if (x) PEM_write_X509(fp, x);
      if (!keyFirst && pk) {
        if (pass) {
          PEM_write_PrivateKey(fp, pk, EVP_aes_128_cbc(), nullptr, 0, nullptr,
                               const_cast<char*>(pass));
        } else {
          PEM_write_PrivateKey(fp, pk, nullptr, nullptr, 0, nullptr, nullptr);
        }
      }
      std::fclose(fp);
    };
    write(out.good, c, k, false, nullptr);
    write(out.keyFirst, c, k, true, nullptr);
    write(out.certOnly, c, nullptr, false, nullptr);
    write(out.encrypted, c, k, false, "pw");
    write(out.mismatched, c, other, false, nullptr);
    X509_free(c);
    EVP_PKEY_free(k);
    EVP_PKEY_free(other);
    return out;
  }();
  return f;
}

std::string blob(const CRYPT_INTEGER_BLOB& b) {
  return std::string(reinterpret_cast<const char*>(b.pbData), b.cbData);
}

TEST(CertContext, CarriesEncodingNamesAndSerial) {
  DWORD error = 99;
  PCCERT_CONTEXT ctx = win32::CertCreateContextFromPemFile(files().good, &error);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(ctx->dwCertEncodingType, static_cast<DWORD>(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING));
  // The encoded certificate parses back to the same subject.
  const unsigned char* p = ctx->pbCertEncoded;
  X509* back = d2i_X509(nullptr, &p, ctx->cbCertEncoded);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(p, ctx->pbCertEncoded + ctx->cbCertEncoded);
  // Name blobs are DER names.
  const unsigned char* s = ctx->pCertInfo->Subject.pbData;
  X509_NAME* subject = d2i_X509_NAME(nullptr, &s, ctx->pCertInfo->Subject.cbData);
  ASSERT_NE(subject, nullptr);
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_subject_name(back)), 0);
  char cn[64] = {0};
  X509_NAME_get_text_by_NID(subject, NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "Alice");
  const unsigned char* i = ctx->pCertInfo->Issuer.pbData;
  X509_NAME* issuer = d2i_X509_NAME(nullptr, &i, ctx->pCertInfo->Issuer.cbData);
  ASSERT_NE(issuer, nullptr);
  X509_NAME_get_text_by_NID(issuer, NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "Issuing CA");
  // Serial 0x0a0b0c0d, least significant byte first.
  EXPECT_EQ(blob(ctx->pCertInfo->SerialNumber), std::string("\x0d\x0c\x0b\x0a", 4));
  EXPECT_EQ(ctx->pCertInfo->dwVersion, 2u);
  const uint64_t notBefore = (uint64_t(ctx->pCertInfo->NotBefore.dwHighDateTime) << 32) |
                             ctx->pCertInfo->NotBefore.dwLowDateTime;
  const uint64_t notAfter = (uint64_t(ctx->pCertInfo->NotAfter.dwHighDateTime) << 32) |
                            ctx->pCertInfo->NotAfter.dwLowDateTime;
  EXPECT_EQ(notAfter - notBefore, 3600ull * 10000000ull);
  EXPECT_GT(notBefore, 116444736000000000ull);  // after 1970
  X509_NAME_free(subject);
  X509_NAME_free(issuer);
  X509_free(back);
  // PEM texts for the TLS layer.
  EXPECT_EQ(win32::CertPemCertificate(ctx).rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  EXPECT_EQ(win32::CertPemPrivateKey(ctx).rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  EXPECT_TRUE(CertFreeCertificateContext(ctx));
}

TEST(CertContext, KeyMayComeFirst) {
  PCCERT_CONTEXT ctx = win32::CertCreateContextFromPemFile(files().keyFirst);
  ASSERT_NE(ctx, nullptr);
  EXPECT_FALSE(win32::CertPemPrivateKey(ctx).empty());
  CertFreeCertificateContext(ctx);
}

TEST(CertContext, UnusableFilesAreRefused) {
  DWORD error = 0;
  EXPECT_EQ(win32::CertCreateContextFromPemFile(files().dir + "/absent.pem", &error), nullptr);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  for (const std::string& path : {files().certOnly, files().encrypted, files().mismatched}) {
    error = 0;
    EXPECT_EQ(win32::CertCreateContextFromPemFile(path, &error), nullptr) << path;
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_DATA)) << path;
  }
  EXPECT_EQ(win32::CertCreateContextFromPem("not a pem"), nullptr);
}

TEST(CertContext, NullAndForeignContextsAreHarmless) {
  EXPECT_TRUE(CertFreeCertificateContext(nullptr));
  EXPECT_EQ(win32::CertPemCertificate(nullptr), "");
  CERT_CONTEXT foreign{};
  EXPECT_EQ(win32::CertPemPrivateKey(&foreign), "");
}

}  // namespace
