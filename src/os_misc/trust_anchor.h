// Reading the extra trust anchor of https streams within the opening's time
// bound. The anchor is a path the host names: it may be a FIFO that no one
// writes, a device, or a file on a file system that hangs, and the
// system's calls on it have no time limit of their own. So it is read on a
// short-lived thread while the opening waits at most until its deadline; an
// opening whose time ran out leaves, and the thread cleans up after itself
// when its calls end. No lock is held meanwhile. Not part of the host
// interface.
#pragma once

namespace ZORV {
namespace os {

// The PEM text of the anchor at `path`: a regular file's bytes, or for a
// directory the bytes of each regular file in it under a hashed name (as
// `openssl rehash` makes them: eight hex digits, a dot, a number), one after
// another. Anything else (a FIFO, a device, a socket) is not read at all,
// nor is a FIFO under a hashed name in the directory.
// 0 with `*text` (its own terminator after `*length` bytes; free it with
// freeTrustAnchor); 53 when the path is neither a regular file nor a
// directory, cannot be read, holds more than 16 MiB, or was not read
// before `deadline` (monotonic milliseconds; `bounded` false waits however
// long it takes); 40 when no thread or memory could be had.
int readTrustAnchor(const char* path, unsigned int deadline, bool bounded, char** text, unsigned int* length);
void freeTrustAnchor(char* text);

}  // namespace os
}  // namespace ZORV
