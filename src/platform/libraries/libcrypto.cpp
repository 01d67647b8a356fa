/*
 * Fills the shared libcrypto table by looking up each function by its exported name, and hands the
 * table to callers. findCrypto is passed as the lookup step to the single LibraryOnFirstUse
 * object; OpenLibCrypto reaches the table through its Get with the caller's failure prefix, and
 * LoadedLibCrypto through Loaded, which is meant only for use after an OpenLibCrypto call has
 * succeeded.
 */
#include "platform/libraries/libcrypto.h"

#include <string>

#include "platform/dynlib.h"

namespace loam::platform {

namespace {

// Pairs each exported symbol with the table field declared with that function's type; all 59
// fields of LibCrypto are named here once, so a field added to the table needs its line here too.
void findCrypto(SharedLibrary& lib, LibCrypto& f) {
  lib.Find("ERR_peek_last_error", f.errPeekLastError);
  lib.Find("ERR_get_error", f.errGetError);
  lib.Find("ERR_reason_error_string", f.errReasonErrorString);
  lib.Find("ERR_error_string_n", f.errErrorStringN);
  lib.Find("ERR_clear_error", f.errClearError);
  lib.Find("CRYPTO_clear_free", f.clearFree);
  lib.Find("CRYPTO_memcmp", f.memcmp);
  lib.Find("OPENSSL_thread_stop", f.threadStop);
  // From here on comes the digest and MAC group of the table, in the same order as its fields.
  lib.Find("EVP_Digest", f.digest);
  lib.Find("EVP_md5", f.md5);
  lib.Find("EVP_sha1", f.sha1);
  lib.Find("EVP_sha256", f.sha256);
  lib.Find("EVP_MD_fetch", f.mdFetch);
  lib.Find("EVP_MD_free", f.mdFree);
  lib.Find("EVP_MD_CTX_new", f.mdCtxNew);
  lib.Find("EVP_MD_CTX_free", f.mdCtxFree);
  lib.Find("EVP_DigestVerifyInit", f.digestVerifyInit);
  lib.Find("EVP_DigestVerify", f.digestVerify);
  lib.Find("EVP_MAC_fetch", f.macFetch);
  lib.Find("EVP_MAC_free", f.macFree);
  lib.Find("EVP_MAC_CTX_new", f.macCtxNew);
  lib.Find("EVP_MAC_CTX_free", f.macCtxFree);
  lib.Find("EVP_MAC_init", f.macInit);
  lib.Find("EVP_MAC_update", f.macUpdate);
  lib.Find("EVP_MAC_final", f.macFinal);
  lib.Find("OSSL_PARAM_construct_size_t", f.paramConstructSizeT);
  lib.Find("OSSL_PARAM_construct_end", f.paramConstructEnd);
  lib.Find("EVP_PKEY_free", f.pkeyFree);
  lib.Find("EVP_PKEY_is_a", f.pkeyIsA);
  lib.Find("EVP_PKEY_get_size", f.pkeyGetSize);
  lib.Find("EVP_PKEY_Q_keygen", f.pkeyQKeygen);
  lib.Find("EVP_PKEY_CTX_new_from_pkey", f.pkeyCtxNewFromPkey);
  lib.Find("EVP_PKEY_CTX_free", f.pkeyCtxFree);
  lib.Find("EVP_PKEY_CTX_set_rsa_padding", f.pkeyCtxSetRsaPadding);
  lib.Find("EVP_PKEY_encrypt_init", f.pkeyEncryptInit);
  lib.Find("EVP_PKEY_encrypt", f.pkeyEncrypt);
  lib.Find("EVP_PKEY_decrypt_init", f.pkeyDecryptInit);
  lib.Find("EVP_PKEY_decrypt", f.pkeyDecrypt);
  lib.Find("d2i_PUBKEY", f.d2iPubkey);
  lib.Find("OSSL_DECODER_CTX_new_for_pkey", f.decoderCtxNewForPkey);
  lib.Find("OSSL_DECODER_from_data", f.decoderFromData);
  lib.Find("OSSL_DECODER_CTX_free", f.decoderCtxFree);
  lib.Find("OSSL_ENCODER_CTX_new_for_pkey", f.encoderCtxNewForPkey);
  lib.Find("OSSL_ENCODER_to_data", f.encoderToData);
  lib.Find("OSSL_ENCODER_CTX_free", f.encoderCtxFree);
  lib.Find("BIO_new_mem_buf", f.bioNewMemBuf);
  lib.Find("BIO_free", f.bioFree);
  lib.Find("PEM_read_bio_X509", f.pemReadX509);
  lib.Find("d2i_X509", f.d2iX509);
  lib.Find("X509_free", f.x509Free);
  lib.Find("X509_get_pubkey", f.x509GetPubkey);
  lib.Find("X509_get0_notBefore", f.x509NotBefore);
  lib.Find("X509_get0_notAfter", f.x509NotAfter);
  lib.Find("ASN1_TIME_diff", f.asn1TimeDiff);
  lib.Find("X509_STORE_new", f.storeNew);
  lib.Find("X509_STORE_free", f.storeFree);
  lib.Find("X509_STORE_load_file", f.storeLoadFile);
  lib.Find("X509_STORE_load_path", f.storeLoadPath);
  lib.Find("X509_STORE_add_cert", f.storeAddCert);
}

// The loader's reason alone: each user puts its own words before it.
LibraryOnFirstUse<LibCrypto> cryptoLibrary("crypto", 3, "", findCrypto);

}  // namespace

// Hands the caller's prefix to the loader, so a failure reads as that prefix followed by the
// loader's reason; the header defaults the prefix to kNoLibCrypto.
ErrorOr<const LibCrypto*> OpenLibCrypto(std::string_view unavailable) {
  return cryptoLibrary.Get(unavailable);
}

// Has no error path, so it is only for callers already holding something the library made, which
// could only come from a successful OpenLibCrypto.
const LibCrypto& LoadedLibCrypto() { return cryptoLibrary.Loaded(); }

}  // namespace loam::platform
