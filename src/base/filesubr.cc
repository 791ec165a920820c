// File-system helpers that honour noexec and trace.
#include "subr.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "readahead.h"
#include "trk.h"

// Non-zero turns xchmod into a no-op, so files keep the modes they have.
int preserve_perms = 0;

// One trace line: "S" in the server, a blank otherwise, then the operation.
static void trace_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void trace_line(const char *fmt, ...)
{
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    std::string line = server_active ? "S" : " ";
    // vsnprintf returns the full length even when it cuts the text. A result of 4095 still fits
    // with its NUL; 4096 or more needs the second pass.
    if ((size_t)n < sizeof buf) {
        line.append(buf, (size_t)n);
    } else {
        std::string big((size_t)n + 1, '\0');
        // The first pass used up ap, so it has to be started again before the arguments are read a
        // second time.
        va_start(ap, fmt);
        vsnprintf(big.data(), big.size(), fmt, ap);
        va_end(ap);
        line.append(big.c_str(), (size_t)n);
    }
    // The prefix keeps the length above 0, which trk_outerr would otherwise treat as unknown.
    trk_outerr(line.data(), line.size());
}

// Follows links, so a link to a directory counts as one; islink and isdevice look at the name
// itself through lstat.
int isdir(const char *path)
{
    struct stat sb;
    return stat(path, &sb) == 0 && S_ISDIR(sb.st_mode);
}

int islink(const char *path)
{
    struct stat sb;
    return lstat(path, &sb) == 0 && S_ISLNK(sb.st_mode);
}

int isdevice(const char *path)
{
    struct stat sb;
    return lstat(path, &sb) == 0 && (S_ISBLK(sb.st_mode) || S_ISCHR(sb.st_mode));
}

// True for anything that exists, directories included. The check follows links, so a dangling link
// counts as absent.
int isfile(const char *path)
{
    return isaccessible(path, F_OK);
}

int isreadable(const char *path)
{
    return isaccessible(path, R_OK);
}

int iswritable(const char *path)
{
    return isaccessible(path, W_OK);
}

int isaccessible(const char *path, int mode)
{
    // access tests with the real user and group IDs, not the effective ones.
    return access(path, mode) == 0;
}

FILE *open_file(const char *name, const char *mode)
{
    FILE *fp = fopen(name, mode);
    if (fp == nullptr)
        error(1, errno, "cannot open %s", name);
    return fp;
}

// The directory must not exist yet: mkdir fails with EEXIST on any existing name, and that is
// fatal. Under noexec only the warning about a non-directory remains. mkdir_if_needed is the call
// that accepts an existing directory.
void make_directory(const char *name)
{
    struct stat sb;
    if (stat(name, &sb) == 0 && !S_ISDIR(sb.st_mode))
        error(0, 0, "%s already exists but is not a directory", name);
    if (!noexec && mkdir(name, 0777) < 0)
        error(1, errno, "cannot make directory %s", name);
}

// Tries the full path first and climbs only on ENOENT. For "a/b/c" with nothing there, the calls
// descend to "a", make it, then make "a/b" and "a/b/c" on the way back. Failures are reported but
// not fatal.
static void make_directories_in(std::string &name)
{
    if (mkdir(name.c_str(), 0777) == 0 || errno == EEXIST)
        return;
    if (errno != ENOENT) {
        error(0, errno, "cannot make path to %s", name.c_str());
        return;
    }
    size_t slash = name.rfind('/');
    // Without a slash, or with only the leading one, there is no parent left to create, and the
    // recursion stops.
    if (slash == std::string::npos || slash == 0)
        return;
    std::string parent = name.substr(0, slash);
    make_directories_in(parent);
    // A path ending in a slash names the same directory as its parent string, which the recursion
    // has just handled.
    if (slash + 1 == name.size())
        return;
    if (mkdir(name.c_str(), 0777) < 0 && errno != EEXIST)
        error(0, errno, "cannot make path to %s", name.c_str());
}

void make_directories(const char *name)
{
    if (noexec)
        return;
    std::string path(name);
    make_directories_in(path);
}

// Returns 0 if the directory was made and 1 if the name was already there; any other failure is
// fatal.
int mkdir_if_needed(const char *name)
{
    if (mkdir(name, 0777) == 0)
        return 0;
    int save_errno = errno;
    // mkdir may report a lack of permission for the parent even though the directory exists, so
    // those two errors are checked with isdir before they count as failures.
    if (save_errno == EEXIST || ((save_errno == EACCES || save_errno == EPERM) && isdir(name)))
        return 1;
    error(1, save_errno, "cannot make directory %s", name);
    return 1;
}

void xchmod(const char *fname, int writable)
{
    if (preserve_perms)
        return;
    struct stat sb;
    if (stat(fname, &sb) < 0) {
        // Under noexec the file may be missing just because an earlier step was skipped, so that
        // is no error.
        if (!noexec)
            error(0, errno, "cannot stat %s", fname);
        return;
    }
    // Read once: the umask is changed only for a moment around a creation.
    static mode_t oumask = [] {
        mode_t m = umask(0);
        umask(m);
        return m;
    }();
    mode_t mode;
    if (writable) {
        // Write permission goes only to classes that can already read, less the umask: mode 0444
        // with umask 022 gives 0222 & ~022 = 0200, hence 0644.
        mode_t add = ((sb.st_mode & S_IRUSR) ? S_IWUSR : 0)
                     | ((sb.st_mode & S_IRGRP) ? S_IWGRP : 0)
                     | ((sb.st_mode & S_IROTH) ? S_IWOTH : 0);
        mode = sb.st_mode | (add & ~oumask);
    } else {
        // The umask is taken off the remaining bits as well: mode 0644 with umask 027 becomes
        // 0440, not 0444.
        mode = sb.st_mode & ~(S_IWUSR | S_IWGRP | S_IWOTH) & ~oumask;
    }
    // Drops the file-type bits that st_mode carries, leaving permissions, set-ID and sticky bits
    // for chmod.
    mode &= 07777;
    if (trace)
        trace_line("-> chmod(%s,%o)\n", fname, (unsigned)mode);
    if (noexec)
        return;
    if (chmod(fname, mode) < 0)
        error(0, errno, "cannot change mode of file %s", fname);
}

void rename_file(const char *from, const char *to)
{
    if (trace)
        trace_line("-> rename(%s,%s)\n", from, to);
    if (noexec)
        return;
    // Both names change meaning: from disappears and to gets other contents, so both are forgotten
    // before the rename.
    readahead_forget(from);
    readahead_forget(to);
    if (rename(from, to) < 0)
        error(1, errno, "cannot rename file %s to %s", from, to);
}

// Returns unlink's result with errno set, leaving the caller to decide whether a missing file
// matters; under noexec it reports success.
int unlink_file(const char *f)
{
    if (trace)
        trace_line("-> unlink(%s)\n", f);
    if (noexec)
        return 0;
    readahead_forget(f);
    return unlink(f);
}

int unlink_file_dir(const char *f)
{
    // The server's main process calls this where no output may be sent.
    if (trace && !server_active) {
        std::string line = std::string("-> unlink_file_dir(") + f + ")\n";
        trk_outerr(line.data(), line.size());
    }
    if (noexec)
        return 0;
    readahead_forget(f);
    struct stat sb;
    // lstat: a link to a directory is removed, never what it points to.
    if (lstat(f, &sb) < 0) {
        // Nothing is there to remove, and errno already says so. After any other lstat failure
        // unlink is still tried, and its result is returned.
        if (errno == ENOENT || errno == ENOTDIR)
            return -1;
    } else if (S_ISDIR(sb.st_mode)) {
        return deep_remove_dir(f);
    }
    return unlink(f);
}

// Removes a tree depth first and stops at the first failure with -1 and errno set, leaving what
// was not yet removed. Each level keeps its directory stream open while it descends.
int deep_remove_dir(const char *path)
{
    if (rmdir(path) == 0)
        return 0;
    // A directory with entries may be reported by either of these two codes; anything else cannot
    // be cured by emptying it.
    if (errno != ENOTEMPTY && errno != EEXIST)
        return -1;
    DIR *dirp = opendir(path);
    if (dirp == nullptr)
        return -1;
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // therefore cleared before the first read and again after each entry, whose removal may have
    // changed it.
    errno = 0;
    struct dirent *dp;
    while ((dp = readdir(dirp)) != nullptr) {
        if (strcmp(dp->d_name, ".") == 0 || strcmp(dp->d_name, "..") == 0)
            continue;
        std::string entry = std::string(path) + "/" + dp->d_name;
        struct stat sb;
        // Links inside the tree are removed as links, never followed.
        int is_dir = lstat(entry.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
        int rc = is_dir ? deep_remove_dir(entry.c_str()) : unlink(entry.c_str());
        if (rc != 0) {
            int save_errno = errno;
            closedir(dirp);
            errno = save_errno;
            return -1;
        }
        errno = 0;
    }
    if (errno != 0) {
        int save_errno = errno;
        closedir(dirp);
        errno = save_errno;
        return -1;
    }
    closedir(dirp);
    return rmdir(path);
}

static void copy_regular(const char *from, const char *to)
{
    int fdin = open(from, O_RDONLY);
    if (fdin < 0)
        error(1, errno, "cannot open %s for copying", from);
    struct stat sb;
    if (fstat(fdin, &sb) < 0)
        error(1, errno, "cannot fstat %s", from);
    // The source's mode applies only when the file is created, and less the umask; an existing
    // file is truncated and keeps its own mode.
    int fdout = open(to, O_CREAT | O_WRONLY | O_TRUNC, (int)(sb.st_mode & 07777));
    if (fdout < 0)
        error(1, errno, "cannot create %s for copying", to);
    char buf[1024];
    off_t total = 0;
    for (;;) {
        ssize_t n = read(fdin, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error(1, errno, "cannot read file %s for copying", from);
        }
        if (n == 0)
            break;
        // write may accept fewer bytes than asked, so the rest of the block is offered again until
        // it is all written.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(fdout, buf + done, (size_t)(n - done));
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                error(1, errno, "cannot write file %s for copying", to);
            }
            done += w;
        }
        total += n;
    }
    // Forces the data to disk, so that a write error the system had put off surfaces here and not
    // after the copy has been reported as done.
    if (total > 0 && fsync(fdout) < 0)
        error(1, errno, "cannot fsync file %s after copying", to);
    // A failed close of the input cannot harm the copy and only warns; on the output it may mean
    // lost data and is fatal.
    if (close(fdin) < 0)
        error(0, errno, "cannot close %s", from);
    if (close(fdout) < 0)
        error(1, errno, "cannot close %s", to);
}

void copy_file(const char *from, const char *to)
{
    if (trace)
        trace_line("-> copy(%s,%s)\n", from, to);
    if (noexec)
        return;
    readahead_forget(to);
    struct stat sb;
    // lstat, so that a link is copied as a link and not as the file it points to.
    if (lstat(from, &sb) < 0)
        error(1, errno, "cannot stat %s", from);
    if (S_ISLNK(sb.st_mode)) {
        char *target = xreadlink(from);
        // symlink does not replace an existing name. islink is needed beside isfile because isfile
        // follows links and would miss a dangling one.
        if (islink(to) || isfile(to))
            unlink(to);
        if (symlink(target, to) < 0)
            error(1, errno, "cannot create %s for copying", to);
        free(target);
    } else if (S_ISBLK(sb.st_mode) || S_ISCHR(sb.st_mode)) {
        if (mknod(to, sb.st_mode, sb.st_rdev) < 0)
            error(1, errno, "cannot create %s for copying", to);
    } else {
        copy_regular(from, to);
    }
    struct timespec times[2] = {sb.st_atim, sb.st_mtim};
    // Copies both timestamps, for a link those of the link itself. The result is not checked: a
    // copy with other times still counts as made.
    utimensat(AT_FDCWD, to, times, AT_SYMLINK_NOFOLLOW);
}

// Compares block by block and returns 1 for equal contents. Size 0 skips the loop and counts as
// equal. The static buffers are shared by all calls.
static int same_contents(const char *file1, const char *file2, off_t size)
{
    int fd1 = open(file1, O_RDONLY);
    if (fd1 < 0)
        error(1, errno, "cannot open file %s for comparing", file1);
    int fd2 = open(file2, O_RDONLY);
    if (fd2 < 0)
        error(1, errno, "cannot open file %s for comparing", file2);
    static char buf1[8192];
    static char buf2[8192];
    int same = 1;
    while (same && size > 0) {
        // block_read fills the whole buffer unless the file ends, so differing counts mean
        // differing lengths and not just a short read.
        ssize_t n1 = block_read(fd1, buf1, sizeof buf1);
        if (n1 < 0)
            error(1, errno, "cannot read file %s for comparing", file1);
        ssize_t n2 = block_read(fd2, buf2, sizeof buf2);
        if (n2 < 0)
            error(1, errno, "cannot read file %s for comparing", file2);
        if (n1 != n2 || memcmp(buf1, buf2, (size_t)n1) != 0)
            same = 0;
        // Both files ended before the expected size was reached, so without this exit the loop
        // would never finish.
        if (n1 == 0)
            break;
        size -= n1;
    }
    close(fd1);
    close(fd2);
    return same;
}

// Returns 0 for the same and 1 for different, like cmp. The cheap tests come first: type, link
// target or device number, then size; contents are read only when the sizes agree.
int xcmp(const char *file1, const char *file2)
{
    struct stat sb1;
    struct stat sb2;
    if (lstat(file1, &sb1) < 0)
        error(1, errno, "cannot lstat %s", file1);
    if (lstat(file2, &sb2) < 0)
        error(1, errno, "cannot lstat %s", file2);
    if ((sb1.st_mode & S_IFMT) != (sb2.st_mode & S_IFMT))
        return 1;
    if (S_ISLNK(sb1.st_mode)) {
        char *t1 = xreadlink(file1);
        char *t2 = xreadlink(file2);
        int rc = strcmp(t1, t2) != 0;
        free(t1);
        free(t2);
        return rc;
    }
    if (S_ISBLK(sb1.st_mode) || S_ISCHR(sb1.st_mode))
        return sb1.st_rdev != sb2.st_rdev;
    if (sb1.st_size != sb2.st_size)
        return 1;
    return !same_contents(file1, file2, sb1.st_size);
}

// Returns fewer than nchars bytes only at end of file. After an error the result is -1, even if
// some bytes were already read.
ssize_t block_read(int fd, char *buf, size_t nchars)
{
    size_t done = 0;
    while (done < nchars) {
        ssize_t n = read(fd, buf + done, nchars - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        done += (size_t)n;
    }
    return (ssize_t)done;
}

// Returns a malloc'd string for the caller to free, or null when the name exists but is no link;
// other failures are fatal.
char *xreadlink(const char *link)
{
    size_t size = 128;
    for (;;) {
        char *buf = (char *)xmalloc(size);
        ssize_t n = readlink(link, buf, size);
        if (n < 0) {
            int save_errno = errno;
            free(buf);
            if (save_errno == EINVAL)
                return nullptr;
            error(1, save_errno, "cannot readlink %s", link);
        }
        // readlink adds no NUL and cuts long targets silently, so a full buffer may be a cut one.
        // A 128-byte target fills the first buffer and is read again with 256.
        if ((size_t)n < size) {
            buf[n] = '\0';
            return buf;
        }
        free(buf);
        size *= 2;
    }
}

// mkstemp creates the file with mode 0600 and O_EXCL, so no other process
// can slip in between choosing the name and opening it.
static int make_temp(char **filename)
{
    const char *dir = Tmpdir != nullptr && Tmpdir[0] != '\0' ? Tmpdir : "/tmp";
    std::string templ = std::string(dir) + "/trkXXXXXX";
    // mkstemp writes the chosen name over the X's, so it needs a writable copy. That copy becomes
    // the caller's string.
    char *name = xstrdup(templ.c_str());
    int fd = mkstemp(name);
    if (fd < 0) {
        int save_errno = errno;
        free(name);
        error(1, save_errno, "cannot generate temporary filename");
    }
    *filename = name;
    return fd;
}

// The empty file already exists on return, which keeps the name reserved; the caller removes the
// file and frees the name.
char *trk_temp_name(void)
{
    char *name;
    int fd = make_temp(&name);
    if (close(fd) < 0)
        error(1, errno, "cannot close %s", name);
    return name;
}

FILE *trk_temp_file(char **filename)
{
    int fd = make_temp(filename);
    FILE *fp = fdopen(fd, "w+");
    if (fp == nullptr) {
        int save_errno = errno;
        close(fd);
        // The file was already created, so it is removed before the fatal error.
        unlink(*filename);
        error(1, save_errno, "cannot generate temporary filename");
    }
    return fp;
}

// Reads a whole file, or standard input when name is null, into a malloc'd buffer that the caller
// may reuse between calls. The size is only a first guess: reading goes on to the real end of
// file.
void get_file(const char *name, const char *fullname, const char *mode,
              char **buf, size_t *bufsize, size_t *len)
{
    FILE *e;
    size_t filesize;
    if (name == nullptr) {
        e = stdin;
        filesize = 100;
    } else {
        struct stat s;
        if (stat(name, &s) < 0)
            error(1, errno, "can't stat %s", fullname);
        filesize = (size_t)s.st_size;
        e = open_file(name, mode);
    }
    if (*bufsize < filesize) {
        *bufsize = filesize;
        *buf = (char *)xrealloc(*buf, *bufsize);
    }
    size_t nread = 0;
    for (;;) {
        size_t got = 0;
        // With an empty file and no buffer there is no room to read into; the getc below then
        // finds the end.
        if (*bufsize > nread)
            got = fread(*buf + nread, 1, *bufsize - nread, e);
        if (ferror(e))
            error(1, errno, "can't read %s", fullname);
        nread += got;
        if (feof(e))
            break;
        // A 10-byte file in a 10-byte buffer is read in full without reaching end of file, so one
        // more byte is asked for before the buffer grows.
        if (nread == *bufsize) {
            // Full: read on only if there is more, growing as it comes.
            int c = getc(e);
            if (c == EOF) {
                if (ferror(e))
                    error(1, errno, "can't read %s", fullname);
                break;
            }
            expand_string(buf, bufsize, *bufsize + 100);
            (*buf)[nread++] = (char)c;
        }
    }
    if (e != stdin && fclose(e) < 0)
        error(0, errno, "cannot close %s", fullname);
    *len = nread;
    // Happens only when nothing was read and no buffer was passed in: the caller gets null with
    // length 0, not an empty string.
    if (*buf == nullptr)
        return;
    if (nread == *bufsize)
        expand_string(buf, bufsize, *bufsize + 1);
    (*buf)[nread] = '\0';
}

// For "foo.c" and suffix "1.3" the copy is named ".#foo.c.1.3". The prefix goes before the whole
// string, so filename should have no directory part. The name is returned, for the caller to free,
// even if there was no file to copy.
char *backup_file(const char *filename, const char *suffix)
{
    std::string name = std::string(".#") + filename;
    if (suffix != nullptr && suffix[0] != '\0') {
        name += '.';
        name += suffix;
    }
    char *backup = xstrdup(name.c_str());
    if (isfile(filename))
        copy_file(filename, backup);
    return backup;
}
