// A small program for the process tests, one role per first argument:
//   tree      starts a grandchild and a grandchild that calls setsid, prints "<own> <grandchild> <setsid one>",
//             then sleeps;
//   job-tree  creates a containment job, starts `tree` inside it, then sleeps;
//   fds       prints the descriptors it holds, in ascending order;
//   sleep     sleeps.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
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

int job_tree() {
    using namespace quellix;
    auto job = process_job::ProcessJob::create();
    if (!job) {
        std::fprintf(stderr, "%s\n", job.error().c_str());
        return 1;
    }
    auto self = platform::process_exe(platform::current_process_id());
    if (!self) return 1;
    platform::SpawnOptions options;
    options.program = self.value();
    options.args = {"tree"};
    auto child = job->spawn(options);
    if (!child) {
        std::fprintf(stderr, "%s\n", child.error().c_str());
        return 1;
    }
    if (auto assigned = job->assign(child.value()); !assigned) {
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
    if (role == "fds") return fds();
    if (role == "sleep") sleep_forever();
    std::fprintf(stderr, "unknown role\n");
    return 2;
}
