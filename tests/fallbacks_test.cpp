// SPDX-License-Identifier: Apache-2.0
// What the C library fallbacks must keep: close-on-exec descriptors, and no key file from the
// environment of a process whose real and effective ids differ.
#include "shared/cloexec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

TEST(OpenCloexec, SetsTheFlagAndKeepsFlagsAndMode)
{
    char dir[] = "/tmp/vmangle-cloexec-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/new";
    // With mask 022 the requested 0640 comes out unchanged, whereas a stricter inherited mask such
    // as 077 would leave 0600 and fail the mode check.
    const mode_t old_mask = umask(022);
    int fd = vmangle::open_cloexec(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0640);
    umask(old_mask);
    ASSERT_GE(fd, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_WRONLY);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    close(fd);

    // O_EXCL on the file just created must fail, and the caller must see both the -1 and the errno
    // of the failed open.
    errno = 0;
    EXPECT_EQ(vmangle::open_cloexec(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600), -1);
    EXPECT_EQ(errno, EEXIST);

    fd = vmangle::open_cloexec(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    close(fd);
    unlink(path.c_str());
    rmdir(dir);
}

// What `vmangle keycheck` prints, run with VMANGLE_KEY_FILE set to a path that does not exist, after
// the child sets its real ids to nobody's (65534) where asked, keeping the effective ones.
std::string keycheck_output(bool real_uid_differs, bool real_gid_differs)
{
    int out[2];
    if (pipe(out) != 0) return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        close(out[1]);
        // Passing -1 leaves the effective id as it is, so the real and effective ids differ when
        // execve starts the tool.
        if (real_gid_differs && setregid(65534, static_cast<gid_t>(-1)) != 0) _exit(125);
        if (real_uid_differs && setreuid(65534, static_cast<uid_t>(-1)) != 0) _exit(125);
        char* const argv[] = {const_cast<char*>(VMANGLE_TOOL), const_cast<char*>("keycheck"), nullptr};
        char* const envp[] = {const_cast<char*>("VMANGLE_KEY_FILE=/nonexistent/vmangle-env-key-file"), nullptr};
        execve(VMANGLE_TOOL, argv, envp);
        // Reached only if execve fails; _exit skips the exit handlers and stdio buffers inherited
        // from the test process, and statuses from 125 up tell the parent that the tool did not
        // run.
        _exit(126);
    }
    // While the parent holds a write end, read cannot report end of file and the loop below would
    // hang.
    close(out[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
    int status = 0;
    // The child is reaped only after the pipe is drained; waiting first could deadlock with a
    // child blocked on a full pipe.
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) >= 125) return "the child could not run the tool";
    return text;
}

TEST(SetIdProcess, KeyFileFromTheEnvironmentIsIgnored)
{
    if (geteuid() != 0) GTEST_SKIP() << "changing the real ids needs root";
    // This is the positive control: without it the cases below would also pass if the tool never
    // printed the path at all.
    EXPECT_NE(keycheck_output(false, false).find("/nonexistent/vmangle-env-key-file"), std::string::npos)
        << "with equal ids the tool must read the environment's key file";
    const struct {
        const char* name;
        bool uid, gid;
    } cases[] = {{"real uid differs", true, false}, {"real gid differs", false, true}, {"both differ", true, true}};
    for (const auto& c : cases) {
        const std::string out = keycheck_output(c.uid, c.gid);
        EXPECT_EQ(out.find("vmangle-env-key-file"), std::string::npos) << c.name << ": " << out;
        // The text returned for a child that failed to start lacks the path too and would satisfy
        // the check above, so it is ruled out separately.
        EXPECT_EQ(out.find("could not run"), std::string::npos) << c.name;
    }
}

}  // namespace
