// State and helpers that the connection half (client.cc) and the response
// half (client_resp.cc) of the client share; not for other layers.
#ifndef TRK_CLIENT_IMPL_H
#define TRK_CLIENT_IMPL_H

#include <string>

#include "client.h"

extern List *last_entries;              // Entries of the last response's directory
extern char *last_dir_name;

// Response state reset per connection.
void client_reset_responses(void);
// Remembers a directory that may be removed when empty (pruning).
void add_prune_candidate(const char *dir);

// A line from the server as an owned string (unwinds cleanly when a
// fatal error is turned into an exception by a test or fuzz hook).
std::string read_line_str(void);
// A length line's value: strictly decimal, no sign, bounded; anything else
// is a fatal protocol error naming `what`.
size_t parse_length(const char *text, const char *what);
// Reads exactly len bytes from the server in pieces, handing each to sink.
void read_from_server_pieces(size_t len, void (*sink)(void *closure, const char *data, size_t n),
                             void *closure);

// Refuses a directory named by the server that is absolute, climbs above
// the starting directory by more levels than the client's own arguments do
// (`client_dotdot_sent`, the Max-dotdot sent), or has a component that is
// the administrative directory. `dir` has no trailing slash.
void check_server_directory(const std::string &dir);
extern int client_dotdot_sent;

// The name a message uses for the peer.
const char *server_host_name(void);


#endif
