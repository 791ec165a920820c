// Scrambled passwords and the user's password file (~/.trkpass).
//
// Scrambling only keeps a password from being read at a glance; it is not
// encryption. The table pairs up the printable characters and leaves every
// other byte alone, so that a scrambled password never holds a newline or
// a NUL and stays one protocol line.
#include "client.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "trk.h"

// Scrambles passwords and turns them back through one byte table, and finds the stored password
// for the current root. scramble puts the letter 'A' in front to name the method, and descramble
// insists on that letter before it maps the rest back. get_trk_password answers from trk_password
// when that is set; otherwise it searches the file that construct_trkpass_filename picks and
// returns the entry as it stands there, without descrambling it. Returned strings are the caller's
// to free.
char *trk_password = nullptr;

// Its own inverse: shifts[shifts[c]] == c for every byte. Every build that
// shares password files or talks to another must keep these values.
static const unsigned char shifts[256] = {
      0,   1,   2,   3,   4,   5,   6,   7,   8,   9,  10,  11,  12,  13,  14,  15,
     16,  17,  18,  19,  20,  21,  22,  23,  24,  25,  26,  27,  28,  29,  30,  31,
     32, 108, 105,  37,  64,  35,  75,  59,  57, 101,  50, 126,  55, 122,  58,  49,
    118,  47,  42,  84,  81, 115, 119,  44, 103,  40,  46,  39,  86, 125,  66,  88,
     36,  93,  62, 102, 114,  70,  69, 113,  76,  97,  80,  38,  72,  99, 117, 116,
     74,  52, 107, 121,  51, 123,  60,  95,  63, 100,  91,  90, 110,  65,  96,  87,
     94,  73, 111,  77,  89,  41,  67,  56, 106,  34, 104,  82,  33, 120,  92,  98,
    124,  71,  68,  53,  79,  78,  48,  54, 109,  83,  45,  85, 112,  61,  43, 127,
    128, 129, 130, 131, 132, 133, 134, 135, 136, 137, 138, 139, 140, 141, 142, 143,
    144, 145, 146, 147, 148, 149, 150, 151, 152, 153, 154, 155, 156, 157, 158, 159,
    160, 161, 162, 163, 164, 165, 166, 167, 168, 169, 170, 171, 172, 173, 174, 175,
    176, 177, 178, 179, 180, 181, 182, 183, 184, 185, 186, 187, 188, 189, 190, 191,
    192, 193, 194, 195, 196, 197, 198, 199, 200, 201, 202, 203, 204, 205, 206, 207,
    208, 209, 210, 211, 212, 213, 214, 215, 216, 217, 218, 219, 220, 221, 222, 223,
    224, 225, 226, 227, 228, 229, 230, 231, 232, 233, 234, 235, 236, 237, 238, 239,
    240, 241, 242, 243, 244, 245, 246, 247, 248, 249, 250, 251, 252, 253, 254, 255,
};

char *scramble(const char *str)
{
    size_t len = strlen(str);
    // Two bytes more than the input, for the method letter and the NUL: a password of 3 characters
    // takes 5.
    char *s = static_cast<char *>(xmalloc(len + 2));
    s[0] = 'A';
    // The cast matters where char is signed: a byte above 127 would otherwise give a negative
    // index.
    for (size_t i = 0; i < len; i++)
        s[i + 1] = static_cast<char>(shifts[static_cast<unsigned char>(str[i])]);
    s[len + 1] = '\0';
    return s;
}

char *descramble(const char *str)
{
    // An empty string fails here too, since its first byte is the NUL.
    if (str[0] != 'A')
        error(1, 0, "descramble: unknown scrambling method");
    size_t len = strlen(str + 1);
    char *s = static_cast<char *>(xmalloc(len + 1));
    for (size_t i = 0; i < len; i++)
        s[i] = static_cast<char>(shifts[static_cast<unsigned char>(str[i + 1])]);
    s[len] = '\0';
    return s;
}

char *construct_trkpass_filename(void)
{
    const char *env = getenv("TRK_PASSFILE");
    if (env != nullptr)
        return xstrdup(env);
    const char *home = get_homedir();
    if (home == nullptr)
        error(1, 0, "could not find out home directory");
    return xstrdup((std::string(home) + "/.trkpass").c_str());
}

char *get_trk_password(void)
{
    if (trk_password != nullptr)
        return xstrdup(trk_password);
    if (getenv("TRK_PASSWORD") != nullptr)
        error(0, 0, "TRK_PASSWORD is no longer supported; ignored");
    if (TRKroot_method != pserver_method) {
        error(0, 0, "can only call GET_TRK_PASSWORD  with pserver method");
        error(1, 0, "TRKROOT: %s", TRKroot_original);
    }
    if (TRKroot_username == nullptr) {
        error(0, 0, "TRKROOT \"%s\" is not fully-qualified.", TRKroot_original);
        error(1, 0, "Please make sure to specify \"user@host\"!");
    }
    char *passfile = construct_trkpass_filename();
    if (isfile(passfile))
        chmod(passfile, 0600);
    FILE *fp = fopen(passfile, "r");
    free(passfile);
    // A file that cannot be opened gives the same answer as one without a matching line.
    if (fp == nullptr)
        return nullptr;
    char *line = nullptr;
    size_t size = 0;
    ssize_t n;
    char *password = nullptr;
    size_t rootlen = strlen(TRKroot_original);
    while ((n = getline(&line, &size, fp)) != -1) {
        // The length test keeps line[rootlen] inside the bytes just read, and the space test keeps
        // a root from matching a longer one that begins with it: root "u@h:/a" does not match
        // "u@h:/ab Axyz", where a 'b' stands in that place. The first match wins.
        if (static_cast<size_t>(n) > rootlen && strncmp(line, TRKroot_original, rootlen) == 0
            && line[rootlen] == ' ') {
            char *p = line + rootlen + 1;
            size_t plen = strcspn(p, "\n");
            password = static_cast<char *>(xmalloc(plen + 1));
            memcpy(password, p, plen);
            password[plen] = '\0';
            break;
        }
    }
    // getline may have allocated its buffer even when it found no line, so this runs after a match
    // and at end of file alike. size is the buffer's capacity, not the last line's length.
    if (line != nullptr) {
        memset(line, 0, size);
        free(line);
    }
    fclose(fp);
    return password;
}
