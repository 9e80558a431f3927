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
//
// Started by the autostart entry of a desktop without systemd's session
// handling, it lasts as long as that session and at its end unsets in the
// user manager what the entry handed over for it.
//
// And it starts the next run after each launch (the unit does not restart
// itself), at once, unless the device keeps signalling: then the pacer of
// LaunchPacer.h decides how long the next run waits, and while it waits the
// flag is gone, so that nothing else (the device's udev rule) starts one.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-device.h>
#include <systemd/sd-event.h>
#include <systemd/sd-login.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "LaunchPacer.h"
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

// The seat of the device on `port`: udev's ID_SEAT for it, as logind
// assigns devices to seats; seat0, where every device is that no seat
// claims, when it has none or there is no port.
std::string DeviceSeat(const std::optional<int>& port) {
    std::string seat = "seat0";
    if (!port) return seat;
    const std::string path = SystemPlatform().DevicePath(*port);
    sd_device* device = nullptr;
    if (sd_device_new_from_subsystem_sysname(&device, "tty", path.substr(path.rfind('/') + 1).c_str()) >= 0) {
        const char* value = nullptr;
        if (sd_device_get_property_value(device, "ID_SEAT", &value) >= 0 && value && value[0]) seat = value;
        sd_device_unref(device);
    }
    return seat;
}

// True while one of `uid`'s sessions is the foreground session of `seat`,
// the device's: a user in front of another seat of the machine does not sit
// at the device. Sessions without a seat (ssh, remote desktops) are always
// "active" to logind, but nobody sits at the device through them.
bool UserIsInFront(uid_t uid, const std::string& deviceSeat) {
    char** sessions = nullptr;
    const int count = sd_uid_get_sessions(uid, 1, &sessions);
    bool inFront = false;
    for (int i = 0; i < count; ++i) {
        char* seat = nullptr;
        char* state = nullptr;
        if (sd_session_get_seat(sessions[i], &seat) >= 0 && deviceSeat == seat &&
            sd_session_get_state(sessions[i], &state) >= 0 && std::strcmp(state, "closing") != 0) {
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

// What the helper knows: whether the user is in front; the best port when
// the service was last started for it, kept up to date as udev announces
// serial ports coming and going; and how the service's runs have gone.
struct Session {
    std::string flag;
    bool inFront = false;
    bool known = false;  // whether inFront has been settled since this program started
    std::optional<int> best;
    sd_event* events = nullptr;
    sd_bus* bus = nullptr;  // the user manager's own socket
    LaunchPacer pacer;
    std::uint64_t lastExitUs = 0;  // when the last run the helper has seen ended
    sd_event_source* holdOff = nullptr;  // while the next run waits
};

// Lets the service run, and starts it when a port is there for it; else
// the port's arrival starts it. Not while the next run waits.
void Arm(Session& session) {
    if (!session.inFront || session.holdOff) return;
    session.best = BestPort();
    if (CreateFlag(session.flag) && session.best) StartService();
}

// A tty came or went. A port that outranks the one the service was started
// for takes it over: the service is restarted and chooses again. The first
// port to appear starts it (the udev rule does too; a second start is
// nothing). A port that ranks lower changes nothing.
int OnTtyEvent(sd_device_monitor*, sd_device* device, void* data) {
    Session& session = *static_cast<Session*>(data);
    sd_device_action_t action = _SD_DEVICE_ACTION_INVALID;
    if (sd_device_get_action(device, &action) < 0 || (action != SD_DEVICE_ADD && action != SD_DEVICE_REMOVE)) {
        return 0;
    }
    const std::optional<int> best = BestPort();
    const std::optional<int> before = session.best;
    session.best = best;
    if (!session.inFront || session.holdOff || !best || (before && *best <= *before)) return 0;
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
sd_device_monitor* FollowTtys(Session& session) {
    sd_device_monitor* monitor = nullptr;
    int error = sd_device_monitor_new(&monitor);
    if (error >= 0) error = sd_device_monitor_filter_add_match_subsystem_devtype(monitor, "tty", nullptr);
    if (error >= 0) error = sd_device_monitor_attach_event(monitor, session.events);
    if (error >= 0) error = sd_device_monitor_start(monitor, OnTtyEvent, &session);
    if (error >= 0) return monitor;
    std::fprintf(stderr, "%s: cannot follow the serial ports' arrivals (%s): a port plugged in while the service "
                 "listens on another one waits for the next start\n", kProgram, std::strerror(-error));
    return sd_device_monitor_unref(monitor);
}

constexpr char kManager[] = "org.freedesktop.systemd1";
constexpr char kManagerPath[] = "/org/freedesktop/systemd1";
constexpr char kServicePath[] = "/org/freedesktop/systemd1/unit/tandrel_2dservice_2eservice";

void StartNextRun(Session& session) {
    if (!session.inFront || !BestPort()) return;  // the port's arrival starts it
    sd_bus_error error = SD_BUS_ERROR_NULL;
    if (sd_bus_call_method(session.bus, kManager, kManagerPath, "org.freedesktop.systemd1.Manager", "StartUnit",
                           &error, nullptr, "ss", kServiceUnit, "replace") < 0) {
        std::fprintf(stderr, "%s: cannot start %s: %s\n", kProgram, kServiceUnit, error.message);
    }
    sd_bus_error_free(&error);
}

int OnHoldOffOver(sd_event_source*, std::uint64_t, void* data) {
    Session& session = *static_cast<Session*>(data);
    session.holdOff = sd_event_source_unref(session.holdOff);
    Arm(session);
    return 0;
}

// How the service's last run went, as the user manager announces it when
// it changes: the manager forgets an ended unit soon after, so this is read
// from the announcement itself, not asked for afterwards.
struct RunEnd {
    std::uint64_t startedUs = 0, endedUs = 0;  // CLOCK_MONOTONIC; 0 for not said
    int32_t code = 0, status = 0;  // as waitid() gives them
};

bool ReadRunEnd(sd_bus_message* message, RunEnd& run) {
    const char* interface = nullptr;
    if (sd_bus_message_read(message, "s", &interface) < 0 ||
        std::strcmp(interface, "org.freedesktop.systemd1.Service") != 0 ||
        sd_bus_message_enter_container(message, 'a', "{sv}") < 0) {
        return false;
    }
    while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
        const char* name = nullptr;
        int result = sd_bus_message_read(message, "s", &name);
        if (result >= 0 && std::strcmp(name, "ExecMainStartTimestampMonotonic") == 0) {
            result = sd_bus_message_read(message, "v", "t", &run.startedUs);
        } else if (result >= 0 && std::strcmp(name, "ExecMainExitTimestampMonotonic") == 0) {
            result = sd_bus_message_read(message, "v", "t", &run.endedUs);
        } else if (result >= 0 && std::strcmp(name, "ExecMainCode") == 0) {
            result = sd_bus_message_read(message, "v", "i", &run.code);
        } else if (result >= 0 && std::strcmp(name, "ExecMainStatus") == 0) {
            result = sd_bus_message_read(message, "v", "i", &run.status);
        } else if (result >= 0) {
            result = sd_bus_message_skip(message, "v");
        }
        if (result < 0 || sd_bus_message_exit_container(message) < 0) return false;
    }
    return true;
}

// The service's unit changed. A run that ended by itself with status 0 made
// its launch: the next one starts now, or after the pacer's wait.
int OnServiceChanged(sd_bus_message* message, void* data, sd_bus_error*) {
    Session& session = *static_cast<Session*>(data);
    RunEnd run;
    if (!ReadRunEnd(message, run) || run.endedUs == 0 || run.endedUs == session.lastExitUs) return 0;
    session.lastExitUs = run.endedUs;
    constexpr int32_t kExited = 1;  // CLD_EXITED: ended by itself, not by a signal
    if (run.code != kExited || run.status != 0 || !session.inFront || session.holdOff) return 0;
    const std::uint64_t listenedMs = run.endedUs > run.startedUs ? (run.endedUs - run.startedUs) / 1000 : 0;
    const std::uint64_t waitMs = session.pacer.AfterLaunch(listenedMs);
    if (waitMs == 0) {
        StartNextRun(session);
        return 0;
    }
    std::fprintf(stderr, "%s: %s\n", kProgram, session.pacer.HoldOffLine().c_str());
    ::unlink(session.flag.c_str());
    if (sd_event_add_time_relative(session.events, &session.holdOff, CLOCK_MONOTONIC, waitMs * 1000, 0,
                                   OnHoldOffOver, &session) < 0) {
        session.holdOff = nullptr;
        Arm(session);
    }
    return 0;
}

// The unit does not restart itself after a launch: this program does,
// over the user manager's own socket (as systemctl --user does, so no
// session bus is needed), and hears there when a run ends. Sets
// session.bus; leaves it null, said on standard error, when it cannot.
void FollowService(Session& session) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string address = "unix:path=";
    for (const char* c = runtime; *c; ++c) {  // a D-Bus address escapes all but these
        if (std::isalnum(static_cast<unsigned char>(*c)) || std::strchr("-_/.\\*", *c)) {
            address += *c;
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02x", static_cast<unsigned char>(*c));
            address += escaped;
        }
    }
    address += "/systemd/private";
    sd_bus* bus = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int result = sd_bus_new(&bus);
    if (result >= 0) result = sd_bus_set_address(bus, address.c_str());
    if (result >= 0) result = sd_bus_start(bus);
    if (result >= 0) {
        result = sd_bus_match_signal(bus, nullptr, nullptr, kServicePath, "org.freedesktop.DBus.Properties",
                                     "PropertiesChanged", OnServiceChanged, &session);
    }
    if (result >= 0) {
        result = sd_bus_call_method(bus, kManager, kManagerPath, "org.freedesktop.systemd1.Manager", "Subscribe",
                                    &error, nullptr, nullptr);
    }
    if (result >= 0) result = sd_bus_attach_event(bus, session.events, 0);
    if (result >= 0) {
        session.bus = bus;
        return;
    }
    std::fprintf(stderr, "%s: cannot follow the service's runs (%s): after a launch it waits for the device to "
                 "come again\n", kProgram, error.message ? error.message : std::strerror(-result));
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
}

// What the autostart entry handed the user manager for the session that
// started this program (desktops without systemd's session handling): that
// session's id and the names it set.
struct Handover {
    std::string session;
    std::vector<std::string> names;
};

// Read once, and removed: it speaks only to the program started after it.
std::optional<Handover> ReadHandover(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "re");
    if (!file) return std::nullopt;
    ::unlink(path.c_str());
    Handover handover;
    char line[4096];
    for (int number = 0; number < 2 && std::fgets(line, sizeof line, file); ++number) {
        std::string text(line);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        if (number == 0) {
            handover.session = text;
            continue;
        }
        for (size_t start = 0, end; start < text.size(); start = end + 1) {
            end = text.find(' ', start);
            if (end == std::string::npos) end = text.size();
            if (end > start) handover.names.push_back(text.substr(start, end - start));
        }
    }
    std::fclose(file);
    if (handover.session.empty()) return std::nullopt;
    return handover;
}

bool SessionOver(const std::string& id) {
    char* state = nullptr;
    const bool over = sd_session_get_state(id.c_str(), &state) < 0 || std::strcmp(state, "closing") == 0;
    std::free(state);
    return over;
}

// Unsets in the user manager those of `names` that still hold the values
// this program started with, the session's: a session that came since may
// have handed over its own.
void TakeBack(sd_bus* bus, const std::vector<std::string>& names) {
    char** environment = nullptr;
    if (!bus || sd_bus_get_property_strv(bus, kManager, kManagerPath, "org.freedesktop.systemd1.Manager",
                                         "Environment", nullptr, &environment) < 0) {
        return;
    }
    std::vector<std::string> ours;
    for (const std::string& name : names) {
        const char* value = std::getenv(name.c_str());
        for (char** entry = environment; value && *entry; ++entry) {
            if (name + "=" + value == *entry) ours.push_back(name);
        }
    }
    for (char** entry = environment; *entry; ++entry) std::free(*entry);
    std::free(environment);
    if (ours.empty()) return;
    std::vector<char*> list;
    for (std::string& name : ours) list.push_back(&name[0]);
    list.push_back(nullptr);
    sd_bus_message* call = nullptr;
    if (sd_bus_message_new_method_call(bus, &call, kManager, kManagerPath, "org.freedesktop.systemd1.Manager",
                                       "UnsetEnvironment") >= 0 &&
        sd_bus_message_append_strv(call, list.data()) >= 0) {
        sd_bus_call(bus, call, 0, nullptr, nullptr);
    }
    sd_bus_message_unref(call);
}

}  // namespace

int main() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || runtime[0] != '/') {
        std::fprintf(stderr, "%s: XDG_RUNTIME_DIR is not set: run me from the user's systemd manager\n", kProgram);
        return 1;
    }
    Session session;
    session.flag = std::string(runtime) + kFlagName;
    const std::string& flag = session.flag;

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

    // Started by the autostart entry: this program lasts as long as that
    // session, and takes back at its end what the entry handed over.
    const std::optional<Handover> handover =
        display ? ReadHandover(std::string(runtime) + "/tandrel-session.imported") : std::nullopt;

    // udev's announcements, the user manager's news of the service's runs
    // and the pacer's waits: one event loop, polled beside the rest.
    sd_device_monitor* ttyMonitor = nullptr;
    if (display && sd_event_new(&session.events) >= 0) {
        ttyMonitor = FollowTtys(session);
        FollowService(session);
    }

    const uid_t uid = getuid();
    ::unlink(flag.c_str());
    bool& inFront = session.inFront;
    for (;;) {
        // The first look settles the service either way: this program may
        // have been restarted (a crash, by hand) while the user was in the
        // background and the service still held the port.
        if (handover && monitor && SessionOver(handover->session)) {
            TakeBack(session.bus, handover->names);
            break;
        }
        const bool nowInFront = display && (!monitor || UserIsInFront(uid, DeviceSeat(BestPort())));
        if (!session.known || nowInFront != inFront) {
            session.known = true;
            inFront = nowInFront;
            if (inFront) {
                Arm(session);
            } else {
                ::unlink(flag.c_str());
                Systemctl({"stop"});
            }
        }
        // Everything that is due, until nothing is left: the last round also
        // sets up what its descriptor waits for (the timers, the bus's
        // wishes), so it must come before every poll.
        if (session.events) {
            while (sd_event_run(session.events, 0) > 0) {
            }
        }
        pollfd waiters[] = {{signals, POLLIN, 0}, {-1, 0, 0}, {-1, 0, 0}};
        if (session.events) waiters[2] = {sd_event_get_fd(session.events), POLLIN, 0};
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
    }

    ::unlink(flag.c_str());
    if (inFront) Systemctl({"stop", "--no-block"});  // the manager may be on its way out
    if (monitor) sd_login_monitor_unref(monitor);
    sd_device_monitor_unref(ttyMonitor);
    sd_event_source_unref(session.holdOff);
    sd_bus_flush_close_unref(session.bus);
    sd_event_unref(session.events);
    return 0;
}
