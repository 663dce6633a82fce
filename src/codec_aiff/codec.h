// The plug-in boundary: the codec description the entry point returns, the
// per-sound codec object with its embedded state, and the wave-format record.
#pragma once

#include "base/zorv_base.h"

namespace ZORV {

class File;
struct ZORV_CODEC_STATE;
struct ZORV_CREATESOUNDEXINFO;   // the host's; not used by this codec

typedef int (*CodecOpenCallback)(ZORV_CODEC_STATE* state, unsigned int mode, ZORV_CREATESOUNDEXINFO* exinfo);
typedef int (*CodecCloseCallback)(ZORV_CODEC_STATE* state);
typedef int (*CodecReadCallback)(ZORV_CODEC_STATE* state, void* buffer, unsigned int sizeBytes, unsigned int* bytesRead);
typedef int (*CodecSetPositionCallback)(ZORV_CODEC_STATE* state, int subsound, unsigned int position, unsigned int postype);
typedef void (*CodecUnusedCallback)();

enum {
    kCodecVersion = 65792,      // 0x00010100
    kCodecTimeUnitPcm = 2,      // set position counts sample frames
    kCodecKind = 2,
    kCodecObjectSize = 232,
    kCodecStateOffset = 28,
};

class ZORV_EXPORT ZORV_CODEC_DESCRIPTION_EX : public LinkedListNode {
public:
    ZORV_CODEC_DESCRIPTION_EX();
    virtual ~ZORV_CODEC_DESCRIPTION_EX();

    const char* name;
    unsigned int version;
    unsigned int reserved28;
    unsigned int timeUnits;
    CodecOpenCallback open;
    CodecCloseCallback close;
    CodecReadCallback read;
    CodecUnusedCallback getLength;
    CodecSetPositionCallback setPosition;
    CodecUnusedCallback reserved56;
    CodecUnusedCallback reserved60;
    CodecUnusedCallback reserved64;
    int kind;
    unsigned int objectSize;
    unsigned int reserved76[3];
};
ZORV_ASSERT_SIZE(ZORV_CODEC_DESCRIPTION_EX, 88);
ZORV_ASSERT_OFFSET(ZORV_CODEC_DESCRIPTION_EX, name, 20);
ZORV_ASSERT_OFFSET(ZORV_CODEC_DESCRIPTION_EX, version, 24);
ZORV_ASSERT_OFFSET(ZORV_CODEC_DESCRIPTION_EX, reserved28, 28);
ZORV_ASSERT_OFFSET(ZORV_CODEC_DESCRIPTION_EX, timeUnits, 32);
ZORV_ASSERT_OFFSET(ZORV_CODEC_DESCRIPTION_EX, open, 36);
ZORV_ASSERT_OFFSET(ZORV_CODEC_DESCRIPTION_EX, close, 40);
ZORV_ASSERT_OFFSET(ZORV_CODEC_DESCRIPTION_EX, read, 44);
ZORV_ASSERT_OFFSET(ZORV_CODEC_DESCRIPTION_EX, getLength, 48);
ZORV_ASSERT_OFFSET(ZORV_CODEC_DESCRIPTION_EX, setPosition, 52);
ZORV_ASSERT_OFFSET(ZORV_CODEC_DESCRIPTION_EX, reserved56, 56);
ZORV_ASSERT_OFFSET(ZORV_CODEC_DESCRIPTION_EX, reserved60, 60);
ZORV_ASSERT_OFFSET(ZORV_CODEC_DESCRIPTION_EX, reserved64, 64);
ZORV_ASSERT_OFFSET(ZORV_CODEC_DESCRIPTION_EX, kind, 68);
ZORV_ASSERT_OFFSET(ZORV_CODEC_DESCRIPTION_EX, objectSize, 72);
ZORV_ASSERT_OFFSET(ZORV_CODEC_DESCRIPTION_EX, reserved76, 76);

// What open reports to the host; allocated zero-filled from the pool by open
// and released by the host.
struct ZORV_CODEC_WAVEFORMAT {
    unsigned char reserved0[256];
    int format;             // 1 = 8-bit, 2 = 16-bit, 3 = 24-bit, 4 = 32-bit integer PCM
    int channels;
    int frequency;          // Hz
    unsigned int lengthBytes;
    unsigned int lengthPCM; // sample frames
    int blockAlign;         // bytes per sample frame
    // The AIFF-C compression type as the file names it ("ulaw", "FL32", ...)
    // when open decodes the data to integer PCM; all zero when the samples
    // are handed over as stored. For decoded data, lengthBytes, lengthPCM
    // and blockAlign describe the PCM the host receives.
    char compressionType[4];
    unsigned char reserved284[12];
};
ZORV_ASSERT_SIZE(ZORV_CODEC_WAVEFORMAT, 296);
ZORV_ASSERT_OFFSET(ZORV_CODEC_WAVEFORMAT, format, 256);
ZORV_ASSERT_OFFSET(ZORV_CODEC_WAVEFORMAT, channels, 260);
ZORV_ASSERT_OFFSET(ZORV_CODEC_WAVEFORMAT, frequency, 264);
ZORV_ASSERT_OFFSET(ZORV_CODEC_WAVEFORMAT, lengthBytes, 268);
ZORV_ASSERT_OFFSET(ZORV_CODEC_WAVEFORMAT, lengthPCM, 272);
ZORV_ASSERT_OFFSET(ZORV_CODEC_WAVEFORMAT, blockAlign, 276);
ZORV_ASSERT_OFFSET(ZORV_CODEC_WAVEFORMAT, compressionType, 280);

// The state handed to every callback; it sits 28 bytes into the codec object.
struct ZORV_CODEC_STATE {
    unsigned int stateWord;          // cleared by open on entry and on success
    ZORV_CODEC_WAVEFORMAT* waveFormat;
};

// One per sound, 232 bytes, allocated and owned by the host. The library reads
// and writes only the named fields; the reserved ones belong to the host.
class ZORV_EXPORT CodecAIFF {
public:
    static int openCallback(ZORV_CODEC_STATE* state, unsigned int mode, ZORV_CREATESOUNDEXINFO* exinfo);
    static int closeCallback(ZORV_CODEC_STATE* state);
    static int readCallback(ZORV_CODEC_STATE* state, void* buffer, unsigned int sizeBytes, unsigned int* bytesRead);
    static int setPositionCallback(ZORV_CODEC_STATE* state, int subsound, unsigned int position, unsigned int postype);
    static ZORV_CODEC_DESCRIPTION_EX* getDescriptionEx();
    ZORV_LOCAL static CodecAIFF* fromState(ZORV_CODEC_STATE* state);

    // Walks the chunks and fills the wave-format record: 0, 24 not a sound
    // the codec plays, 19 no sound data, 36 no channels (or no file), 40 out
    // of memory, or the file's result.
    int openInternal(unsigned int mode, ZORV_CREATESOUNDEXINFO* exinfo);
    int closeInternal();
    // Hands out as many whole sample frames as `sizeBytes` holds, in the
    // host's little-endian order, and stores their byte count in *bytesRead.
    // 0; 21 when the sound's end was reached (with or without its last
    // frames); 36 for a request that cannot hold one frame (0 bytes
    // delivered, nothing moves) or a null argument; otherwise the file's
    // result. A frame the data cuts short at its end is not handed out. On a
    // seekable file, requests smaller than 32 KiB are served from stored
    // bytes read ahead in one piece (kept behind the wave-format record), so
    // the file's position may run up to 32 KiB ahead of what was handed out.
    int readInternal(void* buffer, unsigned int sizeBytes, unsigned int* bytesRead);
    // Moves to sample frame `position` (`subsound` and `postype` are not used).
    // The frame after the last (lengthPCM) is the end: 0, and the next read
    // gives 21. One beyond it gives 19 and leaves the position, as does a
    // refused seek (20 on a stream for a place it no longer or not yet holds).
    // For data whose length is not known (a stream whose writer left the
    // sizes open) every position is tried.
    int setPositionInternal(int subsound, unsigned int position, unsigned int postype);

    unsigned char reserved0[24];
    Global* global;
    ZORV_CODEC_STATE state;
    unsigned char reserved36[24];
    ZORV_CODEC_WAVEFORMAT* waveFormatMemory;
    int kindWord;                    // set to the description's kind value by open
    unsigned char reserved68[88];
    unsigned int dataStart;          // first sample byte, from the file's start offset
    unsigned char reserved160[60];
    int word220;                     // set to 0 by open
    File* file;
    unsigned char isAIFC;
    unsigned char isLittleEndian;    // 1 for the little-endian PCM types ("sowt", "23ni", "42n1")
    unsigned char reserved230[2];
};
ZORV_ASSERT_SIZE(CodecAIFF, 232);
ZORV_ASSERT_OFFSET(CodecAIFF, global, 24);
ZORV_ASSERT_OFFSET(CodecAIFF, state, 28);
ZORV_ASSERT_OFFSET(CodecAIFF, state.stateWord, 28);
ZORV_ASSERT_OFFSET(CodecAIFF, state.waveFormat, 32);
ZORV_ASSERT_OFFSET(CodecAIFF, waveFormatMemory, 60);
ZORV_ASSERT_OFFSET(CodecAIFF, kindWord, 64);
ZORV_ASSERT_OFFSET(CodecAIFF, dataStart, 156);
ZORV_ASSERT_OFFSET(CodecAIFF, word220, 220);
ZORV_ASSERT_OFFSET(CodecAIFF, file, 224);
ZORV_ASSERT_OFFSET(CodecAIFF, isAIFC, 228);
ZORV_ASSERT_OFFSET(CodecAIFF, isLittleEndian, 229);

// What open learnt of a sound's stored coding, as ZORV_Codec_GetCoding hands
// it out. Every text is NUL-terminated.
struct ZORV_CODEC_CODING {
    enum : unsigned int {
        kDecoded = 1,         // read decodes the stored samples to integer PCM
        kLittleEndian = 2,    // integer PCM stored little-endian ("sowt", "23ni", "42n1")
        kRefused = 4,         // open refused the coding with 24: the codec does not decode it
    };
    char compressionType[4];       // as the file names it; "NONE" for an AIFF file
    char compressionName[64];      // AIFF-C: the file's own name for it, cut to 63 bytes; "" for AIFF
    char description[48];          // the codec's name for the stored coding ("16-bit integer PCM,
                                   // big-endian", "64-bit float", "GSM 06.10"); "" for a refused
                                   // type it does not know
    int storedBits;                // bits of one stored sample: the COMM chunk's for integer PCM and
                                   // refused types, the coding's own otherwise (8 for "ulaw", "alaw"
                                   // and "raw ", 4 for "ima4", 32 for "fl32", 64 for "fl64")
    unsigned int storedUnitBytes;  // stored bytes of one unit: a frame, or for "ima4" one 34-byte
                                   // packet per channel; 0 when refused
    unsigned int storedUnitFrames; // sample frames in one unit: 1, or 64 for "ima4"; 0 when refused
    int outputFormat;              // wave-format code (1 to 4) of what read hands out; 0 when refused
    unsigned int flags;            // kDecoded, kLittleEndian, kRefused
};
ZORV_ASSERT_SIZE(ZORV_CODEC_CODING, 136);
ZORV_ASSERT_OFFSET(ZORV_CODEC_CODING, compressionType, 0);
ZORV_ASSERT_OFFSET(ZORV_CODEC_CODING, compressionName, 4);
ZORV_ASSERT_OFFSET(ZORV_CODEC_CODING, description, 68);
ZORV_ASSERT_OFFSET(ZORV_CODEC_CODING, storedBits, 116);
ZORV_ASSERT_OFFSET(ZORV_CODEC_CODING, storedUnitBytes, 120);
ZORV_ASSERT_OFFSET(ZORV_CODEC_CODING, storedUnitFrames, 124);
ZORV_ASSERT_OFFSET(ZORV_CODEC_CODING, outputFormat, 128);
ZORV_ASSERT_OFFSET(ZORV_CODEC_CODING, flags, 132);

// One text of a sound, as ZORV_Codec_GetText hands it out: the body of a
// NAME, AUTH, "(c) " or ANNO chunk, or one comment of a COMT chunk.
struct ZORV_CODEC_TEXT {
    char id[4];                // "NAME", "AUTH", "(c) ", "ANNO" or "COMT"
    unsigned int timeStamp;    // COMT: seconds since 1 January 1904 as stored; else 0
    int marker;                // COMT: the marker the comment belongs to, 0 for none; else 0
    unsigned int length;       // bytes of text, the terminating NUL not counted
    const char* text;          // the bytes as stored (no character set applied; a NUL inside
                               // ends what C string functions see), NUL-terminated, in the
                               // codec's memory: valid until the wave-format record is freed
};
ZORV_ASSERT_SIZE(ZORV_CODEC_TEXT, 20);
ZORV_ASSERT_OFFSET(ZORV_CODEC_TEXT, id, 0);
ZORV_ASSERT_OFFSET(ZORV_CODEC_TEXT, timeStamp, 4);
ZORV_ASSERT_OFFSET(ZORV_CODEC_TEXT, marker, 8);
ZORV_ASSERT_OFFSET(ZORV_CODEC_TEXT, length, 12);
ZORV_ASSERT_OFFSET(ZORV_CODEC_TEXT, text, 16);

// The one description the library owns.
extern ZORV_EXPORT ZORV_CODEC_DESCRIPTION_EX aiffcodec;

// Converts a 10-byte big-endian IEEE 754 extended value.
ZORV_EXPORT long double ConvertFromIeeeExtended(unsigned char* bytes);

}  // namespace ZORV

extern "C" ZORV_EXPORT ZORV::ZORV_CODEC_DESCRIPTION_EX* ZORVGetCodecDescriptionEx();

extern "C" {
// The stored coding of the sound whose codec state is `state`, into *coding:
// after a successful open, and after an open that failed once it had read a
// COMM chunk, the refused coding of a failed 24 included (kRefused set). 0;
// 67 when open read no COMM chunk; 36 for a null argument or a state whose
// open did not get as far as its wave-format record. Reads only the codec's
// own memory: any thread, while the record is not being freed.
ZORV_EXPORT int ZORV_Codec_GetCoding(ZORV::ZORV_CODEC_STATE* state, ZORV::ZORV_CODEC_CODING* coding);
// *count = the number of texts a successful open found, in file order (a COMT
// chunk gives one per comment). At most 256 are kept, each cut to 16 KiB and
// all together to 64 KiB. 0; 36 as above.
ZORV_EXPORT int ZORV_Codec_GetTextCount(ZORV::ZORV_CODEC_STATE* state, unsigned int* count);
// Text number `index` (from 0) into *text: 0; 67 when index >= the count;
// 36 as above.
ZORV_EXPORT int ZORV_Codec_GetText(ZORV::ZORV_CODEC_STATE* state, unsigned int index, ZORV::ZORV_CODEC_TEXT* text);
}
