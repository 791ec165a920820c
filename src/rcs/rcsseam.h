// Test seams of the revision-file reader, for tests and fuzz targets that
// compare its fast paths with the general ones.
#ifndef TRK_RCSSEAM_H
#define TRK_RCSSEAM_H

// 1 (the default): delta nodes in the usual plain form are read by the
// fast path; 0: every node is read phrase by phrase.
extern int rcs_plain_nodes;

#endif
