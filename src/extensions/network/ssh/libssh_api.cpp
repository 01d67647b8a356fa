/*
 * Fills the LibSsh table from the shared libssh the first time a connection asks for it, and hands
 * out that one table afterwards. The load goes through sshLibrary: findSsh looks up each libssh
 * symbol into its slot, then checkCrypto requires that libcrypto can be opened as well. LoadLib
 * returns the table or a failure that starts with kNoLibrary. Lib and StopCryptoThread assume that
 * LoadLib has already succeeded.
 */
#include "extensions/network/ssh/libssh_api.h"

#include "platform/dynlib.h"
#include "platform/libraries/libcrypto.h"

namespace loam::ssh {

namespace {

// Every load failure starts with this text, followed by the reason: the loader's reason, or
// kNoCrypto from checkCrypto.
constexpr const char* kNoLibrary = "ssh: SSH library not available: ";
// The reason checkCrypto gives, after the kNoLibrary prefix, when libcrypto cannot be opened.
constexpr const char* kNoCrypto = "crypto library not available";

// Each Find stores the address of the named C symbol in the matching field. Some field names
// differ from libssh's: ssh_channel_open_forward_port goes into acceptForward and
// ssh_channel_read_nonblocking into channelReadNow, so callers use the table's names.
void findSsh(platform::SharedLibrary& lib, LibSsh& f) {
  lib.Find("ssh_new", f.newSession);
  lib.Find("ssh_free", f.freeSession);
  lib.Find("ssh_options_set", f.optionsSet);
  lib.Find("ssh_connect", f.connect);
  lib.Find("ssh_disconnect", f.disconnect);
  lib.Find("ssh_get_error", f.getError);
  lib.Find("ssh_get_status", f.getStatus);
  lib.Find("ssh_get_fd", f.getFd);
  lib.Find("ssh_get_poll_flags", f.getPollFlags);
  lib.Find("ssh_set_blocking", f.setBlocking);
  lib.Find("ssh_get_server_publickey", f.serverPublicKey);
  lib.Find("ssh_key_cmp", f.keyCompare);
  lib.Find("ssh_key_free", f.keyFree);
  lib.Find("ssh_key_type_from_name", f.keyTypeFromName);
  lib.Find("ssh_pki_import_pubkey_base64", f.importPublicKey);
  lib.Find("ssh_pki_import_privkey_base64", f.importPrivateKey);
  lib.Find("ssh_userauth_publickey", f.authPublicKey);
  lib.Find("ssh_userauth_password", f.authPassword);
  lib.Find("ssh_event_new", f.eventNew);
  lib.Find("ssh_event_add_session", f.eventAddSession);
  lib.Find("ssh_event_remove_session", f.eventRemoveSession);
  lib.Find("ssh_event_dopoll", f.eventPoll);
  lib.Find("ssh_event_free", f.eventFree);
  lib.Find("ssh_channel_new", f.channelNew);
  lib.Find("ssh_channel_free", f.channelFree);
  lib.Find("ssh_channel_close", f.channelClose);
  lib.Find("ssh_channel_open_session", f.channelOpenSession);
  lib.Find("ssh_channel_request_exec", f.channelRequestExec);
  lib.Find("ssh_channel_open_forward", f.channelOpenForward);
  lib.Find("ssh_channel_listen_forward", f.listenForward);
  lib.Find("ssh_channel_open_forward_port", f.acceptForward);
  lib.Find("ssh_channel_read_nonblocking", f.channelReadNow);
  lib.Find("ssh_channel_write", f.channelWrite);
  lib.Find("ssh_channel_window_size", f.channelWindow);
  lib.Find("ssh_channel_send_eof", f.channelSendEof);
  lib.Find("ssh_channel_is_closed", f.channelIsClosed);
  lib.Find("ssh_set_channel_callbacks", f.setChannelCallbacks);
  lib.Find("ssh_remove_channel_callbacks", f.removeChannelCallbacks);
  lib.Find("ssh_string_free_char", f.freeChars);
}

// libssh brings libcrypto along, so this finds the copy already loaded.
platform::ErrorOr<void> checkCrypto(const LibSsh&) {
  // Only libcrypto decides here, and a failure makes the whole load fail. Once LoadLib has
  // succeeded, StopCryptoThread can therefore rely on LoadedLibCrypto.
  if (!platform::OpenLibCrypto("")) return platform::SystemError::Text("", kNoCrypto);
  return {};
}

// libssh, opened by the first connection; a failed load is tried again by the next one.
platform::LibraryOnFirstUse<LibSsh> sshLibrary("ssh", 4, kNoLibrary, findSsh, checkCrypto);

}  // namespace

// On a failure, sshLibrary keeps nothing, so the next call makes a fresh attempt.
platform::ErrorOr<const LibSsh*> LoadLib() { return sshLibrary.Get(); }

// Precondition: LoadLib has succeeded. withSsh calls LoadLib before it opens any Connection, so
// connection code can use this without checking.
const LibSsh& Lib() { return sshLibrary.Loaded(); }

// Frees libcrypto's per-thread state for the calling thread only, so each thread that used libssh
// must call it for itself.
void StopCryptoThread() { platform::LoadedLibCrypto().threadStop(); }

}  // namespace loam::ssh
