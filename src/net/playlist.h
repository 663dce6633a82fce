// Station playlists: a response that names the streams to play instead of
// carrying sound. Two shapes are read: PLS ("[playlist]" and "FileN=URL"
// lines) and M3U (one URL per line, "#" lines are comments, extended M3U's
// "#EXTM3U" and "#EXTINF" among them), which also covers a body of bare URL
// lines. A segment playlist (any "#EXT-X-" line) names pieces of one stream,
// not stations, and is refused. Pure functions over bytes: no allocation, no
// state.
#pragma once

#include <stddef.h>

#include "base/zorv_base.h"

namespace ZORV {
namespace net {

// At most this much of a playlist body is read; the rest is ignored.
const size_t kPlaylistLimit = 64 * 1024;

// True for a Content-Type value naming a playlist: audio/x-scpls,
// audio/x-mpegurl, audio/mpegurl, application/x-mpegurl or
// application/vnd.apple.mpegurl, in any case, parameters after ";" ignored.
ZORV_LOCAL bool isPlaylistMediaType(const char* value, size_t length);

// True for a Content-Type value that says nothing about the body (none,
// text/plain, application/octet-stream): then the body itself decides.
ZORV_LOCAL bool isVagueMediaType(const char* value, size_t length);

// True when the first bytes of a body start like a playlist: after an
// optional byte-order mark and white space, "[playlist]", "#EXTM3U",
// "#EXTINF", "http://" or "https://" (in any case). A body shorter than the
// word it would need is not a playlist.
ZORV_LOCAL bool startsLikePlaylist(const char* bytes, size_t length);

// Called for each stream entry in the order of the playlist: the URL (not
// terminated) and its length. Return false to stop there.
typedef bool (*PlaylistEntrySink)(void* context, const char* url, size_t length);

// Hands each entry of the playlist body to `sink`. A body that starts with
// "[playlist]" is PLS, any other M3U. Only absolute http and https URLs are
// entries; others (local paths, relative names, text with blanks or control
// characters inside) are passed over. Only the first kPlaylistLimit bytes
// are read; when `complete` is false, or the body is longer than the limit,
// the last line is taken to be cut and is passed over too.
// 0 when at least one entry was handed over (*entries, when not null,
// receives the count); ZORV_ERR_NET_PLAYLIST for a segment playlist (no
// entry is handed over then) or a playlist without entries; 36 for null
// bytes with a length or a null sink.
ZORV_LOCAL int parsePlaylist(const char* bytes, size_t length, bool complete, PlaylistEntrySink sink, void* context,
                             int* entries);

}  // namespace net
}  // namespace ZORV
