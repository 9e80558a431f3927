#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "PosixPlatform.h"
#include "TempDir.h"

namespace {

// Puts a stand-in xdg-open first on PATH, points HOME at a folder of the
// test's and XDG_RUNTIME_DIR at one where no user manager listens; all three
// are restored afterwards.
class PosixLaunch : public testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"PATH", "HOME", "XDG_RUNTIME_DIR", "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY",
                                 "DBUS_SESSION_BUS_ADDRESS"}) {
            const char* value = std::getenv(name);
            saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        setenv("PATH", (bin.path + ":" + saved[0].second.value_or("")).c_str(), 1);
        setenv("HOME", "/home/tandrel test", 1);
        setenv("XDG_RUNTIME_DIR", runtime.path.c_str(), 1);
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"}) {
            unsetenv(name);
        }
    }
    void TearDown() override {
        for (const auto& [name, value] : saved) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }

    // The stand-in records its argument, its session and its output, then
    // exits with `status`.
    void InstallXdgOpen(int status) {
        const std::string script = bin.path + "/xdg-open";
        std::ofstream(script) << "#!/bin/sh\n"
                              // One name a call: busybox's readlink takes one.
                              << "streams=$(for fd in 0 1 2; do readlink /proc/$$/fd/$fd; done)\n"
                              << "{ printf '%s\\n' \"$#\" \"$1\"; cut -d' ' -f6 /proc/$$/stat; echo $$;"
                              << " echo \"$streams\"; } > '" << record() << "'\n"
                              << "exit " << status << "\n";
        ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    }

    std::string record() const { return bin.path + "/record"; }
    std::string Recorded() const {
        std::stringstream text;
        text << std::ifstream(record()).rdbuf();
        return text.str();
    }

    // A user manager's private socket in XDG_RUNTIME_DIR, and a stand-in
    // systemd-run that records its arguments and exits with `status`.
    void InstallUserManager(int status) {
        ASSERT_EQ(mkdir((runtime.path + "/systemd").c_str(), 0700), 0);
        const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = runtime.path + "/systemd/private";
        ASSERT_LT(path.size(), sizeof address.sun_path);
        std::strcpy(address.sun_path, path.c_str());
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        close(listener);
        const std::string script = bin.path + "/systemd-run";
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << bin.path << "/manager'\nexit " << status
                              << "\n";
        ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    }
    std::string AskedOfManager() const {
        std::stringstream text;
        text << std::ifstream(bin.path + "/manager").rdbuf();
        return text.str();
    }

    TempDir bin;
    TempDir runtime;
    PosixPlatform platform{"/nonexistent", "/dev"};
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

TEST_F(PosixLaunch, OpensTheHomeFolderInASessionOfItsOwnWithoutOurStreams) {
    InstallXdgOpen(0);
    EXPECT_TRUE(platform.LaunchFileManager());
    std::istringstream lines(Recorded());
    std::string argc, arg, session, pid, in, out, err;
    std::getline(lines, argc);
    std::getline(lines, arg);
    std::getline(lines, session);
    std::getline(lines, pid);
    std::getline(lines, in);
    std::getline(lines, out);
    std::getline(lines, err);
    EXPECT_EQ(argc, "1");
    EXPECT_EQ(arg, "/home/tandrel test");
    EXPECT_EQ(session, pid) << "the launcher leads a session of its own";
    EXPECT_EQ(in, "/dev/null");
    EXPECT_EQ(out, "/dev/null");
    EXPECT_EQ(err, "/dev/null");
}

// HOME is handed to xdg-open only as an absolute path; anything else could be
// read as an option or a URL. Then the password database's home is opened.
TEST_F(PosixLaunch, OpensOnlyAnAbsoluteHome) {
    const passwd* entry = getpwuid(getuid());
    ASSERT_NE(entry, nullptr);
    const std::string databaseHome = entry->pw_dir;
    ASSERT_EQ(databaseHome.front(), '/');
    const std::pair<const char*, std::string> cases[] = {
        {"/srv/tandrel home", "/srv/tandrel home"},
        {"--version", databaseHome},
        {"-", databaseHome},
        {"https://example.invalid/", databaseHome},
        {"relative/folder", databaseHome},
        {"", databaseHome},
    };
    for (const auto& [home, opened] : cases) {
        InstallXdgOpen(0);
        setenv("HOME", home, 1);
        EXPECT_TRUE(platform.LaunchFileManager()) << "HOME=" << home;
        std::istringstream lines(Recorded());
        std::string argc, arg;
        std::getline(lines, argc);
        std::getline(lines, arg);
        EXPECT_EQ(argc, "1") << "HOME=" << home;
        EXPECT_EQ(arg, opened) << "HOME=" << home;
    }
}

// Where HOME is unusable and the password database gives no absolute home
// either, nothing is launched. The database is replaced in a private mount
// namespace of a child process.
TEST_F(PosixLaunch, NoUsableHomeIsAFailedLaunch) {
    InstallXdgOpen(0);
    const std::string passwdFile = bin.path + "/passwd";
    std::ofstream(passwdFile) << "root:x:0:0:root:relative/root:/bin/sh\n"
                              << "tandrel:x:" << getuid() << ":" << getgid() << "::-rf:/bin/sh\n";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(passwdFile.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) {
            _exit(77);
        }
        setenv("HOME", "--version", 1);
        _exit(platform.LaunchFileManager() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) {
        if (std::getenv("CI")) FAIL() << "no private mount namespace for the password database";
        GTEST_SKIP() << "no private mount namespace for the password database";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a launch was reported although no home was usable";
    EXPECT_TRUE(Recorded().empty()) << "xdg-open was started";
}

// The service ignores SIGPIPE; xdg-open and what it starts must not inherit that.
TEST_F(PosixLaunch, LauncherGetsTheDefaultSigpipeBack) {
    const std::string script = bin.path + "/xdg-open";
    std::ofstream(script) << "#!/bin/sh\ngrep '^SigIgn:' /proc/$$/status > '" << record() << "'\n";
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    void (*saved)(int) = signal(SIGPIPE, SIG_IGN);
    const bool launched = platform.LaunchFileManager();
    signal(SIGPIPE, saved);
    EXPECT_TRUE(launched);
    const std::string line = Recorded();
    ASSERT_EQ(line.rfind("SigIgn:", 0), 0u) << line;
    const unsigned long long ignored = std::stoull(line.substr(7), nullptr, 16);
    EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << line;
}

// A launcher that keeps running is taken to be the file manager after three
// seconds, also where pidfd_open is refused (here by a seccomp filter in a
// child process), so the service never holds its port for as long as the
// launcher runs.
TEST_F(PosixLaunch, LauncherStillRunningIsASuccessAfterTheBoundEvenWithoutPidfd) {
    const std::string script = bin.path + "/xdg-open";
    std::ofstream(script) << "#!/bin/sh\necho $$ > '" << record() << "'\nexec sleep 60\n";
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    for (const bool withPidfd : {true, false}) {
        const auto start = std::chrono::steady_clock::now();
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (!withPidfd) {
                sock_filter filter[] = {
                    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
                    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
                    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
                    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
                };
                sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
                if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                    prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0 ||
                    syscall(SYS_pidfd_open, getpid(), 0) >= 0) {
                    _exit(77);
                }
            }
            _exit(platform.LaunchFileManager() ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        const auto waited = std::chrono::steady_clock::now() - start;
        const std::string launcher = Recorded();
        if (!launcher.empty()) kill(std::stoi(launcher), SIGKILL);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 77 && std::getenv("TANDREL_UNDER_EMULATOR")) {
            GTEST_SKIP() << "qemu-user refuses a program's own seccomp filter";
        }
        ASSERT_NE(WEXITSTATUS(status), 77) << "the seccomp filter could not be installed";
        EXPECT_EQ(WEXITSTATUS(status), 0) << (withPidfd ? "with" : "without") << " a pidfd";
        EXPECT_GE(waited, std::chrono::milliseconds(2900));
        EXPECT_LT(waited, std::chrono::seconds(10)) << (withPidfd ? "with" : "without") << " a pidfd";
    }
}

TEST_F(PosixLaunch, LauncherReportingFailureIsAFailedLaunch) {
    InstallXdgOpen(3);
    EXPECT_FALSE(platform.LaunchFileManager());
    EXPECT_FALSE(Recorded().empty());
    EXPECT_EQ(platform.FailureReason(), "xdg-open exited with status 3");
}

// With a user manager, the file manager is the manager's to start, as a unit
// of its own that lasts while anything xdg-open left runs, and that counts
// as started only once xdg-open has managed; the service does not start
// xdg-open itself. The opener gets the caller's display and bus, and not
// the manager's where the caller has none. A manager that refuses, or an
// opener that fails there, leaves it to the service.
TEST_F(PosixLaunch, UnderAUserManagerTheManagerStartsTheOpenerOnTheCallersDisplay) {
    InstallXdgOpen(0);
    InstallUserManager(0);
    setenv("DISPLAY", "localhost:10.0", 1);
    setenv("XAUTHORITY", "/home/tandrel test/.Xauthority", 1);
    EXPECT_TRUE(platform.LaunchFileManager());
    EXPECT_EQ(AskedOfManager(),
              "--user\n--quiet\n--collect\n--property=ExitType=cgroup\n--property=Type=notify\n"
              "--property=NotifyAccess=main\n--property=TimeoutStartSec=infinity\n"
              "--description=File manager opened by the Tandrel service\n"
              "--setenv=DISPLAY=localhost:10.0\n--property=UnsetEnvironment=WAYLAND_DISPLAY\n"
              "--setenv=XAUTHORITY=/home/tandrel test/.Xauthority\n"
              "--property=UnsetEnvironment=DBUS_SESSION_BUS_ADDRESS\n"
              "--\n/bin/sh\n-c\nxdg-open \"$1\" && exec systemd-notify --ready\nsh\n/home/tandrel test\n");
    EXPECT_TRUE(Recorded().empty()) << "xdg-open was started by the service too";
}

TEST_F(PosixLaunch, AManagerThatRefusesLeavesTheOpenerToTheService) {
    InstallXdgOpen(0);
    InstallUserManager(1);
    EXPECT_TRUE(platform.LaunchFileManager());
    EXPECT_FALSE(AskedOfManager().empty());
    EXPECT_FALSE(Recorded().empty()) << "xdg-open was not started";

    InstallXdgOpen(4);
    EXPECT_FALSE(platform.LaunchFileManager());
    EXPECT_EQ(platform.FailureReason(), "xdg-open exited with status 4");
}

TEST_F(PosixLaunch, MissingLauncherIsAFailedLaunch) {
    setenv("PATH", bin.path.c_str(), 1);
    EXPECT_FALSE(platform.LaunchFileManager());
    if (std::getenv("TANDREL_UNDER_EMULATOR") && platform.FailureReason() == "xdg-open exited with status 127") {
        GTEST_SKIP() << "under qemu-user a failed exec in posix_spawn shows as the child's exit status 127";
    }
    EXPECT_EQ(platform.FailureReason(), "cannot start xdg-open: No such file or directory: install xdg-utils");
}

}  // namespace
