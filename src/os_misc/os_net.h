// The socket layer: TCP connections with a time-out, whole-buffer sends,
// sized receives and one-line receives, both served from the connection's
// receive buffer (each receive takes up to 128 KiB of what the socket holds;
// what a line read took beyond the line's end comes with the next read). It
// knows nothing of HTTP.
//
// A handle is the address of the connection's record (net_connection.h);
// -1 means no connection. Host names are looked up with no lock held, each
// lookup bounded by the network time-out; every address of a host is tried,
// IPv6 and IPv4. Each call waits at most about twice the network time-out in
// all, however the peer drips its bytes: every single receive or send waits
// at most the time-out, and the call ends with 49 once its time-out has
// passed. A connection whose transfer failed or ran out of time stays
// failed. Any thread may use a connection, one at a time.
#pragma once

#include "base/zorv_base.h"

extern "C" {
// Nothing to set up or tear down: both return 0, from any thread, any time.
ZORV_EXPORT int ZORV_OS_Net_Init();
ZORV_EXPORT int ZORV_OS_Net_Shutdown();
// Connects with the network time-out ZORV_Net_Timeout (net.h) as its bound,
// and as the bound of each later send and receive. 0; 40 no socket or no
// memory; 50 the host has no address; 56 the lookup did not end in time; 55
// an address refused the connection and none took it; 49 the attempts
// failed otherwise; 48 no address connected in time.
ZORV_EXPORT int ZORV_OS_Net_Connect(const char* host, unsigned short port, void** handle);
ZORV_EXPORT int ZORV_OS_Net_Close(const void* handle);
// 0 once every byte is sent; 49 on failure or time-out.
ZORV_EXPORT int ZORV_OS_Net_Write(const void* handle, const char* data, unsigned int length);
// 0 with *received == size, or fewer when the peer ended the stream; 49 on
// failure or time-out, *received holding what came before.
ZORV_EXPORT int ZORV_OS_Net_Read(const void* handle, char* buffer, unsigned int size, unsigned int* received);
// One line without its CR and LF, cut to length - 1 characters. 0 at the
// line end or the end of the stream (an empty result may be either); 49 when
// a receive failed or timed out, the characters so far in buffer.
ZORV_EXPORT int ZORV_OS_Net_ReadLine(const void* handle, char* buffer, unsigned int length);
}
