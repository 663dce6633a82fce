// Decoding of the AIFF-C codings that are not integer PCM. Every decoder
// works in the host's buffer: codings whose samples grow (mu-law, A-law,
// IMA4) are read into the upper end of the output and expanded from the
// front, where each output sample lands at or before the stored bytes still
// to be read; 32-bit float and unsigned 8-bit keep their size and are
// converted in place; 64-bit float shrinks from the front of the part still
// to be filled, and its last small part passes through the work area.
#include "codec_aiff/decode.h"

#include <atomic>
#include <cstring>

#include <immintrin.h>

#include "base/cpu_features.h"
#include "base/zorv_base.h"
#include "file/file.h"

namespace ZORV {

namespace {

const unsigned int kImaPacketBytes = 34;   // 2-byte header, then 64 four-bit codes
const unsigned int kImaPacketFrames = 64;
const unsigned int kFloat64WorkBytes = 16384;   // a small read's stored doubles in one piece
const unsigned int kReadAheadBytes = 32768;     // stored bytes a small read of a seekable file fetches

// ---- compression types -----------------------------------------------------

unsigned char lowerCase(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

bool sameTypeIgnoringCase(const unsigned char* type, const char* lower) {
    for (int i = 0; i < 4; i++) {
        if (lowerCase(type[i]) != static_cast<unsigned char>(lower[i])) return false;
    }
    return true;
}

// ---- G.711 -------------------------------------------------------------------

// The standard expansions to 16-bit linear samples (mu-law to +-32124,
// A-law to +-32256).
constexpr int16_t muLawSample(unsigned int code) {
    const unsigned int u = ~code & 0xFFu;
    const int magnitude = static_cast<int>(((u & 0x0Fu) << 3) + 0x84u) << ((u & 0x70u) >> 4);
    return static_cast<int16_t>((u & 0x80u) ? 0x84 - magnitude : magnitude - 0x84);
}

constexpr int16_t aLawSample(unsigned int code) {
    const unsigned int a = code ^ 0x55u;
    const unsigned int segment = (a & 0x70u) >> 4;
    int magnitude = static_cast<int>((a & 0x0Fu) << 4);
    magnitude = segment == 0 ? magnitude + 8 : (magnitude + 0x108) << (segment - 1);
    return static_cast<int16_t>((a & 0x80u) ? magnitude : -magnitude);
}

struct G711Table {
    int16_t sample[256];
};

template <int16_t (*expand)(unsigned int)>
constexpr G711Table makeTable() {
    G711Table table{};
    for (unsigned int code = 0; code < 256; code++) table.sample[code] = expand(code);
    return table;
}

constexpr G711Table kMuLaw = makeTable<muLawSample>();
constexpr G711Table kALaw = makeTable<aLawSample>();

// Eight codes (widened to 16-bit lanes) at a time, computed rather than
// looked up: the shift by the exponent is a multiplication by a power of two
// taken from a byte shuffle, whose zeroed high bytes make each lane a 16-bit
// factor.
__attribute__((target("ssse3"))) __m128i muLawSsse3(__m128i codes) {
    const __m128i powers = _mm_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m128i u = _mm_xor_si128(codes, _mm_set1_epi16(0xFF));
    const __m128i mantissa = _mm_slli_epi16(_mm_and_si128(u, _mm_set1_epi16(0x0F)), 3);
    const __m128i exponent = _mm_and_si128(_mm_srli_epi16(u, 4), _mm_set1_epi16(7));
    const __m128i factor = _mm_shuffle_epi8(powers, _mm_or_si128(exponent, _mm_set1_epi16(static_cast<short>(0x8000))));
    const __m128i magnitude = _mm_mullo_epi16(_mm_add_epi16(mantissa, _mm_set1_epi16(0x84)), factor);
    const __m128i value = _mm_sub_epi16(magnitude, _mm_set1_epi16(0x84));
    // The sign bit moved to the lane's top, never zero: negates where it is set.
    return _mm_sign_epi16(value, _mm_or_si128(_mm_slli_epi16(u, 8), _mm_set1_epi16(1)));
}

// Segment 0 adds 8; the others add 0x108 and shift by segment - 1. A set
// sign bit keeps the magnitude, a clear one negates it: flipped, it is the
// lane's sign.
__attribute__((target("ssse3"))) __m128i aLawSsse3(__m128i codes) {
    const __m128i powers = _mm_setr_epi8(1, 1, 2, 4, 8, 16, 32, 64, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m128i a = _mm_xor_si128(codes, _mm_set1_epi16(0xD5));   // the sign bit flipped as well
    const __m128i mantissa = _mm_slli_epi16(_mm_and_si128(a, _mm_set1_epi16(0x0F)), 4);
    const __m128i segment = _mm_and_si128(_mm_srli_epi16(a, 4), _mm_set1_epi16(7));
    const __m128i above = _mm_andnot_si128(_mm_cmpeq_epi16(segment, _mm_setzero_si128()), _mm_set1_epi16(0x100));
    const __m128i base = _mm_add_epi16(_mm_add_epi16(mantissa, _mm_set1_epi16(8)), above);
    const __m128i factor = _mm_shuffle_epi8(powers, _mm_or_si128(segment, _mm_set1_epi16(static_cast<short>(0x8000))));
    const __m128i magnitude = _mm_mullo_epi16(base, factor);
    return _mm_sign_epi16(magnitude, _mm_or_si128(_mm_slli_epi16(a, 8), _mm_set1_epi16(1)));
}

// Sixteen codes per step; they are loaded before their 32 output bytes are
// stored, which is what expanding in place needs. Returns how many codes it
// expanded.
__attribute__((target("ssse3"))) unsigned int expandG711Ssse3(unsigned char* buffer, const unsigned char* codes,
                                                             unsigned int samples, bool muLaw) {
    const __m128i zero = _mm_setzero_si128();
    unsigned int i = 0;
    for (; i + 16 <= samples; i += 16) {
        const __m128i stored = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + i));
        const __m128i low = _mm_unpacklo_epi8(stored, zero), high = _mm_unpackhi_epi8(stored, zero);
        __m128i* out = reinterpret_cast<__m128i*>(buffer + 2 * i);
        _mm_storeu_si128(out, muLaw ? muLawSsse3(low) : aLawSsse3(low));
        _mm_storeu_si128(out + 1, muLaw ? muLawSsse3(high) : aLawSsse3(high));
    }
    return i;
}

// The same with AVX2: sixteen codes widened to one 256-bit vector, two such
// per step, both loaded before either is stored. What is left goes on to the
// SSSE3 and scalar loops, so that every path runs on every large read.
__attribute__((target("avx2"))) __m256i muLawAvx2(__m128i stored) {
    const __m256i powers = _mm256_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 0, 0, 0, 0, 0, 0, 0, 0,
                                            1, 2, 4, 8, 16, 32, 64, -128, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i u = _mm256_cvtepu8_epi16(_mm_xor_si128(stored, _mm_set1_epi8(-1)));
    const __m256i mantissa = _mm256_slli_epi16(_mm256_and_si256(u, _mm256_set1_epi16(0x0F)), 3);
    const __m256i exponent = _mm256_and_si256(_mm256_srli_epi16(u, 4), _mm256_set1_epi16(7));
    const __m256i factor =
        _mm256_shuffle_epi8(powers, _mm256_or_si256(exponent, _mm256_set1_epi16(static_cast<short>(0x8000))));
    const __m256i magnitude = _mm256_mullo_epi16(_mm256_add_epi16(mantissa, _mm256_set1_epi16(0x84)), factor);
    const __m256i value = _mm256_sub_epi16(magnitude, _mm256_set1_epi16(0x84));
    return _mm256_sign_epi16(value, _mm256_or_si256(_mm256_slli_epi16(u, 8), _mm256_set1_epi16(1)));
}

__attribute__((target("avx2"))) __m256i aLawAvx2(__m128i stored) {
    const __m256i powers = _mm256_setr_epi8(1, 1, 2, 4, 8, 16, 32, 64, 0, 0, 0, 0, 0, 0, 0, 0,
                                            1, 1, 2, 4, 8, 16, 32, 64, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i a = _mm256_cvtepu8_epi16(_mm_xor_si128(stored, _mm_set1_epi8(static_cast<char>(0xD5))));
    const __m256i mantissa = _mm256_slli_epi16(_mm256_and_si256(a, _mm256_set1_epi16(0x0F)), 4);
    const __m256i segment = _mm256_and_si256(_mm256_srli_epi16(a, 4), _mm256_set1_epi16(7));
    const __m256i above =
        _mm256_andnot_si256(_mm256_cmpeq_epi16(segment, _mm256_setzero_si256()), _mm256_set1_epi16(0x100));
    const __m256i base = _mm256_add_epi16(_mm256_add_epi16(mantissa, _mm256_set1_epi16(8)), above);
    const __m256i factor =
        _mm256_shuffle_epi8(powers, _mm256_or_si256(segment, _mm256_set1_epi16(static_cast<short>(0x8000))));
    const __m256i magnitude = _mm256_mullo_epi16(base, factor);
    return _mm256_sign_epi16(magnitude, _mm256_or_si256(_mm256_slli_epi16(a, 8), _mm256_set1_epi16(1)));
}

__attribute__((target("avx2"))) unsigned int expandG711Avx2(unsigned char* buffer, const unsigned char* codes,
                                                           unsigned int samples, bool muLaw) {
    unsigned int i = 0;
    for (; i + 32 <= samples; i += 32) {
        const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + i));
        const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + i + 16));
        __m256i* out = reinterpret_cast<__m256i*>(buffer + 2 * i);
        _mm256_storeu_si256(out, muLaw ? muLawAvx2(first) : aLawAvx2(first));
        _mm256_storeu_si256(out + 1, muLaw ? muLawAvx2(second) : aLawAvx2(second));
    }
    return i;
}

// The stored codes sit at `codes`, at least `samples` bytes into `buffer`;
// the 16-bit samples fill `buffer` from the front. Output sample i ends at
// byte 2i + 2, never past code i + 1, which is still to be read.
void expandG711(unsigned char* buffer, const unsigned char* codes, unsigned int samples, bool muLaw) {
    unsigned int i = vectorLevel() >= VectorLevel::Avx2 ? expandG711Avx2(buffer, codes, samples, muLaw) : 0;
    if (vectorLevel() >= VectorLevel::Ssse3) i += expandG711Ssse3(buffer + 2 * i, codes + i, samples - i, muLaw);
    const G711Table& table = muLaw ? kMuLaw : kALaw;
    for (; i < samples; i++) {
        const int16_t sample = table.sample[codes[i]];
        memcpy(buffer + 2 * i, &sample, sizeof(sample));
    }
}

// ---- unsigned 8-bit ----------------------------------------------------------

__attribute__((target("sse2"))) unsigned int unsignedToSigned8Sse2(unsigned char* buffer, unsigned int samples) {
    const __m128i signBits = _mm_set1_epi8(-128);
    unsigned int i = 0;
    for (; i + 32 <= samples; i += 32) {
        __m128i* p = reinterpret_cast<__m128i*>(buffer + i);
        const __m128i a = _mm_loadu_si128(p), b = _mm_loadu_si128(p + 1);
        _mm_storeu_si128(p, _mm_xor_si128(a, signBits));
        _mm_storeu_si128(p + 1, _mm_xor_si128(b, signBits));
    }
    return i;
}

void unsignedToSigned8(unsigned char* buffer, unsigned int samples) {
    const unsigned int done = vectorLevel() >= VectorLevel::Sse2 ? unsignedToSigned8Sse2(buffer, samples) : 0;
    for (unsigned int i = done; i < samples; i++) buffer[i] ^= 0x80u;
}

// ---- floating point ---------------------------------------------------------

// round(x * 2^31) with halves away from zero, clipped to the 32-bit range;
// NaN gives 0.
int32_t scaledToInt32(double scaled) {
    if (scaled != scaled) return 0;
    if (scaled >= 2147483647.0) return INT32_MAX;
    if (scaled <= -2147483648.0) return INT32_MIN;
    int32_t whole = static_cast<int32_t>(scaled);
    const double rest = scaled - whole;
    if (rest >= 0.5) whole++;
    if (rest <= -0.5) whole--;
    return whole;
}

const double kFloatScale = 2147483648.0;

float bigEndianFloat(const unsigned char* p) {
    uint32_t bits;
    memcpy(&bits, p, sizeof(bits));
    bits = __builtin_bswap32(bits);
    float value;
    memcpy(&value, &bits, sizeof(value));
    return value;
}

double bigEndianDouble(const unsigned char* p) {
    uint64_t bits;
    memcpy(&bits, p, sizeof(bits));
    bits = __builtin_bswap64(bits);
    double value;
    memcpy(&value, &bits, sizeof(value));
    return value;
}

void storeInt32(unsigned char* p, int32_t value) { memcpy(p, &value, sizeof(value)); }

// The same rule for two doubles at once; the two results are the low 64 bits.
__attribute__((target("sse2"))) __m128i scaledToInt32x2(__m128d scaled) {
    scaled = _mm_andnot_pd(_mm_cmpunord_pd(scaled, scaled), scaled);
    scaled = _mm_min_pd(_mm_max_pd(scaled, _mm_set1_pd(-2147483648.0)), _mm_set1_pd(2147483647.0));
    __m128i whole = _mm_cvttpd_epi32(scaled);
    const __m128d rest = _mm_sub_pd(scaled, _mm_cvtepi32_pd(whole));
    // Each comparison gives an all-ones 64-bit lane; its low word is -1.
    const __m128i up = _mm_shuffle_epi32(_mm_castpd_si128(_mm_cmpge_pd(rest, _mm_set1_pd(0.5))), 0x08);
    const __m128i down = _mm_shuffle_epi32(_mm_castpd_si128(_mm_cmple_pd(rest, _mm_set1_pd(-0.5))), 0x08);
    whole = _mm_sub_epi32(whole, up);
    return _mm_add_epi32(whole, down);
}

__attribute__((target("sse2"))) __m128i swapBytesIn16(__m128i x) {
    return _mm_or_si128(_mm_slli_epi16(x, 8), _mm_srli_epi16(x, 8));
}

// Four samples per step; returns how many were converted.
__attribute__((target("sse2"))) unsigned int float32ToInt32Sse2(unsigned char* data, unsigned int samples) {
    const __m128d scale = _mm_set1_pd(kFloatScale);
    unsigned int i = 0;
    for (; i + 4 <= samples; i += 4) {
        __m128i* p = reinterpret_cast<__m128i*>(data + i * 4);
        __m128i bits = swapBytesIn16(_mm_loadu_si128(p));
        bits = _mm_shufflehi_epi16(_mm_shufflelo_epi16(bits, 0xB1), 0xB1);
        const __m128 values = _mm_castsi128_ps(bits);
        const __m128i low = scaledToInt32x2(_mm_mul_pd(_mm_cvtps_pd(values), scale));
        const __m128i high = scaledToInt32x2(_mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(values, values)), scale));
        _mm_storeu_si128(p, _mm_unpacklo_epi64(low, high));
    }
    return i;
}

// Two samples per step from `in` (8 bytes each) to `out` (4 bytes each).
__attribute__((target("sse2"))) unsigned int float64ToInt32Sse2(const unsigned char* in, unsigned char* out,
                                                                unsigned int samples) {
    const __m128d scale = _mm_set1_pd(kFloatScale);
    unsigned int i = 0;
    for (; i + 2 <= samples; i += 2) {
        __m128i bits = swapBytesIn16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i * 8)));
        bits = _mm_shufflehi_epi16(_mm_shufflelo_epi16(bits, 0x1B), 0x1B);
        const __m128i converted = scaledToInt32x2(_mm_mul_pd(_mm_castsi128_pd(bits), scale));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i * 4), converted);
    }
    return i;
}

// The same rule for four doubles at once: after clipping, a half with the
// value's sign is added and the sum truncated. Below 2^52 the addition is
// exact, so the whole number moves by one exactly when the fraction is at
// least a half.
__attribute__((target("avx2"))) __m128i scaledToInt32x4(__m256d scaled) {
    scaled = _mm256_andnot_pd(_mm256_cmp_pd(scaled, scaled, _CMP_UNORD_Q), scaled);
    scaled = _mm256_min_pd(_mm256_max_pd(scaled, _mm256_set1_pd(-2147483648.0)), _mm256_set1_pd(2147483647.0));
    const __m256d half = _mm256_or_pd(_mm256_and_pd(scaled, _mm256_set1_pd(-0.0)), _mm256_set1_pd(0.5));
    return _mm256_cvttpd_epi32(_mm256_add_pd(scaled, half));
}

// Eight samples per step, in place: each loaded before its result is stored.
__attribute__((target("avx2"))) unsigned int float32ToInt32Avx2(unsigned char* data, unsigned int samples) {
    const __m256i order = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12,
                                           3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    const __m256d scale = _mm256_set1_pd(kFloatScale);
    unsigned int i = 0;
    for (; i + 8 <= samples; i += 8) {
        __m256i* p = reinterpret_cast<__m256i*>(data + i * 4);
        const __m256 values = _mm256_castsi256_ps(_mm256_shuffle_epi8(_mm256_loadu_si256(p), order));
        const __m128i low = scaledToInt32x4(_mm256_mul_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(values)), scale));
        const __m128i high = scaledToInt32x4(_mm256_mul_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(values, 1)), scale));
        _mm256_storeu_si256(p, _mm256_set_m128i(high, low));
    }
    return i;
}

// Four samples per step from `in` (8 bytes each) to `out` (4 bytes each);
// `out` may lie at the start of `in`, each step storing behind what it loaded.
__attribute__((target("avx2"))) unsigned int float64ToInt32Avx2(const unsigned char* in, unsigned char* out,
                                                                unsigned int samples) {
    const __m256i order = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8,
                                           7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
    const __m256d scale = _mm256_set1_pd(kFloatScale);
    unsigned int i = 0;
    for (; i + 4 <= samples; i += 4) {
        const __m256i bits = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i * 8)), order);
        const __m128i converted = scaledToInt32x4(_mm256_mul_pd(_mm256_castsi256_pd(bits), scale));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * 4), converted);
    }
    return i;
}

void float32ToInt32(unsigned char* data, unsigned int samples) {
    unsigned int done = vectorLevel() >= VectorLevel::Avx2 ? float32ToInt32Avx2(data, samples) : 0;
    if (vectorLevel() >= VectorLevel::Sse2) done += float32ToInt32Sse2(data + done * 4, samples - done);
    for (unsigned int i = done; i < samples; i++) {
        storeInt32(data + i * 4, scaledToInt32(static_cast<double>(bigEndianFloat(data + i * 4)) * kFloatScale));
    }
}

void float64ToInt32(const unsigned char* in, unsigned char* out, unsigned int samples) {
    unsigned int done = vectorLevel() >= VectorLevel::Avx2 ? float64ToInt32Avx2(in, out, samples) : 0;
    if (vectorLevel() >= VectorLevel::Sse2) done += float64ToInt32Sse2(in + done * 8, out + done * 4, samples - done);
    for (unsigned int i = done; i < samples; i++) {
        storeInt32(out + i * 4, scaledToInt32(bigEndianDouble(in + i * 8) * kFloatScale));
    }
}

// ---- IMA4 --------------------------------------------------------------------

const int16_t kImaStep[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
const int8_t kImaIndexChange[8] = {-1, -1, -1, -1, 2, 4, 6, 8};

struct ImaChannel {
    int predictor;
    int index;

    int16_t next(unsigned int code) {
        const int step = kImaStep[index];
        int difference = step >> 3;
        if (code & 4) difference += step;
        if (code & 2) difference += step >> 1;
        if (code & 1) difference += step >> 2;
        predictor += (code & 8) ? -difference : difference;
        if (predictor > 32767) predictor = 32767;
        if (predictor < -32768) predictor = -32768;
        index += kImaIndexChange[code & 7];
        if (index < 0) index = 0;
        if (index > 88) index = 88;
        return static_cast<int16_t>(predictor);
    }
};

const int kImaCarryReach = 127;   // how far a header's predictor may lie from the running one

// One channel's packet: the header holds the predictor in its upper nine bits
// and the step index in the lower seven; each byte holds two codes, the low
// nibble first. Samples go to every `stride`-th byte pair of `out`.
//
// A header only approximates the state its encoder had (the predictor lost
// its seven low bits). When `running` is set and the header agrees with the
// running state - the same step index, a predictor within 127 of the running
// one - decoding carries the running state on, as the coding's originator
// does; otherwise it starts from the header. `run` is left as the packet
// leaves it.
void decodeImaPacket(const unsigned char* packet, unsigned char* out, unsigned int stride, ImaRun* run, bool running) {
    const int headerPredictor = static_cast<int16_t>(static_cast<uint16_t>((packet[0] << 8) | (packet[1] & 0x80)));
    const int headerIndex = packet[1] & 0x7F;
    bool carry = false;
    if (running && headerIndex == run->index) {
        const int distance = headerPredictor - run->predictor;
        carry = distance >= -kImaCarryReach && distance <= kImaCarryReach;
    }
    ImaChannel channel;
    channel.predictor = carry ? run->predictor : headerPredictor;
    channel.index = carry ? run->index : (headerIndex > 88 ? 88 : headerIndex);
    for (unsigned int i = 0; i < kImaPacketFrames / 2; i++) {
        const unsigned int codes = packet[2 + i];
        const int16_t first = channel.next(codes & 0x0Fu);
        const int16_t second = channel.next(codes >> 4);
        memcpy(out, &first, sizeof(first));
        memcpy(out + stride, &second, sizeof(second));
        out += 2 * stride;
    }
    run->predictor = channel.predictor;
    run->index = channel.index;
}

// One packet per channel, in channel order, to 64 interleaved frames; the
// decoder's running state goes on from group to group.
void decodeImaGroup(Decoder* d, const unsigned char* group, unsigned char* out) {
    const unsigned int stride = 2u * static_cast<unsigned int>(d->channels);
    ImaRun* runs = d->imaRuns();
    for (int c = 0; c < d->channels; c++) {
        decodeImaPacket(group + c * kImaPacketBytes, out + 2 * c, stride, &runs[c], d->imaRunning);
    }
    d->imaRunning = true;
}

// The file layer reads whole blocks straight into the caller's memory when a
// large request starts on a block edge, and otherwise refills its buffer block
// by block. Sound data rarely starts on an edge, so a large read is split:
// up to the edge from the buffer, the rest straight from the device.
int readStored(File* file, unsigned char* at, unsigned int bytes, unsigned int* got) {
    *got = 0;
    const unsigned int block = file->blockSize;
    const bool direct = file->seekable && block != 0 && file->bufferSize == block;
    if (direct && file->bufferPos != 0 && file->bufferPos < block && bytes > 2 * block) {
        const unsigned int head = block - file->bufferPos;
        int result = file->read(at, 1, head, got);
        if (result != ZORV_OK) return result;
        unsigned int rest = 0;
        result = file->read(at + head, 1, bytes - head, &rest);
        *got += rest;
        return result;
    }
    return file->read(at, 1, bytes, got);
}

bool readFailed(int result) { return result != ZORV_OK && result != ZORV_ERR_FILE_EOF; }

}  // namespace

// The processor is asked at the first decode, not while the library loads;
// threads that ask at once find the same answer.
VectorLevel vectorLevel() {
    static std::atomic<int> known{-1};
    int level = known.load(std::memory_order_relaxed);
    if (level < 0) {
        const CpuFeatures cpu = probeCpuFeatures();
        level = static_cast<int>(cpu.avx2    ? VectorLevel::Avx2
                                 : cpu.ssse3 ? VectorLevel::Ssse3
                                 : cpu.sse2  ? VectorLevel::Sse2
                                             : VectorLevel::Scalar);
        known.store(level, std::memory_order_relaxed);
    }
    return static_cast<VectorLevel>(level);
}

bool codingOfCompression(const unsigned char* type, Coding* coding) {
    static const struct {
        const char* lowerCaseType;
        Coding coding;
    } kTypes[] = {{"ulaw", Coding::MuLaw},     {"alaw", Coding::ALaw},     {"ima4", Coding::Ima4},
                  {"fl32", Coding::Float32},   {"fl64", Coding::Float64},  {"raw ", Coding::Unsigned8}};
    for (const auto& known : kTypes) {
        if (sameTypeIgnoringCase(type, known.lowerCaseType)) {
            *coding = known.coding;
            return true;
        }
    }
    return false;
}

CodingLayout layoutOf(Coding coding, int channels) {
    const unsigned int n = static_cast<unsigned int>(channels);
    switch (coding) {
        case Coding::MuLaw:
        case Coding::ALaw: return {2, n, 1, 0};
        case Coding::Ima4:
            // One packet group as stored, then its 64 decoded frames.
            return {2, kImaPacketBytes * n, kImaPacketFrames, kImaPacketBytes * n + kImaPacketFrames * 2 * n};
        case Coding::Float32: return {4, 4 * n, 1, 0};
        case Coding::Float64: return {4, 8 * n, 1, 8 * n > kFloat64WorkBytes ? 8 * n : kFloat64WorkBytes};
        case Coding::Unsigned8: return {1, n, 1, 0};
    }
    return {0, 1, 1, 0};
}

namespace {

// Frame-by-frame codings: `units` stored frames at `from` decoded into `out`
// (which does not overlap them).
void decodeUnits(Decoder* d, unsigned char* out, const unsigned char* from, unsigned int units) {
    const unsigned int samples = units * static_cast<unsigned int>(d->channels);
    switch (d->coding) {
        case Coding::MuLaw:
        case Coding::ALaw: expandG711(out, from, samples, d->coding == Coding::MuLaw); break;
        case Coding::Unsigned8:
            memcpy(out, from, samples);
            unsignedToSigned8(out, samples);
            break;
        case Coding::Float32:
            memcpy(out, from, samples * 4);
            float32ToInt32(out, samples);
            break;
        case Coding::Float64: float64ToInt32(from, out, samples); break;
        case Coding::Ima4: break;
    }
}

// Frame-by-frame codings: `frames` whole frames into `buffer`, read straight
// into it.
int readFramesDirect(Decoder* d, File* file, unsigned char* buffer, unsigned int frames, unsigned int* done) {
    const unsigned int samples = frames * static_cast<unsigned int>(d->channels);
    unsigned int got = 0;
    int result = ZORV_OK;
    switch (d->coding) {
        case Coding::MuLaw:
        case Coding::ALaw: {
            result = readStored(file, buffer + samples, samples, &got);
            if (readFailed(result)) return result;
            got -= got % d->layout.unitBytes;
            expandG711(buffer, buffer + samples, got, d->coding == Coding::MuLaw);
            break;
        }
        case Coding::Unsigned8:
            result = readStored(file, buffer, samples, &got);
            if (readFailed(result)) return result;
            got -= got % d->layout.unitBytes;
            unsignedToSigned8(buffer, got);
            break;
        case Coding::Float32:
            result = readStored(file, buffer, samples * 4, &got);
            if (readFailed(result)) return result;
            got -= got % d->layout.unitBytes;
            float32ToInt32(buffer, got / 4);
            break;
        case Coding::Float64: {
            // Each pass reads as many frames as fit, stored, into the part of
            // the buffer still to be filled and shrinks them there from the
            // front; what is left halves each time, and the last small part
            // goes through the work area. Passes read whole frames, so a short
            // read ends on a frame.
            const unsigned int frameSamples = static_cast<unsigned int>(d->channels);
            unsigned int converted = 0;
            while (converted < samples) {
                const unsigned int left = samples - converted;
                unsigned char* region = buffer + converted * 4;
                unsigned int want = left / 2 / frameSamples * frameSamples;
                unsigned char* stored = region;
                if (want * 8 < d->layout.workBytes) {
                    const unsigned int fit = d->layout.workBytes / 8 / frameSamples * frameSamples;
                    want = left < fit ? left : fit;
                    stored = d->work();
                }
                unsigned int piece = 0;
                result = readStored(file, stored, want * 8, &piece);
                if (readFailed(result)) return result;
                piece -= piece % d->layout.unitBytes;
                float64ToInt32(stored, region, piece / 8);
                converted += piece / 8;
                if (piece < want * 8) break;
            }
            // Counted in frames: the stored bytes of a read near 4 GiB of
            // output would not fit in 32 bits.
            *done = converted / frameSamples;
            return result;
        }
        case Coding::Ima4: break;
    }
    *done = got / d->layout.unitBytes;
    return result;
}

// Frame-by-frame codings: first from the read-ahead area, refilled in one
// piece while what is asked for is smaller than it; the rest of a large
// read straight into the buffer.
int readFrames(Decoder* d, File* file, unsigned char* buffer, unsigned int frames, unsigned int* done) {
    const unsigned int unit = d->layout.unitBytes;
    const unsigned int outUnit = d->outputFrameBytes;
    unsigned int delivered = 0;
    int result = ZORV_OK;
    while (delivered < frames) {
        if (d->aheadBytes == 0) {
            const uint64_t wanted = static_cast<uint64_t>(frames - delivered) * unit;
            if (d->aheadCapacity == 0 || !file->seekable || wanted >= d->aheadCapacity) break;
            unsigned int position = 0;
            result = file->tell(&position);
            if (result != ZORV_OK) return result;
            const uint64_t left = position < d->dataEnd ? (d->dataEnd - position) / unit * unit : 0;
            const unsigned int fill = static_cast<unsigned int>(left < d->aheadCapacity ? left : d->aheadCapacity);
            unsigned int got = 0;
            if (fill > 0) result = readStored(file, d->ahead(), fill, &got);
            // What came before a failure is sound all the same.
            d->aheadFrom = 0;
            d->aheadBytes = got - got % unit;
            if (d->aheadBytes == 0) {
                // Frames already decoded into the buffer are handed out; a
                // failure comes again with the next read.
                if (readFailed(result) && delivered == 0) return result;
                *done = delivered;
                return readFailed(result) ? ZORV_OK : result;
            }
            // An end or a failure met by the fill is reported once what it
            // brought is used up.
            result = ZORV_OK;
        }
        const unsigned int held = d->aheadBytes / unit;
        const unsigned int n = frames - delivered < held ? frames - delivered : held;
        decodeUnits(d, buffer + delivered * outUnit, d->ahead() + d->aheadFrom, n);
        d->aheadFrom += n * unit;
        d->aheadBytes -= n * unit;
        delivered += n;
    }
    unsigned int rest = 0;
    if (delivered < frames) {
        result = readFramesDirect(d, file, buffer + delivered * outUnit, frames - delivered, &rest);
        if (readFailed(result)) return result;
    }
    *done = delivered + rest;
    return result;
}

// IMA4: frames held from the last packet first, then whole packet groups
// decoded in place, then the start of one more group, whose other frames are
// held for the next read.
int readImaFrames(Decoder* d, File* file, unsigned char* buffer, unsigned int frames, unsigned int* done) {
    const unsigned int frameBytes = d->outputFrameBytes;
    const unsigned int groupBytes = d->layout.unitBytes;
    const unsigned int groupOutput = kImaPacketFrames * frameBytes;
    unsigned char* decoded = d->work() + groupBytes;
    unsigned int delivered = 0;
    if (d->heldFrames > 0) {
        delivered = d->heldFrames < frames ? d->heldFrames : frames;
        memcpy(buffer, decoded + d->heldFrom * frameBytes, delivered * frameBytes);
        d->heldFrom += delivered;
        d->heldFrames -= delivered;
    }
    int result = ZORV_OK;
    const unsigned int groups = (frames - delivered) / kImaPacketFrames;
    if (groups > 0) {
        // Group g is copied out before its output overwrites it; its output
        // ends where the stored bytes of group g + 1 begin at the earliest.
        unsigned char* region = buffer + delivered * frameBytes;
        unsigned char* stored = region + groups * (groupOutput - groupBytes);
        unsigned int got = 0;
        result = readStored(file, stored, groups * groupBytes, &got);
        if (readFailed(result)) return result;
        const unsigned int whole = got / groupBytes;
        for (unsigned int g = 0; g < whole; g++) {
            memcpy(d->work(), stored + g * groupBytes, groupBytes);
            decodeImaGroup(d, d->work(), region + g * groupOutput);
        }
        delivered += whole * kImaPacketFrames;
        if (whole < groups) {
            *done = delivered;
            return result;
        }
    }
    const unsigned int rest = frames - delivered;
    if (rest > 0) {
        unsigned int got = 0;
        result = readStored(file, d->work(), groupBytes, &got);
        if (readFailed(result)) return result;
        if (got == groupBytes) {
            decodeImaGroup(d, d->work(), decoded);
            memcpy(buffer + delivered * frameBytes, decoded, rest * frameBytes);
            d->heldFrom = rest;
            d->heldFrames = kImaPacketFrames - rest;
            delivered += rest;
        }
    }
    *done = delivered;
    return result;
}

}  // namespace

unsigned int readAheadBytes(Coding coding, int channels) {
    if (coding == Coding::Ima4) return 0;
    const unsigned int unit = layoutOf(coding, channels).unitBytes;
    // Only where it holds many frames; wider frames are read as they come.
    return unit * 16 > kReadAheadBytes ? 0 : kReadAheadBytes / unit * unit;
}

unsigned int decoderStateBytes(Coding coding, int channels) {
    // Up to 7 bytes of it align what lies behind the work area.
    if (coding != Coding::Ima4) return 8u + readAheadBytes(coding, channels);
    return 8u + static_cast<unsigned int>(sizeof(ImaRun)) * static_cast<unsigned int>(channels);
}

int Decoder::read(File* file, unsigned char* buffer, unsigned int sizeBytes, unsigned int* bytesRead) {
    uint64_t frames = sizeBytes / outputFrameBytes;
    if (frames == 0) {
        // Nothing would ever come of it: a host repeating it would wait for ever.
        *bytesRead = 0;
        return ZORV_ERR_INVALID_PARAM;
    }
    unsigned int position = 0;
    int result = file->tell(&position);
    if (result != ZORV_OK) return result;
    const uint64_t unitsLeft =
        (position < dataEnd ? (dataEnd - position) / layout.unitBytes : 0) + aheadBytes / layout.unitBytes;
    const uint64_t framesLeft = heldFrames + unitsLeft * layout.unitFrames;
    bool reachesEnd = false;
    if (frames > framesLeft) {
        frames = framesLeft;
        reachesEnd = true;
    }
    unsigned int done = 0;
    if (frames > 0) {
        const unsigned int wanted = static_cast<unsigned int>(frames);
        result = coding == Coding::Ima4 ? readImaFrames(this, file, buffer, wanted, &done)
                                        : readFrames(this, file, buffer, wanted, &done);
        if (readFailed(result)) return result;
    }
    *bytesRead = done * outputFrameBytes;
    // The end is reached only with the last frame, not when a failure cut
    // the read short.
    if (result == ZORV_OK && reachesEnd && done == frames) result = ZORV_ERR_FILE_EOF;
    return result;
}

int Decoder::setPosition(File* file, unsigned int dataStart, unsigned int frame) {
    if (lengthKnown && frame > totalFrames(dataStart)) return ZORV_ERR_FILE_BAD;
    const uint64_t unitStart = dataStart + static_cast<uint64_t>(frame / layout.unitFrames) * layout.unitBytes;
    const unsigned int skip = frame % layout.unitFrames;
    int result = seekFromStart(file, unitStart);
    // A refused seek leaves the position, and with it the frames still held
    // of the current packet.
    if (result != ZORV_OK) return result;
    heldFrames = 0;
    heldFrom = 0;
    aheadBytes = 0;
    aheadFrom = 0;
    // Decoding starts afresh wherever the position lands, as it does at open.
    imaRunning = false;
    if (skip == 0 || unitStart + layout.unitBytes > dataEnd) return ZORV_OK;
    // The packet holding the frame is decoded now; the frames before it are
    // dropped and the rest held for the next read.
    unsigned int got = 0;
    result = readStored(file, work(), layout.unitBytes, &got);
    if (readFailed(result)) return result;
    if (got < layout.unitBytes) return ZORV_OK;   // the file ends early; the next read reports it
    decodeImaGroup(this, work(), work() + layout.unitBytes);
    heldFrom = skip;
    heldFrames = layout.unitFrames - skip;
    return ZORV_OK;
}

}  // namespace ZORV
