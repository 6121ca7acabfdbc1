#include "runtime/registry_watcher.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/registry.h"
#include "runtime/immortal.h"
#include "runtime/settings.h"
#include "runtime/trace.h"

namespace {

std::atomic<TraceSettingsOrigin> g_TraceOrigin{TraceSettingsOrigin::None};

// Start and stop state. Never destroyed: process detach still stops the
// watcher after the static objects may be gone.
std::mutex& WatcherLock() {
    static ImmortalObject<std::mutex> lock;
    return lock.Get();
}
__attribute__((constructor)) void InstallWatcherLockForkHandler() {
    pthread_atfork(nullptr, nullptr, [] { RenewInForkedChild(WatcherLock()); });
}
int WatcherStopEvent = -1;  // an eventfd; -1 when none exists
pthread_t WatcherThread;
bool WatcherThreadRunning = false;
pid_t WatcherOwner = 0;  // a forked child has the event but not the thread

// Value changes directly under the key; subkeys (folders) are not watched.
constexpr uint32_t kValueEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE;
constexpr uint32_t kKeyGoneEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED;

enum class WaitResult { Stop, KeyGone, Failed };

// Waits for the stop event or changes of the watched key; reloads the trace
// settings once per batch of value changes.
WaitResult WatchKey(int stopEvent, int notify, int watch) {
    alignas(inotify_event) char events[16 * (sizeof(inotify_event) + 256)];
    for (;;) {
        pollfd waits[2] = {{stopEvent, POLLIN, 0}, {notify, POLLIN, 0}};
        if (poll(waits, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return WaitResult::Failed;
        }
        if (waits[0].revents) return WaitResult::Stop;
        if (!(waits[1].revents & POLLIN)) {
            if (waits[1].revents) return WaitResult::Failed;
            continue;
        }
        bool changed = false;
        bool gone = false;
        for (;;) {
            ssize_t n = read(notify, events, sizeof events);
            if (n <= 0) break;  // drained (non-blocking) or failed
            for (char* at = events; at < events + n;) {
                auto* event = reinterpret_cast<inotify_event*>(at);
                at += sizeof(inotify_event) + event->len;
                if (event->mask & IN_Q_OVERFLOW) changed = true;  // events were lost
                if (event->wd != watch) continue;                 // left over from an earlier watch
                if (event->mask & kKeyGoneEvents) {
                    gone = true;
                } else if ((event->mask & kValueEvents) && !(event->mask & IN_ISDIR) && event->len > 0 &&
                           event->name[0] != '.') {  // "." names: the store's temporary files
                    changed = true;
                }
            }
        }
        if (changed || gone) ReloadTraceSettings();
        if (gone) return WaitResult::KeyGone;
    }
}

// Watches the driver's key (made when missing) for value changes; -1 when
// it cannot be watched.
int WatchDriverKey(int notify) {
    RegistryKey key;
    if (RegistryKey::Create(RegHive::CurrentUser, DriverRegistryKey(), &key) != RegStatus::Ok) return -1;
    return inotify_add_watch(notify, key.Folder().c_str(),
                             kValueEvents | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
}

struct WatcherStart {
    int stopEvent;
    int notify;
    int watch;  // set up before the thread starts: no change after start-up is missed
};

// The watcher thread: one watch cycle per (re)created driver key; ends when
// the stop event is signalled or the key cannot be watched.
void* RegistryWatcherThread(void* argument) {
    WatcherStart start = *static_cast<WatcherStart*>(argument);
    delete static_cast<WatcherStart*>(argument);
    int watch = start.watch;
    while (watch >= 0) {
        WaitResult result = WatchKey(start.stopEvent, start.notify, watch);
        inotify_rm_watch(start.notify, watch);  // fails harmlessly when the key is gone
        if (result != WaitResult::KeyGone) break;
        watch = WatchDriverKey(start.notify);
        // Values written after the key went and before this watch was set
        // raised no event: read them now.
        if (watch >= 0) ReloadTraceSettings();
    }
    close(start.notify);
    close(start.stopEvent);
    return nullptr;
}

int32_t LevelFromText(const std::string& text) {
    return text.empty() ? 0 : ClampTraceLevel(std::strtol(text.c_str(), nullptr, 10));
}

}  // namespace

void SetTraceSettingsOrigin(TraceSettingsOrigin origin) {
    g_TraceOrigin = origin;
}

TraceSettingsOrigin GetTraceSettingsOrigin() {
    return g_TraceOrigin;
}

void ReloadTraceSettings() {
    bool flush, icf, dumpXml;
    {
        std::lock_guard<std::recursive_mutex> lock(TraceLock());
        flush = TraceFlush;
        icf = TraceIcf;
        dumpXml = TraceDumpFileAsXml;
    }
    std::string target;
    std::string levelText;
    ReadTraceSettings(&target, &levelText, &icf, &flush, &dumpXml);
    int32_t level = LevelFromText(levelText);

    // Held while the sink, level and flags change: no line is written to a
    // sink that is being replaced.
    std::lock_guard<std::recursive_mutex> lock(TraceLock());
    TraceSettingsOrigin origin = g_TraceOrigin;
    if (origin == TraceSettingsOrigin::Environment || origin == TraceSettingsOrigin::IniFile) return;

    if (TraceTarget && target.empty()) {
        CloseMainTrace();
        g_TraceOrigin = TraceSettingsOrigin::None;
        return;
    }
    if (!target.empty() && (!TraceTarget || *TraceTarget != target)) {
        CloseMainTrace();
        TraceTarget = target;
        TraceLevelSetting = level;
        TraceFlush = flush;
        TraceIcf = icf;
        TraceDumpFileAsXml = dumpXml;
        OpenTrace();
        g_TraceOrigin = TraceSettingsOrigin::Registry;
        return;
    }
    if (!TraceTarget) return;  // no target before and none now

    if (level != TraceLevelSetting) {
        TraceLevelSetting = level;
        g_Tracer.m_Level = level;
        if (g_Tracer.m_On) TraceLine(-1, "Trace Level: ", std::to_string(level).c_str());
    }
    TraceFlush = flush;
    TraceIcf = icf;
    TraceDumpFileAsXml = dumpXml;
}

void StartRegistryWatcher() {
    std::lock_guard<std::mutex> lock(WatcherLock());
    if (WatcherStopEvent >= 0) return;
    WatcherStopEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (WatcherStopEvent < 0) return;
    WatcherOwner = getpid();

    // A key that cannot be watched leaves the trace settings as they are; as
    // with a thread that cannot start, no later initialisation tries again.
    int notify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (notify < 0) return;
    int watch = WatchDriverKey(notify);
    if (watch < 0) {
        close(notify);
        return;
    }
    // The thread waits on a duplicate of its own: a thread that outlives a
    // bounded stop still finds the signalled event, never a reused number.
    int threadEvent = fcntl(WatcherStopEvent, F_DUPFD_CLOEXEC, 0);
    if (threadEvent < 0) {
        close(notify);
        return;
    }
    auto* start = new WatcherStart{threadEvent, notify, watch};

    // The host's signal handlers keep running on the host's own threads.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    int started = pthread_create(&WatcherThread, nullptr, RegistryWatcherThread, start);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    WatcherThreadRunning = started == 0;
    if (!WatcherThreadRunning) {
        delete start;
        close(notify);
        close(threadEvent);
        return;
    }
    pthread_setname_np(WatcherThread, "kvx_regwatch");
}

void StopRegistryWatcher() {
    std::lock_guard<std::mutex> lock(WatcherLock());
    if (WatcherStopEvent < 0) return;
    if (WatcherOwner != getpid()) {
        // The event is shared with the parent, whose watcher it would stop.
        close(WatcherStopEvent);
        WatcherStopEvent = -1;
        WatcherThreadRunning = false;
        return;
    }
    uint64_t signal = 1;
    while (write(WatcherStopEvent, &signal, sizeof signal) < 0 && errno == EINTR) {
    }
    if (WatcherThreadRunning) {
        // The thread sees the event in its wait and ends at once.
        // A wait of at most a second: a thread held elsewhere (a value file
        // on a slow file system) ends on its own once it sees the event.
        timespec deadline {};
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += 1;
        if (pthread_equal(WatcherThread, pthread_self()) ||
            pthread_timedjoin_np(WatcherThread, nullptr, &deadline) != 0)
            pthread_detach(WatcherThread);
        WatcherThreadRunning = false;
    }
    close(WatcherStopEvent);
    WatcherStopEvent = -1;
}

bool RegistryWatcherRunning() {
    std::lock_guard<std::mutex> lock(WatcherLock());
    return WatcherThreadRunning;
}
