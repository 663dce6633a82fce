// ZORV::NetFile::parseUrl: the URL's parts as the stream file keeps them,
// copied out of the one splitter (net/url.h).
#include "file_net/net_file.h"
#include "net/net.h"
#include "net/url.h"
#include "string/zorv_string.h"

namespace ZORV {

namespace {

// User information is held with its terminator in an area of this size.
const int kUserInfoArea = 4096;

void copyTerminated(char* dest, const char* src, int length) {
    for (int i = 0; i < length; i++) dest[i] = src[i];
    dest[length] = 0;
}

}  // namespace

int NetFile::parseUrl(const char* url, char* host, int hostLength, char* auth, int authLength,
                      unsigned short* port, char* path, int pathLength, bool* isMms) {
    if (isMms) *isMms = false;
    if (!url || !host || !port || !path) return ZORV_ERR_INVALID_PARAM;
    ZORV_NET_URL parts;
    int result = ZORV_Net_SplitUrl(url, &parts);
    if (result != ZORV_OK) return ZORV_ERR_INVALID_PARAM;
    if (parts.scheme == ZORV_NET_SCHEME_MMS && isMms) *isMms = true;
    if (parts.userStart >= 0 && parts.userLength >= kUserInfoArea) return ZORV_ERR_INVALID_PARAM;

    // Host, port and path together (as written, trailing blanks and all)
    // must fit the host buffer.
    const int afterUser = parts.userStart >= 0 ? parts.userStart + parts.userLength + 1 : parts.schemeLength;
    if (ZORV_strlen(url + afterUser) >= hostLength) return ZORV_ERR_INVALID_PARAM;
    copyTerminated(host, url + parts.hostStart, parts.hostLength);
    *port = parts.port;

    if (parts.pathStart < 0) {
        if (pathLength < 2) return ZORV_ERR_INVALID_PARAM;
        copyTerminated(path, "/", 1);
    } else {
        if (ZORV_strlen(url + parts.pathStart) >= pathLength) return ZORV_ERR_INVALID_PARAM;
        copyTerminated(path, url + parts.pathStart, parts.pathLength);
    }

    if (parts.userStart >= 0 && auth) {
        char userInfo[kUserInfoArea];
        copyTerminated(userInfo, url + parts.userStart, parts.userLength);
        return ZORV_Net_EncodeBase64(userInfo, auth, authLength);
    }
    return ZORV_OK;
}

}  // namespace ZORV
