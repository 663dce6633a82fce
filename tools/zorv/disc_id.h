// The MusicBrainz disc ID of an audio CD, computed from its table of
// contents: the SHA-1 of the first and last track numbers (two hexadecimal
// digits each) and the lead-out's and then 99 tracks' start sectors counted
// from the disc's very start, 150 sectors before LBA 0 (eight upper-case
// hexadecimal digits each, 0 for a track the disc does not have), in
// Base64 with '.', '_' and '-' in place of '+', '/' and '='.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zorvtool {

// `trackStartLba` holds the start sectors of tracks first, first + 1, ...;
// `leadOutLba` the lead-out's. Empty when the numbers cannot make an ID
// (no tracks, a track number past 99).
std::string musicBrainzDiscId(int firstTrack, const std::vector<uint32_t>& trackStartLba, uint32_t leadOutLba);

// The SHA-1 digest of `bytes`.
std::vector<unsigned char> sha1(const std::string& bytes);

}  // namespace zorvtool
