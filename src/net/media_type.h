// What a response's Content-Type says about the sound: the format hint of
// the stream file (NetFile::formatHint) that a media type names.
#pragma once

#include <stddef.h>

#include "base/zorv_base.h"

namespace ZORV {
namespace net {

// The values of NetFile::formatHint.
enum FormatHint {
    kFormatHintNone = 0,
    kFormatHintOgg = 3,  // Ogg (Vorbis, Opus, FLAC in Ogg)
    kFormatHintMp3 = 4,  // MPEG audio
    kFormatHintAac = 5,  // AAC and HE-AAC in ADTS frames
};

// The hint a Content-Type value names, parameters after ";" and case
// ignored: audio/aac, audio/aacp, audio/x-aac → AAC; audio/ogg,
// application/ogg, audio/x-ogg, audio/vorbis, audio/opus → Ogg; audio/mpeg,
// audio/mp3, audio/x-mp3, audio/mpeg3 → MP3; anything else (or null)
// kFormatHintNone, which leaves the hint to the other rules.
ZORV_LOCAL int formatHintOfMediaType(const char* value, size_t length);

}  // namespace net
}  // namespace ZORV
