// One measured start of a GUI program: the time from its exec to the map of its first sizeable window (or
// to a given line on its standard output), and the memory of its whole process tree some seconds later;
// then it is ended and nothing of it is left.
//
//   quellix_footprint_probe [--settle S] [--map-timeout S] [--min-size PX] [--until-line TEXT] [--send LINE]...
//                           [--send-every S LINE] [--preload LIB] [--idle S] [--split TEXT] [--threads FILE]
//                           [--log FILE] [--verbose] -- PROGRAM ARGS...
//
// Prints one line: "start_ms=<ms> cpu_ms=<ms> tree_kib=<KiB> pss_kib=<KiB> rss_kib=<KiB> processes=<n>
// web_processes=<n> [idle fields] [split fields] end=<term|kill|leftN> end_ms=<ms>", where cpu_ms is the CPU
// time the program itself had used by then: less swayed by other load on the machine than the wall time, it
// tells extra start-up work from noise. rss_kib is the plain sum of the processes' resident sizes.
//
// --idle S: after the memory sample the tree is left alone for S more seconds and "idle_cpu=<% of a core>
// idle_wakeups=<per second>" say what its threads used meanwhile (from each thread's schedstat: run time in
// nanoseconds and the number of times it was put on a CPU, which is at least its wake-ups).
// --split TEXT: a process whose command line holds TEXT, with everything below it, is part "b", the rest
// part "a"; each part's memory (its pages counted once within the part), process count and idle figures come
// as a_tree_kib, a_rss_kib, a_processes, a_idle_cpu, a_idle_wakeups and the same with b_.
// --threads FILE: with --idle, a line per thread is added to FILE: "<seconds at rest> <main|host|-> <process
// name> <CPU ms> <times put on a CPU> <thread name>" (main and host as --split tells them apart).
// --close: after the memory sample, the window whose map ended the start is asked to close as a window
// manager asks (WM_DELETE_WINDOW), and the rest begins 2 s later: a program that hides to a tray rests so.
//
// Memory: tree_kib counts every page resident in the tree once, however many of its processes map it,
// and only those pages (from /proc/<pid>/pagemap; reading page frames needs CAP_SYS_ADMIN). Plain PSS,
// also given, splits a page with every other program on the machine that maps it, so it moves with
// whatever else runs (other WebKit programs above all).
//
// The map is seen as an X event, not by polling: the probe listens for structure changes on the root
// window before it forks, so no map can slip past, and stamps the MapNotify as soon as it is read.
// With --until-line the program's standard output comes to the probe instead, and the start ends at the
// first line equal to TEXT. --send writes a line to its standard input right after the start, --send-every
// one every S seconds; its standard input is then a pipe that stays open until the end. --preload puts LIB
// into the program's LD_PRELOAD (the probe's own environment stays without it).
// The probe is a child subreaper: whatever the program spawns stays in its tree even when it detaches,
// so the memory sum and the clean-up reach all of it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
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
#include <unordered_set>
#include <vector>

namespace {

struct Options {
    double settle_s = 8.0;
    double map_timeout_s = 30.0;
    int min_size = 200;
    bool verbose = false;
    const char* log = nullptr;
    std::optional<std::string> until_line;
    const char* preload = nullptr;
    std::vector<std::string> send;
    double send_every_s = 0;
    std::string send_every;
    double idle_s = 0;
    std::optional<std::string> split;
    const char* threads = nullptr;
    bool close = false;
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
        "usage: quellix_footprint_probe [--settle S] [--map-timeout S] [--min-size PX] [--until-line TEXT] "
        "[--send LINE]... [--send-every S LINE] [--preload LIB] [--idle S] [--split TEXT] [--threads FILE] [--close] "
        "[--log FILE] [--verbose] -- PROGRAM "
        "[ARGS...]\n");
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
        } else if (a == "--until-line") {
            o.until_line = value();
        } else if (a == "--send") {
            o.send.emplace_back(value());
        } else if (a == "--send-every") {
            o.send_every_s = std::atof(value());
            o.send_every = value();
            if (o.send_every_s <= 0) usage();
        } else if (a == "--idle") {
            o.idle_s = std::atof(value());
            if (o.idle_s <= 0) usage();
        } else if (a == "--split") {
            o.split = value();
        } else if (a == "--threads") {
            o.threads = value();
        } else if (a == "--close") {
            o.close = true;
        } else if (a == "--preload") {
            o.preload = value();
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
    long rss = 0;
};

// Empty for a process that has already gone or become a zombie; an error only when it is there and
// yet cannot be read, which would make the sum a lie.
std::optional<Rollup> read_rollup(pid_t pid, std::string& error) {
    std::string path = "/proc/" + std::to_string(pid) + "/smaps_rollup";
    std::ifstream in(path);
    if (!in) {
        // Gone, or a zombie that has nothing left to read.
        if (errno == ESRCH || errno == ENOENT || (kill(pid, 0) != 0 && errno == ESRCH)) return Rollup{};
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
        if (key == "Rss:") r.rss = value;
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

// The whole command line with spaces between the arguments; empty for a process that has gone.
std::string full_cmdline(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::replace(raw.begin(), raw.end(), '\0', ' ');
    return raw;
}

// Which processes of `tree` are part "b": those whose command line holds `text`, and their descendants.
std::set<pid_t> split_part(const std::map<pid_t, ProcInfo>& tree, const std::optional<std::string>& text) {
    std::set<pid_t> marked;
    if (!text) return marked;
    for (const auto& [pid, info] : tree) {
        if (full_cmdline(pid).find(*text) != std::string::npos) marked.insert(pid);
    }
    std::set<pid_t> part;
    for (const auto& [pid, info] : tree) {
        for (pid_t at = pid; at > 0;) {
            if (marked.count(at) != 0) {
                part.insert(pid);
                break;
            }
            auto up = tree.find(at);
            if (up == tree.end()) break;
            at = up->second.ppid;
        }
    }
    return part;
}

// What one thread has had of the CPUs: run time in nanoseconds and the number of times it was put on one.
struct ThreadUse {
    std::uint64_t run_ns = 0;
    std::uint64_t slices = 0;
    std::string name;
};

// Every thread of `pid` by its id; empty for a process that has gone.
std::map<pid_t, ThreadUse> thread_use(pid_t pid) {
    std::map<pid_t, ThreadUse> use;
    std::string base = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* dir = opendir(base.c_str())) {
        while (dirent* entry = readdir(dir)) {
            char* end = nullptr;
            long tid = std::strtol(entry->d_name, &end, 10);
            if (end == entry->d_name || *end != '\0') continue;
            std::ifstream in(base + "/" + entry->d_name + "/schedstat");
            ThreadUse u;
            std::uint64_t waited = 0;
            if (!(in >> u.run_ns >> waited >> u.slices)) continue;
            std::ifstream comm(base + "/" + entry->d_name + "/comm");
            std::getline(comm, u.name);
            use.emplace(static_cast<pid_t>(tid), u);
        }
        closedir(dir);
    }
    return use;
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

    // What a window manager sends when the user closes the window.
    void ask_to_close(xcb_window_t window) {
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window;
        message.type = intern("WM_PROTOCOLS");
        message.data.data32[0] = intern("WM_DELETE_WINDOW");
        message.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(conn_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
        xcb_flush(conn_);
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

// Counts each page of a process tree once: the frames resident in the tree's processes, and the swap
// slots of what they have swapped out.
class UniquePages {
public:
    // Adds `pid`'s pages. Only the mappings that hold resident pages are read (smaps says which), so the
    // huge reserved and empty ranges of a JavaScript engine cost next to nothing. False with `error` when
    // the process is there and yet cannot be read; a process that has gone adds nothing.
    bool add(pid_t pid, std::string& error) {
        std::string base = "/proc/" + std::to_string(pid);
        std::ifstream smaps(base + "/smaps");
        int pagemap = open((base + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
        if (!smaps || pagemap < 0) {
            int error_number = errno;
            if (pagemap >= 0) close(pagemap);
            // Gone, or a zombie that has nothing left to read.
            if (error_number == ESRCH || error_number == ENOENT || (kill(pid, 0) != 0 && errno == ESRCH)) return true;
            error = "cannot read the pages of pid " + std::to_string(pid) + ": " + std::strerror(errno);
            return false;
        }
        std::vector<std::pair<unsigned long, unsigned long>> ranges;
        std::string line;
        unsigned long start = 0;
        unsigned long end = 0;
        while (std::getline(smaps, line)) {
            unsigned long a = 0;
            unsigned long b = 0;
            char dash = 0;
            std::istringstream fields(line);
            if (line.rfind("Rss:", 0) == 0) {
                std::string key;
                long kib = 0;
                fields >> key >> kib;
                if (kib > 0 && end > start) ranges.emplace_back(start, end);
            } else if ((fields >> std::hex >> a >> dash >> b) && dash == '-' && line.find(':') > line.find(' ')) {
                start = a;
                end = b;
            }
        }
        const unsigned long page = static_cast<unsigned long>(sysconf(_SC_PAGESIZE));
        std::vector<std::uint64_t> entries(4096);
        bool ok = true;
        for (const auto& [from, to] : ranges) {
            for (unsigned long at = from / page; ok && at < to / page;) {
                std::size_t n = std::min<std::size_t>(entries.size(), to / page - at);
                ssize_t got = pread(pagemap, entries.data(), n * 8, static_cast<off_t>(at * 8));
                if (got <= 0) break;  // the mapping went meanwhile
                std::size_t count = static_cast<std::size_t>(got) / 8;
                for (std::size_t i = 0; i < count; ++i) ok = take(entries[i], error) && ok;
                at += count;
            }
        }
        close(pagemap);
        return ok;
    }

    long kib() const {
        return static_cast<long>((frames_.size() + swapped_.size()) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) /
                                 1024);
    }

private:
    bool take(std::uint64_t entry, std::string& error) {
        constexpr std::uint64_t present = 1ULL << 63;
        constexpr std::uint64_t swapped = 1ULL << 62;
        constexpr std::uint64_t low_bits = (1ULL << 55) - 1;  // frame number, or swap type and offset
        if ((entry & present) != 0) {
            if ((entry & low_bits) == 0) {
                error = "cannot count unique pages: page frame numbers need CAP_SYS_ADMIN";
                return false;
            }
            frames_.insert(entry & low_bits);
        } else if ((entry & swapped) != 0) {
            swapped_.insert(entry & low_bits);
        }
        return true;
    }

    std::unordered_set<std::uint64_t> frames_;
    std::unordered_set<std::uint64_t> swapped_;
};

// Shared with the child, which stamps the moment right before its exec.
struct Launch {
    timespec exec_at{};
    int exec_errno = 0;
};

// The probe's ends of the program's standard input and output, when they are piped: the lines it is sent,
// and the lines it writes, watched for the one that ends its start.
class Feed {
public:
    Feed(const Options& opt, int in, int out, int log) : opt_(opt), in_(in), out_(out), log_(log) {
        for (const auto& line : opt_.send) write_line(line);
        next_send_ = opt_.send_every_s > 0 ? now_ms() + opt_.send_every_s * 1e3 : -1;
    }
    ~Feed() { close_input(); }

    int output_fd() const { return out_; }
    // How long a wait may last before the next line is due; -1: no limit.
    double due_in_ms() const { return next_send_ < 0 ? -1 : std::max(0.0, next_send_ - now_ms()); }
    void send_due() {
        if (next_send_ < 0 || now_ms() < next_send_) return;
        write_line(opt_.send_every);
        next_send_ += opt_.send_every_s * 1e3;
    }
    // Reads what has arrived, without waiting; true once the awaited line has come, stamped at `seen`.
    bool read_output(double seen) {
        char buffer[4096];
        ssize_t n = read(out_, buffer, sizeof buffer);
        if (n <= 0) {
            if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                close(out_);
                out_ = -1;
            }
            return false;
        }
        if (log_ >= 0) (void)!write(log_, buffer, static_cast<std::size_t>(n));
        pending_.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line_seen_at_ && opt_.until_line && line == *opt_.until_line) line_seen_at_ = seen;
        }
        return line_seen_at_.has_value();
    }
    std::optional<double> line_seen_at() const { return line_seen_at_; }
    void close_input() {
        if (in_ >= 0) close(in_);
        in_ = -1;
    }

private:
    void write_line(const std::string& line) {
        if (in_ < 0) return;
        std::string framed = line + "\n";
        if (write(in_, framed.data(), framed.size()) != static_cast<ssize_t>(framed.size())) close_input();
    }

    const Options& opt_;
    int in_;
    int out_;
    int log_;
    double next_send_ = -1;
    std::string pending_;
    std::optional<double> line_seen_at_;
};

}  // namespace

int main(int argc, char** argv) {
    Options opt = parse(argc, argv);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);

    std::string error;
    // Only a start that ends at a map needs the X server.
    const bool watch_x = !opt.until_line;
    Display display;
    if (watch_x && !display.open(error)) {
        std::fprintf(stderr, "probe: %s\n", error.c_str());
        return 1;
    }

    void* shared = mmap(nullptr, sizeof(Launch), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        std::perror("probe: mmap");
        return 1;
    }
    auto* launch = new (shared) Launch{};

    // The program's own output must not mix with the result line.
    int log = -1;
    if (opt.log != nullptr && (log = open(opt.log, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) < 0) {
        std::fprintf(stderr, "probe: cannot open %s: %s\n", opt.log, std::strerror(errno));
        return 1;
    }
    int in_pipe[2] = {-1, -1};
    int out_pipe[2] = {-1, -1};
    if ((!opt.send.empty() || opt.send_every_s > 0) && pipe2(in_pipe, O_CLOEXEC) != 0) {
        std::perror("probe: pipe");
        return 1;
    }
    // Non-blocking: the program's children may hold its standard output open after it has ended.
    if (opt.until_line && pipe2(out_pipe, O_CLOEXEC) != 0) {
        std::perror("probe: pipe");
        return 1;
    }

    pid_t program = fork();
    if (program < 0) {
        std::perror("probe: fork");
        return 1;
    }
    if (program == 0) {
        if (watch_x) close(display.fd());
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        signal(SIGHUP, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        if (log >= 0) {
            dup2(log, STDOUT_FILENO);
            dup2(log, STDERR_FILENO);
        }
        if (in_pipe[0] >= 0) dup2(in_pipe[0], STDIN_FILENO);
        if (out_pipe[1] >= 0) dup2(out_pipe[1], STDOUT_FILENO);
        if (opt.preload) setenv("LD_PRELOAD", opt.preload, 1);
        clock_gettime(CLOCK_MONOTONIC, &launch->exec_at);
        execvp(opt.command[0], opt.command.data());
        launch->exec_errno = errno;
        _exit(127);
    }
    if (in_pipe[0] >= 0) close(in_pipe[0]);
    if (out_pipe[1] >= 0) close(out_pipe[1]);
    if (out_pipe[0] >= 0) fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);
    Feed feed(opt, in_pipe[1], out_pipe[0], log);
    int program_fd = pidfd_open(program);
    if (program_fd < 0) {
        std::perror("probe: pidfd_open");
        kill(program, SIGKILL);
        return 1;
    }

    std::optional<int> program_status;
    std::string failure;
    double exec_ms = 0;
    double start_ms = -1;
    double start_cpu_ms = -1;
    long pss_kib = 0;
    long tree_kib = 0;
    std::size_t process_count = 0;
    std::size_t web_count = 0;

    // Waits at most `limit_ms` for the program's output, its end, the X server (`x`) or the next line to
    // send, and takes what came. False once the program has ended.
    auto pump = [&](double limit_ms, bool x) {
        double wait = limit_ms;
        if (double due = feed.due_in_ms(); due >= 0) wait = std::min(wait, due);
        pollfd fds[3] = {{program_fd, POLLIN, 0}, {feed.output_fd(), POLLIN, 0}, {x ? display.fd() : -1, POLLIN, 0}};
        int n = poll(fds, 3, static_cast<int>(std::max(0.0, wait)) + 1);
        if (n > 0 && (fds[1].revents & (POLLIN | POLLHUP)) != 0) feed.read_output(now_ms());
        feed.send_due();
        if (n > 0 && (fds[0].revents & POLLIN) != 0) {
            if (feed.output_fd() >= 0) feed.read_output(now_ms());  // what it wrote before it ended still counts
            reap(program, program_status);
            return false;
        }
        return true;
    };

    // Phase 1: until the first sizeable window of the tree is mapped, or the awaited line comes.
    xcb_window_t started_window = XCB_WINDOW_NONE;
    double deadline = now_ms() + opt.map_timeout_s * 1e3;
    while (start_ms < 0 && failure.empty()) {
        if (opt.until_line) {
            if (auto at = feed.line_seen_at()) {
                exec_ms = to_ms(launch->exec_at);
                start_ms = *at - exec_ms;
                start_cpu_ms = cpu_ms(program);
                if (opt.verbose)
                    std::fprintf(stderr, "probe: \"%s\" after %.1f ms\n", opt.until_line->c_str(), start_ms);
                break;
            }
        } else {
            // Everything that has arrived is taken and stamped before any of it is looked into: the checks
            // below make round trips, which must not delay the stamp of a map queued behind them.
            double seen = now_ms();
            std::vector<xcb_generic_event_t*> batch;
            while (xcb_generic_event_t* event = xcb_poll_for_event(display.conn())) batch.push_back(event);
            for (xcb_generic_event_t* event : batch) {
                uint8_t type = event->response_type & 0x7f;
                if (type == XCB_CREATE_NOTIFY) {
                    display.follow(reinterpret_cast<xcb_create_notify_event_t*>(event)->window);
                } else if (type == XCB_MAP_NOTIFY && start_ms < 0) {
                    auto* map = reinterpret_cast<xcb_map_notify_event_t*>(event);
                    auto owner = display.window_pid(map->window);
                    auto size = display.size(map->window);
                    bool ours = owner && (*owner == program || descendants(program).count(*owner) != 0);
                    bool sizeable = size && size->first >= opt.min_size && size->second >= opt.min_size;
                    if (ours && sizeable && !map->override_redirect) {
                        started_window = map->window;
                        exec_ms = to_ms(launch->exec_at);
                        start_ms = seen - exec_ms;
                        start_cpu_ms = cpu_ms(program);
                        if (opt.verbose) {
                            std::fprintf(stderr, "probe: window 0x%x %dx%d of pid %d mapped after %.1f ms\n",
                                         map->window, size->first, size->second, *owner, start_ms);
                        }
                    }
                }
                std::free(event);
            }
            if (start_ms >= 0) break;
            if (display.broken()) {
                failure = "the X connection broke";
                break;
            }
        }
        if (g_interrupted != 0) {
            failure = "interrupted";
            break;
        }
        double left = deadline - now_ms();
        if (left <= 0) {
            failure = opt.until_line
                          ? "no line \"" + *opt.until_line + "\" came within " +
                                std::to_string(static_cast<int>(opt.map_timeout_s)) + " s"
                          : "no window was mapped within " + std::to_string(static_cast<int>(opt.map_timeout_s)) + " s";
            break;
        }
        if (!pump(left, watch_x)) {
            if (opt.until_line && feed.line_seen_at()) continue;  // it came just before the end
            if (launch->exec_errno != 0) {
                failure = std::string("cannot start it: ") + std::strerror(launch->exec_errno);
            } else {
                failure = std::string("it ended before ") + (opt.until_line ? "its line came" : "mapping a window") +
                          " (" + (program_status ? describe(*program_status) : std::string("unknown")) + ")";
            }
        }
    }

    // Phase 2: settle, then count the tree's memory.
    if (failure.empty()) {
        double sample_at = exec_ms + opt.settle_s * 1e3;
        while (failure.empty()) {
            double left = sample_at - now_ms();
            if (left <= 0) break;
            if (!pump(left, false)) {
                failure = "it ended before the memory was sampled (" +
                          (program_status ? describe(*program_status) : std::string("unknown")) + ")";
            } else if (g_interrupted != 0) {
                failure = "interrupted";
            }
        }
    }
    // Part "a" at [0], part "b" at [1], the whole tree at [2].
    struct Part {
        long rss_kib = 0;
        long tree_kib = 0;
        std::size_t processes = 0;
        double idle_cpu = 0;
        double idle_wakeups = 0;
    };
    Part parts[3];
    if (failure.empty()) {
        auto tree = descendants(getpid());
        auto in_b = split_part(tree, opt.split);
        UniquePages pages[3];
        for (const auto& [pid, info] : tree) {
            if (info.state == 'Z') continue;
            auto rollup = read_rollup(pid, error);
            int part = in_b.count(pid) != 0 ? 1 : 0;
            if (!rollup || !pages[2].add(pid, error) || (opt.split && !pages[part].add(pid, error))) {
                failure = error;
                break;
            }
            pss_kib += rollup->pss;
            for (int at : {part, 2}) {
                parts[at].rss_kib += rollup->rss;
                ++parts[at].processes;
            }
            ++process_count;
            if (info.comm.rfind("WebKitWebProces", 0) == 0) ++web_count;
            if (opt.verbose) {
                std::fprintf(stderr,
                             "probe:   pid %-7d ppid %-7d pss %7ld KiB (anon %7ld, file %7ld, shmem %6ld; "
                             "private %7ld)  %c %s\n",
                             pid, info.ppid, rollup->pss, rollup->pss_anon, rollup->pss_file, rollup->pss_shmem,
                             rollup->private_kib, opt.split ? (part == 1 ? 'b' : 'a') : ' ', cmdline(pid).c_str());
            }
        }
        for (int at = 0; at < 3; ++at) parts[at].tree_kib = pages[at].kib();
        tree_kib = parts[2].tree_kib;
    }

    // Phase 2b: the tree at rest; threads that start meanwhile count from nothing, ended ones are lost.
    if (failure.empty() && opt.idle_s > 0) {
        if (opt.close && started_window != XCB_WINDOW_NONE) {
            display.ask_to_close(started_window);
            for (double until = now_ms() + 2000; failure.empty() && now_ms() < until;) {
                if (!pump(until - now_ms(), false)) failure = "it ended when asked to close its window";
            }
        }
        std::map<pid_t, ThreadUse> before;
        for (const auto& [pid, info] : descendants(getpid())) {
            for (const auto& [tid, use] : thread_use(pid)) before[tid] = use;
        }
        double from = now_ms();
        double until = from + opt.idle_s * 1e3;
        while (failure.empty()) {
            double left = until - now_ms();
            if (left <= 0) break;
            if (!pump(left, false)) {
                failure = "it ended while at rest (" +
                          (program_status ? describe(*program_status) : std::string("unknown")) + ")";
            } else if (g_interrupted != 0) {
                failure = "interrupted";
            }
        }
        double seconds = (now_ms() - from) / 1e3;
        auto tree = descendants(getpid());
        auto in_b = split_part(tree, opt.split);
        FILE* threads = opt.threads != nullptr ? std::fopen(opt.threads, "a") : nullptr;
        for (const auto& [pid, info] : tree) {
            int part = in_b.count(pid) != 0 ? 1 : 0;
            std::uint64_t ns = 0;
            std::uint64_t slices = 0;
            for (const auto& [tid, use] : thread_use(pid)) {
                ThreadUse was = before.count(tid) != 0 ? before[tid] : ThreadUse{};
                std::uint64_t thread_ns = use.run_ns - std::min(use.run_ns, was.run_ns);
                std::uint64_t thread_slices = use.slices - std::min(use.slices, was.slices);
                ns += thread_ns;
                slices += thread_slices;
                // Names may hold spaces: the thread's name is the rest of the line.
                if (threads != nullptr) {
                    std::fprintf(threads, "%.3f %s %s %.3f %llu %s\n", seconds,
                                 opt.split ? (part == 1 ? "host" : "main") : "-", info.comm.c_str(),
                                 static_cast<double>(thread_ns) / 1e6, static_cast<unsigned long long>(thread_slices),
                                 use.name.c_str());
                }
            }
            for (int at : {part, 2}) {
                parts[at].idle_cpu += static_cast<double>(ns) / 1e9 / seconds * 100.0;
                parts[at].idle_wakeups += static_cast<double>(slices) / seconds;
            }
            if (opt.verbose) {
                std::fprintf(stderr, "probe:   at rest pid %-7d %.4f %% of a core, %.2f wake-ups/s  %s\n", pid,
                             static_cast<double>(ns) / 1e9 / seconds * 100.0, static_cast<double>(slices) / seconds,
                             cmdline(pid).c_str());
            }
        }
        if (threads != nullptr) std::fclose(threads);
    }

    // Phase 3: end it, then make sure nothing of the tree is left. A program that reads its standard input
    // sees it end first.
    feed.close_input();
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

    if (start_ms >= 0 && failure.empty()) {
        std::printf("start_ms=%.1f cpu_ms=%.0f tree_kib=%ld pss_kib=%ld rss_kib=%ld processes=%zu web_processes=%zu",
                    start_ms, start_cpu_ms, tree_kib, pss_kib, parts[2].rss_kib, process_count, web_count);
        if (opt.idle_s > 0) std::printf(" idle_cpu=%.4f idle_wakeups=%.2f", parts[2].idle_cpu, parts[2].idle_wakeups);
        if (opt.split) {
            for (int at = 0; at < 2; ++at) {
                const char* p = at == 0 ? "a" : "b";
                std::printf(" %s_tree_kib=%ld %s_rss_kib=%ld %s_processes=%zu", p, parts[at].tree_kib, p,
                            parts[at].rss_kib, p, parts[at].processes);
                if (opt.idle_s > 0) {
                    std::printf(" %s_idle_cpu=%.4f %s_idle_wakeups=%.2f", p, parts[at].idle_cpu, p,
                                parts[at].idle_wakeups);
                }
            }
        }
        std::printf(" end=%s end_ms=%.0f\n", ending.c_str(), end_ms);
    }
    if (!failure.empty()) {
        std::fprintf(stderr, "probe: %s: %s\n", opt.command[0], failure.c_str());
        return 1;
    }
    return 0;
}
