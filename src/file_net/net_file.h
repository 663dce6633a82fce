// ZORV::NetFile: the file class for sounds opened by URL. It sends one GET
// request (directly or through the proxy), follows redirects, turns response
// headers into stream settings and tags, and reads the body while undoing
// chunked transfer coding and removing interleaved stream metadata. The layout
// continues the host-shared File record.
#pragma once

#include "file/file.h"
#include "metadata/metadata.h"

namespace ZORV {

class ZORV_EXPORT NetFile : public File {
public:
    NetFile();
    virtual ~NetFile();

    // Hands out the stream's own tag list (not a copy).
    int getMetadata(Metadata** metadata) override;
    int reallyOpen(const char* url, unsigned int* lengthOut) override;
    int reallyClose() override;
    int reallyRead(void* destination, unsigned int size, unsigned int* bytesRead) override;
    int reallySeek(unsigned int devicePosition) override;

    // Ends a transfer that waits on the connection, from any thread: it
    // fails with 49, as does every later one (the stream is being closed).
    ZORV_LOCAL void wakeTransfers();

    // Start and stop the socket layer.
    static int init();
    static int shutDown();

    int openAsHTTP(const char* url, char* host, char* path, char* auth, unsigned short port, unsigned int* lengthOut);
    int openAsMMS(const char* url, char* host, char* path, char* auth, unsigned short port, unsigned int* lengthOut);

    // After an opening that a server refused (or at any time after an
    // opening): *status the code of the last status line read (0 when no
    // response came: the connection or the request failed), *reason the
    // phrase HTTP gives that code ("Not Found"; "" for a code without one),
    // static text, not the server's own words. 0; 36 for a null pointer.
    int getHttpStatus(int* status, const char** reason);

    // Splits a stream URL into host, port, path and Base64 credentials, by
    // ZORV_Net_SplitUrl (net/url.h). Uses no member state. auth and isMms
    // may be null.
    static int parseUrl(const char* url, char* host, int hostLength, char* auth, int authLength,
                        unsigned short* port, char* path, int pathLength, bool* isMms);

    void* socketHandle;           // the connection; -1 for none
    int serverKind;               // 1 length/chunked header, 2 "icy-", 3 "ice-"; -1 none yet
    unsigned int streamPosition;  // stream data bytes delivered or skipped since opening
    int httpStatus;               // code of the last status line read
    unsigned int metaInterval;    // "icy-metaint:" value; 0 for no interleaved metadata
    unsigned int metaCountdown;   // stream data bytes left before the next metadata block
    char* metaBuffer;             // one metadata block and its terminator (4081 bytes)
    int formatHint;               // 0 none, 3 Ogg, 4 MP3, 5 AAC (net/media_type.h)
    Metadata tagList;             // tags from response headers and stream metadata
    bool chunked;                 // the response uses chunked transfer coding
    // (three bytes of padding: not used)
    unsigned int chunkRemaining;  // bytes left in the current chunk

};
static_assert(sizeof(bool) == 1, "chunked must be one byte");
ZORV_ASSERT_SIZE(NetFile, 508);
ZORV_ASSERT_OFFSET(NetFile, socketHandle, 416);
ZORV_ASSERT_OFFSET(NetFile, serverKind, 420);
ZORV_ASSERT_OFFSET(NetFile, streamPosition, 424);
ZORV_ASSERT_OFFSET(NetFile, httpStatus, 428);
ZORV_ASSERT_OFFSET(NetFile, metaInterval, 432);
ZORV_ASSERT_OFFSET(NetFile, metaCountdown, 436);
ZORV_ASSERT_OFFSET(NetFile, metaBuffer, 440);
ZORV_ASSERT_OFFSET(NetFile, formatHint, 444);
ZORV_ASSERT_OFFSET(NetFile, tagList, 448);
ZORV_ASSERT_OFFSET(NetFile, chunked, 500);
ZORV_ASSERT_OFFSET(NetFile, chunkRemaining, 504);

}  // namespace ZORV
