// A small program for the process tests, one role per first argument:
//   tree      starts a grandchild and a grandchild that calls setsid, prints "<own> <grandchild> <setsid one>",
//             then sleeps;
//   job-tree  creates a containment job, starts `tree` inside it, then sleeps;
//   orphans   leaves a grandchild and a child behind, each in a session of its own, prints "<grandchild>
//             <child>" and exits: no parent link or group leads to them any more;
//   agent-tree  an agent that leaves a tree behind: a child with a grandchild and a grandchild in a session
//             of its own, and a child in a session of its own; then it exits with code 1;
//   fork-loop TAG  forks without end, each child in a session of its own with a clean environment running
//             `sleep TAG`, keeping the newest 16 (the older ones it kills and reaps); prints "ready" after
//             the first;
//   daemon TAG  starts a daemon by a double fork: a child in a session of its own starts `sleep TAG` with a
//             clean environment and exits at once, so no link, group or mark leads to the daemon; prints
//             "ready" once it runs, then sleeps;
//   job-respawn  creates a containment job and starts `tree` inside it, prints "<keeper> <tree's line>";
//             whenever that member ends, starts it again and prints the same for the new one;
//   job-own-child  creates a containment job, starts `sleep` as a child of its own outside the job and
//             then `sleep` inside it, prints "<own child> <member>", then sleeps;
//   fds       prints the descriptors it holds, in ascending order;
//   sleep     sleeps.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "process_job/process_job.h"

namespace {

[[noreturn]] void sleep_forever() {
    for (;;) ::pause();
}

int tree() {
    pid_t grandchild = ::fork();
    if (grandchild == 0) sleep_forever();
    int ready[2];
    if (::pipe(ready) != 0) return 1;
    pid_t escaped = ::fork();
    if (escaped == 0) {
        ::setsid();
        char byte = 1;
        [[maybe_unused]] auto n = ::write(ready[1], &byte, 1);
        sleep_forever();
    }
    char byte;
    if (::read(ready[0], &byte, 1) != 1) return 1;
    std::printf("%d %d %d\n", ::getpid(), grandchild, escaped);
    std::fflush(stdout);
    sleep_forever();
}

// Forks a child that calls setsid, says so, and sleeps; answers its id once it has.
pid_t fork_escaped() {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        char byte = 1;
        [[maybe_unused]] auto n = ::write(ready[1], &byte, 1);
        sleep_forever();
    }
    ::close(ready[1]);
    char byte;
    bool said = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    return said ? pid : -1;
}

int orphans() {
    int pids[2];
    if (::pipe(pids) != 0) return 1;
    pid_t middle = ::fork();
    if (middle == 0) {
        pid_t grandchild = fork_escaped();
        [[maybe_unused]] auto n = ::write(pids[1], &grandchild, sizeof grandchild);
        ::_exit(grandchild > 0 ? 0 : 1);
    }
    pid_t grandchild = -1;
    if (::read(pids[0], &grandchild, sizeof grandchild) != sizeof grandchild || grandchild <= 0) return 1;
    int status = 0;
    if (::waitpid(middle, &status, 0) != middle || status != 0) return 1;
    pid_t child = fork_escaped();
    if (child <= 0) return 1;
    std::printf("%d %d\n", grandchild, child);
    std::fflush(stdout);
    return 0;
}

int agent_tree() {
    int ready[2];
    if (::pipe(ready) != 0) return 1;
    pid_t child = ::fork();
    if (child == 0) {
        if (::fork() == 0) sleep_forever();
        pid_t escaped = fork_escaped();
        char byte = escaped > 0;
        [[maybe_unused]] auto n = ::write(ready[1], &byte, 1);
        sleep_forever();
    }
    char byte = 0;
    if (child < 0 || ::read(ready[0], &byte, 1) != 1 || !byte) return 2;
    return fork_escaped() > 0 ? 1 : 2;
}

int fork_loop(const char* tag) {
    std::string self = quellix::platform::process_exe(quellix::platform::current_process_id()).value_or("");
    std::deque<pid_t> kept;
    for (bool told = false;;) {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::setsid();
            char* args[] = {const_cast<char*>("job_probe"), const_cast<char*>("sleep"), const_cast<char*>(tag),
                            nullptr};
            char* no_environment[] = {nullptr};
            ::execve(self.c_str(), args, no_environment);
            ::_exit(127);
        }
        if (pid < 0) continue;
        kept.push_back(pid);
        if (kept.size() > 16) {
            ::kill(kept.front(), SIGKILL);
            ::waitpid(kept.front(), nullptr, 0);
            kept.pop_front();
        }
        if (!told) {
            told = true;
            std::printf("ready\n");
            std::fflush(stdout);
        }
    }
}

int start_daemon(const char* tag) {
    std::string self = quellix::platform::process_exe(quellix::platform::current_process_id()).value_or("");
    int ready[2];
    if (::pipe(ready) != 0) return 1;
    pid_t middle = ::fork();
    if (middle == 0) {
        ::setsid();
        if (::fork() == 0) {
            // Told once it is what it will stay: the pipe closes at exec.
            ::fcntl(ready[1], F_SETFD, FD_CLOEXEC);
            ::close(ready[0]);
            char* args[] = {const_cast<char*>("job_probe"), const_cast<char*>("sleep"), const_cast<char*>(tag),
                            nullptr};
            char* no_environment[] = {nullptr};
            ::execve(self.c_str(), args, no_environment);
            ::_exit(127);
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    ::waitpid(middle, nullptr, 0);
    char byte;
    if (::read(ready[0], &byte, 1) != 0) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    sleep_forever();
}

// A containment job of this probe's own and the probe's executable, to start members with; none, with the
// reason on standard error, when either cannot be had.
std::optional<std::pair<quellix::process_job::ProcessJob, std::string>> own_job() {
    using namespace quellix;
    auto job = process_job::ProcessJob::create();
    if (!job) {
        std::fprintf(stderr, "%s\n", job.error().c_str());
        return std::nullopt;
    }
    auto self = platform::process_exe(platform::current_process_id());
    if (!self) {
        std::fprintf(stderr, "%s\n", self.error().c_str());
        return std::nullopt;
    }
    return std::pair{std::move(job).value(), std::move(self).value()};
}

int job_respawn() {
    using namespace quellix;
    auto found = own_job();
    if (!found) return 1;
    auto& [job, self] = *found;
    for (;;) {
        platform::SpawnOptions options;
        options.program = self;
        options.args = {"tree"};
        options.stdout_mode = platform::Stdio::pipe;
        auto child = job.spawn(options);
        if (!child || !job.assign(child.value())) {
            std::fprintf(stderr, "%s\n", child ? "assign failed" : child.error().c_str());
            return 1;
        }
        auto out = child->take_stdout();
        std::string line;
        char c;
        while (::read(out.get(), &c, 1) == 1 && c != '\n') line += c;
        std::printf("%lld %s\n", static_cast<long long>(job.process_group()), line.c_str());
        std::fflush(stdout);
        (void)child->wait();
    }
}

int job_own_child() {
    using namespace quellix;
    auto found = own_job();
    if (!found) return 1;
    auto& [job, self] = *found;
    platform::SpawnOptions options;
    options.program = self;
    options.args = {"sleep"};
    auto own = platform::spawn(options);
    if (!own) return 1;
    auto member = job.spawn(options);
    if (!member || !job.assign(member.value())) return 1;
    std::printf("%lld %lld\n", static_cast<long long>(own->pid()), static_cast<long long>(member->pid()));
    std::fflush(stdout);
    sleep_forever();
}

int job_tree() {
    using namespace quellix;
    auto found = own_job();
    if (!found) return 1;
    auto& [job, self] = *found;
    platform::SpawnOptions options;
    options.program = self;
    options.args = {"tree"};
    auto child = job.spawn(options);
    if (!child) {
        std::fprintf(stderr, "%s\n", child.error().c_str());
        return 1;
    }
    if (auto assigned = job.assign(child.value()); !assigned) {
        std::fprintf(stderr, "%s\n", assigned.error().c_str());
        return 1;
    }
    sleep_forever();
}

int fds() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return 1;
    std::vector<int> open;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        int fd = std::atoi(entry->d_name);
        if (fd != ::dirfd(dir)) open.push_back(fd);
    }
    ::closedir(dir);
    std::sort(open.begin(), open.end());
    std::string line;
    for (int fd : open) line += (line.empty() ? "" : " ") + std::to_string(fd);
    std::printf("%s\n", line.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string role = argc > 1 ? argv[1] : "";
    if (role == "tree") return tree();
    if (role == "job-tree") return job_tree();
    if (role == "orphans") return orphans();
    if (role == "agent-tree") return agent_tree();
    if (role == "fork-loop" && argc > 2) return fork_loop(argv[2]);
    if (role == "job-own-child") return job_own_child();
    if (role == "daemon" && argc > 2) return start_daemon(argv[2]);
    if (role == "job-respawn") return job_respawn();
    if (role == "fds") return fds();
    if (role == "sleep") sleep_forever();
    std::fprintf(stderr, "unknown role\n");
    return 2;
}
