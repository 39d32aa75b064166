// The main thread's message loop on epoll, eventfd, timerfd and signalfd.
#include "platform/linux/epoll_message_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace platform {
namespace {

constexpr std::uint64_t kWakeToken = 1;
constexpr std::uint64_t kSignalToken = 2;
constexpr std::uint64_t kFirstSourceToken = 16;

sigset_t TerminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

[[noreturn]] void ThrowErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

void AddToEpoll(int epoll, int fd, std::uint32_t events, std::uint64_t token) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = token;
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) != 0)
        ThrowErrno("epoll_ctl");
}

itimerspec PeriodicTimerValue(std::chrono::milliseconds period) {
    const auto ms = std::max<std::chrono::milliseconds::rep>(period.count(), 1);
    itimerspec value{};
    value.it_interval.tv_sec = static_cast<time_t>(ms / 1000);
    value.it_interval.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
    value.it_value = value.it_interval;
    return value;
}

} // namespace

void BlockTerminationSignals() {
    const sigset_t set = TerminationSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

EpollMessageLoop::EpollMessageLoop() : m_owner(std::this_thread::get_id()), m_nextToken(kFirstSourceToken) {
    m_epoll.Reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!m_epoll.Valid())
        ThrowErrno("epoll_create1");
    m_wake.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!m_wake.Valid())
        ThrowErrno("eventfd");
    AddToEpoll(m_epoll.Get(), m_wake.Get(), EPOLLIN, kWakeToken);

    // The signalfd only sees these signals while they are blocked (BlockTerminationSignals); until
    // then they keep their default action.
    const sigset_t set = TerminationSignals();
    m_signals.Reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!m_signals.Valid())
        ThrowErrno("signalfd");
    AddToEpoll(m_epoll.Get(), m_signals.Get(), EPOLLIN, kSignalToken);
}

EpollMessageLoop::~EpollMessageLoop() {
    // Tasks are destroyed outside the lock and while every member still lives: a task's captures may
    // hold objects whose destructors post again.
    std::deque<Task> pending;
    {
        std::lock_guard lock(m_tasksMutex);
        pending.swap(m_tasks);
    }
    pending.clear();
}

bool EpollMessageLoop::OnLoopThread() const {
    return m_owner.load() == std::this_thread::get_id();
}

void EpollMessageLoop::Wake() {
    const std::uint64_t one = 1;
    ssize_t written;
    do {
        written = ::write(m_wake.Get(), &one, sizeof one);
    } while (written < 0 && errno == EINTR);
    // EAGAIN means the counter is saturated, so the loop is already due to wake.
}

void EpollMessageLoop::Post(Task task) {
    {
        std::lock_guard lock(m_tasksMutex);
        m_tasks.push_back(std::move(task));
    }
    Wake();
}

void EpollMessageLoop::SetTimer(unsigned id, std::chrono::milliseconds period, Task onTick) {
    assert(OnLoopThread());
    const itimerspec value = PeriodicTimerValue(period);
    auto it = m_timers.find(id);
    if (it != m_timers.end()) {
        // Re-arming resets the expiration count, so a tick of the old period that is already in this
        // wake-up's event list reads nothing and is skipped.
        if (::timerfd_settime(it->second.fd.Get(), 0, &value, nullptr) != 0)
            ThrowErrno("timerfd_settime");
        it->second.onTick = std::make_shared<Task>(std::move(onTick));
        return;
    }
    UniqueFd fd(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!fd.Valid())
        ThrowErrno("timerfd_create");
    if (::timerfd_settime(fd.Get(), 0, &value, nullptr) != 0)
        ThrowErrno("timerfd_settime");
    const std::uint64_t token = m_nextToken++;
    AddToEpoll(m_epoll.Get(), fd.Get(), EPOLLIN, token);
    m_sources.emplace(token, Source{true, id, fd.Get()});
    m_timers.emplace(id, Timer{std::move(fd), token, std::make_shared<Task>(std::move(onTick))});
}

bool EpollMessageLoop::KillTimer(unsigned id) {
    assert(OnLoopThread());
    auto it = m_timers.find(id);
    if (it == m_timers.end())
        return false;
    ::epoll_ctl(m_epoll.Get(), EPOLL_CTL_DEL, it->second.fd.Get(), nullptr);
    m_sources.erase(it->second.token);
    m_timers.erase(it); // closes the timerfd; a running callback keeps its own copy of onTick
    return true;
}

void EpollMessageLoop::WatchFd(int fd, std::uint32_t events, FdCallback callback) {
    assert(OnLoopThread());
    auto it = m_watches.find(fd);
    if (it != m_watches.end()) {
        it->second.callback = std::make_shared<FdCallback>(std::move(callback));
        ModifyFd(fd, events);
        return;
    }
    const std::uint64_t token = m_nextToken++;
    epoll_event event{};
    event.events = events;
    event.data.u64 = token;
    if (::epoll_ctl(m_epoll.Get(), EPOLL_CTL_ADD, fd, &event) != 0) {
        // Only an fd that epoll cannot watch (a regular file) or a closed one gets here.
        std::fprintf(stderr, "velmora: cannot watch fd %d: %s\n", fd, std::strerror(errno));
        assert(false && "WatchFd on an fd epoll cannot watch");
        return;
    }
    m_sources.emplace(token, Source{false, 0, fd});
    m_watches.emplace(fd, Watch{token, std::make_shared<FdCallback>(std::move(callback))});
}

void EpollMessageLoop::ModifyFd(int fd, std::uint32_t events) {
    assert(OnLoopThread());
    auto it = m_watches.find(fd);
    if (it == m_watches.end())
        return;
    epoll_event event{};
    event.events = events;
    event.data.u64 = it->second.token;
    if (::epoll_ctl(m_epoll.Get(), EPOLL_CTL_MOD, fd, &event) != 0)
        std::fprintf(stderr, "velmora: cannot change the watch of fd %d: %s\n", fd, std::strerror(errno));
}

void EpollMessageLoop::UnwatchFd(int fd) {
    assert(OnLoopThread());
    auto it = m_watches.find(fd);
    if (it == m_watches.end())
        return;
    // EBADF here only means the caller closed the fd first, which already removed it from epoll.
    ::epoll_ctl(m_epoll.Get(), EPOLL_CTL_DEL, fd, nullptr);
    m_sources.erase(it->second.token);
    m_watches.erase(it);
}

void EpollMessageLoop::AddPrepareHook(PrepareHook hook) {
    assert(OnLoopThread());
    m_prepareHooks.push_back(std::make_shared<PrepareHook>(std::move(hook)));
}

void EpollMessageLoop::SetTerminationHandler(Task handler) {
    assert(OnLoopThread());
    m_terminationHandler = handler ? std::make_shared<Task>(std::move(handler)) : nullptr;
}

void EpollMessageLoop::Quit(int code) {
    m_exitCode.store(code);
    m_quitRequested.store(true);
    Wake();
}

int EpollMessageLoop::RunPrepareHooks() {
    int timeout = -1;
    // By index, and each hook held by its own reference: a hook may add another.
    for (std::size_t i = 0; i < m_prepareHooks.size() && !m_quitRequested.load(); ++i) {
        const std::shared_ptr<PrepareHook> hook = m_prepareHooks[i];
        const int limit = (*hook)();
        if (limit >= 0 && (timeout < 0 || limit < timeout))
            timeout = limit;
    }
    return timeout;
}

int EpollMessageLoop::Run() {
    assert(!m_running && "EpollMessageLoop::Run is not re-entrant");
    m_owner.store(std::this_thread::get_id());
    m_running = true;
    struct RunningGuard {
        EpollMessageLoop& loop;
        ~RunningGuard() {
            loop.m_running = false;
            loop.m_quitRequested.store(false);
        }
    } guard{*this};

    std::array<epoll_event, 32> events{};
    while (!m_quitRequested.load()) {
        const int timeout = RunPrepareHooks();
        if (m_quitRequested.load())
            break;
        const int count =
            ::epoll_wait(m_epoll.Get(), events.data(), static_cast<int>(events.size()), timeout);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            std::fprintf(stderr, "velmora: the message loop cannot wait: %s\n", std::strerror(errno));
            return -1;
        }
        for (int i = 0; i < count && !m_quitRequested.load(); ++i)
            Dispatch(events[static_cast<std::size_t>(i)].data.u64,
                     events[static_cast<std::size_t>(i)].events);
    }
    return m_exitCode.load();
}

void EpollMessageLoop::Dispatch(std::uint64_t token, std::uint32_t events) {
    if (token == kWakeToken) {
        RunPostedTasks();
        return;
    }
    if (token == kSignalToken) {
        HandleSignals();
        return;
    }
    auto it = m_sources.find(token);
    if (it == m_sources.end())
        return; // removed by an earlier callback of this wake-up
    const Source source = it->second;
    if (source.isTimer)
        FireTimer(source.timerId, token);
    else
        NotifyWatch(source.fd, token, events);
}

void EpollMessageLoop::RunPostedTasks() {
    std::uint64_t counter;
    while (::read(m_wake.Get(), &counter, sizeof counter) < 0 && errno == EINTR) {
    }
    // One batch is what was queued when the wake-up was read; tasks posted meanwhile wait for the
    // next wake-up, so timers and fds are served between batches.
    std::deque<Task> batch;
    {
        std::lock_guard lock(m_tasksMutex);
        batch.swap(m_tasks);
    }
    // Tasks left over when Quit is called (or a task throws) go back to the front of the queue in
    // their order: a later Run starts with them.
    struct Requeue {
        EpollMessageLoop& loop;
        std::deque<Task>& rest;
        ~Requeue() {
            if (rest.empty())
                return;
            {
                std::lock_guard lock(loop.m_tasksMutex);
                loop.m_tasks.insert(loop.m_tasks.begin(), std::make_move_iterator(rest.begin()),
                                    std::make_move_iterator(rest.end()));
            }
            rest.clear();
            loop.Wake();
        }
    } requeue{*this, batch};

    while (!batch.empty() && !m_quitRequested.load()) {
        Task task = std::move(batch.front());
        batch.pop_front();
        if (task)
            task();
    }
}

void EpollMessageLoop::HandleSignals() {
    signalfd_siginfo info;
    while (true) {
        const ssize_t got = ::read(m_signals.Get(), &info, sizeof info);
        if (got < 0 && errno == EINTR)
            continue;
        if (got != static_cast<ssize_t>(sizeof info))
            return;
        if (m_terminationHandler) {
            const std::shared_ptr<Task> handler = m_terminationHandler;
            (*handler)();
        } else {
            Quit(0);
        }
        if (m_quitRequested.load())
            return; // a second signal waits for the next Run, or ends with the process
    }
}

void EpollMessageLoop::FireTimer(unsigned id, std::uint64_t token) {
    auto it = m_timers.find(id);
    if (it == m_timers.end() || it->second.token != token)
        return;
    // However many periods were missed, a late timer fires once.
    std::uint64_t expirations = 0;
    ssize_t got;
    do {
        got = ::read(it->second.fd.Get(), &expirations, sizeof expirations);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof expirations))
        return; // re-armed since epoll reported it
    const std::shared_ptr<Task> onTick = it->second.onTick;
    (*onTick)();
}

void EpollMessageLoop::NotifyWatch(int fd, std::uint64_t token, std::uint32_t events) {
    auto it = m_watches.find(fd);
    if (it == m_watches.end() || it->second.token != token)
        return;
    const std::shared_ptr<FdCallback> callback = it->second.callback;
    (*callback)(events);
}

} // namespace platform
