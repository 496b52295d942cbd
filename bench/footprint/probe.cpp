// One measured start of a GUI program: the time from its exec to the map of its first sizeable window,
// and the memory of its whole process tree some seconds later; then it is ended and nothing of it is left.
//
//   quellix_footprint_probe [--settle S] [--map-timeout S] [--min-size PX] [--log FILE] [--verbose] -- PROGRAM ARGS...
//
// Prints one line: "map_ms=<ms> cpu_ms=<ms> pss_kib=<KiB> processes=<n> end=<term|kill|leftN> end_ms=<ms>",
// where cpu_ms is the CPU time the program itself had used when the window was mapped: less swayed by
// other load on the machine than the wall time, it tells extra start-up work from noise.
//
// The map is seen as an X event, not by polling: the probe listens for structure changes on the root
// window before it forks, so no map can slip past, and stamps the MapNotify as soon as it is read.
// The probe is a child subreaper: whatever the program spawns stays in its tree even when it detaches,
// so the memory sum and the clean-up reach all of it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <dirent.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Options {
    double settle_s = 8.0;
    double map_timeout_s = 30.0;
    int min_size = 200;
    bool verbose = false;
    const char* log = nullptr;
    std::vector<char*> command;
};

volatile sig_atomic_t g_interrupted = 0;

void on_signal(int) { g_interrupted = 1; }

double now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double to_ms(const timespec& ts) {
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

[[noreturn]] void usage() {
    std::fprintf(
        stderr,
        "usage: quellix_footprint_probe [--settle S] [--map-timeout S] [--min-size PX] [--log FILE] [--verbose] -- "
        "PROGRAM [ARGS...]\n");
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        if (a == "--") {
            ++i;
            break;
        } else if (a == "--settle") {
            o.settle_s = std::atof(value());
        } else if (a == "--map-timeout") {
            o.map_timeout_s = std::atof(value());
        } else if (a == "--min-size") {
            o.min_size = std::atoi(value());
        } else if (a == "--log") {
            o.log = value();
        } else if (a == "--verbose") {
            o.verbose = true;
        } else {
            usage();
        }
    }
    for (; i < argc; ++i) o.command.push_back(argv[i]);
    if (o.command.empty()) usage();
    o.command.push_back(nullptr);
    return o;
}

struct ProcInfo {
    pid_t ppid = 0;
    char state = '?';
    std::string comm;
};

std::optional<ProcInfo> read_stat(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    // comm may hold spaces and parentheses: it ends at the last ')'.
    auto open = line.find('(');
    auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > line.size()) return std::nullopt;
    ProcInfo info;
    info.comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    rest >> info.state >> info.ppid;
    return info;
}

// Every live process below `root` (not `root` itself), with what /proc says of it.
std::map<pid_t, ProcInfo> descendants(pid_t root) {
    std::map<pid_t, ProcInfo> all;
    if (DIR* dir = opendir("/proc")) {
        while (dirent* entry = readdir(dir)) {
            char* end = nullptr;
            long pid = std::strtol(entry->d_name, &end, 10);
            if (end == entry->d_name || *end != '\0') continue;
            if (auto info = read_stat(static_cast<pid_t>(pid))) all.emplace(static_cast<pid_t>(pid), *info);
        }
        closedir(dir);
    }
    std::map<pid_t, ProcInfo> tree;
    std::set<pid_t> frontier{root};
    while (!frontier.empty()) {
        std::set<pid_t> next;
        for (const auto& [pid, info] : all) {
            if (frontier.count(info.ppid) != 0 && pid != root && tree.count(pid) == 0) {
                tree.emplace(pid, info);
                next.insert(pid);
            }
        }
        frontier = std::move(next);
    }
    return tree;
}

struct Rollup {
    long pss = 0;
    long pss_anon = 0;
    long pss_file = 0;
    long pss_shmem = 0;
    long private_kib = 0;
};

// Empty for a process that has already gone or become a zombie; an error only when it is there and
// yet cannot be read, which would make the sum a lie.
std::optional<Rollup> read_rollup(pid_t pid, std::string& error) {
    std::string path = "/proc/" + std::to_string(pid) + "/smaps_rollup";
    std::ifstream in(path);
    if (!in) {
        if (kill(pid, 0) != 0 && errno == ESRCH) return Rollup{};
        error = "cannot read " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    Rollup r;
    std::string key;
    long value = 0;
    std::string unit;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        if (!(fields >> key >> value)) continue;
        if (key == "Pss:") r.pss = value;
        if (key == "Pss_Anon:") r.pss_anon = value;
        if (key == "Pss_File:") r.pss_file = value;
        if (key == "Pss_Shmem:") r.pss_shmem = value;
        if (key == "Private_Clean:" || key == "Private_Dirty:") r.private_kib += value;
    }
    return r;
}

std::string cmdline(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (char& c : raw) {
        if (c == '\0') c = ' ';
    }
    while (!raw.empty() && raw.back() == ' ') raw.pop_back();
    return raw.size() > 110 ? raw.substr(0, 110) + "..." : raw;
}

// CPU time the process has used so far, over all its threads, ended ones included (10 ms steps).
double cpu_ms(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return -1;
    auto close = line.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(line.substr(close + 2));
    std::vector<std::string> fields;  // from field 3 (state) on: utime is field 14, stime field 15
    for (std::string field; rest >> field;) fields.push_back(field);
    if (fields.size() < 13) return -1;
    long utime = std::stol(fields[11]);
    long stime = std::stol(fields[12]);
    return static_cast<double>(utime + stime) * 1e3 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int pidfd_open(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Reaps whatever has ended among our children, adopted orphans included; notes the program's status.
void reap(pid_t program, std::optional<int>& program_status) {
    int status = 0;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        if (pid == program) program_status = status;
    }
}

std::string describe(int status) {
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
}

class Display {
public:
    bool open(std::string& error) {
        conn_ = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(conn_) != 0) {
            error = "cannot connect to the X display";
            return false;
        }
        root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
        pid_atom_ = intern("_NET_WM_PID");
        uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_void_cookie_t cookie = xcb_change_window_attributes_checked(conn_, root_, XCB_CW_EVENT_MASK, &mask);
        if (xcb_generic_error_t* e = xcb_request_check(conn_, cookie)) {
            std::free(e);
            error = "cannot listen for windows on the root window";
            return false;
        }
        return true;
    }
    ~Display() {
        if (conn_ != nullptr) xcb_disconnect(conn_);
    }
    int fd() const { return xcb_get_file_descriptor(conn_); }
    bool broken() const { return xcb_connection_has_error(conn_) != 0; }
    xcb_connection_t* conn() const { return conn_; }

    // Under a window manager the window is reparented into a frame before it is mapped, and its map
    // no longer reaches the root; listening on the window itself catches it wherever it ends up.
    void follow(xcb_window_t window) {
        uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(conn_, window, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(conn_);
    }

    std::optional<pid_t> window_pid(xcb_window_t window) {
        auto cookie = xcb_get_property(conn_, 0, window, pid_atom_, XCB_ATOM_CARDINAL, 0, 1);
        std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
            xcb_get_property_reply(conn_, cookie, nullptr), &std::free);
        if (!reply || xcb_get_property_value_length(reply.get()) != 4) return std::nullopt;
        return static_cast<pid_t>(*static_cast<uint32_t*>(xcb_get_property_value(reply.get())));
    }

    std::optional<std::pair<int, int>> size(xcb_window_t window) {
        std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> reply(
            xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, window), nullptr), &std::free);
        if (!reply) return std::nullopt;
        return std::pair<int, int>{reply->width, reply->height};
    }

private:
    xcb_atom_t intern(const char* name) {
        auto cookie = xcb_intern_atom(conn_, 0, static_cast<uint16_t>(std::strlen(name)), name);
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
            xcb_intern_atom_reply(conn_, cookie, nullptr), &std::free);
        return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    }

    xcb_connection_t* conn_ = nullptr;
    xcb_window_t root_ = 0;
    xcb_atom_t pid_atom_ = XCB_ATOM_NONE;
};

// Shared with the child, which stamps the moment right before its exec.
struct Launch {
    timespec exec_at{};
    int exec_errno = 0;
};

}  // namespace

int main(int argc, char** argv) {
    Options opt = parse(argc, argv);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);

    std::string error;
    Display display;
    if (!display.open(error)) {
        std::fprintf(stderr, "probe: %s\n", error.c_str());
        return 1;
    }

    void* shared = mmap(nullptr, sizeof(Launch), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        std::perror("probe: mmap");
        return 1;
    }
    auto* launch = new (shared) Launch{};

    pid_t program = fork();
    if (program < 0) {
        std::perror("probe: fork");
        return 1;
    }
    if (program == 0) {
        close(display.fd());
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        signal(SIGHUP, SIG_DFL);
        if (opt.log != nullptr) {
            // The program's own output must not mix with the result line.
            int fd = open(opt.log, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0) {
                launch->exec_errno = errno;
                _exit(127);
            }
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
        }
        clock_gettime(CLOCK_MONOTONIC, &launch->exec_at);
        execvp(opt.command[0], opt.command.data());
        launch->exec_errno = errno;
        _exit(127);
    }
    int program_fd = pidfd_open(program);
    if (program_fd < 0) {
        std::perror("probe: pidfd_open");
        kill(program, SIGKILL);
        return 1;
    }

    std::optional<int> program_status;
    std::string failure;
    double exec_ms = 0;
    double map_ms = -1;
    double map_cpu_ms = -1;
    long pss_kib = 0;
    std::size_t process_count = 0;

    // Phase 1: until the first sizeable window of the tree is mapped.
    double deadline = now_ms() + opt.map_timeout_s * 1e3;
    while (map_ms < 0 && failure.empty()) {
        // Everything that has arrived is taken and stamped before any of it is looked into: the checks
        // below make round trips, which must not delay the stamp of a map queued behind them.
        double seen = now_ms();
        std::vector<xcb_generic_event_t*> batch;
        while (xcb_generic_event_t* event = xcb_poll_for_event(display.conn())) batch.push_back(event);
        for (xcb_generic_event_t* event : batch) {
            uint8_t type = event->response_type & 0x7f;
            if (type == XCB_CREATE_NOTIFY) {
                display.follow(reinterpret_cast<xcb_create_notify_event_t*>(event)->window);
            } else if (type == XCB_MAP_NOTIFY && map_ms < 0) {
                auto* map = reinterpret_cast<xcb_map_notify_event_t*>(event);
                auto owner = display.window_pid(map->window);
                auto size = display.size(map->window);
                bool ours = owner && (*owner == program || descendants(program).count(*owner) != 0);
                bool sizeable = size && size->first >= opt.min_size && size->second >= opt.min_size;
                if (ours && sizeable && !map->override_redirect) {
                    exec_ms = to_ms(launch->exec_at);
                    map_ms = seen - exec_ms;
                    map_cpu_ms = cpu_ms(program);
                    if (opt.verbose) {
                        std::fprintf(stderr, "probe: window 0x%x %dx%d of pid %d mapped after %.1f ms\n", map->window,
                                     size->first, size->second, *owner, map_ms);
                    }
                }
            }
            std::free(event);
        }
        if (map_ms >= 0) break;
        if (display.broken()) {
            failure = "the X connection broke";
            break;
        }
        if (g_interrupted != 0) {
            failure = "interrupted";
            break;
        }
        double left = deadline - now_ms();
        if (left <= 0) {
            failure = "no window was mapped within " + std::to_string(static_cast<int>(opt.map_timeout_s)) + " s";
            break;
        }
        pollfd fds[2] = {{display.fd(), POLLIN, 0}, {program_fd, POLLIN, 0}};
        int n = poll(fds, 2, static_cast<int>(left) + 1);
        if (n > 0 && (fds[1].revents & POLLIN) != 0) {
            reap(program, program_status);
            if (launch->exec_errno != 0) {
                failure = std::string("cannot start it (or open its log): ") + std::strerror(launch->exec_errno);
            } else {
                failure = "it ended before mapping a window (" +
                          (program_status ? describe(*program_status) : std::string("unknown")) + ")";
            }
        }
    }

    // Phase 2: settle, then sum the tree's memory.
    if (failure.empty()) {
        double sample_at = exec_ms + opt.settle_s * 1e3;
        while (failure.empty()) {
            double left = sample_at - now_ms();
            if (left <= 0) break;
            pollfd fds[1] = {{program_fd, POLLIN, 0}};
            if (poll(fds, 1, static_cast<int>(left) + 1) > 0) {
                reap(program, program_status);
                failure = "it ended before the memory was sampled (" +
                          (program_status ? describe(*program_status) : std::string("unknown")) + ")";
            } else if (g_interrupted != 0) {
                failure = "interrupted";
            }
        }
    }
    if (failure.empty()) {
        auto tree = descendants(getpid());
        for (const auto& [pid, info] : tree) {
            if (info.state == 'Z') continue;
            auto rollup = read_rollup(pid, error);
            if (!rollup) {
                failure = error;
                break;
            }
            pss_kib += rollup->pss;
            ++process_count;
            if (opt.verbose) {
                std::fprintf(stderr,
                             "probe:   pid %-7d ppid %-7d pss %7ld KiB (anon %7ld, file %7ld, shmem %6ld; "
                             "private %7ld)  %s\n",
                             pid, info.ppid, rollup->pss, rollup->pss_anon, rollup->pss_file, rollup->pss_shmem,
                             rollup->private_kib, cmdline(pid).c_str());
            }
        }
    }

    // Phase 3: end it, then make sure nothing of the tree is left.
    std::string ending = "term";
    double term_at = now_ms();
    if (!program_status) kill(program, SIGTERM);
    while (!program_status && now_ms() < term_at + 5000) {
        pollfd fds[1] = {{program_fd, POLLIN, 0}};
        if (poll(fds, 1, 50) > 0) reap(program, program_status);
    }
    if (!program_status) {
        ending = "kill";
        kill(program, SIGKILL);
    }
    // What it started gets as long as the program had, and at least a moment after the program is gone.
    double rest_deadline = std::max(term_at + 5000, now_ms() + 2000);
    bool killed_rest = false;
    double end_ms = -1;
    while (true) {
        reap(program, program_status);
        auto left_over = descendants(getpid());
        if (left_over.empty()) {
            end_ms = now_ms() - term_at;
            break;
        }
        if (now_ms() >= rest_deadline) {
            if (killed_rest) {
                if (failure.empty()) failure = "some of its processes could not be ended";
                for (const auto& [pid, info] : left_over) {
                    std::fprintf(stderr, "probe:   still running: pid %d (%s, state %c)\n", pid, info.comm.c_str(),
                                 info.state);
                }
                break;
            }
            std::fprintf(stderr, "probe: %zu process(es) of %s outlived it; killing them:\n", left_over.size(),
                         opt.command[0]);
            for (const auto& [pid, info] : left_over) {
                std::fprintf(stderr, "probe:   pid %d (%s) %s\n", pid, info.comm.c_str(), cmdline(pid).c_str());
                kill(pid, SIGKILL);
            }
            ending = "left" + std::to_string(left_over.size());
            killed_rest = true;
            rest_deadline = now_ms() + 5000;
        }
        usleep(5 * 1000);
    }
    close(program_fd);
    if (opt.verbose && program_status) {
        std::fprintf(stderr, "probe: %s ended with %s, its tree %.0f ms after SIGTERM\n", opt.command[0],
                     describe(*program_status).c_str(), end_ms);
    }

    if (map_ms >= 0 && failure.empty()) {
        std::printf("map_ms=%.1f cpu_ms=%.0f pss_kib=%ld processes=%zu end=%s end_ms=%.0f\n", map_ms, map_cpu_ms,
                    pss_kib, process_count, ending.c_str(), end_ms);
    }
    if (!failure.empty()) {
        std::fprintf(stderr, "probe: %s: %s\n", opt.command[0], failure.c_str());
        return 1;
    }
    return 0;
}
