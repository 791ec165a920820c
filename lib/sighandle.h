// Signal-handler chains and critical sections.
//
// Each signal has a chain of handlers, newest first; one common dispatcher
// calls the whole chain with the signal number. Handlers must use only
// async-signal-safe calls on data built in advance.
#ifndef TRK_SIGHANDLE_H
#define TRK_SIGHANDLE_H

// Adds fn at the front of sig's chain (once); 0, or -1 with errno.
int SIG_register(int sig, void (*fn)(int));
// Removes fn; an emptied chain gets back the action it replaced. 0 or -1.
int SIG_deregister(int sig, void (*fn)(int));

// A nestable critical section: every signal that has a chain is held back
// from the outermost begin to the matching end, and then delivered. Only
// the thread that receives the signals may use it (other threads of the
// program block every signal).
void SIG_beginCrSect(void);
void SIG_endCrSect(void);
int SIG_inCrSect(void);                 // 1 inside a critical section

#endif
