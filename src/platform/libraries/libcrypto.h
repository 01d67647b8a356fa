// libcrypto's functions, in the one table every user shares.
//
// The library is opened the first time something wants it (a hash, a signature check, extra
// trusted roots for the HTTP client, an SSH connection's thread ending) and never linked, so
// scripts that use none of these do not load it. Only its headers are used at build time.
#pragma once

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <string_view>

#include "platform/error_or.h"

namespace loam::platform {

// Begins the failure of most users when the library cannot be had.
inline constexpr std::string_view kNoLibCrypto = "crypto library not available: ";

struct LibCrypto {
  // Errors and memory.
  decltype(&ERR_peek_last_error) errPeekLastError;
  decltype(&ERR_get_error) errGetError;
  decltype(&ERR_reason_error_string) errReasonErrorString;
  decltype(&ERR_error_string_n) errErrorStringN;
  decltype(&ERR_clear_error) errClearError;
  decltype(&CRYPTO_clear_free) clearFree;
  decltype(&CRYPTO_memcmp) memcmp;
  decltype(&OPENSSL_thread_stop) threadStop;
  // Digests and MACs.
  decltype(&EVP_Digest) digest;
  decltype(&EVP_md5) md5;
  decltype(&EVP_sha1) sha1;
  decltype(&EVP_sha256) sha256;
  decltype(&EVP_MD_fetch) mdFetch;
  decltype(&EVP_MD_free) mdFree;
  decltype(&EVP_MD_CTX_new) mdCtxNew;
  decltype(&EVP_MD_CTX_free) mdCtxFree;
  decltype(&EVP_DigestVerifyInit) digestVerifyInit;
  decltype(&EVP_DigestVerify) digestVerify;
  decltype(&EVP_MAC_fetch) macFetch;
  decltype(&EVP_MAC_free) macFree;
  decltype(&EVP_MAC_CTX_new) macCtxNew;
  decltype(&EVP_MAC_CTX_free) macCtxFree;
  decltype(&EVP_MAC_init) macInit;
  decltype(&EVP_MAC_update) macUpdate;
  decltype(&EVP_MAC_final) macFinal;
  decltype(&OSSL_PARAM_construct_size_t) paramConstructSizeT;
  decltype(&OSSL_PARAM_construct_end) paramConstructEnd;
  // Keys.
  decltype(&EVP_PKEY_free) pkeyFree;
  decltype(&EVP_PKEY_is_a) pkeyIsA;
  decltype(&EVP_PKEY_get_size) pkeyGetSize;
  decltype(&EVP_PKEY_Q_keygen) pkeyQKeygen;
  decltype(&EVP_PKEY_CTX_new_from_pkey) pkeyCtxNewFromPkey;
  decltype(&EVP_PKEY_CTX_free) pkeyCtxFree;
  decltype(&EVP_PKEY_CTX_set_rsa_padding) pkeyCtxSetRsaPadding;
  decltype(&EVP_PKEY_encrypt_init) pkeyEncryptInit;
  decltype(&EVP_PKEY_encrypt) pkeyEncrypt;
  decltype(&EVP_PKEY_decrypt_init) pkeyDecryptInit;
  decltype(&EVP_PKEY_decrypt) pkeyDecrypt;
  decltype(&d2i_PUBKEY) d2iPubkey;
  decltype(&OSSL_DECODER_CTX_new_for_pkey) decoderCtxNewForPkey;
  decltype(&OSSL_DECODER_from_data) decoderFromData;
  decltype(&OSSL_DECODER_CTX_free) decoderCtxFree;
  decltype(&OSSL_ENCODER_CTX_new_for_pkey) encoderCtxNewForPkey;
  decltype(&OSSL_ENCODER_to_data) encoderToData;
  decltype(&OSSL_ENCODER_CTX_free) encoderCtxFree;
  // Certificates and their stores.
  decltype(&BIO_new_mem_buf) bioNewMemBuf;
  decltype(&BIO_free) bioFree;
  decltype(&PEM_read_bio_X509) pemReadX509;
  decltype(&d2i_X509) d2iX509;
  decltype(&X509_free) x509Free;
  decltype(&X509_get_pubkey) x509GetPubkey;
  decltype(&X509_get0_notBefore) x509NotBefore;
  decltype(&X509_get0_notAfter) x509NotAfter;
  decltype(&ASN1_TIME_diff) asn1TimeDiff;
  decltype(&X509_STORE_new) storeNew;
  decltype(&X509_STORE_free) storeFree;
  decltype(&X509_STORE_load_file) storeLoadFile;
  decltype(&X509_STORE_load_path) storeLoadPath;
  decltype(&X509_STORE_add_cert) storeAddCert;
};

// The table, opening libcrypto when no earlier call has. Fails with `unavailable` followed
// by the loader's reason; a later call tries again.
ErrorOr<const LibCrypto*> OpenLibCrypto(std::string_view unavailable = kNoLibCrypto);

// The table once OpenLibCrypto has succeeded: for code that holds something the library
// made.
const LibCrypto& LoadedLibCrypto();

}  // namespace loam::platform
