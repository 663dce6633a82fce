/*
 * Writes a disc's table of contents as text, hashes it and spells the 20-byte digest as a
 * 28-character ID. musicBrainzDiscId checks the track range and builds 804 characters (4 for the
 * track numbers, 8 for the lead-out, 99 times 8 for the tracks). sha1 pads them to whole 64-byte
 * blocks and passes these in order to sha1Block, which updates five running words in place.
 * base64ForDiscIds then turns the digest into the ID.
 */
#include "disc_id.h"

#include <cstdio>

namespace zorvtool {

namespace {

const uint32_t kLeadInSectors = 150;   // the two seconds before LBA 0

// `bits` must be 1 to 31: with 0 the right shift would be by 32, which is undefined for a 32-bit
// value.
uint32_t rotateLeft(uint32_t value, int bits) { return value << bits | value >> (32 - bits); }

void sha1Block(const unsigned char* block, uint32_t* h) {
    uint32_t w[80];
    for (int i = 0; i < 16; i++)
        w[i] = static_cast<uint32_t>(block[4 * i]) << 24 | static_cast<uint32_t>(block[4 * i + 1]) << 16 |
               static_cast<uint32_t>(block[4 * i + 2]) << 8 | block[4 * i + 3];
    for (int i = 16; i < 80; i++) w[i] = rotateLeft(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; i++) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        const uint32_t next = rotateLeft(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rotateLeft(b, 30);
        b = a;
        a = next;
    }
    // Added to the old words, not stored over them: each block's result depends on the blocks
    // before it.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

std::string base64ForDiscIds(const std::vector<unsigned char>& bytes) {
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // Bytes missing from the last group count as zero bits, and a character that would hold
        // none of the input becomes '-'. A 20-byte digest leaves 2 bytes at the end, so its last
        // group is three digits and one '-'.
        const size_t left = bytes.size() - i;
        const uint32_t group = static_cast<uint32_t>(bytes[i]) << 16 |
                               (left > 1 ? static_cast<uint32_t>(bytes[i + 1]) << 8 : 0) |
                               (left > 2 ? bytes[i + 2] : 0);
        out += kDigits[group >> 18 & 63];
        out += kDigits[group >> 12 & 63];
        out += left > 1 ? kDigits[group >> 6 & 63] : '-';
        out += left > 2 ? kDigits[group & 63] : '-';
    }
    return out;
}

}  // namespace

std::vector<unsigned char> sha1(const std::string& bytes) {
    uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    std::string padded = bytes;
    // One 0x80 byte, then zeros up to 8 bytes short of a block, then the length in bits, highest
    // byte first. An 804-byte text grows to 805, 824 and at last 832 bytes, which is 13 blocks.
    padded += static_cast<char>(0x80);
    while (padded.size() % 64 != 56) padded += '\0';
    const uint64_t bits = static_cast<uint64_t>(bytes.size()) * 8;
    for (int i = 7; i >= 0; i--) padded += static_cast<char>(bits >> (8 * i));
    for (size_t at = 0; at < padded.size(); at += 64)
        sha1Block(reinterpret_cast<const unsigned char*>(padded.data()) + at, h);
    std::vector<unsigned char> digest;
    for (uint32_t word : h)
        for (int i = 3; i >= 0; i--) digest.push_back(static_cast<unsigned char>(word >> (8 * i)));
    return digest;
}

std::string musicBrainzDiscId(int firstTrack, const std::vector<uint32_t>& trackStartLba, uint32_t leadOutLba) {
    const int lastTrack = firstTrack + static_cast<int>(trackStartLba.size()) - 1;
    if (trackStartLba.empty() || firstTrack < 1 || lastTrack > 99) return std::string();
    char text[16];
    std::string toc;
    snprintf(text, sizeof(text), "%02X%02X", firstTrack, lastTrack);
    toc += text;
    snprintf(text, sizeof(text), "%08X", leadOutLba + kLeadInSectors);
    toc += text;
    for (int track = 1; track <= 99; track++) {
        const bool onDisc = track >= firstTrack && track <= lastTrack;
        // The text has a slot for each track number from 1 to 99, so a disc that starts at track 3
        // has zeros in the first two. A track at LBA 0 is written as 150, "00000096".
        snprintf(text, sizeof(text), "%08X",
                 onDisc ? trackStartLba[static_cast<size_t>(track - firstTrack)] + kLeadInSectors : 0u);
        toc += text;
    }
    return base64ForDiscIds(sha1(toc));
}

}  // namespace zorvtool
