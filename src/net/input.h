// What the protocol code reads from: the bytes received and not yet taken,
// and a way to receive more. The stream file's connection is one (its
// receive buffer over the socket layer); a byte string is another.
#pragma once

namespace ZORV {
namespace net {

class Input {
public:
    // The received bytes not taken yet, `*count` of them.
    virtual const char* pending(unsigned int* count) = 0;
    // Takes the first `count` (<= the pending count) of them.
    virtual void take(unsigned int count) = 0;
    // Receives more, waiting within the bound the input keeps: 0 with
    // `*ended` false when bytes came; 0 with `*ended` true at the end of the
    // stream (and from then on); another code when the receive failed (the
    // input then stays failed).
    virtual int receiveMore(bool* ended) = 0;

protected:
    ~Input() = default;
};

// A byte string as an input, handed out in pieces of at most `piece` bytes
// per receive (0 for all at once): for parsing what is already in memory,
// and for testing how the protocol code meets every receive boundary.
class MemoryInput : public Input {
public:
    MemoryInput(const char* data, unsigned int size, unsigned int piece = 0)
        : data_(data), size_(size), piece_(piece), start_(0), end_(0) {}
    const char* pending(unsigned int* count) override {
        *count = end_ - start_;
        return data_ + start_;
    }
    void take(unsigned int count) override { start_ += count; }
    int receiveMore(bool* ended) override {
        *ended = end_ == size_;
        unsigned int step = piece_ == 0 ? size_ - end_ : piece_;
        end_ = size_ - end_ < step ? size_ : end_ + step;
        return 0;
    }
    // Bytes taken so far.
    unsigned int taken() const { return start_; }

private:
    const char* data_;
    unsigned int size_;
    unsigned int piece_;
    unsigned int start_;
    unsigned int end_;
};

}  // namespace net
}  // namespace ZORV
