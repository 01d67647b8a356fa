// libcrypto, opened the first time a cryptographic built-in runs.
//
// Most scripts hash and encrypt nothing, so the library is not linked: this table of the
// functions the crypt and blake2s helpers call is filled once, on first use, and shared by
// every thread.
#pragma once

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <string>

#include "core/token.h"

namespace loam::crypt {

struct LibCrypto {
  decltype(&ERR_peek_last_error) errPeekLastError;
  decltype(&ERR_reason_error_string) errReasonErrorString;
  decltype(&ERR_clear_error) errClearError;
  decltype(&CRYPTO_clear_free) clearFree;
  decltype(&CRYPTO_memcmp) memcmp;
  decltype(&EVP_Digest) digest;
  decltype(&EVP_md5) md5;
  decltype(&EVP_sha1) sha1;
  decltype(&EVP_MD_fetch) mdFetch;
  decltype(&EVP_MD_free) mdFree;
  decltype(&EVP_MAC_fetch) macFetch;
  decltype(&EVP_MAC_free) macFree;
  decltype(&EVP_MAC_CTX_new) macCtxNew;
  decltype(&EVP_MAC_CTX_free) macCtxFree;
  decltype(&EVP_MAC_init) macInit;
  decltype(&EVP_MAC_update) macUpdate;
  decltype(&EVP_MAC_final) macFinal;
  decltype(&OSSL_PARAM_construct_size_t) paramConstructSizeT;
  decltype(&OSSL_PARAM_construct_end) paramConstructEnd;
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
};

// The table; only after CryptoReady has succeeded.
const LibCrypto& Crypto();

// Opens the library if no earlier call has. Fails with "crypto library not available:
// <reason>" when the library or one of its functions cannot be had; a later call tries
// again. Every entry point checks this first.
Error CryptoReady();

}  // namespace loam::crypt
