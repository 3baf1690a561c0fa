// POSIX half of the operating-system layer.
#include "platform/platform.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kestrune {

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

std::filesystem::path path_from_utf8(const std::string& text) { return std::filesystem::path(text); }

std::string path_to_utf8(const std::filesystem::path& path) { return path.string(); }

void prepare_console() {}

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

// Reads both pipes until each reaches its end, so neither can fill up and stall the child.
void drain(Pipe& out, Pipe& err, const OutputSink& out_sink, const OutputSink& err_sink) {
    char buffer[65536];
    while (out.read_end >= 0 || err.read_end >= 0) {
        pollfd fds[2];
        nfds_t count = 0;
        Pipe* owners[2];
        const OutputSink* sinks[2];
        if (out.read_end >= 0) fds[count] = {out.read_end, POLLIN, 0}, owners[count] = &out, sinks[count++] = &out_sink;
        if (err.read_end >= 0) fds[count] = {err.read_end, POLLIN, 0}, owners[count] = &err, sinks[count++] = &err_sink;
        if (::poll(fds, count, -1) < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("cannot read program output: " + system_error_text(errno));
        }
        for (nfds_t k = 0; k < count; ++k) {
            if (fds[k].revents == 0) continue;
            const ssize_t n = ::read(fds[k].fd, buffer, sizeof buffer);
            if (n > 0) {
                (*sinks[k])(std::string_view(buffer, static_cast<std::size_t>(n)));
            } else if (n == 0 || errno != EINTR) {
                owners[k]->close_read();
            }
        }
    }
}

int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw std::runtime_error("cannot wait for program: " + system_error_text(errno));
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& arguments, const OutputSink& standard_error_sink) {
    if (arguments.empty()) throw std::invalid_argument("run_process needs a program name");
    flush_console();

    Pipe out;
    Pipe err;
    SpawnActions spawn;
    posix_spawn_file_actions_addopen(&spawn.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&spawn.actions, out.write_end, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&spawn.actions, err.write_end, STDERR_FILENO);

    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int error = posix_spawnp(&pid, argv[0], &spawn.actions, nullptr, argv.data(), environ);
    if (error == ENOENT) throw ProgramNotFound(arguments[0] + ": program not found on PATH");
    if (error != 0) throw std::runtime_error(arguments[0] + ": cannot start program: " + system_error_text(error));
    out.close_write();
    err.close_write();

    ProcessResult result;
    try {
        const OutputSink capture_out = [&](std::string_view piece) { result.standard_output.append(piece); };
        const OutputSink capture_err = [&](std::string_view piece) { result.standard_error.append(piece); };
        drain(out, err, capture_out, standard_error_sink ? standard_error_sink : capture_err);
    } catch (...) {
        ::kill(pid, SIGKILL);
        wait_for(pid);
        throw;
    }
    result.exit_status = wait_for(pid);
    return result;
}

std::filesystem::path temporary_folder() {
    const char* folder = std::getenv("TMPDIR");
    if (folder != nullptr && *folder != '\0') return std::filesystem::path(folder);
    return std::filesystem::path("/tmp");
}

std::filesystem::path create_unique_file(const std::filesystem::path& folder, const std::string& prefix,
                                         const std::string& suffix) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = random_file_name(prefix, suffix);
        const std::filesystem::path candidate = folder / name;
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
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

std::vector<std::filesystem::path> list_folder_matching(const std::filesystem::path& folder, const std::string& suffix) {
    std::vector<std::filesystem::path> entries;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.front() == '.' || name.size() < suffix.size()) continue;
        if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) entries.push_back(folder / name);
    }
    return entries;
}

void replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) {
        throw std::runtime_error("cannot move " + from.string() + " to " + to.string() + ": " +
                                 system_error_text(errno));
    }
}

// ---- Interruption: a fixed table that the signal handler can read without allocating ----------

namespace {

constexpr int cleanup_slots = 8;
constexpr std::size_t cleanup_path_size = 4096;

struct CleanupSlot {
    std::atomic<bool> used{false};
    char path[cleanup_path_size];
};

CleanupSlot interrupt_cleanup_table[cleanup_slots];

extern "C" void remove_registered_files_and_exit(int signal_number) {
    for (auto& slot : interrupt_cleanup_table) {
        if (slot.used.load()) ::unlink(slot.path);
    }
    // End the way the signal would have ended us, so the caller sees the interruption.
    std::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

}  // namespace

void install_interrupt_cleanup() {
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
        if (slot.used.load()) continue;
        std::memcpy(slot.path, text.c_str(), text.size() + 1);
        slot.used.store(true);
        return k;
    }
    return -1;
}

void unregister_interrupt_cleanup(int slot) {
    if (slot >= 0 && slot < cleanup_slots) interrupt_cleanup_table[slot].used.store(false);
}

}  // namespace kestrune
