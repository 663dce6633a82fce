// Everything the library exports, in one include: the shared records, the
// file classes a host opens or derives from, and the plain C functions.
// Installed as <prefix>/include/zorvaiff/zorvaiff.h; that folder is the
// include path (pkg-config --cflags zorvaiff, or the ZORVAiff::zorvaiff target).
#pragma once

#include "base/zorv_base.h"          // result codes, LinkedListNode, the global record, ZORV::gGlobal
#include "codec_aiff/codec.h"        // codec description, codec object, wave format, ZORVGetCodecDescriptionEx
#include "memory/memory.h"           // ZORV::MemPool, counters, ZORV_Memory_*C
#include "file/file.h"               // ZORV::File, disk-busy flag
#include "file/file_thread.h"        // ZORV::FileThread (double buffering)
#include "file_net/net_file.h"       // ZORV::NetFile (HTTP and ICY streams)
#include "net/net.h"                 // proxy, time-out, Base64, status lines
#include "file_cdda/cdda_file.h"     // ZORV::CddaFile (CD tracks)
#include "os_cdda/os_cdda.h"         // CD devices and tables of contents
#include "metadata/metadata.h"       // ZORV::TagNode, ZORV::Metadata, ZORV_TAG
#include "thread/thread.h"           // ZORV::Thread
#include "thread/time_stamp.h"       // ZORV::TimeStamp
#include "string/zorv_string.h"      // ZORV_str* helpers
#include "os_misc/os_misc.h"         // heap, files, debug output, libraries, locks, threads, time
#include "os_misc/os_net.h"          // sockets
