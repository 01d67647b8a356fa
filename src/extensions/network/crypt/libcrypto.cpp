/*
 * Resolves the OpenSSL functions the crypt code uses from the system crypto library, and loads
 * that library only when it is first needed. findCrypto is the callback that fills each LibCrypto
 * field with the symbol of the matching OpenSSL name. cryptoLibrary owns both the library and the
 * filled table. CryptoReady reports as an error whether loading worked, while Crypto hands back
 * the table itself.
 */
#include "extensions/network/crypt/libcrypto.h"

#include "platform/dynlib.h"

namespace loam::crypt {

// Each Find stores the named symbol into the field passed beside it. The field's type must match
// that function's signature for calls through it to be valid.
static void findCrypto(platform::SharedLibrary& lib, LibCrypto& f) {
  lib.Find("ERR_peek_last_error", f.errPeekLastError);
  lib.Find("ERR_reason_error_string", f.errReasonErrorString);
  lib.Find("ERR_clear_error", f.errClearError);
  lib.Find("CRYPTO_clear_free", f.clearFree);
  lib.Find("CRYPTO_memcmp", f.memcmp);
  lib.Find("EVP_Digest", f.digest);
  lib.Find("EVP_md5", f.md5);
  lib.Find("EVP_sha1", f.sha1);
  lib.Find("EVP_MD_fetch", f.mdFetch);
  lib.Find("EVP_MD_free", f.mdFree);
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
}

static platform::LibraryOnFirstUse<LibCrypto> cryptoLibrary("crypto", 3,
                                                            "crypto library not available: ",
                                                            findCrypto);

const LibCrypto& Crypto() { return cryptoLibrary.Loaded(); }

// If Get fails, TRY returns that failure. An empty Error means loading succeeded.
Error CryptoReady() {
  TRY(cryptoLibrary.Get());
  return {};
}

}  // namespace loam::crypt
