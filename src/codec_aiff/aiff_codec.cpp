// The AIFF / AIFF-C codec operations.
#include "codec_aiff/codec.h"

namespace ZORV {

// TODO: walk the chunks and fill the wave-format record.
int CodecAIFF::openInternal(unsigned int, ZORV_CREATESOUNDEXINFO*) { return ZORV_ERR_FORMAT; }

int CodecAIFF::closeInternal() { return ZORV_OK; }

// TODO: read sample data and convert it to host byte order.
int CodecAIFF::readInternal(void*, unsigned int, unsigned int*) { return ZORV_ERR_FILE_EOF; }

// TODO: seek to a sample frame.
int CodecAIFF::setPositionInternal(int, unsigned int, unsigned int) { return ZORV_ERR_FORMAT; }

}  // namespace ZORV
