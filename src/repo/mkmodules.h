// Repository creation (init) and the rebuild of the plain copies of the
// administrative files in TRKROOT.
#ifndef TRK_MKMODULES_H
#define TRK_MKMODULES_H

// Rebuilds the plain copies in the TRKROOT directory `dir`; returns 0. A
// failure to return to the original directory ends the program.
int mkmodules(const char *dir);

#endif
