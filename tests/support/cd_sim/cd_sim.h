// The simulated CD drive: a preloaded library that answers the C library's
// opendir/readdir/closedir of /dev, readlink of its links and open/ioctl/close
// on the configured drive paths from a disc image, so that the library's own device code,
// request records and error paths run unchanged.
//
// The drive is configured by text, one statement a line ('#' starts a comment):
//
//   dev NAME...               entries /dev lists, in this order (after . and ..)
//   dev-unlistable            opendir("/dev") fails with EACCES
//   link NAME TARGET          /dev/NAME is a symbolic link to TARGET (for example
//                             cdrom to sr0): readlink gives TARGET, opening it
//                             opens the drive TARGET names; list NAME with dev
//   drive NAME                a drive at /dev/NAME; the lines below describe it
//   tracks LBA...             start sectors of the tracks, in order (first track 1)
//   first N                   the first track number (default 1)
//   header FIRST LAST         what the table-of-contents header reports, when it
//                             must differ from the tracks given
//   leadout LBA               the lead-out's first sector (the end of the disc)
//   msf TRACK M S F           minute/second/frame the drive reports for TRACK
//                             (170 for the lead-out); default: from LBA + 150
//   content ramp|noise [SEED] audio content: ramp gives every 4-byte frame the
//                             value (absolute frame index + 1), so that each
//                             frame names its own place; noise a hash of it
//   silence FROM TO           sectors FROM up to TO (excluded) hold digital silence
//   status ok|nodisc|open|fail   what CDROM_DRIVE_STATUS answers (default ok)
//   shift REQUEST BYTES       read request REQUEST (from 1) delivered BYTES late
//                             (each byte BYTES further into the buffer than asked;
//                             negative: early)
//   shift-run REQUEST BYTES   the same for request REQUEST of every run: a run
//                             starts with a request that does not begin after
//                             its predecessor's first sector and by the sector
//                             just after its last (the first request, a seek,
//                             a new track); failed requests do not count
//   jitter EVERY RANGE SEED   every EVERY-th read request is delivered shifted by
//                             a random multiple of 4 bytes in [-RANGE, RANGE]
//   short BYTES               every read request succeeds but fills only its first
//                             BYTES bytes; the rest of the buffer is left as it was
//   fail FROM TIMES           read requests FROM .. FROM + TIMES - 1 fail (EIO)
//   fail-always               every read request fails
//   unreadable FROM TO        sectors FROM up to TO (excluded) cannot be read:
//                             every request that covers one of them fails
//   read-delay MS             every read request takes MS milliseconds, as a
//                             spinning drive does
//   fail-toc-header           CDROMREADTOCHDR fails
//   fail-toc-entry TRACK FORMAT   CDROMREADTOCENTRY fails for TRACK in FORMAT (1 LBA, 2 MSF)
//   fail-speed                CDROM_SELECT_SPEED fails
//   fail-open                 opening the drive fails (ENOMEDIUM)
//
// A test program links the drive in and calls zorv_cdsim_install (sim_client.h
// does), which makes the OS layer's table send the device calls to it; the
// zorv tool run as another program gets it preloaded (LD_PRELOAD), configured
// by a file named in ZORV_CDSIM_CONFIG, read when the simulator loads.
#pragma once

#include <stdint.h>

extern "C" {

struct ZorvCdSimRead {
    unsigned int lba;
    int frames;
    int shift;       // bytes the data was delivered late (negative: early)
    int failed;      // 1 when the request was refused
    uint64_t timeUs; // monotonic clock
};

struct ZorvCdSimSpeed {
    int speed;
    uint64_t timeUs;
};

// Replaces the whole configuration and clears every log. 0, or -1 with a message.
typedef int (*ZorvCdSimConfigureFn)(const char* text, char* error, int errorLength);
// Copies up to `max` entries of the drive's log; returns the number logged.
typedef int (*ZorvCdSimReadsFn)(const char* drive, ZorvCdSimRead* out, int max);
typedef int (*ZorvCdSimSpeedsFn)(const char* drive, ZorvCdSimSpeed* out, int max);
// Descriptors of the drive open now / opens so far; -1 for an unknown drive.
typedef int (*ZorvCdSimCountFn)(const char* drive);
// The flags of the last open of the drive; -1 for an unknown drive.
typedef int (*ZorvCdSimFlagsFn)(const char* drive);
// The drive-status slot argument of the last CDROM_DRIVE_STATUS request.
typedef long (*ZorvCdSimStatusArgFn)(const char* drive);
// The disc's true bytes from absolute byte offset `offset` (sector x 2352 +
// byte); zeros outside the disc. 0, or -1 for an unknown drive.
typedef int (*ZorvCdSimDiscBytesFn)(const char* drive, int64_t offset, void* out, int bytes);

int zorv_cdsim_configure(const char* text, char* error, int errorLength);
int zorv_cdsim_reads(const char* drive, ZorvCdSimRead* out, int max);
int zorv_cdsim_speeds(const char* drive, ZorvCdSimSpeed* out, int max);
int zorv_cdsim_open_descriptors(const char* drive);
int zorv_cdsim_opens(const char* drive);
int zorv_cdsim_last_open_flags(const char* drive);
long zorv_cdsim_last_status_arg(const char* drive);
int zorv_cdsim_disc_bytes(const char* drive, int64_t offset, void* out, int bytes);
// Puts the drive's calls into the OS layer's table (linked-in drive only);
// paths and descriptors that are not the drive's still reach the system.
void zorv_cdsim_install();
}

namespace zorvcdsim {

// The control functions of the preloaded simulator, or nulls when it is absent.
struct Control {
    ZorvCdSimConfigureFn configure = nullptr;
    ZorvCdSimReadsFn reads = nullptr;
    ZorvCdSimSpeedsFn speeds = nullptr;
    ZorvCdSimCountFn openDescriptors = nullptr;
    ZorvCdSimCountFn opens = nullptr;
    ZorvCdSimFlagsFn lastOpenFlags = nullptr;
    ZorvCdSimStatusArgFn lastStatusArg = nullptr;
    ZorvCdSimDiscBytesFn discBytes = nullptr;
    bool loaded() const { return configure != nullptr; }
};

}  // namespace zorvcdsim
