// Requests as they go on the wire: the GET request for a stream and the
// CONNECT request for a tunnel through a proxy. Nothing of a request is
// taken from outside input unchecked: control bytes refuse the request, and
// what a request target may not hold is percent-encoded.
#pragma once

namespace ZORV {
namespace net {

// Where a request goes.
struct Endpoint {
    const char* host;     // a name or an address (an IPv6 address without brackets)
    const char* path;     // the path and query, as the URL or a redirect gave them
    unsigned short port;
    bool secure;          // https
};

// What a GET request carries besides its target.
struct GetOptions {
    bool absoluteForm;      // the full URL as target (to a proxy, in plain text)
    const char* auth;       // Base64 credentials for the server, or null
    const char* proxyAuth;  // Base64 credentials for the proxy, or null
    bool ranged = false;    // ask for the body from `rangeStart` on ("Range: bytes=N-")
    unsigned int rangeStart = 0;
};

// Builds the stream's GET request into `out` (`size` bytes); `*length` gets
// its length. The Host header carries the port when it is not the scheme's
// default (80, or 443 for https). 0; 36 when a part holds a control byte or
// the request does not fit.
int buildGetRequest(const Endpoint& endpoint, const GetOptions& options, char* out, int size, int* length);

// Builds the CONNECT request for a tunnel to the endpoint's host and port.
// Results as buildGetRequest.
int buildConnectRequest(const Endpoint& endpoint, const char* proxyAuth, char* out, int size, int* length);

// The path as a request target: bytes a target may not hold (space, bytes
// above 127, and the like) percent-encoded, a "%" that starts an escape
// kept, and a fragment ("#...") left out. False when it does not fit `size`
// with its terminator.
bool encodeRequestTarget(const char* path, char* out, int size);

}  // namespace net
}  // namespace ZORV
