// The SSH client library, opened on first use.
//
// Most scripts never open an SSH connection, so libssh is not linked: the first `with-ssh`
// opens it through the platform seam and fills this table once. Only the headers are used
// at build time, for the types and constants.
#pragma once

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include "platform/error_or.h"

namespace loam::ssh {

// The libssh functions this extension calls.
struct LibSsh {
  decltype(&ssh_new) newSession;
  decltype(&ssh_free) freeSession;
  decltype(&ssh_options_set) optionsSet;
  decltype(&ssh_connect) connect;
  decltype(&ssh_disconnect) disconnect;
  decltype(&ssh_get_error) getError;
  decltype(&ssh_get_status) getStatus;
  decltype(&ssh_get_fd) getFd;
  decltype(&ssh_get_poll_flags) getPollFlags;
  decltype(&ssh_set_blocking) setBlocking;
  decltype(&ssh_get_server_publickey) serverPublicKey;
  decltype(&ssh_key_cmp) keyCompare;
  decltype(&ssh_key_free) keyFree;
  decltype(&ssh_key_type_from_name) keyTypeFromName;
  decltype(&ssh_pki_import_pubkey_base64) importPublicKey;
  decltype(&ssh_pki_import_privkey_base64) importPrivateKey;
  decltype(&ssh_userauth_publickey) authPublicKey;
  decltype(&ssh_userauth_password) authPassword;
  decltype(&ssh_event_new) eventNew;
  decltype(&ssh_event_add_session) eventAddSession;
  decltype(&ssh_event_remove_session) eventRemoveSession;
  decltype(&ssh_event_dopoll) eventPoll;
  decltype(&ssh_event_free) eventFree;
  decltype(&ssh_channel_new) channelNew;
  decltype(&ssh_channel_free) channelFree;
  decltype(&ssh_channel_close) channelClose;
  decltype(&ssh_channel_open_session) channelOpenSession;
  decltype(&ssh_channel_request_exec) channelRequestExec;
  decltype(&ssh_channel_open_forward) channelOpenForward;
  decltype(&ssh_channel_listen_forward) listenForward;
  decltype(&ssh_channel_open_forward_port) acceptForward;
  decltype(&ssh_channel_read_nonblocking) channelReadNow;
  decltype(&ssh_channel_write) channelWrite;
  decltype(&ssh_channel_window_size) channelWindow;
  decltype(&ssh_channel_send_eof) channelSendEof;
  decltype(&ssh_channel_is_closed) channelIsClosed;
  decltype(&ssh_set_channel_callbacks) setChannelCallbacks;
  decltype(&ssh_remove_channel_callbacks) removeChannelCallbacks;
  decltype(&ssh_string_free_char) freeChars;
};

// Frees the calling thread's state in libcrypto, which libssh brings along, so an I/O thread
// leaves nothing behind even when the process ends right after it. Only after LoadLib has
// succeeded (it opens libcrypto too).
void StopCryptoThread();

// The table, opening libssh when no earlier call has; fails with "ssh: SSH library not
// available: " and the reason when it cannot be had now (a later call tries again).
platform::ErrorOr<const LibSsh*> LoadLib();
// The table once LoadLib has succeeded: for code that runs only after a connection began.
const LibSsh& Lib();

}  // namespace loam::ssh
