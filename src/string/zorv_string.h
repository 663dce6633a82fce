// The library's byte-string helpers. Bytes are compared as signed 8-bit values
// where a difference is returned; copies come from the global pool.
#pragma once

#include "base/zorv_base.h"

extern "C" {
ZORV_EXPORT int ZORV_strlen(const char* text);
ZORV_EXPORT char* ZORV_strcpy(char* dest, const char* src);
ZORV_EXPORT char* ZORV_strncpy(char* dest, const char* src, int n);
ZORV_EXPORT char* ZORV_strcat(char* dest, const char* src);
ZORV_EXPORT char* ZORV_strncat(char* dest, const char* src, int n);
ZORV_EXPORT int ZORV_tolower(int c);
ZORV_EXPORT char* ZORV_strupr(char* text);
ZORV_EXPORT int ZORV_strcmp(const char* a, const char* b);
ZORV_EXPORT int ZORV_strncmp(const char* a, const char* b, int n);
ZORV_EXPORT int ZORV_stricmp(const char* a, const char* b);
ZORV_EXPORT int ZORV_strnicmp(const char* a, const char* b, int n);
ZORV_EXPORT char* ZORV_strchr(const char* text, int c);
ZORV_EXPORT int ZORV_memcmp(const void* a, const void* b, int n);
ZORV_EXPORT char* ZORV_strstr(const char* text, const char* pattern);
ZORV_EXPORT void* ZORV_memmove(void* dest, const void* src, int n);
ZORV_EXPORT char* ZORV_strdup(const char* text);
ZORV_EXPORT char* ZORV_eatwhite(char* text);
ZORV_EXPORT int ZORV_atoi(const char* text);
}
