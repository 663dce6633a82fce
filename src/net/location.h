// Redirects: where a Location value sends the stream next.
#pragma once

namespace ZORV {
namespace net {

// A host and a path fit these areas with their terminators.
const int kHostSize = 256;
const int kPathSize = 256;

// Where the stream's next request goes; redirects rewrite it.
struct Target {
    char host[kHostSize];
    char path[kPathSize];
    unsigned short port;
    bool redirected;  // a redirect has moved the stream
    bool secure;      // https: TLS to the host, through a proxy inside a CONNECT tunnel
};

// Points the target at a Location value: a full URL (or one that starts
// with "//", taking the current scheme) names host, port and path; a path
// that starts with "/" keeps host and port; any other reference is resolved
// against the current path. Dot segments are removed from the path whatever
// the form (RFC 3986, 5.2.4), and a fragment is dropped. 0; 36 for a value
// holding a control byte, a host that is not one (url.h) or a part that does
// not fit; 54 for a way from https to plain http.
int applyLocation(const char* value, Target* target);

// `path` (starting with "/") with its dot segments taken out ("." dropped,
// ".." removing the segment before) up to its query, which is kept as it
// is. False when the result does not fit `outSize`.
bool removeDotSegments(const char* path, char* out, int outSize);

}  // namespace net
}  // namespace ZORV
