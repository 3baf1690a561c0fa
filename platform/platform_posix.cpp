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
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <poll.h>
#include <spawn.h>
#include <thread>
#include <sys/ioctl.h>
#include <sys/stat.h>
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

// Programs running now, for the signal handler: it ends them before it removes our files. A
// fixed table of atomics, so the handler can read it without locks or allocation.
// Set by the signal handler (lock-free, so safe there); nothing new starts afterwards.
std::atomic<bool> interruption_begun{false};

constexpr int child_slots = 160;  // two or three programs at a time for each of up to 64 jobs
std::atomic<pid_t> running_children[child_slots];

// Blocks the interrupting signals for a scope, so that a child is never started without being
// in the table the handler reads.
class InterruptsBlocked {
public:
    InterruptsBlocked() {
        sigset_t blocked;
        sigemptyset(&blocked);
        for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&blocked, signal_number);
        pthread_sigmask(SIG_BLOCK, &blocked, &previous_);
    }
    InterruptsBlocked(const InterruptsBlocked&) = delete;
    InterruptsBlocked& operator=(const InterruptsBlocked&) = delete;
    ~InterruptsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

private:
    sigset_t previous_;
};

// A started child: registered for the signal handler, killed and reaped if it is abandoned.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {
        for (int k = 0; k < child_slots; ++k) {
            pid_t free_slot = 0;
            if (running_children[k].compare_exchange_strong(free_slot, pid)) {
                slot_ = k;
                break;
            }
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }
    // Waits for the end; returns the exit code, or 128 + the signal number.
    int wait() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0) {
            if (errno == EINTR) continue;
            forget();
            throw std::runtime_error("cannot wait for program: " + system_error_text(errno));
        }
        forget();
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
        return -1;
    }
    void kill() { ::kill(pid_, SIGKILL); }

private:
    void forget() {
        reaped_ = true;
        if (slot_ >= 0) running_children[slot_].store(0);
        slot_ = -1;
    }
    pid_t pid_;
    int slot_ = -1;
    bool reaped_ = false;
};

enum class DrainEnd { finished, stalled, abandoned };

constexpr std::chrono::milliseconds output_collecting_pause{10};

// Reads both pipes until each reaches its end, so neither can fill up and stall the child.
// Stops early when the child wrote nothing for `silence_limit`, or when `wake` becomes readable
// (the run's owner gave it up).
DrainEnd drain(Pipe& out, Pipe& err, int wake, const OutputSink& out_sink, const OutputSink& err_sink,
               std::chrono::milliseconds silence_limit) {
    char buffer[65536];
    auto last_output = std::chrono::steady_clock::now();
    while (out.read_end >= 0 || err.read_end >= 0) {
        pollfd fds[3];
        nfds_t count = 0;
        Pipe* owners[2];
        const OutputSink* sinks[2];
        if (out.read_end >= 0) fds[count] = {out.read_end, POLLIN, 0}, owners[count] = &out, sinks[count++] = &out_sink;
        if (err.read_end >= 0) fds[count] = {err.read_end, POLLIN, 0}, owners[count] = &err, sinks[count++] = &err_sink;
        fds[count] = {wake, POLLIN, 0};
        const auto silent_for = std::chrono::steady_clock::now() - last_output;
        if (silent_for >= silence_limit) return DrainEnd::stalled;
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(silence_limit - silent_for);
        const int ready = ::poll(fds, count + 1, static_cast<int>(std::min<long long>(wait.count(), 60000)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("cannot read program output: " + system_error_text(errno));
        }
        if (fds[count].revents != 0) return DrainEnd::abandoned;
        bool emptied = false;  // a read took all that was waiting
        for (nfds_t k = 0; k < count; ++k) {
            if (fds[k].revents == 0) continue;
            const ssize_t n = ::read(fds[k].fd, buffer, sizeof buffer);
            if (n > 0) {
                last_output = std::chrono::steady_clock::now();
                (*sinks[k])(std::string_view(buffer, static_cast<std::size_t>(n)));
                emptied = emptied || static_cast<std::size_t>(n) < sizeof buffer;
            } else if (n == 0 || errno != EINTR) {
                owners[k]->close_read();
            }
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
    return DrainEnd::finished;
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
    ProcessResult result;
    std::exception_ptr failure;
    std::thread drainer;

    void drain_and_wait() {
        try {
            const OutputSink capture_out = [&](std::string_view piece) { result.standard_output.append(piece); };
            const OutputSink capture_err = [&](std::string_view piece) { result.standard_error.append(piece); };
            const DrainEnd end = drain(out, err, wake.read_end, capture_out,
                                       standard_error_sink ? standard_error_sink : capture_err, silence_limit);
            if (end != DrainEnd::finished) {
                child->kill();
                child->wait();
                if (end == DrainEnd::stalled) throw ProgramStalled(program + " stopped responding");
                return;
            }
            result.exit_status = child->wait();
        } catch (...) {
            failure = std::current_exception();
        }
    }
};

RunningProcess::RunningProcess(const std::vector<std::string>& arguments, OutputSink standard_error_sink,
                               std::chrono::milliseconds silence_limit)
    : run_(std::make_unique<Run>()) {
    if (arguments.empty()) throw std::invalid_argument("run_process needs a program name");
    flush_console();
    run_->program = arguments[0];
    run_->standard_error_sink = std::move(standard_error_sink);
    run_->silence_limit = silence_limit;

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
        const InterruptsBlocked blocked;
        if (interruption_begun.load()) throw std::runtime_error("interrupted");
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
                          std::chrono::milliseconds silence_limit) {
    return RunningProcess(arguments, standard_error_sink, silence_limit).wait();
}

std::filesystem::path temporary_folder() {
    const char* folder = std::getenv("TMPDIR");
    if (folder != nullptr && *folder != '\0') return std::filesystem::path(folder);
    return std::filesystem::path("/tmp");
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
    std::vector<FolderEntry> entries;
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        std::error_code type_error;
        entries.push_back({it->path().filename().string(), it->is_regular_file(type_error)});
    }
    if (error) throw FolderUnreadable(error.message());
    return entries;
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
        throw std::runtime_error("cannot set the permissions of " + to.string() + ": " + system_error_text(errno));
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

}  // namespace

void replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    // The data first, then the name: after a crash the output is either the old file or the
    // complete new one.
    flush_to_disk(from);
    if (std::rename(from.c_str(), to.c_str()) != 0) {
        throw std::runtime_error("cannot move " + from.string() + " to " + to.string() + ": " +
                                 system_error_text(errno));
    }
    // Best effort: the folder's entry for the new name.
    std::filesystem::path folder = to.parent_path();
    if (folder.empty()) folder = ".";
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// ---- Interruption: a fixed table that the signal handler can read without allocating ----------

namespace {

constexpr int cleanup_slots = 256;  // three files at a time for each of up to 64 jobs
constexpr std::size_t cleanup_path_size = 4096;

struct CleanupSlot {
    // Free, then claimed by one thread while it writes the path, then ready for the handler.
    enum State : int { free_slot, claimed, ready };
    std::atomic<int> state{free_slot};
    bool used() const { return state.load() == ready; }
    char path[cleanup_path_size];
};

CleanupSlot interrupt_cleanup_table[cleanup_slots];

void sleep_briefly() {
    timespec pause{0, 10 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
}

long long monotonic_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Ends the running programs: asked to stop, then, after a short grace, killed; reaped either way,
// so none outlives us and none still writes into a file we are about to remove.
void end_running_children() {
    for (auto& slot : running_children) {
        const pid_t pid = slot.load();
        if (pid > 0) ::kill(pid, SIGTERM);
    }
    const long long deadline = monotonic_ms() + 2000;
    for (;;) {
        bool any_left = false;
        for (auto& slot : running_children) {
            const pid_t pid = slot.load();
            if (pid <= 0) continue;
            const pid_t done = ::waitpid(pid, nullptr, WNOHANG);
            if (done == pid || (done < 0 && errno != EINTR)) {
                slot.store(0);
            } else {
                any_left = true;
            }
        }
        if (!any_left) return;
        if (monotonic_ms() >= deadline) break;
        sleep_briefly();
    }
    for (auto& slot : running_children) {
        const pid_t pid = slot.load();
        if (pid <= 0) continue;
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        slot.store(0);
    }
}

void remove_registered_files() {
    for (auto& slot : interrupt_cleanup_table) {
        if (slot.used()) ::unlink(slot.path);
    }
}

// Only async-signal-safe calls from here on. Other threads go on working meanwhile, so the files
// go first: a job whose program is ended next then finds its staged output gone and can't
// publish it. Files registered after this point are removed as they register.
extern "C" void remove_registered_files_and_exit(int signal_number) {
    const int saved_errno = errno;
    interruption_begun.store(true);
    remove_registered_files();
    end_running_children();
    remove_registered_files();
    // End the way the signal would have ended us, so the caller sees the interruption.
    std::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
    errno = saved_errno;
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

    struct sigaction action {};
    action.sa_handler = remove_registered_files_and_exit;
    sigemptyset(&action.sa_mask);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, signal_number);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        // A signal ignored by whoever started us (nohup, a background job) stays ignored.
        struct sigaction previous {};
        if (sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
        sigaction(signal_number, &action, nullptr);
    }
}

int register_interrupt_cleanup(const std::filesystem::path& path) {
    const std::string& text = path.native();
    if (text.size() >= cleanup_path_size) return -1;
    for (int k = 0; k < cleanup_slots; ++k) {
        auto& slot = interrupt_cleanup_table[k];
        int expected = CleanupSlot::free_slot;
        if (!slot.state.compare_exchange_strong(expected, CleanupSlot::claimed)) continue;
        std::memcpy(slot.path, text.c_str(), text.size() + 1);
        slot.state.store(CleanupSlot::ready);
        // The handler may have swept the table just before this entry appeared.
        if (interruption_begun.load()) ::unlink(slot.path);
        return k;
    }
    return -1;
}

void unregister_interrupt_cleanup(int slot) {
    if (slot >= 0 && slot < cleanup_slots) interrupt_cleanup_table[slot].state.store(CleanupSlot::free_slot);
}

}  // namespace kestrune
