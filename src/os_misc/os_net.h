// The socket layer: TCP connections with a time-out, whole-buffer sends,
// sized receives and one-line receives. It knows nothing of HTTP.
#pragma once

#include "base/zorv_base.h"

extern "C" {
ZORV_EXPORT int ZORV_OS_Net_Init();
ZORV_EXPORT int ZORV_OS_Net_Shutdown();
ZORV_EXPORT int ZORV_OS_Net_Connect(const char* host, unsigned short port, void** handle);
ZORV_EXPORT int ZORV_OS_Net_Close(const void* handle);
ZORV_EXPORT int ZORV_OS_Net_Write(const void* handle, const char* data, unsigned int length);
ZORV_EXPORT int ZORV_OS_Net_Read(const void* handle, char* buffer, unsigned int size, unsigned int* received);
ZORV_EXPORT int ZORV_OS_Net_ReadLine(const void* handle, char* buffer, unsigned int length);
}
