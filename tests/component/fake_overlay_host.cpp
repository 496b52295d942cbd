// A stand-in overlay host for the supervisor's process tests: `--overlay-host ROLE DIR`. It writes `booted`,
// answers each `ping` with a `pong` and ends on `shutdown` or at the end of its input. Before that, by role:
//   serve                 nothing more;
//   report                writes DIR/report: its argv[1], the descriptors it holds, whether the local API
//                         token is in its environment and whether SIGPIPE is at its default;
//   child-ends-by-itself  starts a child that, 300 ms after this host has gone, writes DIR/marker and ends;
//   child-stays           starts a child that never ends by itself;
//   grandchild-stays      starts a child that starts a grandchild; neither ends by itself, and both run
//                         with an empty environment, so only their parent links lead to them;
//   sleep                 sleeps (what those two run);
//   child-holds-output    starts a child that keeps this host's standard output open and never ends by itself.
// The ids of what it started go to DIR/pids, on one line, once they run.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "overlay/protocol/fd_stream.h"
#include "overlay/protocol/framing.h"

namespace {

using quellix::overlay::protocol::HostEvent;
using quellix::overlay::protocol::ParentCommand;

[[noreturn]] void sleep_forever() {
    for (;;) ::pause();
}

void write_file(const std::string& path, const std::string& text) {
    {
        std::ofstream out(path + ".tmp");
        out << text;
    }
    std::rename((path + ".tmp").c_str(), path.c_str());
}

std::string open_descriptors() {
    std::vector<int> fds;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        int own = ::dirfd(dir);
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            int fd = std::atoi(entry->d_name);
            if (fd != own) fds.push_back(fd);
        }
        ::closedir(dir);
    }
    std::string text;
    for (int fd : fds) text += (text.empty() ? "" : " ") + std::to_string(fd);
    return text;
}

// As the real host keeps its protocol off what it starts: a child holds none of its pipes.
void leave_the_pipes() {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    if (null > 2) ::close(null);
}

pid_t fork_child_that_ends_after(pid_t parent, const std::string& marker) {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    leave_the_pipes();
    while (::getppid() == parent) ::usleep(10'000);
    // Well inside the stop's grace, so that a loaded machine still wakes it before the grace runs out.
    ::usleep(300'000);
    write_file(marker, "ended by itself\n");
    ::_exit(0);
}

// Runs this program again as `sleep`, with nothing in its environment.
[[noreturn]] void become_clean_sleeper(const std::string& dir) {
    char* args[] = {const_cast<char*>("fake_overlay_host"), const_cast<char*>("--overlay-host"),
                    const_cast<char*>("sleep"), const_cast<char*>(dir.c_str()), nullptr};
    char* no_environment[] = {nullptr};
    ::execve("/proc/self/exe", args, no_environment);
    ::_exit(127);
}

pid_t fork_sleeper() {
    pid_t pid = ::fork();
    if (pid == 0) {
        leave_the_pipes();
        sleep_forever();
    }
    return pid;
}

pid_t fork_output_holder() {
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        if (null > 2) ::close(null);
        sleep_forever();
    }
    return pid;
}

int serve() {
    quellix::overlay::protocol::FdSink out(1);
    quellix::overlay::protocol::FdSource in(0);
    quellix::overlay::protocol::FrameReader frames(in);
    if (!write_host_event_frame(out, HostEvent::Booted{1, static_cast<std::uint32_t>(::getpid())})) return 1;
    for (;;) {
        auto read = read_parent_command_frame(frames);
        auto* command = std::get_if<ParentCommand>(&read);
        if (!command) return std::holds_alternative<quellix::overlay::protocol::EndOfStream>(read) ? 0 : 22;
        if (std::holds_alternative<ParentCommand::Shutdown>(command->message)) return 0;
        if (auto* ping = std::get_if<ParentCommand::Ping>(&command->message)) {
            if (!write_host_event_frame(out, HostEvent::Pong{ping->sequence})) return 1;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    const std::string role = argv[2];
    const std::string dir = argv[3];
    if (role == "report") {
        struct sigaction action {};
        ::sigaction(SIGPIPE, nullptr, &action);
        write_file(dir + "/report", std::string(argv[1]) + "\n" + open_descriptors() + "\n" +
                                        (std::getenv("GSI_AGENT_LOCAL_API_TOKEN") ? "token" : "no token") + "\n" +
                                        (action.sa_handler == SIG_DFL ? "sigpipe default" : "sigpipe changed") + "\n");
    } else if (role == "child-ends-by-itself") {
        pid_t child = fork_child_that_ends_after(::getpid(), dir + "/marker");
        write_file(dir + "/pids", std::to_string(child) + "\n");
    } else if (role == "child-stays") {
        write_file(dir + "/pids", std::to_string(fork_sleeper()) + "\n");
    } else if (role == "grandchild-stays") {
        int ids[2];
        if (::pipe(ids) != 0) return 1;
        pid_t child = ::fork();
        if (child == 0) {
            leave_the_pipes();
            pid_t grandchild = ::fork();
            if (grandchild == 0) become_clean_sleeper(dir);
            [[maybe_unused]] auto n = ::write(ids[1], &grandchild, sizeof grandchild);
            become_clean_sleeper(dir);
        }
        pid_t grandchild = 0;
        if (::read(ids[0], &grandchild, sizeof grandchild) != sizeof grandchild) return 1;
        write_file(dir + "/pids", std::to_string(child) + " " + std::to_string(grandchild) + "\n");
    } else if (role == "child-holds-output") {
        write_file(dir + "/pids", std::to_string(fork_output_holder()) + "\n");
    } else if (role == "sleep") {
        sleep_forever();
    } else if (role != "serve") {
        return 2;
    }
    return serve();
}
