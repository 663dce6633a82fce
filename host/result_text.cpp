/*
 * Turns integer result codes and certificate refusal reasons into short English texts. Each
 * function is a single switch over named constants with no state between calls. The texts are
 * string literals, so the caller must not free or change them and may keep the pointer. A number
 * that no case names falls to the default, so the result is never null.
 */
#include "result_text.h"

#include "base/zorv_base.h"
#include "net/net.h"

namespace zorvhost {

// A text tells what the code says, not where it arose: 22, ZORV_ERR_FILE_NOTFOUND, comes from
// PluginLoader::load for a missing entry point as well as for a missing library, and reads "file
// not found" both times.
const char* resultText(int code) {
    switch (code) {
        case ZORV_OK: return "success";
        case ZORV_ERR_CDDA_NODEVICES: return "CD device directory cannot be listed";
        case ZORV_ERR_CDDA_INVALID_DEVICE: return "no such CD device";
        case ZORV_ERR_CDDA_NOAUDIO: return "the disc has no audio tracks";
        case ZORV_ERR_CDDA_NODISC: return "no disc ready in the drive";
        case ZORV_ERR_CDDA_READ: return "a CD device operation failed";
        case ZORV_ERR_FILE_BAD: return "no sound data, or a read or seek error";
        case ZORV_ERR_FILE_COULDNOTSEEK: return "the position cannot be reached";
        case ZORV_ERR_FILE_EOF: return "end of data";
        case ZORV_ERR_FILE_NOTFOUND: return "file not found";
        case ZORV_ERR_FORMAT: return "unsupported or malformed format";
        case ZORV_ERR_HTTP: return "HTTP failure";
        case ZORV_ERR_HTTP_ACCESS: return "access refused";
        case ZORV_ERR_HTTP_PROXY_AUTH: return "proxy authentication required";
        case ZORV_ERR_HTTP_SERVER_ERROR: return "server error";
        case ZORV_ERR_HTTP_TIMEOUT: return "server time-out";
        case ZORV_ERR_UNSUPPORTED: return "unsupported protocol";
        case ZORV_ERR_INVALID_PARAM: return "invalid argument";
        // Wider than the heap: Sound::open gives this code when the codec object cannot be
        // allocated, StreamFile::reallyOpen when no eventfd can be made.
        case ZORV_ERR_MEMORY: return "out of memory or system resource unavailable";
        case ZORV_ERR_NET_CONNECT: return "network connection not made in time";
        case ZORV_ERR_NET_SOCKET_ERROR: return "network send or receive failure";
        case ZORV_ERR_NET_URL: return "host name not found";
        case ZORV_ERR_NET_TLS_UNAVAILABLE: return "TLS not available (OpenSSL 3, libssl.so.3, is not installed)";
        case ZORV_ERR_NET_TLS_HANDSHAKE: return "TLS handshake failed";
        case ZORV_ERR_NET_TLS_CERTIFICATE: return "server certificate not trusted, expired or for another host";
        case ZORV_ERR_HTTP_DOWNGRADE: return "redirect from https to plain http refused";
        case ZORV_ERR_NET_REFUSED: return "connection refused";
        case ZORV_ERR_NET_LOOKUP_TIMEOUT: return "host name lookup timed out";
        case ZORV_ERR_NET_PLAYLIST: return "playlist with no entry that opens, or a segment playlist";
        case ZORV_ERR_FILE_SHUTDOWN: return "the file layer was shut down while the file was open";
        case ZORV_ERR_TAGNOTFOUND: return "no such tag";
        default: return "unknown result";
    }
}

const char* certificateRefusalText(int reason) {
    switch (reason) {
        case ZORV_CERT_REFUSAL_NONE: return "";
        case ZORV_CERT_REFUSAL_UNTRUSTED: return "certificate not issued by a trusted CA";
        case ZORV_CERT_REFUSAL_NOT_VALID_NOW: return "certificate expired or not yet valid";
        case ZORV_CERT_REFUSAL_OTHER_HOST: return "certificate names another host";
        case ZORV_CERT_REFUSAL_NAMES_NO_HOST: return "certificate names no host";
        case ZORV_CERT_REFUSAL_WEAK: return "certificate key or signature too weak";
        case ZORV_CERT_REFUSAL_ANCHOR: return "trust anchor cannot be read";
        // A reason without a case still reads as a refusal, so an unlisted number is not mistaken
        // for ZORV_CERT_REFUSAL_NONE.
        default: return "certificate refused";
    }
}

}  // namespace zorvhost
