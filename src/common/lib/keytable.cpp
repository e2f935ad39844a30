// SPDX-License-Identifier: Apache-2.0
// Loads the key table from the key file named by VMANGLE_KEY_FILE or the built-in default path.
#include "shared/attributes.h"
VMANGLE_USED static const char RCSid[] = "@(#)$Source: src/common/lib/keytable.cpp $ $Revision: " VMANGLE_RELEASE " $";
VMANGLE_USED static const char QK_STATIC_RELEASE_STR[] = "@(#)\nlibVmangle " VMANGLE_RELEASE;
VMANGLE_USED static const char* const RCSid_ptr = RCSid;
VMANGLE_USED static const char* const QK_STATIC_RELEASE_STR_ptr = QK_STATIC_RELEASE_STR;

#include "keytable.h"

#include "hexdigit.h"
#include "shared/cloexec.h"
#include "shared/escape.h"
#include "shared/unique_fd.h"
#include "shared/wipe.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vmangle {
namespace {

pthread_once_t load_once = PTHREAD_ONCE_INIT;
// The first bytes of a page that holds nothing else, so that the page can be left out of core dumps.
const unsigned char* table_bytes;
char reason[512];

std::size_t page_size()
{
    const long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::size_t>(size) : 4096;
}

bool is_space(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Where a load says why it failed.
struct Reason {
    char* text;
    std::size_t size;
};

// Sets the reason to "key file <path>: <cause>", the path escaped and, when long, shortened so that the
// cause survives.
VMANGLE_PRINTF(3, 4)
void refuse(const Reason& why, const char* path, const char* cause_format, ...)
{
    char cause[256];
    va_list args;
    va_start(args, cause_format);
    vsnprintf(cause, sizeof cause, cause_format, args);
    va_end(args);
    if (why.size > 0) name_message(why.text, why.size, "key file ", path, cause);
}

#if !VMANGLE_HAVE_SECURE_GETENV
// Whether the process runs with rights its caller may not have: the system's record of a set-id start
// where it keeps one, else real and effective ids that differ (a set-id program that kept its ids).
bool set_id_process()
{
#if VMANGLE_HAVE_ISSETUGID
    return issetugid() != 0;
#else
    return getuid() != geteuid() || getgid() != getegid();
#endif
}
#endif

// A set-id program must not let its caller choose the key file.
const char* key_file_path()
{
#if VMANGLE_HAVE_SECURE_GETENV
    const char* env = secure_getenv("VMANGLE_KEY_FILE");
#else
    const char* env = set_id_process() ? nullptr : std::getenv("VMANGLE_KEY_FILE");
#endif
    return env && *env ? env : VMANGLE_DEFAULT_KEY_FILE;
}

// An anonymous private mapping, unmapped on every way out unless kept.
class Mapping {
public:
    explicit Mapping(std::size_t len)
        : map_(mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON, -1, 0)), len_(len)
    {
    }
    ~Mapping()
    {
        if (map_ != MAP_FAILED) munmap(static_cast<char*>(map_), len_);
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;

    // The mapping, or null when mmap failed.
    void* get() const { return map_ == MAP_FAILED ? nullptr : map_; }

    // Keeps the first `keep` bytes mapped for good and unmaps the rest now.
    void keep(std::size_t keep)
    {
        // char *: what munmap, mlock and mprotect take where Solaris declares them with caddr_t (C++
        // without the POSIX feature macros); it converts to void * elsewhere.
        if (len_ > keep) munmap(static_cast<char*>(map_) + keep, len_ - keep);
        map_ = MAP_FAILED;
    }

private:
    void* map_;
    std::size_t len_;
};

// open_key_file opens the key file `path` when it may hold the key table: a regular file owned by this
// user or root, that others may neither read nor write and its group not write, no larger than a key
// file may be. Returns the descriptor, or -1 after setting the reason.
int open_key_file(const char* path, const Reason& why_not)
{
    // O_NONBLOCK: a FIFO in the key file's place must be refused, not waited on for a writer.
    UniqueFd fd(open_cloexec(path, O_RDONLY | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) {
        refuse(why_not, path, ": cannot open: %s", strerror(errno));
        return -1;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0) {
        refuse(why_not, path, ": cannot stat: %s", strerror(errno));
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        refuse(why_not, path, ": not a regular file");
        return -1;
    }
    // As with SSH keys: whoever owns the file chooses the key, so only we or root may own it.
    if (st.st_uid != geteuid() && st.st_uid != 0) {
        refuse(why_not, path, ": owned by uid %lu, neither the effective user (uid %lu) nor root; chown it",
               static_cast<unsigned long>(st.st_uid), static_cast<unsigned long>(geteuid()));
        return -1;
    }
    if ((st.st_mode & (S_IROTH | S_IWOTH | S_IWGRP)) != 0) {
        refuse(why_not, path,
               ": mode %04o lets others read or write it or its group write it; make it mode 0600 or 0640",
               static_cast<unsigned>(st.st_mode & 07777));
        return -1;
    }
    if (st.st_size > static_cast<off_t>(kKeyFileMaxSize)) {
        refuse(why_not, path, ": larger than %zu bytes", kKeyFileMaxSize);
        return -1;
    }
    return fd.release();
}

// read_whole reads the open key file `fd` of `path` into `text` until its end or until the `size` bytes
// of `text` are full, adding to `*len` what it read: after a read error too, so that the caller wipes
// it. False after setting the reason.
bool read_whole(int fd, const char* path, const Reason& why_not, char* text, std::size_t size, std::size_t* len)
{
    for (;;) {
        ssize_t r = read(fd, text + *len, size - *len);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            refuse(why_not, path, ": cannot read: %s", strerror(errno));
            return false;
        }
        if (r == 0) return true;
        *len += static_cast<std::size_t>(r);
        if (*len == size) return true;
    }
}

// Loads the key table of the file `path`, or returns nullptr after setting `why_not`.
const unsigned char* load_from(const char* path, const Reason& why_not)
{
    char why[256] = "";
    UniqueFd fd(open_key_file(path, why_not));
    if (fd.get() < 0) return nullptr;
    // One anonymous mapping holds the table on its first page and, while loading, the file's text on
    // the pages after it: neither the text nor the table ever sits on the stack or beside other data.
    const std::size_t page = page_size();
    const std::size_t map_len = (kKeyTableSize + kKeyFileMaxSize + 1 + page - 1) / page * page;
    Mapping map(map_len);
    if (!map.get()) {
        refuse(why_not, path, ": no memory for the key table: %s", strerror(errno));
        return nullptr;
    }
#if VMANGLE_HAVE_MADV_DONTDUMP
    // Out of core dumps where the kernel allows; a kernel without the advice still loads the table.
    // Solaris has no such advice: there a core dump holds the table unless the process forbids dumps.
    (void)madvise(map.get(), map_len, MADV_DONTDUMP);
#endif
    // Kept out of swap, before a secret byte is in it, where the process may lock memory (within
    // RLIMIT_MEMLOCK on Linux; with the proc_lock_memory privilege on Solaris); else it still loads.
    // char *: see Mapping::keep.
    (void)mlock(static_cast<char*>(map.get()), map_len);
    auto* table = static_cast<unsigned char*>(map.get());
    char* text = reinterpret_cast<char*>(table + kKeyTableSize);
    const std::size_t text_size = kKeyFileMaxSize + 1;
    std::size_t len = 0;
    bool ok = read_whole(fd.get(), path, why_not, text, text_size, &len);
    fd.reset();
    if (ok && len > kKeyFileMaxSize) {
        refuse(why_not, path, ": larger than %zu bytes", kKeyFileMaxSize);
        ok = false;
    } else if (ok && parse_key_text(text, len, table, why, sizeof why) != 0) {
        refuse(why_not, path, ": %s", why);
        ok = false;
    }
    wipe(text, len);
    if (!ok) {
        wipe(table, kKeyTableSize);
        return nullptr;
    }
    map.keep(page);
    // Read-only from here on: a stray write through any pointer faults instead of changing the keys.
    (void)mprotect(reinterpret_cast<char*>(table), page, PROT_READ);
    return table;
}

// pthread_once takes a routine of C linkage, to some compilers a type distinct from a C++ function's.
extern "C" {
static void load()
{
    table_bytes = load_from(key_file_path(), Reason{reason, sizeof reason});
}
}  // extern "C"

}  // namespace

int parse_key_text(const char* text, std::size_t len, unsigned char table[kKeyTableSize], char* why,
                   std::size_t why_len) noexcept
{
    std::size_t digits = 0;
    unsigned line = 1;
    bool line_start = true;
    for (std::size_t i = 0; i < len; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            ++line;
            line_start = true;
            continue;
        }
        if (is_space(c)) continue;
        if (line_start && c == '#') {
            while (i + 1 < len && text[i + 1] != '\n') ++i;
            continue;
        }
        line_start = false;
        int v = hex_digit(static_cast<char>(c));
        if (v < 0) {
            snprintf(why, why_len, "line %u: a character that is neither a hexadecimal digit nor white space", line);
            return -1;
        }
        if (digits == 2 * kKeyTableSize) {
            snprintf(why, why_len, "more than %zu hexadecimal digits", 2 * kKeyTableSize);
            return -1;
        }
        if (digits % 2 == 0)
            table[digits / 2] = static_cast<unsigned char>(v << 4);
        else
            table[digits / 2] = static_cast<unsigned char>(table[digits / 2] | v);
        ++digits;
    }
    if (digits != 2 * kKeyTableSize) {
        snprintf(why, why_len, "%zu hexadecimal digits where %zu are needed", digits, 2 * kKeyTableSize);
        return -1;
    }
    return 0;
}

const unsigned char* key_table() noexcept
{
    pthread_once(&load_once, load);
    return table_bytes;
}

const char* key_table_reason() noexcept
{
    pthread_once(&load_once, load);
    return reason;
}

const unsigned char* load_key_table(const char* path, char* why, std::size_t why_len) noexcept
{
    if (why_len > 0) why[0] = '\0';
    return load_from(path, Reason{why, why_len});
}

void free_key_table(const unsigned char* table) noexcept
{
    if (!table) return;
    const std::size_t page = page_size();
    auto* bytes = const_cast<unsigned char*>(table);
    // Writable again for the wipe: the page is released only after its bytes are gone. Should the
    // system refuse, the page stays mapped, read-only, rather than fault on the wipe.
    if (mprotect(reinterpret_cast<char*>(bytes), page, PROT_READ | PROT_WRITE) != 0) return;
    wipe(bytes, kKeyTableSize);
    // The unmapping unlocks the page too.
    munmap(reinterpret_cast<char*>(bytes), page);
}

const char* default_key_file() noexcept
{
    return VMANGLE_DEFAULT_KEY_FILE;
}

}  // namespace vmangle
