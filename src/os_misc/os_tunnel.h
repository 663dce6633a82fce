// A tunnel through an HTTP proxy: the proxy's connection carries the bytes
// to and from the host it was asked for, so that TLS and the stream's own
// request pass the proxy unread. Not part of the host interface.
#pragma once

namespace ZORV {
namespace os {

// Sends `request` (the CONNECT request, as the protocol code made it) over
// the connection to the proxy and receives the proxy's answer head, up to
// and with the empty line that ends it, into `head` (`headSize` bytes,
// NUL-terminated; `*headLength` its length). The waits end by the
// connection's deadline. Whether the answer grants the tunnel is the
// caller's to read from the head. 0; 49 when the connection failed or ended
// before the head did; 36 for a head that does not fit, or bytes from the
// proxy behind the head (it must stay silent until the client speaks).
int netOpenTunnel(const void* handle, const char* request, unsigned int length, char* head, unsigned int headSize,
                  unsigned int* headLength);

}  // namespace os
}  // namespace ZORV
