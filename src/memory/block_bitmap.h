// A block-mode pool's bitmap as its searches read and write it: one bit per
// block, set = in use (bit k of byte k / 8 for block k, least significant bit
// first). Taken 32 bits at a time, so that a search passes a fully used word
// in one step; bytes past the end of the bitmap read as used.
#pragma once

#include <cstdint>
#include <cstring>

namespace ZORV {

inline int divideRoundingUp(unsigned int value, unsigned int divisor) {
    return static_cast<int>((value + divisor - 1) / divisor);
}

// Bit i of the result is set when the free bits i to i + need - 1 of `free`
// are all set (need 1 to 32): the starts of the runs that lie inside the word.
inline uint32_t runStarts(uint32_t free, int need) {
    uint32_t starts = free;
    for (int covered = 1; covered < need;) {
        int shift = covered < need - covered ? covered : need - covered;
        starts &= starts >> shift;
        covered += shift;
    }
    return starts;
}

class BlockBitmap {
public:
    BlockBitmap(unsigned char* bits, int blocks)
        : bits_(bits), blocks_(blocks), bytes_(divideRoundingUp(static_cast<unsigned int>(blocks), 8)) {}

    bool used(int block) const { return (bits_[block >> 3] >> (block & 7)) & 1; }

    // Marks `count` blocks from `first` used or free: a masked first and last
    // byte, whole bytes between.
    void write(int first, bool used, int count) {
        if (count <= 0) return;
        int end = first + count;
        int firstByte = first >> 3;
        int lastByte = (end - 1) >> 3;
        unsigned int head = (0xFFu << (first & 7)) & 0xFFu;
        unsigned int tail = 0xFFu >> (7 - ((end - 1) & 7));
        if (firstByte == lastByte) head &= tail;
        if (used) bits_[firstByte] |= static_cast<unsigned char>(head);
        else bits_[firstByte] &= static_cast<unsigned char>(~head);
        if (firstByte == lastByte) return;
        unsigned char fill = used ? 0xFF : 0x00;
        if (lastByte - firstByte <= 8) {
            for (int byte = firstByte + 1; byte < lastByte; byte++) bits_[byte] = fill;
        } else {
            memset(bits_ + firstByte + 1, fill, static_cast<size_t>(lastByte - firstByte - 1));
        }
        if (used) bits_[lastByte] |= static_cast<unsigned char>(tail);
        else bits_[lastByte] &= static_cast<unsigned char>(~tail);
    }

    // The first used block at or after `from` and before `end`, or `end`.
    int nextUsed(int from, int end) const {
        if (from >= end) return end;
        int index = from >> 5;
        uint32_t usedBits = word(index) & bitsFrom(from);
        while (usedBits == 0) {
            index++;
            if (index * 32 >= end) return end;
            usedBits = word(index);
        }
        int block = index * 32 + __builtin_ctz(usedBits);
        return block < end ? block : end;
    }

    // The last used block before `end` and at or after `from`, or from - 1.
    int lastUsedBefore(int end, int from) const {
        if (end <= from) return from - 1;
        int index = (end - 1) >> 5;
        uint32_t usedBits = word(index) & (0xFFFFFFFFu >> (31 - ((end - 1) & 31)));
        while (usedBits == 0) {
            if (index * 32 <= from) return from - 1;
            index--;
            usedBits = word(index);
        }
        int block = index * 32 + 31 - __builtin_clz(usedBits);
        return block >= from ? block : from - 1;
    }

    // The lowest run of `need` free blocks that starts at `from` or later and
    // ends before `end` (at most the number of blocks); false when there is none.
    inline bool findRun(int from, int end, int need, int* first) const;

private:
    // Word `index`: blocks 32 x index to 32 x index + 31.
    uint32_t word(int index) const {
        int byte = index * 4;
        uint32_t value;
        if (byte + 4 <= bytes_) {
            memcpy(&value, bits_ + byte, sizeof(value));
            return value;
        }
        value = 0xFFFFFFFFu;
        for (int i = 0; i < 4 && byte + i < bytes_; i++) {
            value &= ~(0xFFu << (8 * i));
            value |= static_cast<uint32_t>(bits_[byte + i]) << (8 * i);
        }
        return value;
    }
    static uint32_t bitsFrom(int block) { return 0xFFFFFFFFu << (block & 31); }

    unsigned char* bits_;
    int blocks_;
    int bytes_;
};

// A fully used word is passed in one step, and the free run carried over from
// the words before, a run inside the word and the run reaching into the next
// word are each found with a few bit operations instead of a visit to every
// bit.
inline bool BlockBitmap::findRun(int from, int end, int need, int* first) const {
    if (end > blocks_) end = blocks_;
    if (from >= end) return false;
    int lastWord = (end - 1) >> 5;
    int carried = 0;  // free blocks ending at the previous word's last bit
    for (int index = from >> 5; index <= lastWord; index++) {
        uint32_t free = ~word(index);
        if (index == from >> 5) free &= bitsFrom(from);
        if (index == lastWord && (end & 31) != 0) free &= ~bitsFrom(end);
        if (free == 0) {
            carried = 0;
            continue;
        }
        if (free == 0xFFFFFFFFu) {
            carried += 32;
            if (carried >= need) {
                *first = index * 32 + 32 - carried;
                return true;
            }
            continue;
        }
        int leading = __builtin_ctz(~free);
        if (carried + leading >= need) {
            *first = index * 32 - carried;
            return true;
        }
        if (need <= 32) {
            uint32_t starts = runStarts(free, need);
            if (starts != 0) {
                *first = index * 32 + __builtin_ctz(starts);
                return true;
            }
        }
        carried = __builtin_clz(~free);
    }
    return false;
}

}  // namespace ZORV
