// SPDX-License-Identifier: Apache-2.0
// Files checked by a pool of threads, ahead of the one being printed, within a window of jobs; each
// thread reads through a stream and a descriptor table of its own.
#include "parallel_check.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>
#include <utility>

#include <fcntl.h>
#include <pthread.h>
#if VMANGLE_HAVE_UNSHARE && !defined(__SANITIZE_THREAD__)
#include <sched.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

namespace tool {
namespace {

constexpr char kCannotOpen[] = "cannot open";
constexpr char kNotRegular[] = "not a regular file";

// open_regular opens `name` for reading when it is a regular file; else it sets `*what` and `*err`
// and returns -1. The open does not wait, as it would for a FIFO without a writer, and does not make
// a terminal the controlling one; anything else, which could be read without end or never end
// (a FIFO, a device), is refused, and a directory with it, whose read some file systems allow.
// On a regular file O_NONBLOCK matters only where locks are enforced, which the set-group-id bit
// without group execution asks for: reads there must wait, not fail, so only there is it cleared.
int open_regular(const char* name, const char** what, int* err)
{
    int fd = ::open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        *what = kCannotOpen;
        *err = errno;
        return -1;
    }
    struct stat st;
    int flags;
    if (::fstat(fd, &st) != 0) {
        *what = kCannotOpen;
        *err = errno;
    } else if (!S_ISREG(st.st_mode)) {
        *what = kNotRegular;
        *err = 0;
    } else if ((st.st_mode & (S_ISGID | S_IXGRP)) != S_ISGID) {
        return fd;
    } else if ((flags = ::fcntl(fd, F_GETFL)) < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        *what = kCannotOpen;
        *err = errno;
    } else {
        return fd;
    }
    ::close(fd);
    return -1;
}

// check checks `job` with `work`. An exception must not leave a thread: the file's check fails instead.
void check(const Work& work, Job& job, Input& in)
{
    try {
        work(job, in);
    } catch (const std::bad_alloc&) {
        job.what = "cannot check";
        job.err = ENOMEM;
    }
}

// Standard input is read by the printing thread, when its turn comes: threads reading it at once would
// share its bytes out between them, and each `-` sees what the ones before it left, as with one job.
bool on_printing_thread(const Job& job)
{
    return job.name == "-";
}

// A checking thread claims a share of the jobs that wait: half its part of them, so that it seldom
// takes the lock where many wait and the others are left some, and one at least, so that a few large
// files are spread over every thread; and at most this many, so that the last jobs of a list are not
// left to one thread. The reading thread, which checks files only while it has nothing to print or
// read, claims one at a time, so that the lines of the files done meanwhile are not held back for long.
constexpr std::size_t kBatchMax = 64;

// The threads of check_files and the window of jobs they share: jobs [printed, read) are in the
// window, [claimed, read) wait for a thread, and a job is done once its thread has checked it. The
// reading and printing thread is one of the `checkers`: rather than wait for the next job to print,
// it checks some of the jobs that wait, so that the threads asked for are as many as the files being
// checked at once, none of them left idle on a processor the others need. It takes the lock once
// for each batch of names and each run of jobs done, and a checking thread once for each batch of
// jobs, so that small files do not queue on it. The reading thread wakes one idle thread for a batch
// of names and each woken thread the next while jobs wait, so that waking them is shared out
// instead of falling on the one thread that is serial.
class Pool {
public:
    Pool(const Work& work, std::size_t checkers)
        : work_(work), checkers_(checkers), jobs_(checkers * 2 * kBatchMax), done_(jobs_.size())
    {
        pthread_mutex_init(&mutex_, nullptr);
        pthread_cond_init(&wanted_, nullptr);
        pthread_cond_init(&finished_, nullptr);
    }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    ~Pool()
    {
        pthread_cond_destroy(&finished_);
        pthread_cond_destroy(&wanted_);
        pthread_mutex_destroy(&mutex_);
    }

    std::size_t window() const { return jobs_.size(); }
    // slot is the job numbered `n`; the reading thread fills it while it is outside the window.
    Job& slot(std::size_t n) { return jobs_[n % jobs_.size()]; }

    // add puts the jobs up to `read` into the window; with `ended`, no more will come.
    void add(std::size_t read, bool ended)
    {
        Lock lock(mutex_);
        for (std::size_t n = read_; n < read; ++n) done_[n % done_.size()] = false;
        read_ = read;
        if (ended && !ended_)
            pthread_cond_broadcast(&wanted_);  // every idle thread, to end
        else if (idle_ > 0 && claimed_ < read_)
            pthread_cond_signal(&wanted_);
        ended_ = ended;
    }
    // wait_done waits until job `printed` has been checked, checking jobs that wait meanwhile through
    // `in`, and returns how many from it on are.
    std::size_t wait_done(std::size_t printed, Input& in)
    {
        Lock lock(mutex_);
        printed_ = printed;
        while (!done_[printed % done_.size()]) {
            if (claimed_ < read_) {
                check_batch(in, 1);
                continue;
            }
            waiting_ = true;
            pthread_cond_wait(&finished_, &mutex_);
        }
        waiting_ = false;
        std::size_t n = 0;
        while (printed + n < claimed_ && done_[(printed + n) % done_.size()]) ++n;
        return n;
    }

    // serve checks jobs as they come, a few at a time, until the end.
    void serve()
    {
#if VMANGLE_HAVE_UNSHARE && !defined(__SANITIZE_THREAD__)
        // A descriptor table of the thread's own: Linux locks a shared one for each open and close, on
        // which threads that open small files queue. The thread's descriptors are its own to close.
        // (ThreadSanitizer models one table per process, and would see races between the tables.)
        Input in(::unshare(CLONE_FILES) == 0);
#else
        Input in(false);
#endif
        Lock lock(mutex_);
        for (;;) {
            while (claimed_ == read_ && !ended_) {
                ++idle_;
                pthread_cond_wait(&wanted_, &mutex_);
                --idle_;
            }
            if (claimed_ == read_) return;
            const std::size_t share = std::max<std::size_t>((read_ - claimed_) / (2 * checkers_), 1);
            check_batch(in, share);
            if (waiting_ && done_[printed_ % done_.size()]) pthread_cond_signal(&finished_);
        }
    }

private:
    class Lock {
    public:
        explicit Lock(pthread_mutex_t& m) : m_(m) { pthread_mutex_lock(&m_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        ~Lock() { pthread_mutex_unlock(&m_); }

    private:
        pthread_mutex_t& m_;
    };

    // check_batch claims at most `most` of the jobs that wait, one at least, and checks them through
    // `in` with the lock released. The lock is held on entry and on return.
    void check_batch(Input& in, std::size_t most)
    {
        const std::size_t first = claimed_;
        const std::size_t n = std::min({most, kBatchMax, read_ - first});
        claimed_ += n;
        if (claimed_ < read_ && idle_ > 0) pthread_cond_signal(&wanted_);
        pthread_mutex_unlock(&mutex_);
        for (std::size_t i = first; i < first + n; ++i)
            if (!on_printing_thread(slot(i))) check(work_, slot(i), in);
        pthread_mutex_lock(&mutex_);
        for (std::size_t i = first; i < first + n; ++i) done_[i % done_.size()] = true;
    }

    const Work& work_;
    std::size_t checkers_;
    std::vector<Job> jobs_;
    // The rest is under mutex_.
    std::vector<char> done_;  // by slot
    pthread_mutex_t mutex_;
    pthread_cond_t wanted_;
    pthread_cond_t finished_;
    std::size_t read_ = 0;
    std::size_t claimed_ = 0;
    std::size_t printed_ = 0;
    std::size_t idle_ = 0;  // threads waiting for jobs
    bool waiting_ = false;  // for job printed_
    bool ended_ = false;
};

extern "C" {
static void* serve_pool(void* pool)
{
    static_cast<Pool*>(pool)->serve();
    return nullptr;
}
}  // extern "C"

// read_and_print is the pool's run on the reading and printing thread: it fills the window with the
// names of `files` as it empties, and hands each job to `print` once it is checked, checking with
// `work` those that are its own; the list's faults are printed where they stand among the files.
void read_and_print(Pool& pool, Names& files, const Work& work, const Print& print)
{
    std::vector<Names::Report> end_reports;
    Input in(false);  // the process's table, which threads that have not yet left it share
    std::size_t read = 0, printed = 0;
    bool ended = false, told = false;
    for (;;) {
        std::size_t before = read;
        while (!ended && read - printed < pool.window()) {
            const char* name = files.next();
            if (!name) {
                files.take_reports(end_reports);
                ended = true;
                break;
            }
            Job& job = pool.slot(read++);
            job.reset(name);
            files.take_reports(job.list_reports);
            // The threads start on the first names while the rest of the window is read.
            if (read - before == kBatchMax) {
                pool.add(read, false);
                before = read;
            }
        }
        if (read != before || ended != told) pool.add(read, ended);
        told = ended;
        if (printed == read) break;
        for (std::size_t n = pool.wait_done(printed, in); n > 0; --n) {
            Job& job = pool.slot(printed++);
            if (on_printing_thread(job)) check(work, job, in);
            files.print(job.list_reports);
            print(job);
        }
    }
    files.print(end_reports);
}

// job_count is the number of files `jobs` checks at once.
long job_count(long jobs)
{
    if (jobs != 0) return jobs;
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? n : 1;
}

}  // namespace

FILE* Input::open(const char* name, bool stdin_is_list, const char** what, int* err)
{
    if (std::strcmp(name, "-") == 0) {
        if (stdin_is_list) {
            *what = "standard input is the list of names, not a file to read";
            *err = 0;
            return nullptr;
        }
        return stdin;
    }
    if (fp_ && own_table_ && !closed_) {
        std::fflush(fp_);
        ::close(fileno(fp_));
        closed_ = true;
    }
    int fd = open_regular(name, what, err);
    if (fd < 0) return nullptr;
    if (closed_ && fd == fileno(fp_)) {
        closed_ = false;
        return fp_;  // No rewind, as below.
    }
    if (!fp_) {
        fp_ = ::fdopen(fd, "r");
        if (!fp_) {
            *what = kCannotOpen;
            *err = errno;
            ::close(fd);
            return nullptr;
        }
        // The C library would stat the file to size a buffer of its own; the digest reads its blocks
        // past it anyway, so one small buffer serves.
        std::setvbuf(fp_, buf_, _IOFBF, sizeof buf_);
        return fp_;
    }
    if (!closed_) std::fflush(fp_);
    int moved = ::dup2(fd, fileno(fp_));
    *err = errno;
    ::close(fd);
    if (moved < 0) {
        *what = kCannotOpen;
        return nullptr;
    }
    closed_ = false;
    // No rewind: every pass over the stream starts with one of its own, which clears its flags too.
    return fp_;
}

void Job::reset(const char* file)
{
    std::string room = std::move(name);  // its storage serves the next name
    *this = Job();
    name = std::move(room);
    name.assign(file);
}

bool missing(const Job& job)
{
    return job.what == kCannotOpen && job.err == ENOENT;
}

void check_files(long jobs_asked, Names& files, const Work& work, const Print& print)
{
    const long jobs = job_count(jobs_asked);
    if (jobs > 1) {
        files.defer_reports();
        Pool pool(work, static_cast<std::size_t>(jobs));
        std::vector<pthread_t> threads(static_cast<std::size_t>(jobs - 1));  // and this one
        std::size_t started = 0;
        while (started < threads.size() && pthread_create(&threads[started], nullptr, serve_pool, &pool) == 0)
            ++started;
        if (started > 0) {
            read_and_print(pool, files, work, print);
            for (std::size_t i = 0; i < started; ++i) pthread_join(threads[i], nullptr);
            return;
        }
        // No thread could be had: one job, here.
    }
    Input in(true);  // the process's one thread
    Job job;
    for (;;) {
        const char* name = files.next();
        std::vector<Names::Report> reports;  // held back only when threads were asked for
        files.take_reports(reports);
        files.print(reports);
        if (!name) break;
        job.reset(name);
        work(job, in);
        print(job);
    }
}

}  // namespace tool
