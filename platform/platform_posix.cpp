// POSIX half of the operating-system layer.
#include "platform/platform.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <optional>
#include <pthread.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <iostream>
#include <map>
#include <mutex>
#include <poll.h>
#include <set>
#include <spawn.h>
#include <thread>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace kestrune {

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

std::filesystem::path path_from_utf8(const std::string& text) { return std::filesystem::path(text); }

std::string path_to_utf8(const std::filesystem::path& path) { return path.string(); }

void prepare_console() {}

bool standard_output_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

int terminal_columns() {
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

void flush_console() {
    std::cout.flush();
    std::fflush(stdout);
}

namespace {

std::string system_error_text(int error) { return std::strerror(error); }

// A pipe whose ends close themselves.
struct Pipe {
    int read_end = -1;
    int write_end = -1;
    Pipe() {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("cannot create a pipe: " + system_error_text(errno));
        read_end = ends[0];
        write_end = ends[1];
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe() {
        close_read();
        close_write();
    }
    void close_read() {
        if (read_end >= 0) ::close(read_end);
        read_end = -1;
    }
    void close_write() {
        if (write_end >= 0) ::close(write_end);
        write_end = -1;
    }
};

struct SpawnActions {
    posix_spawn_file_actions_t actions;
    SpawnActions() { posix_spawn_file_actions_init(&actions); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

// ---- Interruption state shared with the process runner ----------------------------------------

// The signals that stop a run. They are blocked in every thread (the mask is set before any
// thread starts and inherited by each) and taken by sigwait on one thread of their own, so no
// work ever runs inside a signal handler.
constexpr int stopping_signals[] = {SIGINT,  SIGTERM, SIGHUP,    SIGQUIT, SIGUSR1, SIGUSR2,
                                    SIGALRM, SIGPROF, SIGVTALRM, SIGXCPU, SIGXFSZ};

// Set once a stopping signal has arrived; nothing new starts afterwards.
std::atomic<bool> interruption_begun{false};
std::atomic<int> interrupting_signal{0};

// What an interruption must end or remove: the programs started and not yet reaped, and the
// files registered for removal. One lock guards both, so the signal thread never sees a path
// half written or a child that is being started but not yet listed.
struct InterruptTables {
    std::mutex mutex;
    std::set<pid_t> children;
    std::map<int, std::filesystem::path> files;
    int next_file_slot = 0;
};

InterruptTables& interrupt_tables() {
    static InterruptTables tables;
    return tables;
}

// A terminal's Ctrl+C (or a hangup) reaches the whole process group at once: a child can die of
// it before the signal thread has taken our own copy. A child ended by one of the stopping
// signals therefore gets the interruption a moment to show, so the file is reported as
// interrupted rather than failed by its program.
bool ended_by_stopping_signal(int exit_status) {
    return std::find(std::begin(stopping_signals), std::end(stopping_signals), exit_status - 128) !=
           std::end(stopping_signals);
}

void await_interruption_briefly() {
    constexpr auto limit = std::chrono::seconds(2);
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!interruption_begun.load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A started child: listed for the signal thread until it is reaped, killed and reaped if it is
// abandoned. It is taken off the list before it is reaped, so its number is never signalled
// after the system may have given it to another process.
class Child {
public:
    // Called with the tables' lock held, right after the start.
    explicit Child(pid_t pid) : pid_(pid) { interrupt_tables().children.insert(pid); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }
    pid_t pid() const { return pid_; }
    // Waits for the end; returns the exit code, or 128 + the signal number.
    int wait() {
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0) {
            if (errno == EINTR) continue;
            forget();
            throw std::runtime_error("cannot wait for program: " + system_error_text(errno));
        }
        forget();
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
        return -1;
    }
    void kill() { ::kill(pid_, SIGKILL); }

private:
    void forget() {
        reaped_ = true;
        const std::lock_guard<std::mutex> lock(interrupt_tables().mutex);
        interrupt_tables().children.erase(pid_);
    }
    pid_t pid_;
    bool reaped_ = false;
};

// Whether the child has ended, without reaping it.
bool child_has_ended(pid_t pid) {
    siginfo_t info{};
    info.si_pid = 0;
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// A descriptor that becomes readable when the child ends (-1 where the system has none).
class ChildEndNotice {
public:
    explicit ChildEndNotice(pid_t pid) {
#ifdef SYS_pidfd_open
        fd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
        (void)pid;
#endif
    }
    ChildEndNotice(const ChildEndNotice&) = delete;
    ChildEndNotice& operator=(const ChildEndNotice&) = delete;
    ~ChildEndNotice() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// Time in which the child could run. A wait that took far longer than asked for means that this
// process was stopped (Ctrl+Z, SIGSTOP) or the machine slept; the child could not run then, or
// it could and its output waits in the pipe. Either way that time doesn't count as silence.
class RunnableTime {
public:
    static constexpr std::chrono::milliseconds longest_wait{1000};
    void restart() {
        counted_ = {};
        last_ = std::chrono::steady_clock::now();
    }
    // Adds the time since the last call, at most one wait and a margin for a busy machine.
    std::chrono::milliseconds add() {
        const auto now = std::chrono::steady_clock::now();
        const auto passed = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_);
        counted_ += std::min(passed, longest_wait + std::chrono::milliseconds(250));
        last_ = now;
        return counted_;
    }

private:
    std::chrono::milliseconds counted_{};
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

enum class DrainEnd { finished, stalled, abandoned };

nfds_t count_open(const Pipe& out, const Pipe& err) {
    return static_cast<nfds_t>((out.read_end >= 0 ? 1 : 0) + (err.read_end >= 0 ? 1 : 0));
}

constexpr std::chrono::milliseconds output_collecting_pause{10};
// After both streams are closed, how long the child may take to exit.
constexpr std::chrono::milliseconds longest_exit{std::chrono::seconds(30)};

// Reads both pipes until the child has ended, so neither can fill up and stall it, and takes
// what it wrote before its end. Stops early when the child wrote nothing for `silence_limit` of
// time in which it could run, when it closed both streams and didn't exit within a short time,
// or when `wake` becomes readable (the run's owner gave it up). A helper that inherited the
// child's streams doesn't hold the run up: once the child has ended, only what is already in
// the pipes is read.
DrainEnd drain(Pipe& out, Pipe& err, int wake, const Child& child, const OutputSink& out_sink,
               const OutputSink& err_sink, std::chrono::milliseconds silence_limit) {
    char buffer[65536];
    const ChildEndNotice end_notice(child.pid());
    const std::chrono::milliseconds exit_limit = std::min(silence_limit, longest_exit);
    RunnableTime quiet;
    bool child_ended = false;
    auto reading_after_end = std::chrono::steady_clock::time_point::max();
    for (;;) {
        pollfd fds[4];
        nfds_t count = 0;
        Pipe* owners[2];
        const OutputSink* sinks[2];
        if (out.read_end >= 0) fds[count] = {out.read_end, POLLIN, 0}, owners[count] = &out, sinks[count++] = &out_sink;
        if (err.read_end >= 0) fds[count] = {err.read_end, POLLIN, 0}, owners[count] = &err, sinks[count++] = &err_sink;
        const nfds_t streams = count;
        if (streams == 0 && child_ended) return DrainEnd::finished;
        fds[count++] = {wake, POLLIN, 0};
        const bool notice = end_notice.fd() >= 0 && !child_ended;
        if (notice) fds[count++] = {end_notice.fd(), POLLIN, 0};

        const auto counted = quiet.add();
        const auto limit = streams == 0 ? exit_limit : silence_limit;
        if (!child_ended && counted >= limit) return DrainEnd::stalled;
        // Once the child has ended, only what is waiting now is read.
        int timeout = 0;
        if (!child_ended) {
            auto wait = std::min(limit - counted, RunnableTime::longest_wait);
            // Without an end notice, look for the end now and then.
            if (!notice) wait = std::min(wait, std::chrono::milliseconds(streams == 0 ? 20 : 200));
            timeout = static_cast<int>(std::max<long long>(1, wait.count()));
        }
        const int ready = ::poll(fds, count, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("cannot read program output: " + system_error_text(errno));
        }
        if (fds[streams].revents != 0) return DrainEnd::abandoned;
        if (!child_ended && ((notice && fds[streams + 1].revents != 0) || (!notice && child_has_ended(child.pid())))) {
            child_ended = true;
            reading_after_end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            continue;  // what it wrote is in the pipes now
        }
        bool emptied = false;  // a read took all that was waiting
        bool read_any = false;
        for (nfds_t k = 0; k < streams; ++k) {
            if (fds[k].revents == 0) continue;
            const ssize_t n = ::read(fds[k].fd, buffer, sizeof buffer);
            if (n > 0) {
                read_any = true;
                (*sinks[k])(std::string_view(buffer, static_cast<std::size_t>(n)));
                emptied = emptied || static_cast<std::size_t>(n) < sizeof buffer;
            } else if (n == 0 || errno != EINTR) {
                owners[k]->close_read();
            }
        }
        if (read_any || count_open(out, err) < streams) quiet.restart();
        if (child_ended) {
            // A helper that goes on writing into inherited streams is not waited for.
            if (ready == 0 || std::chrono::steady_clock::now() >= reading_after_end) return DrainEnd::finished;
            continue;
        }
        // ffmpeg writes its report in thousands of small pieces. Collecting them for a moment
        // (still watching `wake`) spares it a wake-up of this thread for each one; the pipe
        // holds far more than it writes in that time.
        if (emptied) {
            pollfd wake_only{wake, POLLIN, 0};
            if (::poll(&wake_only, 1, static_cast<int>(output_collecting_pause.count())) > 0) {
                return DrainEnd::abandoned;
            }
        }
    }
}

struct SpawnAttributes {
    posix_spawnattr_t attributes;
    SpawnAttributes() {
        posix_spawnattr_init(&attributes);
        // The child starts with the usual handling of a closed pipe and of its own children,
        // whatever we do with those signals, and with no signal blocked.
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigaddset(&defaults, SIGCHLD);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
};

}  // namespace

// Everything of one run; the drain thread works on it until the child has ended.
struct RunningProcess::Run {
    std::string program;
    Pipe out;
    Pipe err;
    Pipe wake;  // written to when the owner gives the run up
    std::optional<Child> child;
    OutputSink standard_error_sink;
    std::chrono::milliseconds silence_limit{};
    std::size_t kept_output_bytes = default_kept_output_bytes;
    ProcessResult result;
    std::exception_ptr failure;
    std::thread drainer;

    void drain_and_wait() {
        try {
            const OutputSink capture_out = [&](std::string_view piece) {
                append_last_bytes(result.standard_output, piece, kept_output_bytes);
            };
            const OutputSink capture_err = [&](std::string_view piece) {
                append_last_bytes(result.standard_error, piece, kept_output_bytes);
            };
            const DrainEnd end = drain(out, err, wake.read_end, *child, capture_out,
                                       standard_error_sink ? standard_error_sink : capture_err, silence_limit);
            if (end != DrainEnd::finished) {
                child->kill();
                child->wait();
                if (end == DrainEnd::stalled) throw ProgramStalled(program + " stopped responding");
                return;
            }
            result.exit_status = child->wait();
            if (ended_by_stopping_signal(result.exit_status)) await_interruption_briefly();
            // A program ended by the interruption has no result worth reading.
            if (interruption_begun.load()) throw Interrupted("interrupted");
        } catch (...) {
            failure = std::current_exception();
        }
    }
};

RunningProcess::RunningProcess(const std::vector<std::string>& arguments, OutputSink standard_error_sink,
                               std::chrono::milliseconds silence_limit, std::size_t kept_output_bytes)
    : run_(std::make_unique<Run>()) {
    if (arguments.empty()) throw std::invalid_argument("run_process needs a program name");
    run_->program = arguments[0];
    run_->standard_error_sink = std::move(standard_error_sink);
    run_->silence_limit = silence_limit;
    run_->kept_output_bytes = kept_output_bytes;

    SpawnActions spawn;
    posix_spawn_file_actions_addopen(&spawn.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&spawn.actions, run_->out.write_end, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&spawn.actions, run_->err.write_end, STDERR_FILENO);
    SpawnAttributes attributes;

    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    {
        // Started and listed in one step, so that an interruption ends every program it sees
        // started, and none starts after it.
        const std::lock_guard<std::mutex> lock(interrupt_tables().mutex);
        if (interruption_begun.load()) throw Interrupted("interrupted");
        pid_t pid = 0;
        const int error = posix_spawnp(&pid, argv[0], &spawn.actions, &attributes.attributes, argv.data(), environ);
        if (error == ENOENT) throw ProgramNotFound(arguments[0] + ": program not found on PATH");
        if (error != 0) throw std::runtime_error(arguments[0] + ": cannot start program: " + system_error_text(error));
        run_->child.emplace(pid);
    }
    run_->out.close_write();
    run_->err.close_write();
    // The child is killed and reaped by its owner if the thread can't start.
    run_->drainer = std::thread([run = run_.get()] { run->drain_and_wait(); });
}

RunningProcess::~RunningProcess() {
    if (!run_ || !run_->drainer.joinable()) return;
    const char stop = 1;
    [[maybe_unused]] const ssize_t written = ::write(run_->wake.write_end, &stop, 1);
    run_->drainer.join();
}

ProcessResult RunningProcess::wait() {
    if (!run_->drainer.joinable()) throw std::logic_error("a run is waited for once");
    run_->drainer.join();
    if (run_->failure) std::rethrow_exception(run_->failure);
    return std::move(run_->result);
}

ProcessResult run_process(const std::vector<std::string>& arguments, const OutputSink& standard_error_sink,
                          std::chrono::milliseconds silence_limit, std::size_t kept_output_bytes) {
    return RunningProcess(arguments, standard_error_sink, silence_limit, kept_output_bytes).wait();
}

std::filesystem::path temporary_folder() {
    const char* folder = std::getenv("TMPDIR");
    if (folder != nullptr && *folder != '\0') return std::filesystem::path(folder);
    return std::filesystem::path("/tmp");
}

std::optional<std::uint64_t> free_space(const std::filesystem::path& folder) {
    struct statvfs status {};
    if (::statvfs(folder.c_str(), &status) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(status.f_bavail) * static_cast<std::uint64_t>(status.f_frsize);
}

std::filesystem::path create_unique_file(const std::filesystem::path& folder, const std::string& prefix,
                                         const std::string& suffix, FileAccess access) {
    // The mode is what later writers keep: they open the existing file, they don't create it.
    const mode_t mode = access == FileAccess::owner_only ? 0600 : 0666;  // the umask applies to both
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = random_file_name(prefix, suffix);
        const std::filesystem::path candidate = folder / name;
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) {
            ::close(fd);
            return candidate;
        }
        if (errno != EEXIST) {
            throw std::runtime_error("cannot create a file in " + folder.string() + ": " + system_error_text(errno));
        }
    }
    throw std::runtime_error("cannot find a free file name in " + folder.string());
}

std::vector<FolderEntry> list_folder(const std::filesystem::path& folder) {
    if (const auto reason = path_too_long(folder)) throw FolderUnreadable(*reason);
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(folder.c_str()), ::closedir);
    if (!listing) throw FolderUnreadable(system_error_text(errno));
    const int folder_fd = ::dirfd(listing.get());
    std::vector<FolderEntry> entries;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (entry == nullptr) break;
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        // Asked relative to the open folder: a path past the system's limit would not be looked at.
        struct stat own {}, followed {};
        const bool is_folder = ::fstatat(folder_fd, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(own.st_mode);
        const bool regular = ::fstatat(folder_fd, name.c_str(), &followed, 0) == 0 && S_ISREG(followed.st_mode);
        entries.push_back({name, regular, is_folder});
    }
    if (errno != 0) throw FolderUnreadable(system_error_text(errno));
    return entries;
}

std::optional<std::string> path_too_long(const std::filesystem::path& path) {
    // PATH_MAX counts the terminating NUL.
    constexpr std::size_t longest = PATH_MAX - 1;
    if (path.native().size() <= longest) return std::nullopt;
    return "its path of " + std::to_string(path.native().size()) + " bytes is longer than the " + std::to_string(longest) +
           " that the system takes";
}

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

std::optional<FileVersion> file_version(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    return FileVersion{{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)},
                       static_cast<std::uint64_t>(status.st_size),
                       static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec};
}

void copy_permissions(const std::filesystem::path& from, const std::filesystem::path& to) {
    struct stat status {};
    if (::stat(from.c_str(), &status) != 0) {
        throw std::runtime_error("cannot read the permissions of " + from.string() + ": " + system_error_text(errno));
    }
    // The read, write and execute bits only: set-user-ID and the like are not the output's to take.
    if (::chmod(to.c_str(), status.st_mode & 0777) != 0) {
        const int error = errno;
        // What a volume without permission bits answers (the file is this process's own, so
        // "not permitted" is the volume's word, not the owner's).
        if (error == ENOSYS || error == EPERM || error == ENOTSUP || error == EOPNOTSUPP) {
            note_permissions_not_set(to, system_error_text(error));
            return;
        }
        throw std::runtime_error("cannot set the permissions of " + to.string() + ": " + system_error_text(error));
    }
}

namespace {

// Writes the file's data to the disk; throws when the disk refuses it.
void flush_to_disk(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path.string() + ": " + system_error_text(errno));
    const int synced = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    if (synced != 0) throw std::runtime_error("cannot write " + path.string() + " to disk: " + system_error_text(error));
}

std::filesystem::path folder_of(const std::filesystem::path& file) {
    std::filesystem::path folder = file.parent_path();
    return folder.empty() ? std::filesystem::path(".") : folder;
}

// Writes a folder's entries to the disk; throws when the disk refuses it.
void flush_folder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open the folder " + folder.string() + ": " + system_error_text(errno));
    const int synced = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    // A folder some file systems can't flush (EINVAL) keeps its entries as the volume does.
    if (synced != 0 && error != EINVAL) {
        throw std::runtime_error("cannot write the folder " + folder.string() + " to disk: " + system_error_text(error));
    }
}

// Gives `from` the name `to` in one step, then writes the folder's entries to the disk. The name
// is the new file's once renamed: a folder that can't be flushed leaves the rename to the
// volume's own schedule, and the move is not reported as failed for it.
void rename_and_flush_folder(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) {
        throw std::runtime_error("cannot move " + from.string() + " to " + to.string() + ": " +
                                 system_error_text(errno));
    }
    try {
        flush_folder(folder_of(to));
    } catch (const std::runtime_error&) {
    }
}

}  // namespace

void start_writing_to_disk(const std::filesystem::path& file) noexcept {
#ifdef __linux__
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    // Queues the dirty pages for writing and returns; the flush before publishing waits for them.
    (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    ::close(fd);
#else
    (void)file;
#endif
}

void replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    // The data first, then the name: after a crash the output is either the old file or the
    // complete new one.
    flush_to_disk(from);
    rename_and_flush_folder(from, to);
}

std::optional<std::uint64_t> file_link_count(const std::filesystem::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(status.st_nlink);
}

void flush_file_and_folder(const std::filesystem::path& file) {
    flush_to_disk(file);
    flush_folder(folder_of(file));
}

void replace_keeping_identity(const std::filesystem::path& replacement, const std::filesystem::path& target) {
    struct stat status {};
    if (::stat(target.c_str(), &status) != 0) {
        throw std::runtime_error("cannot look at " + target.string() + ": " + system_error_text(errno));
    }
    // The owner only a privileged process may give; the group also the owner, when it is one of
    // theirs. What may not be set stays this process's.
    if (::chown(replacement.c_str(), status.st_uid, status.st_gid) != 0 && errno == EPERM) {
        (void)::chown(replacement.c_str(), static_cast<uid_t>(-1), status.st_gid);
    }
    // chown may clear set-ID bits, which are not kept anyway; the permissions were given before.
    rename_and_flush_folder(replacement, target);
}

WritableFile open_new_or_regular_for_writing(const std::filesystem::path& path, bool keep_content) {
    // Not O_TRUNC: a file with other names is looked at before any of it is emptied. O_NONBLOCK
    // lets a named pipe without a reader fail at once instead of waiting; on a regular file it
    // changes nothing.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int error = errno;
        if (error == ELOOP) throw std::runtime_error("it is a symbolic link, which is not followed");
        if (error == EISDIR) throw std::runtime_error("it is a folder");
        if (error == ENXIO) throw std::runtime_error("it is not a regular file");
        throw std::runtime_error(system_error_text(error));
    }
    WritableFile file(fd);
    struct stat status {};
    if (::fstat(fd, &status) != 0) throw std::runtime_error(system_error_text(errno));
    if (!S_ISREG(status.st_mode)) throw std::runtime_error("it is not a regular file");
    if (status.st_nlink > 1) {
        throw std::runtime_error("the file has another name (a hard link), whose content it would overwrite");
    }
    // Writes wait for the disk as usual.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) throw std::runtime_error(system_error_text(errno));
    if (keep_content) {
        if (::lseek(fd, 0, SEEK_END) < 0) throw std::runtime_error(system_error_text(errno));
    } else if (::ftruncate(fd, 0) != 0) {
        throw std::runtime_error(system_error_text(errno));
    }
    return file;
}

void WritableFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(system_error_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

void WritableFile::truncate(std::uint64_t size) {
    const int fd = static_cast<int>(handle_);
    const auto length = static_cast<off_t>(size);
    int result = 0;
    do {
        result = ::ftruncate(fd, length);
    } while (result != 0 && errno == EINTR);
    if (result != 0 || ::lseek(fd, length, SEEK_SET) < 0) throw std::runtime_error(system_error_text(errno));
}

void WritableFile::close() noexcept {
    if (handle_ != no_handle) ::close(static_cast<int>(handle_));
    handle_ = no_handle;
}

ReadableFile open_regular_for_reading(const std::filesystem::path& path) {
    // O_NONBLOCK: a named pipe without a writer is refused at once instead of waited on.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(system_error_text(errno));
    ReadableFile file(fd);
    struct stat status {};
    if (::fstat(fd, &status) != 0) throw std::runtime_error(system_error_text(errno));
    if (!S_ISREG(status.st_mode)) throw std::runtime_error("it is not a regular file");
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return file;
}

std::size_t ReadableFile::read(char* data, std::size_t size) {
    for (;;) {
        const ssize_t got = ::read(static_cast<int>(handle_), data, size);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) throw std::runtime_error(system_error_text(errno));
    }
}

void ReadableFile::close() noexcept {
    if (handle_ != no_handle) ::close(static_cast<int>(handle_));
    handle_ = no_handle;
}

// ---- Interruption: one thread takes the stopping signals ----------------------------------------

namespace {

// Set while the main thread waits for Enter: nothing is under way then, and an interruption
// ends the program at once.
std::atomic<bool> waiting_for_enter{false};

void signal_children(int signal_number) {
    const std::lock_guard<std::mutex> lock(interrupt_tables().mutex);
    for (const pid_t pid : interrupt_tables().children) ::kill(pid, signal_number);
}

void remove_registered_files() {
    const std::lock_guard<std::mutex> lock(interrupt_tables().mutex);
    for (const auto& [slot, path] : interrupt_tables().files) ::unlink(path.c_str());
    interrupt_tables().files.clear();
}

bool dumps_core_by_default(int signal_number) {
    return signal_number == SIGQUIT || signal_number == SIGXCPU || signal_number == SIGXFSZ;
}

// Ends the program as the signal would have, so the caller sees the interruption, though without
// a core dump for the signals whose default makes one.
[[noreturn]] void end_by_signal(int signal_number) {
    static std::atomic<bool> ending{false};
    if (ending.exchange(true)) {
        for (;;) ::pause();  // the other thread is ending the program
    }
    signal_children(SIGKILL);
    remove_registered_files();
    flush_console();
    if (dumps_core_by_default(signal_number)) std::_Exit(128 + signal_number);
    std::signal(signal_number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal_number);
    std::_Exit(128 + signal_number);
}

// How long the jobs get to unwind after the signal before the program ends anyway, and how
// long the programs they ran get to stop before they are killed.
constexpr std::chrono::seconds unwinding_limit{10};
constexpr std::chrono::seconds children_grace{2};

// The signal thread: waits for the first stopping signal, asks the running programs to stop and
// lets the jobs unwind (they report "interrupted", remove their files and print what they
// hold); end_if_interrupted() then ends the program. A second signal, or jobs that don't
// unwind in time, end it from here.
void watch_signals(sigset_t watched) {
    int signal_number = 0;
    while (sigwait(&watched, &signal_number) != 0) {
    }
    interrupting_signal.store(signal_number);
    {
        const std::lock_guard<std::mutex> lock(interrupt_tables().mutex);
        interruption_begun.store(true);
    }
    if (waiting_for_enter.load()) end_by_signal(signal_number);
    signal_children(SIGTERM);
    const auto started = std::chrono::steady_clock::now();
    bool killed = false;
    for (;;) {
        const timespec pause{0, 50 * 1000 * 1000};
        if (sigtimedwait(&watched, nullptr, &pause) > 0 || waiting_for_enter.load()) end_by_signal(signal_number);
        const auto passed = std::chrono::steady_clock::now() - started;
        if (passed >= unwinding_limit) end_by_signal(signal_number);
        if (!killed && passed >= children_grace) {
            signal_children(SIGKILL);
            killed = true;
        }
    }
}

}  // namespace

bool interruption_requested() { return interruption_begun.load(); }

void install_interrupt_cleanup() {
    // A closed output pipe (the reader of our console went away) is not a reason to stop: the
    // write fails and the files are still finished. Children get the default back (see run_process).
    std::signal(SIGPIPE, SIG_IGN);
    // An inherited "ignore" for SIGCHLD would let the system reap our children before we can
    // wait for them and read their exit status.
    std::signal(SIGCHLD, SIG_DFL);

    sigset_t watched;
    sigemptyset(&watched);
    bool any = false;
    for (const int signal_number : stopping_signals) {
        // A signal ignored by whoever started us (nohup, a background job) stays ignored.
        struct sigaction previous {};
        if (sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
        sigaddset(&watched, signal_number);
        any = true;
    }
    if (!any) return;
    // Blocked here, before any other thread exists, so that every thread inherits the mask and
    // only the signal thread takes them.
    pthread_sigmask(SIG_BLOCK, &watched, nullptr);
    std::thread(watch_signals, watched).detach();
}

void end_if_interrupted() {
    if (!interruption_begun.load()) return;
    end_by_signal(interrupting_signal.load());
}

void mark_waiting_for_enter(bool waiting) {
    waiting_for_enter.store(waiting);
    if (waiting && interruption_begun.load()) end_by_signal(interrupting_signal.load());
}

int register_interrupt_cleanup(const std::filesystem::path& path) {
    const std::lock_guard<std::mutex> lock(interrupt_tables().mutex);
    const int slot = interrupt_tables().next_file_slot++;
    interrupt_tables().files.emplace(slot, path);
    return slot;
}

void unregister_interrupt_cleanup(int slot) {
    if (slot < 0) return;
    const std::lock_guard<std::mutex> lock(interrupt_tables().mutex);
    interrupt_tables().files.erase(slot);
}

}  // namespace kestrune
