#include "PosixPlatform.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

extern char** environ;

namespace {

// COM numbers by tty family (see TtyFamilies.def).
struct TtyFamily {
    const char* prefix;
    int first;
    int count;
};
constexpr TtyFamily kFamilies[] = {
#define TTY_FAMILY(prefix, first, count) {#prefix, first, count},
#include "TtyFamilies.def"
#undef TTY_FAMILY
};

// Reads a small sysfs attribute; false when it cannot be read or is empty.
// Non-blocking, so that something other than an attribute (a FIFO) cannot
// stall discovery.
bool ReadAttribute(const std::string& path, std::string& value) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    char text[64];
    const ssize_t got = ::read(fd, text, sizeof text);
    ::close(fd);
    if (got <= 0) return false;
    value.assign(text, static_cast<size_t>(got));
    while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
    return true;
}

// The folder to open: $HOME, else the password database's home, and only an
// absolute path. Anything else could be taken by xdg-open for an option
// ("--version") or a URL to hand to a browser. "" when neither will do.
std::string HomeDirectory() {
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return home;
    const passwd* entry = getpwuid(getuid());
    if (entry && entry->pw_dir && entry->pw_dir[0] == '/') return entry->pw_dir;
    return "";
}

// How long the launcher may take to say whether it managed. xdg-open hands
// the folder to the desktop and exits at once; one that is still running
// after this is taken to be showing the folder itself. Run by the user's
// manager the service's next run waits for this verdict, so the bound is
// kept short there: an opener that cannot reach the display fails well
// within it, and a press a second or two after a launch is still heard.
// Run here, with no manager to re-arm the service, it may take longer.
constexpr int kLauncherVerdictMs = 3000;
constexpr int kManagerVerdictMs = 1000;

// Waits up to `verdictMs` for `child` to exit; true if it is still running
// then, or exited with status 0. The child is reaped if it exited;
// `failure` says how it ended when that was a failure.
bool LauncherSucceeded(pid_t child, const std::string& name, int verdictMs, std::string& failure) {
    const long long deadline = MonotonicMs() + verdictMs;
    // A pidfd lets poll sleep until the child exits. Without one (older
    // kernels, no descriptor left, a seccomp filter) the child is polled.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child || (done < 0 && errno != EINTR)) {
            const int waitError = errno;
            if (pidfd >= 0) ::close(pidfd);
            if (done != child) {
                failure = "cannot learn how " + name + " ended: " + std::strerror(waitError);
                return false;
            }
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
            failure = WIFEXITED(status) ? name + " exited with status " + std::to_string(WEXITSTATUS(status))
                                        : name + " was ended by signal " + std::to_string(WTERMSIG(status));
            return false;
        }
        const long long left = deadline - MonotonicMs();
        if (left <= 0) break;  // still running: it is the file manager
        if (pidfd >= 0) {
            pollfd waiter{pidfd, POLLIN, 0};
            poll(&waiter, 1, static_cast<int>(left));  // woken early by a signal: look again
        } else {
            const timespec step{0, 10 * 1000 * 1000};
            nanosleep(&step, nullptr);
        }
    }
    if (pidfd >= 0) ::close(pidfd);
    return true;
}

}  // namespace

long long MonotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

PosixPlatform::PosixPlatform(std::string sysClassTty, std::string devDir)
    : sysClassTty(std::move(sysClassTty)), devDir(std::move(devDir)) {}

std::string ComPortTtyName(int number) {
    for (const TtyFamily& family : kFamilies) {
        if (number >= family.first && number < family.first + family.count) {
            return family.prefix + std::to_string(number - family.first);
        }
    }
    return "";
}

bool PosixPlatform::IsComPortPresent(int number) {
    const std::string name = ComPortTtyName(number);
    if (name.empty()) return false;
    const std::string entry = sysClassTty + "/" + name;

    // Only ttys backed by a device count; the link's target need not resolve.
    char target[512];
    const ssize_t length = ::readlink((entry + "/device").c_str(), target, sizeof target - 1);
    if (length < 0) return false;

    // The kernel's console is not a device's line: what the machine prints
    // would mix with what the device sends, and a login prompt may be
    // waiting on it. An attribute that cannot be read is not the console.
    std::string console;
    if (ReadAttribute(entry + "/console", console) && console == "Y") return false;

    // The kernel reserves legacy UART slots on the serial8250 platform device
    // whether or not a UART is fitted; `type` 0 means none is. Current
    // kernels let every user read it; where one cannot, such slots are taken
    // as empty.
    std::string type;
    const bool typeKnown = ReadAttribute(entry + "/type", type);
    if (typeKnown && type == "0") return false;
    std::string device(target, static_cast<size_t>(length));
    while (device.size() > 1 && device.back() == '/') device.pop_back();
    const std::string leaf = device.substr(device.rfind('/') + 1);  // npos + 1 is 0
    const bool reservedSlot = leaf == "serial8250";
    return !reservedSlot || typeKnown;
}

std::string PosixPlatform::DevicePath(int number) { return devDir + "/" + ComPortTtyName(number); }

std::string ErrorReason(int error) {
    std::string reason = std::strerror(error);
    if (error == EACCES || error == EPERM) reason += ": add the user to the dialout group and log in again";
    if (error == EBUSY) reason += ": another program is using it";
    return reason;
}

std::unique_ptr<SerialPort> PosixPlatform::OpenPort(const std::string& path) {
    std::unique_ptr<SerialPort> port = OpenExclusivePort(path);
    if (!port) failure = ErrorReason(errno);
    return port;
}

namespace {

// Starts `argv` (searched on PATH) with /dev/null for its standard streams,
// in a session of its own, with the ordinary signal dispositions and mask
// (the service ignores SIGPIPE), then judges it as LauncherSucceeded does.
// `remedy` is added to the reason when the program is not installed.
bool RunLauncher(char* const argv[], const char* remedy, int verdictMs, std::string& failure) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    sigset_t none, pipe;
    sigemptyset(&none);
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setsigdefault(&attributes, &pipe);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t child = 0;
    const int error = posix_spawnp(&child, argv[0], &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        failure = std::string("cannot start ") + argv[0] + ": " + std::strerror(error);
        if (error == ENOENT) failure += remedy;
        return false;
    }
    return LauncherSucceeded(child, argv[0], verdictMs, failure);
}

// True when this user's systemd manager listens on its private socket.
bool UserManagerReachable() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || runtime[0] != '/') return false;
    struct stat socket {};
    return ::stat((std::string(runtime) + "/systemd/private").c_str(), &socket) == 0 && S_ISSOCK(socket.st_mode);
}

// What says where a window goes: the caller's values go with the opener,
// and names the caller has not set are unset for it, so that the manager's
// own (another session's display, a stale bus) are never used instead.
constexpr const char* kDisplayVariables[] = {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"};

// Asks the user's systemd manager to run xdg-open on `home` as a unit of its
// own. The file manager then starts with the manager's PATH and the rest of
// the session's environment, this process's display, outside whatever unit
// runs the service and none of its restrictions, and outlives the run: the
// unit lasts as long as any process xdg-open leaves behind.
//
// The unit counts as started only once xdg-open has exited with status 0
// (it then tells the manager it is ready), so systemd-run's own status says
// whether the opener managed; one still running after kManagerVerdictMs
// is taken to be showing the folder, and its unit waits for it without a
// time limit. True if the opener managed; `failure` says why not otherwise.
bool LaunchThroughUserManager(const std::string& home, std::string& failure) {
    std::vector<std::string> words = {"systemd-run", "--user", "--quiet", "--collect",
                                      "--property=ExitType=cgroup", "--property=Type=notify",
                                      "--property=NotifyAccess=main", "--property=TimeoutStartSec=infinity",
                                      "--description=File manager opened by the Tandrel service"};
    for (const char* name : kDisplayVariables) {
        const char* value = std::getenv(name);
        words.push_back(value ? std::string("--setenv=") + name + "=" + value
                              : std::string("--property=UnsetEnvironment=") + name);
    }
    for (const char* word : {"--", "/bin/sh", "-c", "xdg-open \"$1\" && exec systemd-notify --ready", "sh"}) {
        words.push_back(word);
    }
    words.push_back(home);
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    return RunLauncher(argv.data(), "", kManagerVerdictMs, failure);
}

}  // namespace

bool PosixPlatform::LaunchFileManager() {
    const std::string home = HomeDirectory();
    if (home.empty()) {
        failure = "no home folder to open: HOME is not an absolute path, nor is the home in the password database";
        return false;
    }
    // Where the user's manager cannot be asked, or refuses, xdg-open is
    // started here: a terminal outside a systemd session, a manager too old
    // for the unit's settings.
    if (UserManagerReachable() && LaunchThroughUserManager(home, failure)) return true;

    char program[] = "xdg-open";
    char* argv[] = {program, const_cast<char*>(home.c_str()), nullptr};
    return RunLauncher(argv, ": install xdg-utils", kLauncherVerdictMs, failure);
}

void PrepareProcess() {
    // Descriptors 0 to 2 must be taken before anything is opened: with
    // standard output closed the port would become descriptor 1 and the
    // trace would be written to the device.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            ::close(null);
        }
    }
    // An ignored SIGCHLD would make the launcher's exit status unknowable;
    // a reader of the trace that goes away must not end the service before
    // it can launch.
    signal(SIGCHLD, SIG_DFL);
    signal(SIGPIPE, SIG_IGN);
}

Platform& SystemPlatform() {
    static PosixPlatform platform("/sys/class/tty", "/dev");
    return platform;
}
