// The repository configuration (TRKROOT/config) and, beside it, the readers
// of the trigger tables.
#ifndef TRK_PARSEINFO_H
#define TRK_PARSEINFO_H

// Settings of TRKROOT/config; preserve_perms (subr.h) and top_level_admin
// (trk.h) are set here too.
extern int system_auth;             // SystemAuth: the password server may ask the system
extern char *lock_dir;              // LockDir: where lock files go, or null

#define TRKROOTADM_CONFIG "config"

#endif
