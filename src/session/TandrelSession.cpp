// tandrel-session: gives the serial port to the user in front of the machine.
//
// Every logged-in user's manager may start the service when a device
// appears, but only one of them should hold the port: the user whose session
// is the active one on a seat. This program runs in the user's manager for as
// long as the graphical session lasts and follows logind. While one of the
// user's sessions on a seat is in the foreground, a flag file in the runtime
// folder says so (the service's unit will not start without it) and the
// service is started; when another user's session takes the seat, or this
// user's session ends, the flag goes and the service is stopped, which frees
// the port for the session now in front.
//
// It also decides, with the service's own choice of port, whether there is
// a port to start the service for, and follows udev: when a port arrives
// that the service would choose over the one it listens on (a USB adapter
// plugged into a machine with a UART of its own), the service is restarted
// and takes the new port.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <systemd/sd-device.h>
#include <systemd/sd-event.h>
#include <systemd/sd-login.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "TandrelService.h"

extern char** environ;

namespace {

constexpr char kProgram[] = "tandrel-session";
constexpr char kServiceUnit[] = "tandrel-service.service";
constexpr char kFlagName[] = "/tandrel-service-in-front";

void Sleep(int ms) {
    const timespec pause{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
}

// Runs `systemctl --user VERB... tandrel-service.service` and returns its
// exit status, or -1 when it could not be run (said on standard error).
int Systemctl(std::vector<const char*> words) {
    std::vector<char*> argv{const_cast<char*>("systemctl"), const_cast<char*>("--user")};
    for (const char* word : words) argv.push_back(const_cast<char*>(word));
    argv.push_back(const_cast<char*>(kServiceUnit));
    argv.push_back(nullptr);
    // This program blocks the signals that end it (it reads them from a
    // signalfd); systemctl gets the ordinary mask back.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t child = 0;
    const int error = posix_spawnp(&child, argv[0], nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        std::fprintf(stderr, "%s: cannot run systemctl: %s\n", kProgram, std::strerror(error));
        return -1;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// True while one of `uid`'s sessions is the foreground session of a seat.
// Sessions without a seat (ssh, remote desktops) are always "active" to
// logind, but nobody sits at the device through them.
bool UserIsInFront(uid_t uid) {
    char** sessions = nullptr;
    const int count = sd_uid_get_sessions(uid, 1, &sessions);
    bool inFront = false;
    for (int i = 0; i < count; ++i) {
        char* seat = nullptr;
        char* state = nullptr;
        if (sd_session_get_seat(sessions[i], &seat) >= 0 && sd_session_get_state(sessions[i], &state) >= 0 &&
            std::strcmp(state, "closing") != 0) {
            inFront = true;
        }
        std::free(seat);
        std::free(state);
        std::free(sessions[i]);
    }
    std::free(sessions);
    return inFront;
}

// Starts the service. The user who was in front before may still hold the
// port for a moment (their manager stops their copy as this one starts), and
// then this start fails at the open: it is tried again shortly, a few times.
void StartService() {
    constexpr int kAttempts = 3;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        if (Systemctl({"start"}) != 0) return;
        Sleep(300);
        if (Systemctl({"is-failed", "--quiet"}) != 0) return;  // running, or skipped for want of a port
        if (attempt < kAttempts) Sleep(500);
    }
}

bool HasDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value && value[0]) return true;
    }
    return false;
}

// Creates the flag file that lets the service's unit start. The unit asks
// for a regular file that is not empty, so that nothing else that happens
// to be at that path (a directory, an empty file) lets it run.
bool CreateFlag(const std::string& flag) {
    static const char kText[] = "in front\n";
    const int fd = ::open(flag.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    const bool written = fd >= 0 && ::write(fd, kText, sizeof kText - 1) == static_cast<ssize_t>(sizeof kText - 1);
    const int error = errno;
    if (fd >= 0) ::close(fd);
    if (!written) {
        std::fprintf(stderr, "%s: cannot create %s: %s\n", kProgram, flag.c_str(), std::strerror(error));
    }
    return written;
}

// The port the service would choose now: the same code, the same table.
std::optional<int> BestPort() { return SelectComPort(SystemPlatform()); }

std::string PortName(const std::optional<int>& port) {
    return port ? "COM" + std::to_string(*port) + " (" + SystemPlatform().DevicePath(*port) + ")" : "none";
}

// What the helper knows of the ports while the user is in front: the best
// one when the service was last started for it, kept up to date as udev
// announces serial ports coming and going.
struct Ports {
    bool inFront = false;
    bool known = false;  // whether inFront has been settled since this program started
    std::optional<int> best;
};

// A tty came or went. A port that outranks the one the service was started
// for takes it over: the service is restarted and chooses again. The first
// port to appear starts it (the udev rule does too; a second start is
// nothing). A port that ranks lower changes nothing.
int OnTtyEvent(sd_device_monitor*, sd_device* device, void* data) {
    Ports& ports = *static_cast<Ports*>(data);
    sd_device_action_t action = _SD_DEVICE_ACTION_INVALID;
    if (sd_device_get_action(device, &action) < 0 || (action != SD_DEVICE_ADD && action != SD_DEVICE_REMOVE)) {
        return 0;
    }
    const std::optional<int> best = BestPort();
    const std::optional<int> before = ports.best;
    ports.best = best;
    if (!ports.inFront || !best || (before && *best <= *before)) return 0;
    if (before) {
        std::fprintf(stderr, "%s: %s arrived and outranks %s: the service moves to it\n", kProgram,
                     PortName(best).c_str(), PortName(before).c_str());
        Systemctl({"restart"});
    } else {
        StartService();
    }
    return 0;
}

// Follows udev's announcements of ttys (after its rules ran, so the node
// has its owner and mode). Null, said on standard error, when it cannot.
sd_event* FollowTtys(Ports& ports, sd_device_monitor** monitor) {
    sd_event* event = nullptr;
    int error = sd_event_new(&event);
    if (error >= 0) error = sd_device_monitor_new(monitor);
    if (error >= 0) error = sd_device_monitor_filter_add_match_subsystem_devtype(*monitor, "tty", nullptr);
    if (error >= 0) error = sd_device_monitor_attach_event(*monitor, event);
    if (error >= 0) error = sd_device_monitor_start(*monitor, OnTtyEvent, &ports);
    if (error >= 0) return event;
    std::fprintf(stderr, "%s: cannot follow the serial ports' arrivals (%s): a port plugged in while the service "
                 "listens on another one waits for the next start\n", kProgram, std::strerror(-error));
    *monitor = sd_device_monitor_unref(*monitor);
    sd_event_unref(event);
    return nullptr;
}

}  // namespace

int main() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || runtime[0] != '/') {
        std::fprintf(stderr, "%s: XDG_RUNTIME_DIR is not set: run me from the user's systemd manager\n", kProgram);
        return 1;
    }
    const std::string flag = std::string(runtime) + kFlagName;

    // The manager stops this program with SIGTERM at the session's end.
    sigset_t ending;
    sigemptyset(&ending);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&ending, signal);
    sigprocmask(SIG_BLOCK, &ending, nullptr);
    const int signals = signalfd(-1, &ending, SFD_CLOEXEC);

    if (signals < 0) {
        std::fprintf(stderr, "%s: cannot wait for signals: %s\n", kProgram, std::strerror(errno));
        return 1;
    }
    // The file manager needs the session's display. This program's
    // environment is the user manager's as the desktop left it before
    // starting the session (or the autostart entry did): without one the
    // service would only fail, so it is not let run.
    const bool display = HasDisplay();
    if (!display) {
        std::fprintf(stderr, "%s: the user manager has neither DISPLAY nor WAYLAND_DISPLAY: the desktop did not hand "
                     "them over, so the service will not run in this session\n", kProgram);
    }
    // Without logind (its folders under /run/systemd are missing) there is
    // no telling whose session is in front: the user counts as in front for
    // as long as this runs. Without a display there is nothing to follow.
    sd_login_monitor* monitor = nullptr;
    const int monitorError = display ? sd_login_monitor_new(nullptr, &monitor) : 0;
    if (monitorError < 0) {
        std::fprintf(stderr, "%s: cannot follow the logins (%s): the service runs for this session whether or not "
                     "it is in front\n", kProgram, std::strerror(-monitorError));
        monitor = nullptr;
    }

    Ports ports;
    sd_device_monitor* ttyMonitor = nullptr;
    sd_event* ttyEvents = display ? FollowTtys(ports, &ttyMonitor) : nullptr;

    const uid_t uid = getuid();
    ::unlink(flag.c_str());
    bool& inFront = ports.inFront;
    for (;;) {
        // The first look settles the service either way: this program may
        // have been restarted (a crash, by hand) while the user was in the
        // background and the service still held the port.
        const bool nowInFront = display && (!monitor || UserIsInFront(uid));
        if (!ports.known || nowInFront != inFront) {
            ports.known = true;
            inFront = nowInFront;
            if (inFront) {
                // Started only for a port the service would choose; else
                // the port's arrival starts it.
                ports.best = BestPort();
                if (CreateFlag(flag) && ports.best) StartService();
            } else {
                ::unlink(flag.c_str());
                Systemctl({"stop"});
            }
        }
        pollfd waiters[] = {{signals, POLLIN, 0}, {-1, 0, 0}, {-1, 0, 0}};
        if (ttyEvents) waiters[2] = {sd_event_get_fd(ttyEvents), POLLIN, 0};
        int wait = -1;
        if (monitor) {
            waiters[1].fd = sd_login_monitor_get_fd(monitor);
            waiters[1].events = static_cast<short>(sd_login_monitor_get_events(monitor));
            uint64_t timeout = 0;
            if (sd_login_monitor_get_timeout(monitor, &timeout) >= 0 && timeout != UINT64_MAX) {
                timespec now{};
                clock_gettime(CLOCK_MONOTONIC, &now);
                const uint64_t nowUs = now.tv_sec * 1000000ULL + now.tv_nsec / 1000;
                wait = timeout > nowUs ? static_cast<int>((timeout - nowUs + 999) / 1000) : 0;
            }
        }
        if (poll(waiters, 3, wait) < 0 && errno != EINTR) break;
        if (waiters[0].revents) break;
        if (monitor) sd_login_monitor_flush(monitor);
        if (ttyEvents && waiters[2].revents) {
            while (sd_event_run(ttyEvents, 0) > 0) {
            }
        }
    }

    ::unlink(flag.c_str());
    if (inFront) Systemctl({"stop", "--no-block"});  // the manager may be on its way out
    if (monitor) sd_login_monitor_unref(monitor);
    sd_device_monitor_unref(ttyMonitor);
    sd_event_unref(ttyEvents);
    return 0;
}
